// Firmware interfaces call back without a context pointer (protocol members, runtime-services
// slots, SMI handlers, protocol notifications). Each driver instance therefore takes one slot of a
// small fixed table, and every callback it hands out is a per-slot thunk that finds the instance
// through that slot. Several instances (an SMM one and a boot-time one) can live at once; a slot is
// given back when its instance is torn down.
//
//   EFI_STATUS OnSomething(VarDriver* d, const EFI_GUID* g, VOID* i, EFI_HANDLE h);
//   smst->SmmRegisterProtocolNotify(&guid, InstanceThunk<OnSomething>(d), &reg);
#pragma once

#include "common/efi_types.h"
#include "driver_state.h"

inline constexpr UINTN kMaxDriverInstances = 16;

// Takes a free slot for d; false when every slot is taken (d then has no thunks).
bool InstanceSlotAcquire(VarDriver* d);
// Gives the slot back; the instance's thunks must no longer be reachable from the platform.
void InstanceSlotRelease(VarDriver* d);
// The instance in a slot, or null.
VarDriver* InstanceAt(UINTN slot);

template <UINTN Slot, auto Impl>
struct InstanceSlotThunk;

template <UINTN Slot, typename R, typename... A, R (*Impl)(VarDriver*, A...)>
struct InstanceSlotThunk<Slot, Impl> {
  static R EFIAPI Call(A... args) { return Impl(InstanceAt(Slot), args...); }
};

template <auto Impl>
struct InstanceSlotThunks;

template <typename R, typename... A, R (*Impl)(VarDriver*, A...)>
struct InstanceSlotThunks<Impl> {
  using Fn = R(EFIAPI*)(A...);
#define SMMVAR_SLOT_THUNK(n) &InstanceSlotThunk<n, Impl>::Call
  static constexpr Fn kTable[kMaxDriverInstances] = {
      SMMVAR_SLOT_THUNK(0),  SMMVAR_SLOT_THUNK(1),  SMMVAR_SLOT_THUNK(2),  SMMVAR_SLOT_THUNK(3),
      SMMVAR_SLOT_THUNK(4),  SMMVAR_SLOT_THUNK(5),  SMMVAR_SLOT_THUNK(6),  SMMVAR_SLOT_THUNK(7),
      SMMVAR_SLOT_THUNK(8),  SMMVAR_SLOT_THUNK(9),  SMMVAR_SLOT_THUNK(10), SMMVAR_SLOT_THUNK(11),
      SMMVAR_SLOT_THUNK(12), SMMVAR_SLOT_THUNK(13), SMMVAR_SLOT_THUNK(14), SMMVAR_SLOT_THUNK(15),
  };
#undef SMMVAR_SLOT_THUNK
};

// The context-free callback that runs Impl on d. Null when d holds no slot.
template <auto Impl>
auto InstanceThunk(VarDriver* d) -> typename decltype(InstanceSlotThunks<Impl>{})::Fn {
  if (d == nullptr || !d->smm.hasInstanceSlot) return nullptr;
  return InstanceSlotThunks<Impl>::kTable[d->smm.instanceSlot];
}
