/*
 * Gives each instance the lowest free index of one shared pointer table and stores that index in
 * the instance, so that InstanceAt can lead a callback back to it.
 */
#include "base/instance_slots.h"

namespace {
// Zero-initialised table; SMM runs one call at a time, so no locking.
VarDriver* gInstances[kMaxDriverInstances];
}  // namespace

bool InstanceSlotAcquire(VarDriver* d) {
  if (d == nullptr) return false;
  if (d->smm.hasInstanceSlot) return true;
  for (UINTN i = 0; i < kMaxDriverInstances; ++i) {
    if (gInstances[i] == nullptr) {
      gInstances[i] = d;
      d->smm.instanceSlot = i;
      d->smm.hasInstanceSlot = 1;
      return true;
    }
  }
  return false;
}

void InstanceSlotRelease(VarDriver* d) {
  if (d == nullptr || !d->smm.hasInstanceSlot) return;
  // The entry is cleared only while it still points to d.
  if (gInstances[d->smm.instanceSlot] == d) gInstances[d->smm.instanceSlot] = nullptr;
  d->smm.hasInstanceSlot = 0;
  d->smm.instanceSlot = 0;
}

VarDriver* InstanceAt(UINTN slot) { return slot < kMaxDriverInstances ? gInstances[slot] : nullptr; }
