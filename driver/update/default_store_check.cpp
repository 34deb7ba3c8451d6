// The check an update of "StdDefaults" or "MfgDefaults" must pass before the new image is written.
#include "base/string_ops.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "base/mem_compare.h"
#include "common/guid.h"
#include "update/core_access.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"
#include "update/set_variable_core.h"
#include "update/set_variable_request.h"
#include "update/write_result.h"

namespace {

constexpr const CHAR16* SizeChangeAllowedName = u"PlatformLang";
constexpr UINTN ScratchBuffers = 3;
constexpr UINT32 kSignedAttributes =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool IsPlatformLang(const CHAR16* name, const EFI_GUID* guid) {
  if (!CompareGuid(guid, &gEfiGlobalVariableGuid)) return false;
  return StrEqual(SizeChangeAllowedName, name);
}

EFI_STATUS CompareImageVariables(VarDriver* d, VarStoreInfo* newImage, VarStoreInfo* current, CHAR16* nameBuffer,
                                 UINT8* newData, UINT8* currentData, UINTN bufferSize, INT64* delta) {
  EFI_GUID guid;
  ZeroMem(&guid, sizeof(guid));
  nameBuffer[0] = 0;
  for (;;) {
    UINTN nameSize = bufferSize;
    EFI_STATUS status = StoreGetNextName(&nameSize, nameBuffer, &guid, newImage);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;

    UINT32 newAttributes = 0;
    UINTN newSize = bufferSize;
    status = StoreReadVariable(nameBuffer, &guid, &newAttributes, &newSize, newData, newImage, nullptr);
    if (EFI_ERROR(status)) return status;
    EFI_STATUS check = CheckSetVariableRequest(d, nameBuffer, &guid, newAttributes, newSize, newData);
    if (EFI_ERROR(check) && check != EFI_WRITE_PROTECTED) return EFI_ACCESS_DENIED;

    UINT32 currentAttributes = 0;
    UINTN currentSize = bufferSize;
    status = StoreReadVariable(nameBuffer, &guid, &currentAttributes, &currentSize, currentData, current, nullptr);
    if (status == EFI_NOT_FOUND) return EFI_ACCESS_DENIED;
    if (EFI_ERROR(status)) return status;

    if (newSize != currentSize) {
      if (!IsPlatformLang(nameBuffer, &guid) ||
          static_cast<INT64>(newSize) - static_cast<INT64>(currentSize) != *delta) {
        return EFI_ACCESS_DENIED;
      }
      *delta = 0;
    }
    if (newAttributes != currentAttributes) return EFI_ACCESS_DENIED;
    // A signed variable's value changes only through a signed write of it, so its default neither;
    // nor, but by the platform, the default of a variable every rebuild preserves (the firmware's
    // keys, the Secure Boot set-up and mode, MOR and the like), which hooks of the write path guard
    // and the request check above does not see.
    const bool sameBytesOnly = check == EFI_WRITE_PROTECTED || (newAttributes & kSignedAttributes) != 0 ||
                               (!RequestIsTrusted(d) && PreservedListMatch(PreservedVariableList, nameBuffer, &guid));
    if (sameBytesOnly && CompareMem(newData, currentData, newSize) != 0) return EFI_ACCESS_DENIED;
    // The setup lock guards "Setup" (its switch) and the password state by write-path hooks; their
    // defaults are what the variables read as once their records are gone, so the lock judges them too.
    DEFAULT_CHANGE_RULE lockRule = d->update.setupLockDefaultRule;
    if (lockRule != nullptr && EFI_ERROR(lockRule(d, nameBuffer, &guid, currentData, currentSize, newData, newSize))) {
      return EFI_ACCESS_DENIED;
    }
  }
}

// Every variable of the current image is still in the new one: a default taken away would let the
// variable read as missing, or let its own record survive a return to defaults.
EFI_STATUS KeepsEveryVariable(VarStoreInfo* current, VarStoreInfo* newImage, CHAR16* nameBuffer, UINTN bufferSize) {
  EFI_GUID guid;
  ZeroMem(&guid, sizeof(guid));
  nameBuffer[0] = 0;
  for (;;) {
    UINTN nameSize = bufferSize;
    EFI_STATUS status = StoreGetNextName(&nameSize, nameBuffer, &guid, current);
    if (status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(status)) return status;
    if (StoreFindVariable(nameBuffer, &guid, nullptr, newImage) == nullptr) return EFI_ACCESS_DENIED;
  }
}

EFI_STATUS CheckImage(VarDriver* d, const CHAR16* name, const VOID* image, UINTN imageSize) {
  VarStoreInfo current;
  if (FindDefaultStore(name, NvStoreOf(d), &current) == nullptr) return EFI_NOT_FOUND;

  VOID* buffers[ScratchBuffers] = {};
  EFI_STATUS status = EFI_SUCCESS;
  for (VOID*& buffer : buffers) {
    buffer = AllocScratch(d, imageSize);
    if (buffer == nullptr) status = EFI_OUT_OF_RESOURCES;
  }
  if (status == EFI_SUCCESS) {
    VarStoreInfo newImage;
    ZeroMem(&newImage, sizeof(newImage));
    newImage.base = const_cast<UINT8*>(static_cast<const UINT8*>(image));
    newImage.size = imageSize;
    newImage.flags = STORE_DEFAULT_VIEW_FLAGS;
    StoreReset(&newImage);
    INT64 delta = static_cast<INT64>(imageSize) - static_cast<INT64>(current.size);
    status = CompareImageVariables(d, &newImage, &current, static_cast<CHAR16*>(buffers[0]),
                                   static_cast<UINT8*>(buffers[1]), static_cast<UINT8*>(buffers[2]), imageSize,
                                   &delta);
    if (!EFI_ERROR(status) && delta != 0) status = EFI_ACCESS_DENIED;
    // The platform may drop a default of its own; nobody else may.
    if (!EFI_ERROR(status) && !RequestIsTrusted(d)) {
      status = KeepsEveryVariable(&current, &newImage, static_cast<CHAR16*>(buffers[0]), imageSize);
    }
  }
  for (VOID* buffer : buffers) FreeScratch(d, buffer);
  return status;
}

}  // namespace

EFI_STATUS CheckDefaultStoreImage(VarDriver* d, const CHAR16* name, UINT32 attributes, const UINT8* current,
                                  UINTN currentSize, const VOID* image, UINTN imageSize) {
  // An append is judged by the image it leaves, not by the appended bytes: a chunk of nothing but a
  // GUID table would otherwise re-file every default under GUIDs of the caller's choice.
  WriteResult result;
  EFI_STATUS status = FormWriteResultOver(d, current, currentSize, attributes, image, imageSize, &result);
  if (EFI_ERROR(status)) return status;
  status = CheckImage(d, name, result.data, result.size);
  ReleaseWriteResult(d, &result);
  return status;
}
