// Stand-ins for the parts of the driver that are built later (see pending_parts.h). Each answers
// only what holds while its part is missing, and never reports work it has not done.
#include "update/pending_parts.h"

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "core/store_access.h"
#include "update/store_header.h"

// The variable-check layer is locked only at SMM ready-to-lock; until its properties and handlers
// exist it is never locked, and an open layer applies no rule.
EFI_STATUS VarCheckSetVariableCheck(VarDriver*, const CHAR16*, const EFI_GUID*, UINT32, UINTN, const VOID*,
                                    UINT32) {
  return EFI_SUCCESS;
}

EFI_STATUS MorFilter(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }

EFI_STATUS ImportPreSmmVariables(VarDriver*) { return EFI_NOT_FOUND; }
