// Stand-ins for the parts of the driver that are built later (see pending_parts.h). Each answers
// only what holds while its part is missing, and never reports work it has not done.
#include "update/pending_parts.h"

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/store_access.h"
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

// The bank check as far as it needs no reload: a store whose banks agree with the image passes;
// one that would need the reload and merge is refused with what the bank check answered.
EFI_STATUS CheckStore(VarDriver* d, VarStoreInfo* store) {
  const StoreAccess* ops = store->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS banks = ops->CheckBanks(d, ops, store->base);
  if (!EFI_ERROR(banks)) return EFI_SUCCESS;
  return banks;
}

// Without the rebuild the pending write cannot be placed.
EFI_STATUS Reclaim(VarDriver*, VarStoreInfo*, UINT8*, const CHAR16*, const EFI_GUID*, UINT32, UINTN,
                   const VOID*, const VOID*, UINTN, const NvarAuthInfo*, EFI_STATUS statusSoFar) {
  return EFI_ERROR(statusSoFar) ? statusSoFar : EFI_OUT_OF_RESOURCES;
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

namespace {

constexpr UINT32 BankStateInvalid = 32;
constexpr UINT32 BankStateDataValid = 0x04;
constexpr UINT32 BankStateDeleted = 0x10;
constexpr UINT32 BankStateMarkedInUse = 0x08;
constexpr UINT32 BankStateUnusableBits = 0xE0;
constexpr UINT32 BankStateNotMarked = 0x07;

bool Usable(UINT32 state) { return (state & BankStateDataValid) != 0 && (state & BankStateUnusableBits) == 0; }

bool Prefer(UINT32 a, UINT32 b) {
  if (!Usable(a) || !Usable(b)) return Usable(a);
  if ((b & BankStateDeleted) != 0) return true;
  if ((a & BankStateDeleted) != 0) return false;
  if ((a & BankStateMarkedInUse) != 0) return (b & BankStateMarkedInUse) != 0;
  return true;
}

UINT32 ImageBankState(const UINT8* image) {
  UINT32 header = StoreHeaderLength(image);
  if (header == 0) return BankStateInvalid;
  UINT8 stored = image[header + FFS_STATE_OFFSET];
  return stored == 0xFF ? BankStateInvalid : static_cast<UINT8>(~stored);
}

UINT32 FlashBankState(FlashInterface* flash, UINT64 bank, UINT32 headerLength) {
  UINT8 signature[4];
  UINT8 stored = 0xFF;
  if (EFI_ERROR(flash->Read(bank + FV_SIGNATURE_OFFSET, sizeof(signature), signature)) ||
      ReadLe32(signature) != FV_SIGNATURE ||
      EFI_ERROR(flash->Read(bank + headerLength + FFS_STATE_OFFSET, 1, &stored)) || stored == 0xFF) {
    return BankStateInvalid;
  }
  return static_cast<UINT8>(~stored);
}

}  // namespace

// Compares the bank states in flash with the image's (reads 4 + 1 bytes of each bank).
EFI_STATUS FlashCheckBanks(VarDriver*, const StoreAccess* self, UINT8* image) {
  const FlashStoreAccessData* access = reinterpret_cast<const FlashStoreAccessData*>(self);
  UINT32 header = StoreHeaderLength(image);
  if (header == 0) return EFI_INVALID_PARAMETER;
  UINT32 state = ImageBankState(image);
  if ((state & BankStateDataValid) == 0) return EFI_INVALID_PARAMETER;
  UINT32 main = FlashBankState(access->flash, access->mainBank, header);
  UINT32 backup =
      access->backupBank != 0 ? FlashBankState(access->flash, access->backupBank, header) : BankStateInvalid;
  if (main == state && (backup == BankStateInvalid || Prefer(main, backup))) return EFI_SUCCESS;
  if (main == BankStateNotMarked || (access->backupBank != 0 && backup == BankStateNotMarked)) {
    return EFI_MEDIA_CHANGED;
  }
  return EFI_VOLUME_CORRUPTED;
}

// Resetting, finishing a reset and loading a bank need the bank operations, not built yet.
EFI_STATUS FlashResetStore(VarDriver*, const StoreAccess*, UINT8*, UINTN) { return EFI_UNSUPPORTED; }
EFI_STATUS FlashFinishReset(VarDriver*, const StoreAccess*, UINT8, UINT8*) { return EFI_UNSUPPORTED; }
EFI_STATUS FlashLoadStore(VarDriver*, const StoreAccess*, UINT8*, UINTN, bool, UINT32*) { return EFI_UNSUPPORTED; }
