// FlashStoreAccess: the NV store. Every operation takes addresses inside the memory image, turns
// them into flash addresses with the delta, drives the flash part, and leaves the image equal to
// what the flash holds, re-reading it from flash after a failure.
#include "common/bytes.h"
#include "driver_state.h"
#include "update/flash_status_codes.h"
#include "update/image_changes.h"
#include "update/scratch_area.h"
#include "core/store_access.h"
#include "common/pi_tables.h"
#include "update/banks.h"
#include "update/reclaim.h"

namespace {

// The cast holds only while the operations table is the first member of FlashStoreAccessData and
// self points into such an object.
const FlashStoreAccessData* AsFlash(const StoreAccess* self) {
  return reinterpret_cast<const FlashStoreAccessData*>(self);
}

bool RangeReadsErased(const UINT8* address, UINTN size) {
  UINTN i = 0;
  // Whole words are compared only from an aligned start; otherwise the byte loop does all the
  // work. An aligned 20-byte range takes two 8-byte reads and four single bytes.
  while ((reinterpret_cast<UINTN>(address + i) & 7) == 0 && size - i >= 8) {
    if (ReadLe64(address + i) != ~0ull) return false;
    i += 8;
  }
  for (; i < size; ++i) {
    if (address[i] != 0xFF) return false;
  }
  return true;
}

// Makes the image range show what the flash holds after a failed operation.
VOID RereadRange(const FlashStoreAccessData* access, UINT8* address, UINTN size) {
  access->flash->Read(FlashAddressOf(access, address), size, address);
}

bool FlashBeginWrite(VarDriver* d, const StoreAccess* self, UINT8*, UINTN) {
  if (EFI_ERROR(AsFlash(self)->flash->WriteEnable())) {
    ReportFlashUpdateFailure(d, false);
    return false;
  }
  return true;
}

bool FlashEndWrite(VarDriver*, const StoreAccess* self, UINT8*, UINTN) {
  return !EFI_ERROR(AsFlash(self)->flash->WriteDisable());
}

bool FlashErase(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size) {
  if (size == 0) return true;
  if (RangeReadsErased(address, size)) return true;
  const FlashStoreAccessData* access = AsFlash(self);
  // Whatever the outcome, the range may read otherwise afterwards.
  NoteImageChange(d, address, size);
  bool ok = EraseRangePreserving(d, access->flash, FlashAddressOf(access, address), size);
  if (access->delta == 0) return ok;  // the image is the flash region itself
  if (ok) {
    SetMem(address, size, 0xFF);
    return true;
  }
  RereadRange(access, address, size);
  ForgetKnownCleanSpace(d, address);
  return false;
}

bool FlashProgram(VarDriver* d, const StoreAccess* self, UINT8* address, UINTN size, const VOID* source) {
  if (size == 0) return true;
  const FlashStoreAccessData* access = AsFlash(self);
  NoteImageChange(d, address, size);
  if (FlashWrite(d, access->flash, FlashAddressOf(access, address), size, source)) {
    if (address != source) CopyMem(address, source, size);
    return true;
  }
  // A torn program can leave bytes anywhere in the range: the next write checks the whole free space.
  RereadRange(access, address, size);
  ForgetKnownCleanSpace(d, address);
  return false;
}

// Converts the object's addresses for the runtime address map (nothing in the driver calls it).
EFI_STATUS FlashConvertPointers(VarDriver* d, const StoreAccess*, UINT8* newImage) {
  EFI_SYSTEM_TABLE* system = d->smm.systemTable;
  if (system == nullptr || system->RuntimeServices == nullptr) return EFI_NOT_READY;
  EFI_CONVERT_POINTER convert = system->RuntimeServices->ConvertPointer;
  FlashStoreAccessData* access = &d->update.flashStoreAccess;
  auto convertAddress = [&](VOID** address) { convert(0, address); };
  convertAddress(reinterpret_cast<VOID**>(&access->mainBank));
  // Uses the bank's converted address, so it must follow that conversion; newImage is taken as
  // given.
  access->delta = static_cast<INT64>(access->mainBank - static_cast<UINT64>(reinterpret_cast<UINTN>(newImage)));
  if (access->backupBank != 0) convertAddress(reinterpret_cast<VOID**>(&access->backupBank));
  convertAddress(reinterpret_cast<VOID**>(&access->flash));
  // The table is walked as a plain array of pointers, so StoreAccess must hold nothing but
  // function pointers.
  VOID** slots = reinterpret_cast<VOID**>(&access->operations);
  for (UINTN i = 0; i < sizeof(StoreAccess) / sizeof(VOID*); ++i) convertAddress(&slots[i]);
  return EFI_SUCCESS;
}

}  // namespace

const StoreAccess FlashStoreAccessOperations = {
    FlashBeginWrite, FlashEndWrite,        FlashErase,      FlashProgram,   FlashResetStore,
    FlashFinishReset, FlashConvertPointers, FlashCheckBanks, FlashLoadStore,
};

// Unsigned wrap-around makes a negative delta work as well. With the image at 0x1000 and the bank
// at 0x9000, delta is 0x8000 and image address 0x1010 becomes 0x9010.
UINT64 FlashAddressOf(const FlashStoreAccessData* access, const UINT8* imageAddress) {
  return static_cast<UINT64>(reinterpret_cast<UINTN>(imageAddress)) + static_cast<UINT64>(access->delta);
}

bool FlashWrite(VarDriver* d, FlashInterface* flash, UINT64 flashAddress, UINTN size, const VOID* source) {
  if (size == 0) return true;
  if (EFI_ERROR(flash->Write(flashAddress, size, source))) {
    ReportFlashUpdateFailure(d, false);
    return false;
  }
  return true;
}

bool EraseRangePreserving(VarDriver* d, FlashInterface* flash, UINT64 flashAddress, UINTN size) {
  if (size == 0) return true;
  // Head and tail are the bytes that share the first and last block with the range. With
  // 0x1000-byte blocks, address 0x1100 and size 0x200 give head 0x100 and tail 0xFFF - 0x2FF =
  // 0xD00, which together with the range fill one block.
  UINT64 head = flashAddress % FLASH_BLOCK_SIZE;
  UINT64 tail = FLASH_BLOCK_SIZE - 1 - ((flashAddress + size - 1) % FLASH_BLOCK_SIZE);
  UINT64 pageStart = flashAddress - head;
  UINT64 end = flashAddress + size;
  UINT8* saved = nullptr;
  if (head + tail > 0) {
    saved = static_cast<UINT8*>(AllocScratch(d, head + tail));
    if (saved == nullptr) return false;
    // Both neighbours must be in hand before the erase, so a failed read leaves the flash
    // untouched. Saved holds the head first and the tail right behind it.
    if ((head > 0 && EFI_ERROR(flash->Read(pageStart, head, saved))) ||
        (tail > 0 && EFI_ERROR(flash->Read(end, tail, saved + head)))) {
      FreeScratch(d, saved);
      return false;
    }
  }
  bool ok = !EFI_ERROR(flash->Erase(flashAddress, size));
  if (ok && head > 0) ok = FlashWrite(d, flash, pageStart, head, saved);
  if (ok && tail > 0) ok = FlashWrite(d, flash, end, tail, saved + head);
  if (saved != nullptr) FreeScratch(d, saved);
  // Forced, so this failure is reported at runtime too.
  if (!ok) ReportFlashUpdateFailure(d, true);
  return ok;
}
