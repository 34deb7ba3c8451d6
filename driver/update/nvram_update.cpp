// The NVRAM update protocol: merge the surviving variables into a caller's image, and move the NV store
// to a new flash region.
#include "update/nvram_update.h"
#include "update/query_variable_info.h"

#include "base/mem_compare.h"
#include "base/smm_pool.h"
#include "common/bytes.h"
#include "core/name_index.h"
#include "core/store_access.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/image_changes.h"
#include "update/default_stores.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"
#include "update/store_header.h"

namespace {

constexpr UINT8 kErased = 0xFF;

// The surviving variables: the preserved list, then BootOrder and the boot options it names.
EFI_STATUS CopySurvivors(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination) {
  return CopyStoreVariables(d, source, destination, PreservedListFilter, PreservedVariableList, CopyBootOptions);
}

// [bank, bank + size) inside the flash region start-up found (none when its length is 0).
bool InsideFlashRegion(const VarDriver* d, UINT64 bank, UINT64 size) {
  const UINT64 base = d->entry.flashRegionBase;
  const UINT64 length = d->entry.flashRegionLength;
  if (base == 0 || length == 0 || size > length) return false;
  return bank >= base && bank - base <= length - size;
}

bool Overlap(UINT64 a, UINT64 b, UINT64 size) { return (a > b ? a - b : b - a) < size; }

// Records can be appended: the store reads as one whose end is clean, and every byte from its end to
// its GUID table is erased (a record placed over other bytes would not read back as written once the
// image is in flash).
bool AppendableStore(const VarStoreInfo* store) {
  if (!StoreFreeSpaceClean(store)) return false;
  const UINT64 table = GUID_TABLE_ENTRY_SIZE * static_cast<UINT64>(store->guidCount);
  const UINT64 end = static_cast<UINT64>(store->freePtr - store->base);
  if (table > store->size || end > store->size - table) return false;
  for (UINT64 i = end; i < store->size - table; ++i) {
    if (store->base[i] != kErased) return false;
  }
  return true;
}

// Reads the new banks through a scratch slot: the backup bank must be erased, the main bank must hold a
// firmware volume whose first file is the raw store file filling the rest of the bank.
EFI_STATUS CheckNewRegion(VarDriver* d, FlashInterface* flash, UINT64 mainBank, UINT64 backupBank, UINT64 size) {
  UINT8* slot = static_cast<UINT8*>(AllocScratch(d, size));
  if (slot == nullptr) return EFI_SECURITY_VIOLATION;
  EFI_STATUS result = EFI_SUCCESS;
  if (backupBank != 0) {
    if (EFI_ERROR(flash->Read(backupBank, size, slot))) {
      result = EFI_SECURITY_VIOLATION;
    } else {
      for (UINT64 i = 0; i < size && result == EFI_SUCCESS; ++i) {
        if (slot[i] != kErased) result = EFI_SECURITY_VIOLATION;
      }
    }
  }
  if (result == EFI_SUCCESS) {
    if (EFI_ERROR(flash->Read(mainBank, size, slot))) {
      result = EFI_SECURITY_VIOLATION;
    } else {
      const UINT32 h = StoreHeaderLengthBounded(slot, size);
      const UINT8* file = slot + h;
      if (h == 0 || size - h < FFS_FILE_HEADER_SIZE || size - h > FFS_SIZE_MAX || file[FFS_TYPE_OFFSET] != FFS_TYPE_RAW ||
          CompareMem(file, &NvStoreFileGuid, sizeof(EFI_GUID)) != 0 || ReadLe24(file + FFS_SIZE_OFFSET) != size - h) {
        result = EFI_SECURITY_VIOLATION;
      }
    }
  }
  FreeScratch(d, slot);
  return result;
}

// The NV store after its image changed as a whole: default views re-pointed (those that lay in the
// image the store used before, too), enumeration restarted, the index rebuilt.
VOID NvImageReplaced(VarDriver* d, const UINT8* oldImage, UINT64 oldSize) {
  StoreList& list = d->core.storeList;
  VarStoreInfo* nv = list.nvStore;
  for (UINT32 i = 0; i < list.count; ++i) {
    VarStoreInfo* view = &list.stores[i];
    if (view->flags == STORE_DEFAULT_VIEW_FLAGS && view->base >= oldImage && view->base <= oldImage + oldSize) {
      view->base = nv->base;
      view->size = 0;
      StoreReset(view);
    }
  }
  list.EnumStoreIndex = 0;
  RelocateDefaultStores(d);
  IndexRebuild(d);
  QueryTotalsRefreshAll(d);
}

}  // namespace

EFI_STATUS MergeIntoImage(VarDriver* d, VOID* image, UINT64 size, BOOLEAN replace) {
  VarStoreInfo* nv = d->core.storeList.nvStore;
  if (image == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  if (nv == nullptr) return EFI_NOT_READY;
  if (replace && size != nv->size) return EFI_BAD_BUFFER_SIZE;
  UINT8* bytes = static_cast<UINT8*>(image);
  const UINT32 h = StoreHeaderLengthBounded(bytes, size);
  if (h == 0 || ReadLe64(bytes + FV_LENGTH_OFFSET) != size) return EFI_VOLUME_CORRUPTED;
  const UINT64 firstRecordOffset = static_cast<UINT64>(h) + FFS_FILE_HEADER_SIZE;
  if (firstRecordOffset + GUID_TABLE_ENTRY_SIZE > size) return EFI_VOLUME_CORRUPTED;

  VarStoreInfo target;
  ZeroMem(&target, sizeof target);
  target.base = bytes;
  target.size = size;
  target.flags = nv->flags;
  target.firstRecordOffset = static_cast<UINT32>(firstRecordOffset);
  target.ops = &MemoryStoreAccess;
  StoreReset(&target);
  ScanStoreEnd(&target);
  if (!AppendableStore(&target)) return EFI_VOLUME_CORRUPTED;
  if (replace) {
    // The commit puts the image's records behind the NV store's own headers, which may be longer.
    const UINT64 records = static_cast<UINT64>(target.freePtr - NvarBytes(target.firstLive));
    const UINT64 table = GUID_TABLE_ENTRY_SIZE * static_cast<UINT64>(target.guidCount > 0 ? target.guidCount : 0);
    if (nv->firstRecordOffset + records + table > size) return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS s = CopySurvivors(d, nv, &target);
  if (EFI_ERROR(s)) return s;
  return replace ? CommitImage(d, nv, &target) : EFI_SUCCESS;
}

EFI_STATUS SwitchNvramRegion(VarDriver* d, UINT64 mainBank, UINT64 backupBank, UINT64 size, bool* storeMoved) {
  *storeMoved = false;
  EntryState& e = d->entry;
  VarStoreInfo* nv = d->core.storeList.nvStore;
  FlashStoreAccessData* access = &d->update.flashStoreAccess;
  const StoreAccess* ops = &access->operations;
  if (nv == nullptr || nv->ops != ops || access->flash == nullptr) return EFI_UNSUPPORTED;
  if (size == 0) return EFI_INVALID_PARAMETER;
  if (!InsideFlashRegion(d, mainBank, size) || (backupBank != 0 && !InsideFlashRegion(d, backupBank, size))) {
    return EFI_SECURITY_VIOLATION;
  }
  // A backup bank over the main bank would erase the store it is meant to back up.
  if (backupBank != 0 && Overlap(mainBank, backupBank, size)) return EFI_SECURITY_VIOLATION;

  // Whatever follows, the image may read otherwise afterwards (or move).
  NoteWholeImageChange(d, nv->base);
  UINT8* const oldImage = nv->base;
  const UINT64 oldSize = nv->size;
  const UINT32 oldFirstRecordOffset = nv->firstRecordOffset;
  const FlashStoreAccessData oldAccess = *access;
  const bool grows = size > oldSize;
  UINT8* newImage = nullptr;
  UINTN newPages = 0;
  if (grows) {
    // The pages of the store image are start-up's; only those can be handed back for larger ones.
    if (e.nvImage != oldImage) return EFI_UNSUPPORTED;
    newPages = EFI_SIZE_TO_PAGES(size);
    newImage = static_cast<UINT8*>(AllocateSmramPages(d, newPages));
    if (newImage == nullptr) return EFI_UNSUPPORTED;
    if (ScratchSlotSize(d) < size && EFI_ERROR(ScratchAreaGrow(d, size))) {
      FreeSmramPages(d, newImage, newPages);
      return EFI_UNSUPPORTED;
    }
  }
  auto releaseNewImage = [&]() {
    if (newImage != nullptr) FreeSmramPages(d, newImage, newPages);
  };

  EFI_STATUS s = CheckNewRegion(d, access->flash, mainBank, backupBank, size);
  if (EFI_ERROR(s)) {
    releaseNewImage();
    return s;
  }

  // The old store, kept until the new one is in use: restored on a failed load, and the source of the
  // surviving variables.
  VarStoreInfo old;
  s = MakeScratchStore(d, nv, &old);
  if (EFI_ERROR(s)) {
    releaseNewImage();
    return s;
  }
  CopyMem(old.base, oldImage, oldSize);
  StoreReset(&old);
  ScanStoreEnd(&old);

  UINT8* image = grows ? newImage : oldImage;
  access->mainBank = mainBank;
  access->backupBank = backupBank;
  access->delta = static_cast<INT64>(mainBank - reinterpret_cast<UINT64>(image));
  nv->base = image;
  nv->size = size;
  EFI_STATUS r = ops->LoadStore(d, ops, image, size, false, &nv->firstRecordOffset);
  if (EFI_ERROR(r)) {
    // Back to the old store as it was: its image, size, first record and banks. A grown store's old
    // image was never touched; otherwise the load overwrote it and the copy goes back.
    *access = oldAccess;
    nv->base = oldImage;
    nv->size = oldSize;
    nv->firstRecordOffset = oldFirstRecordOffset;
    if (!grows) CopyMem(oldImage, old.base, oldSize);
    StoreReset(nv);
    ScanStoreEnd(nv);
    FreeScratch(d, old.base);
    releaseNewImage();
    NvImageReplaced(d, oldImage, oldSize);
    return r;
  }
  if (grows) {
    FreeSmramPages(d, oldImage, e.nvImagePages);
    e.nvImage = newImage;
    e.nvImagePages = newPages;
  }
  *storeMoved = true;
  StoreReset(nv);
  ScanStoreEnd(nv);
  s = CopySurvivors(d, &old, nv);
  FreeScratch(d, old.base);
  NvImageReplaced(d, oldImage, oldSize);
  return s;
}
