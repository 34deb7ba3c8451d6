// The shared phase flags as the update path reads them.
#pragma once

#include "driver_state.h"

// True once the non-SMM side has reported the end of the boot phase.
inline bool InRuntimePhase(const VarDriver* d) { return d->smm.AtRuntime; }
// True while runtime requests may only touch variables with the runtime attribute.
inline bool RuntimeAccessCheckOn(const VarDriver* d) { return d->core.RuntimeAccessCheck; }
