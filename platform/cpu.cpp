// The simulated processor's interrupt flag, behind the driver's processor entry points.
#include "common/cpu.h"

namespace {
thread_local bool gInterruptsEnabled = true;
}

extern "C" bool PlatformSaveAndDisableInterrupts(void) {
  bool was = gInterruptsEnabled;
  gInterruptsEnabled = false;
  return was;
}

extern "C" void PlatformSetInterruptState(bool enabled) { gInterruptsEnabled = enabled; }
