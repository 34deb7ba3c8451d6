/*
 * Wraps ReportStatusCode for flash failures and store resets, holding reports back at runtime
 * unless a failure is forced with always.
 */
#include "update/flash_status_codes.h"

#include "driver_state.h"
#include "base/status_code.h"
#include "update/runtime_phase.h"

VOID ReportFlashUpdateFailure(VarDriver* d, bool always) {
  if (always || !InRuntimePhase(d)) ReportStatusCode(d, StatusTypeMajorError, FlashUpdateFailCode);
}

VOID ReportStoreResetProgress(VarDriver* d) {
  if (!InRuntimePhase(d)) ReportStatusCode(d, StatusTypeProgress, StoreResetProgressCode);
}
