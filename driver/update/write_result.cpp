#include "update/write_result.h"

#include "base/smm_pool.h"
#include "common/bytes.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "driver_state.h"

bool RequestDeletes(UINT32 attributes, UINTN payloadSize) {
  const UINTN effectiveSize = attributes != 0 ? payloadSize : 0;
  const bool writes = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || effectiveSize != 0;
  return !writes || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

EFI_STATUS FormWriteResultOver(VarDriver* d, const UINT8* existing, UINTN existingSize, UINT32 attributes,
                               const VOID* payload, UINTN payloadSize, WriteResult* result) {
  result->data = static_cast<const UINT8*>(payload);
  result->size = payloadSize;
  result->owned = nullptr;
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 || existing == nullptr || existingSize == 0) return EFI_SUCCESS;
  if (existingSize > ~static_cast<UINTN>(0) - payloadSize) return EFI_OUT_OF_RESOURCES;
  UINT8* joined = static_cast<UINT8*>(AllocatePool(d, existingSize + payloadSize));
  if (joined == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(joined, existing, existingSize);
  if (payloadSize != 0) CopyMem(joined + existingSize, payload, payloadSize);
  result->data = joined;
  result->size = existingSize + payloadSize;
  result->owned = joined;
  return EFI_SUCCESS;
}

EFI_STATUS FormWriteResult(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                           const VOID* payload, UINTN payloadSize, WriteResult* result) {
  const UINT8* existing = nullptr;
  UINTN existingSize = 0;
  if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0) {
    // The copy a write extends: the one outside the default views, else the visible default.
    VariableCopy visible;
    VariableCopy writable;
    if (FindVariable(d, name, guid, nullptr, &visible, &writable)) {
      const VariableCopy& current = writable.head != nullptr ? writable : visible;
      existing = NvarDataOf(current.newest, current.nameLength, current.store, &existingSize);
      if (existing == nullptr) existingSize = 0;
    }
  }
  return FormWriteResultOver(d, existing, existingSize, attributes, payload, payloadSize, result);
}

VOID ReleaseWriteResult(VarDriver* d, WriteResult* result) {
  if (result->owned != nullptr) FreePool(d, result->owned);
  result->owned = nullptr;
}
