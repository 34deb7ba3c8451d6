// Stand-ins for the parts of the driver that are built later (see pending_parts.h). Each answers
// only what holds while its part is missing, and never reports work it has not done.
#include "update/pending_parts.h"

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "core/store_access.h"
#include "update/store_header.h"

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

EFI_STATUS LoadSecureBootState(VarDriver*) { return EFI_UNSUPPORTED; }

