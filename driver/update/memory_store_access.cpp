// MemoryStoreAccess: stores that live only in memory (the volatile store, scratch stores).
#include "common/bytes.h"
#include "driver_state.h"
#include "update/flash_status_codes.h"
#include "core/store_access.h"
#include "update/image_changes.h"
#include "update/store_header.h"

namespace {

// Memory has no write protection to lift, so the bracketing calls just succeed.
bool MemoryBeginWrite(VarDriver*, const StoreAccess*, UINT8*, UINTN) { return true; }

bool MemoryEndWrite(VarDriver*, const StoreAccess*, UINT8*, UINTN) { return true; }

bool MemoryErase(VarDriver* d, const StoreAccess*, UINT8* address, UINTN size) {
  SetMem(address, size, 0xFF);
  NoteImageChange(d, address, size);
  return true;
}

bool MemoryProgram(VarDriver* d, const StoreAccess*, UINT8* address, UINTN size, const VOID* source) {
  if (size != 0 && address != source) CopyMem(address, source, size);
  NoteImageChange(d, address, size);
  return true;
}

EFI_STATUS MemoryFinishReset(VarDriver*, const StoreAccess*, UINT8, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemoryConvertPointers(VarDriver*, const StoreAccess*, UINT8*) { return EFI_SUCCESS; }
EFI_STATUS MemoryCheckBanks(VarDriver*, const StoreAccess*, UINT8*) { return EFI_SUCCESS; }
// The UINT32 output is left as the caller had it.
EFI_STATUS MemoryLoadStore(VarDriver*, const StoreAccess*, UINT8*, UINTN, bool, UINT32*) { return EFI_SUCCESS; }

}  // namespace

EFI_STATUS MemoryResetStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size) {
  NoteWholeImageChange(d, image);
  ReportStoreResetProgress(d);
  UINT32 headerLength = StoreHeaderLength(image);
  UINTN keep = headerLength != 0 ? headerLength + FFS_FILE_HEADER_SIZE : 0;
  if (keep > size) keep = size;  // a header claiming more than the image keeps the whole image
  if (!self->BeginWrite(d, self, image, size)) return EFI_DEVICE_ERROR;
  bool ok = self->Erase(d, self, image + keep, size - keep);
  self->EndWrite(d, self, image, size);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

const StoreAccess MemoryStoreAccess = {
    MemoryBeginWrite, MemoryEndWrite,        MemoryErase,      MemoryProgram,   MemoryResetStore,
    MemoryFinishReset, MemoryConvertPointers, MemoryCheckBanks, MemoryLoadStore,
};
