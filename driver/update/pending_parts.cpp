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

// The checks that need no crypto service; without the service located, any write that must be
// authenticated is refused.
EFI_STATUS VerifyAuthenticatedWrite(VarDriver*, const CHAR16*, const EFI_GUID*, const UINT32* attributes,
                                    VOID** data, UINTN* dataSize, const VOID*, UINTN, NvarAuthInfo* auth) {
  constexpr UINT32 AuthKinds =
      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if ((*attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) return EFI_UNSUPPORTED;
  UINT32 newKind = *attributes & AuthKinds;
  UINT32 storedKind = auth->attributes & AuthKinds;
  if (newKind == 0 && storedKind == 0) return EFI_SUCCESS;
  if (storedKind != 0 && *attributes != 0 && (*attributes & storedKind) != storedKind) {
    return EFI_SECURITY_VIOLATION;
  }
  if (*dataSize == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  return EFI_UNSUPPORTED;  // no crypto service located
}

// Re-points the default views (entries with exactly the view flags whose base lies in the NV image)
// at the current data of "MfgDefaults" / "StdDefaults"; a view whose variable is gone becomes an
// empty store at the NV image's base. The order of the names follows StoreMode.
VOID RelocateDefaultStores(VarDriver* d) {
  StoreList& list = d->core.storeList;
  VarStoreInfo* nv = list.nvStore;
  if (nv == nullptr) return;
  const CHAR16* names[2] = {MfgDefaultsName, StdDefaultsName};
  UINT32 next = (list.StoreMode & STORE_MODE_MFG_DEFAULTS_FIRST) != 0 ? 0 : 1;
  for (UINT32 i = 0; i < list.count && next < 2; ++i) {
    VarStoreInfo* entry = &list.stores[i];
    if (entry->flags != STORE_DEFAULT_VIEW_FLAGS || entry->base < nv->base || entry->base > nv->base + nv->size) {
      continue;
    }
    if (FindDefaultStore(names[next], nv, entry) == nullptr) {
      entry->base = nv->base;
      entry->size = 0;
      StoreReset(entry);
    }
    ++next;
  }
}

