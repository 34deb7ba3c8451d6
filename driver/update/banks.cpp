// The bank operations of the flash store access and the store check that runs before every write.
#include "update/banks.h"
#include "update/query_variable_info.h"
#include "update/image_changes.h"

#include "common/bytes.h"
#include "core/name_index.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/default_stores.h"
#include "update/flash_status_codes.h"
#include "update/reclaim.h"
#include "update/runtime_phase.h"
#include "update/scratch_area.h"
#include "update/store_header.h"
#include "core/store_access.h"

namespace {

FlashStoreAccessData* AccessOf(const StoreAccess* self) {
  // The operations are the first member of the flash access object.
  return reinterpret_cast<FlashStoreAccessData*>(const_cast<StoreAccess*>(self));
}

VOID SetMainBank(FlashStoreAccessData* a, UINT64 main, UINT64 backup, const UINT8* image) {
  a->mainBank = main;
  a->backupBank = backup;
  a->delta = static_cast<INT64>(main - reinterpret_cast<UINT64>(image));
}

VOID SwapBanks(FlashStoreAccessData* a, const UINT8* image) { SetMainBank(a, a->backupBank, a->mainBank, image); }

bool ReadFlash(FlashStoreAccessData* a, UINT64 address, UINTN size, VOID* destination) {
  return !EFI_ERROR(a->flash->Read(address, size, destination));
}

// The state of a bank as the flash holds it, with the header length h of the memory image.
UINT8 FlashBankState(FlashStoreAccessData* a, UINT64 bank, UINT32 h) {
  UINT8 signature[4];
  if (!ReadFlash(a, bank + FV_SIGNATURE_OFFSET, sizeof signature, signature)) return BANK_STATE_INVALID;
  if (ReadLe32(signature) != FV_SIGNATURE) return BANK_STATE_INVALID;
  UINT8 stored;
  if (!ReadFlash(a, bank + h + FFS_STATE_OFFSET, 1, &stored)) return BANK_STATE_INVALID;
  return BankStateOfStored(stored);
}

bool EnableWrites(VarDriver* d, FlashStoreAccessData* a) {
  if (!EFI_ERROR(a->flash->WriteEnable())) return true;
  ReportFlashUpdateFailure(d, false);
  return false;
}

VOID DisableWrites(FlashStoreAccessData* a) { a->flash->WriteDisable(); }

// Programs one State byte through the store access, image and flash together.
bool ProgramStateByte(VarDriver* d, const StoreAccess* self, UINT8* stateByte, UINT8 value) {
  if (!self->BeginWrite(d, self, stateByte, 1)) return false;
  bool ok = self->Program(d, self, stateByte, 1, &value);
  self->EndWrite(d, self, stateByte, 1);
  return ok;
}

// The state of a bank from the first BANK_PROBE_SIZE bytes read from it; a State byte that lies
// behind those bytes (a long extended header) is read from the flash. stateOffset receives where the
// bank's State byte lies (0 without a valid header).
UINT8 ProbeBankState(FlashStoreAccessData* a, UINT64 bank, const UINT8* probe, UINT32* stateOffset) {
  UINT32 h = StoreHeaderLengthBounded(probe, BANK_PROBE_SIZE);
  *stateOffset = h != 0 ? h + FFS_STATE_OFFSET : 0;
  if (h == 0) return BANK_STATE_INVALID;
  if (h + FFS_STATE_OFFSET < BANK_PROBE_SIZE) return BankStateOfStored(probe[h + FFS_STATE_OFFSET]);
  UINT8 stored;
  if (!ReadFlash(a, bank + h + FFS_STATE_OFFSET, 1, &stored)) return BANK_STATE_INVALID;
  return BankStateOfStored(stored);
}

}  // namespace

UINT8 BankState(const UINT8* image, UINTN available) {
  UINT32 h = StoreHeaderLengthBounded(image, available);
  if (h == 0 || h + FFS_STATE_OFFSET >= available) return BANK_STATE_INVALID;
  return BankStateOfStored(image[h + FFS_STATE_OFFSET]);
}

EFI_STATUS FlashLoadStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size, bool readOnly,
                          UINT32* firstRecordOffset) {
  NoteWholeImageChange(d, image);
  FlashStoreAccessData* a = AccessOf(self);
  if (size < BANK_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = a->flash->Read(a->mainBank, BANK_PROBE_SIZE, image);
  if (EFI_ERROR(s)) return s;
  UINT32 mainStateOffset = 0, backupStateOffset = 0;
  UINT8 mainState = ProbeBankState(a, a->mainBank, image, &mainStateOffset);
  UINT8 backupState = BANK_STATE_INVALID;
  if (a->backupBank != 0) {
    if (size < 2 * BANK_PROBE_SIZE) return EFI_OUT_OF_RESOURCES;
    s = a->flash->Read(a->backupBank, BANK_PROBE_SIZE, image + BANK_PROBE_SIZE);
    if (EFI_ERROR(s)) return s;
    backupState = ProbeBankState(a, a->backupBank, image + BANK_PROBE_SIZE, &backupStateOffset);
  }
  bool backupUsable = false;
  bool preferMain = Prefer(mainState, backupState, &backupUsable);
  // The bank not chosen, as it was probed.
  UINT8 otherState = backupState;
  UINT32 otherStateOffset = backupStateOffset;
  if (!preferMain && backupUsable) {
    SwapBanks(a, image);
    otherState = mainState;
    otherStateOffset = mainStateOffset;
  }
  bool chosen = preferMain || backupUsable;
  SetMainBank(a, a->mainBank, a->backupBank, image);
  s = a->flash->Read(a->mainBank, size, image);
  if (EFI_ERROR(s)) return s;
  EFI_STATUS result = EFI_SUCCESS;
  if (!chosen) {
    if (readOnly) {
      result = EFI_VOLUME_CORRUPTED;
    } else {
      // A failed reset has already put the banks back as they were (a finish told of the failure
      // would swap them once more): only a completed reset is finished.
      EFI_STATUS reset = self->ResetStore(d, self, image, size);
      EFI_STATUS finish = EFI_ERROR(reset) ? reset : self->FinishReset(d, self, 0, image);
      result = !EFI_ERROR(finish) ? STORE_RECREATED : EFI_DEVICE_ERROR;
    }
  }
  if (!EFI_ERROR(result) && ReadLe64(image + FV_LENGTH_OFFSET) != size) result = EFI_INVALID_PARAMETER;
  if (!readOnly && !EFI_ERROR(result) && BankState(image, size) == (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID)) {
    // Two banks that both read "in use" give the next start the bank the platform names main, which
    // may be the one superseded here; so the other bank, while usable and not deleted, is marked
    // deleted first. A power loss between the two writes still selects this bank: not yet marked in
    // use, it beats a deleted one.
    UINT8* stateByte = image + StoreHeaderLength(image) + FFS_STATE_OFFSET;
    bool ok = true;
    if (a->backupBank != 0 && BankStateUsable(otherState) && (otherState & EFI_FILE_DELETED) == 0) {
      UINT8 deleted = static_cast<UINT8>(~otherState & ~BANK_MARK_DELETED_BITS);
      ok = EnableWrites(d, a);
      if (ok) {
        ok = FlashWrite(d, a->flash, a->backupBank + otherStateOffset, 1, &deleted);
        DisableWrites(a);
      }
    }
    if (ok) ok = ProgramStateByte(d, self, stateByte, static_cast<UINT8>(*stateByte & ~BANK_MARK_IN_USE_BITS));
    result = ok ? STORE_RELOADED : EFI_DEVICE_ERROR;
  }
  if (firstRecordOffset != nullptr) {
    UINT32 h = StoreHeaderLength(image);
    *firstRecordOffset = h != 0 ? h + FFS_FILE_HEADER_SIZE : 0;
  }
  return result;
}

EFI_STATUS FlashCheckBanks(VarDriver*, const StoreAccess* self, UINT8* image) {
  FlashStoreAccessData* a = AccessOf(self);
  UINT32 h = StoreHeaderLength(image);
  if (h == 0) return EFI_INVALID_PARAMETER;
  UINT8 s = BankStateOfStored(image[h + FFS_STATE_OFFSET]);
  if ((s & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  UINT8 m = FlashBankState(a, a->mainBank, h);
  UINT8 k = a->backupBank != 0 ? FlashBankState(a, a->backupBank, h) : BANK_STATE_INVALID;
  if (m == s && (k == BANK_STATE_INVALID || Prefer(m, k))) return EFI_SUCCESS;
  const UINT8 notYetInUse = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;
  if (m == notYetInUse || (a->backupBank != 0 && k == notYetInUse)) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

EFI_STATUS FlashResetStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size) {
  NoteWholeImageChange(d, image);
  FlashStoreAccessData* a = AccessOf(self);
  if (!InRuntimePhase(d)) ReportStoreResetProgress(d);
  bool headerBuilt = false;
  if (StoreHeaderLength(image) == 0 || ReadLe64(image + FV_LENGTH_OFFSET) != size) {
    WriteStoreHeaders(image, size, size, BANK_STORED_IN_USE);
    headerBuilt = true;
  }
  UINT32 h = StoreHeaderLength(image);
  if (h == 0) return EFI_UNSUPPORTED;
  UINTN headers = h + FFS_FILE_HEADER_SIZE;
  bool twoBanks = a->backupBank != 0;
  if (twoBanks) {
    if (headerBuilt) {
      if (!EnableWrites(d, a)) return EFI_DEVICE_ERROR;
      bool erased = EraseRangePreserving(d, a->flash, a->mainBank, size);
      bool written = erased && FlashWrite(d, a->flash, a->mainBank, headers, image);
      DisableWrites(a);
      if (!erased) {
        ReadFlash(a, a->mainBank, size, image);
        return EFI_DEVICE_ERROR;
      }
      if (!written) {
        ReadFlash(a, a->mainBank, headers, image);
        return EFI_DEVICE_ERROR;
      }
    }
    SwapBanks(a, image);
    image[h + FFS_STATE_OFFSET] = BANK_STORED_UNDER_CONSTRUCTION;
  } else if (!BankStateUsable(BankState(image, size))) {
    // One bank keeps its headers across the erase: a State byte that does not say usable would leave
    // the new store unusable, so that every later check reloads and erases it again.
    image[h + FFS_STATE_OFFSET] = BANK_STORED_IN_USE;
  }
  // With two banks a failure from here on leaves the old bank current: the banks swap back and the
  // image's headers are read again from it, so the image still equals the bank the flash selects.
  // When its header had to be rebuilt that bank was erased as well, and is read again whole.
  auto failAfterSwap = [&](UINTN rereadBytes) {
    if (twoBanks) {
      SwapBanks(a, image);
      ReadFlash(a, a->mainBank, headerBuilt ? size : headers, image);
    } else {
      ReadFlash(a, a->mainBank, rereadBytes, image);
    }
    return EFI_DEVICE_ERROR;
  };
  if (!EnableWrites(d, a)) return failAfterSwap(0);
  if (!EraseRangePreserving(d, a->flash, a->mainBank, size)) {
    DisableWrites(a);
    return failAfterSwap(size);
  }
  bool written = FlashWrite(d, a->flash, a->mainBank, headers, image);
  DisableWrites(a);
  if (!written) return failAfterSwap(headers);
  SetMem(image + headers, size - headers, 0xFF);
  return twoBanks ? EFI_SUCCESS : StoreErasedInPlace;
}

EFI_STATUS FlashFinishReset(VarDriver* d, const StoreAccess* self, UINT8 resetFailed, UINT8* image) {
  NoteWholeImageChange(d, image);
  FlashStoreAccessData* a = AccessOf(self);
  if (a->backupBank == 0) return EFI_SUCCESS;
  if (resetFailed) {
    SwapBanks(a, image);
    return EFI_SUCCESS;
  }
  UINT32 h = StoreHeaderLength(image);
  UINT8* stateByte = image + h + FFS_STATE_OFFSET;
  UINT8 oldBank = static_cast<UINT8>(*stateByte & ~BANK_MARK_DELETED_BITS);
  if (!EnableWrites(d, a)) return EFI_DEVICE_ERROR;
  bool ok = FlashWrite(d, a->flash, a->backupBank + h + FFS_STATE_OFFSET, 1, &oldBank);
  DisableWrites(a);
  if (!ok) return EFI_DEVICE_ERROR;
  if (!ProgramStateByte(d, self, stateByte, static_cast<UINT8>(*stateByte & ~BANK_MARK_NEW_IN_USE_BITS)))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

namespace {

// The filter and hook of a selective merge, as functions of this file (their addresses are taken).
bool KeepPreservedVariable(VarDriver* d, const VOID* table, const CHAR16* name, const EFI_GUID* guid) {
  return PreservedListFilter(d, table, name, guid);
}
EFI_STATUS MergeBootOptions(VarDriver* d, const StoreCopyCallbacks* callbacks) { return CopyBootOptions(d, callbacks); }

// Re-derives everything that points into a store image after the image changed as a whole.
VOID StoreImageChanged(VarDriver* d, VarStoreInfo* store) {
  d->core.storeList.EnumStoreIndex = 0;
  if (store == d->core.storeList.nvStore) RelocateDefaultStores(d);
  IndexRebuild(d);
  QueryTotalsRefreshAll(d);
}

}  // namespace

EFI_STATUS ReloadStore(VarDriver* d, VarStoreInfo* store) {
  const StoreAccess* ops = store->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS r = ops->LoadStore(d, ops, store->base, store->size, false, &store->firstRecordOffset);
  StoreReset(store);
  ScanStoreEnd(store);
  StoreImageChanged(d, store);
  return r;
}

EFI_STATUS CheckStore(VarDriver* d, VarStoreInfo* store) {
  const StoreAccess* ops = store->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS c = ops->CheckBanks(d, ops, store->base);
  if (!EFI_ERROR(c)) return EFI_SUCCESS;
  VarStoreInfo old;
  EFI_STATUS s = MakeScratchStore(d, store, &old);
  if (EFI_ERROR(s)) return s;
  CopyMem(old.base, store->base, store->size);
  StoreReset(&old);
  ScanStoreEnd(&old);
  EFI_STATUS r = ops->LoadStore(d, ops, store->base, store->size, false, &store->firstRecordOffset);
  StoreReset(store);
  ScanStoreEnd(store);
  if (EFI_ERROR(r)) {
    // A load can fail after it read another bank into the image (its state byte could not be
    // written, say); the descriptor and the index must describe that image, or the next write,
    // whose bank check then passes, would program over its records.
    FreeScratch(d, old.base);
    StoreImageChanged(d, store);
    return r;
  }
  bool selective = r != STORE_RECREATED && c == EFI_MEDIA_CHANGED;
  EFI_STATUS merged = selective
                          ? CopyStoreVariables(d, &old, store, KeepPreservedVariable, PreservedVariableList, MergeBootOptions)
                          : CopyStoreVariables(d, &old, store, nullptr, nullptr, nullptr);
  EFI_STATUS restored = EFI_SUCCESS;
  if (EFI_ERROR(merged)) restored = CommitImage(d, store, &old);
  FreeScratch(d, old.base);
  if (EFI_ERROR(restored)) return restored;
  StoreImageChanged(d, store);
  return selective ? STORE_RELOADED : STORE_RECREATED;
}
