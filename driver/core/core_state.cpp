// Start value of the core state.
#include "core/core_state.h"

#include "common/bytes.h"
#include "driver_state.h"

void CoreStateInit(VarDriver* d) {
  ZeroMem(&d->core, sizeof(d->core));
  d->core.nameIndex = nullptr;
  d->core.RuntimeAccessCheck = true;
}
