// Reclaim and its building blocks: the filtered copy of a store's live variables, scratch stores, the
// commit of a complete image over a store, and the two attempts of a reclaim.
#include "update/reclaim.h"

#include "base/string_ops.h"
#include "common/setup_password.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "core/name_index.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/record_writers.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "common/guid.h"
#include "base/text_format.h"
#include "update/banks.h"
#include "update/copied_names.h"
#include "update/default_stores.h"
#include "update/scratch_area.h"
#include "update/set_variable_core.h"
#include "core/store_access.h"
#include "auth/secure_boot.h"
#include "common/variable_interfaces.h"
#include "update/mor_lock.h"
#include "base/status_code.h"
#include "common/pi_tables.h"
#include "update/flash_status_codes.h"
#include "update/runtime_phase.h"

namespace {

// {77FA9ABD-0359-4D32-BD60-28F4E78F784B}: kept by rebuilds, but by a reclaim's second attempt only
// when a default of the variable exists.
constexpr EFI_GUID DefaultBackedGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
// {2FE2CBFC-B9AA-4A93-AB5B-40173B581C42}
constexpr EFI_GUID PreservedVendorGuid1 = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};
// {86A885EE-D71E-2ED6-0FC1-9D6CCC9677EB}
constexpr EFI_GUID PreservedVendorGuid2 = {0x86A885EE, 0xD71E, 0x2ED6, {0x0F, 0xC1, 0x9D, 0x6C, 0xCC, 0x96, 0x77, 0xEB}};
// {1B838190-4625-4EAD-ABC9-CD5E6AF18FE0}
constexpr EFI_GUID HiiDbSizeGuid = {0x1B838190, 0x4625, 0x4EAD, {0xAB, 0xC9, 0xCD, 0x5E, 0x6A, 0xF1, 0x8F, 0xE0}};
// {FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE}
constexpr EFI_GUID TlsCaCertificateGuid = {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}};
// {E9ED4E6B-279B-4FBF-82E6-BDFCCAC54FF9}
constexpr EFI_GUID KrelSecureVerifyKeyGuid = {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}};

constexpr CHAR16 AnyName[] = u"*";
constexpr CHAR16 BootOrderName[] = u"BootOrder";

// Namespaces of the firmware's own variables, which the filtered attempt never leaves out: the UEFI
// global variables (boot options, console, language, the Secure Boot mode flags, "HwErrRecSupport"),
// hardware error records, and the Secure Boot subsystem's keys, settings and grants.
const EFI_GUID* const FirmwareNamespaces[] = {
    &gEfiGlobalVariableGuid, &gEfiHardwareErrorVariableGuid, &gEfiImageSecurityDatabaseGuid, &gSecureBootSetupGuid,
    &gDeploymentModeNvGuid,  &gVendorKeysNvGuid,             &gOrvSecureBootAccessGuid,      &gSystemAccessGuid,
};

// BootOrder as the boot-option hook reads it: at most this many 16-bit entries.
constexpr UINTN BootOrderMaxBytes = 100;
constexpr UINTN BootOptionNameLength = 8;  // "Boot" and four hexadecimal digits
constexpr CHAR16 BootOptionFormat[] = u"Boot%04X";

// Copies the variable whose head record in source is head into destination, its data read in place.
EFI_STATUS CopyRecord(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination, NvarRecord* head,
                      UINTN nameLength, const CHAR16* name, const EFI_GUID* guid) {
  if (!NvarIsWellFormed(head, source)) return EFI_NOT_FOUND;
  UINT32 attributes = 0;
  NvarAttributesOf(head, source, &attributes);
  UINTN size = 0;
  const UINT8* data = NvarDataOf(head, nameLength, source, &size);
  if (data == nullptr) return EFI_ABORTED;
  NvarAuthInfo auth;
  ZeroMem(&auth, sizeof auth);
  NvarReadAuthInfo(head, source, &auth);
  bool authenticated = (NvarFlagsOf(head) & NVAR_AUTHENTICATED) != 0;
  return NvarCreateRecord(d, destination, name, guid, attributes, size, data, head, authenticated ? &auth : nullptr,
                          nullptr, 0);
}

// Copies one named variable of source into destination as a single head record.
EFI_STATUS CopyOneVariable(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination, const CHAR16* name,
                           const EFI_GUID* guid) {
  UINTN probe = 0;
  EFI_STATUS present = StoreReadVariable(name, guid, nullptr, &probe, nullptr, destination, nullptr);
  // A variable of zero bytes (an empty append) answers success to the same probe: it exists as well.
  if (present == EFI_BUFFER_TOO_SMALL || present == EFI_SUCCESS) return EFI_ALREADY_STARTED;
  UINT8* data = static_cast<UINT8*>(AllocScratch(d, source->size));
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = source->size;
  NvarRecord* head = nullptr;
  EFI_STATUS s = StoreReadVariable(name, guid, &attributes, &size, data, source, &head);
  if (!EFI_ERROR(s)) {
    NvarAuthInfo auth;
    ZeroMem(&auth, sizeof auth);
    NvarReadAuthInfo(head, source, &auth);
    bool authenticated = (NvarFlagsOf(head) & NVAR_AUTHENTICATED) != 0;
    s = NvarCreateRecord(d, destination, name, guid, attributes, size, data, head,
                         authenticated ? &auth : nullptr, nullptr, 0);
  }
  FreeScratch(d, data);
  return s;
}

EFI_STATUS CallbackGet(VarDriver*, const StoreCopyCallbacks* self, const CHAR16* name, const EFI_GUID* guid,
                       UINT32* attributes, UINTN* dataSize, VOID* data) {
  return StoreReadVariable(name, guid, attributes, dataSize, data, self->source, nullptr);
}

EFI_STATUS CallbackCopy(VarDriver* d, const StoreCopyCallbacks* self, const CHAR16* name, const EFI_GUID* guid) {
  return CopyOneVariable(d, self->source, self->destination, name, guid);
}

void ToggleLive(UINT8* head) {
  if (head != nullptr) head[NVAR_FLAGS_OFFSET] ^= NVAR_LIVE;
}

// Whether the filtered attempt may leave a variable of store out: only what no rule protects and what
// the caller could delete itself. Kept are the preserved variables, the firmware's namespaces,
// authenticated variables and hardware error records, at runtime every variable the OS cannot see,
// and whatever a rule above the write path protects; with no one to ask about those rules, all.
bool FilteredAttemptMayDrop(VarDriver* d, VarStoreInfo* store, const CHAR16* name, const EFI_GUID* guid) {
  if (ReclaimKeepRule(d, nullptr, name, guid)) return false;
  if (d->update.variableProtected == nullptr) return false;
  for (const EFI_GUID* space : FirmwareNamespaces) {
    if (CompareGuid(guid, space)) return false;
  }
  // During the copy the enumeration's cursor is the variable's head record.
  const NvarRecord* head = store->cursor;
  if (head == nullptr || !NvarIsWellFormed(head, store) || !NvarMatch(head, name, guid, store, nullptr)) {
    UINTN nameLength = 0;
    head = StoreFindVariable(name, guid, &nameLength, store);
  }
  if (head == nullptr) return false;
  const UINT8 flags = NvarFlagsOf(head);
  if ((flags & (NVAR_AUTHENTICATED | NVAR_HW_ERROR)) != 0) return false;
  if (InRuntimePhase(d) && (flags & NVAR_RUNTIME) == 0) return false;
  return !d->update.variableProtected(d, name, guid);
}

// The filter of the second attempt; table is the store being rebuilt.
bool FilteredAttemptKeeps(VarDriver* d, const VOID* table, const CHAR16* name, const EFI_GUID* guid) {
  return !FilteredAttemptMayDrop(d, static_cast<VarStoreInfo*>(const_cast<VOID*>(table)), name, guid);
}

// Reports, through the status-code service, every variable of store that image does not hold: what
// the filtered attempt leaves out. The report's data (head, GUID, name) is built in one scratch slot.
EFI_STATUS ReportDroppedVariables(VarDriver* d, VarStoreInfo* store, VarStoreInfo* image) {
  UINT8* slot = static_cast<UINT8*>(AllocScratch(d, store->size));
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  constexpr UINTN NameOffset = sizeof(EFI_STATUS_CODE_DATA) + sizeof(EFI_GUID);
  EFI_STATUS_CODE_DATA* head = reinterpret_cast<EFI_STATUS_CODE_DATA*>(slot);
  EFI_GUID* guid = reinterpret_cast<EFI_GUID*>(slot + sizeof(EFI_STATUS_CODE_DATA));
  CHAR16* name = reinterpret_cast<CHAR16*>(slot + NameOffset);
  ZeroMem(guid, sizeof *guid);
  name[0] = 0;
  for (;;) {
    UINTN nameSize = static_cast<UINTN>(store->size) - NameOffset;
    if (EFI_ERROR(StoreGetNextName(&nameSize, name, guid, store))) break;
    UINTN probe = 0;
    EFI_STATUS present = StoreReadVariable(name, guid, nullptr, &probe, nullptr, image, nullptr);
    if (present == EFI_BUFFER_TOO_SMALL || present == EFI_SUCCESS) continue;
    UINT64 bytes = sizeof(EFI_GUID) + static_cast<UINT64>(nameSize);
    head->HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
    head->Size = static_cast<UINT16>(bytes < 0xFFFF ? bytes : 0xFFFF);
    head->Type = gReclaimDroppedVariableDataGuid;
    ReportStatusCodeWithData(d, StatusTypeMinorError, ReclaimDroppedVariableCode, head);
  }
  store->cursor = nullptr;
  FreeScratch(d, slot);
  return EFI_SUCCESS;
}

}  // namespace

const PreservedVariableEntry PreservedVariableList[] = {
    {u"KEK", gEfiGlobalVariableGuid},
    {u"PK", gEfiGlobalVariableGuid},
    {AnyName, gEfiImageSecurityDatabaseGuid},
    {u"SecureBootSetup", gSecureBootSetupGuid},
    {AnyName, DefaultBackedGuid},
    {u"ConIn", gEfiGlobalVariableGuid},
    {u"ConOut", gEfiGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl", gMorGuid},
    {u"MemoryOverwriteRequestControlLock", gMorLockGuid},
    {AnyName, PreservedVendorGuid1},
    {AnyName, PreservedVendorGuid2},
    {u"HiiDBSize", HiiDbSizeGuid},
    {u"TlsCaCertificate", TlsCaCertificateGuid},
    {u"DeploymentModeNv", gDeploymentModeNvGuid},
    {u"VendorKeysNv", gVendorKeysNvGuid},
    {u"KrelSecureVerifyKey", KrelSecureVerifyKeyGuid},
    {SavedSetupStateName, gSavedSetupStateGuid},
    {nullptr, {}},
};

const PreservedVariableEntry PreservedGuidList[] = {
    // "OrvPeiVarStr" and every other variable under its GUID survive every rebuild.
    {AnyName, gPeiVariableStoreGuid},
    {nullptr, {}},
};

bool PreservedListMatch(const PreservedVariableEntry* list, const CHAR16* name, const EFI_GUID* guid) {
  for (const PreservedVariableEntry* e = list; e->name != nullptr; ++e) {
    if (!CompareGuid(&e->guid, guid)) continue;
    if (StrEqual(e->name, AnyName) || StrEqual(e->name, name)) return true;
  }
  return false;
}

bool PreservedListFilter(VarDriver*, const VOID* table, const CHAR16* name, const EFI_GUID* guid) {
  return PreservedListMatch(static_cast<const PreservedVariableEntry*>(table), name, guid);
}

bool ReclaimKeepRule(VarDriver* d, const VOID*, const CHAR16* name, const EFI_GUID* guid) {
  if (!CompareGuid(guid, &DefaultBackedGuid) && PreservedListMatch(PreservedVariableList, name, guid)) return true;
  if (PreservedListMatch(PreservedGuidList, name, guid)) return true;
  if (IsDefaultStoreVariable(name, guid)) return true;
  StoreList* list = &d->core.storeList;
  for (UINT32 i = 0; i < list->count; ++i) {
    VarStoreInfo* view = &list->stores[i];
    if ((view->flags & STORE_DEFAULTS) == 0) continue;
    UINTN nameLength = 0;
    if (StoreFindVariable(name, guid, &nameLength, view) != nullptr) return true;
  }
  return false;
}

EFI_STATUS CopyStoreVariables(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination, StoreCopyFilter filter,
                              const VOID* table, StoreCopyHook hook) {
  CHAR16* name = static_cast<CHAR16*>(AllocScratch(d, source->size));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  // Into an empty destination every variable is copied from the record the enumeration hands out,
  // its data straight from the source, and a table of the names taken so far tells a second live
  // copy of one variable: one walk, whatever the store's size. A destination that already holds
  // variables is asked by name instead.
  UINT32* names = nullptr;
  const UINTN capacity = CopiedNamesCapacity(source);
  if (StoreFirstLive(destination) == nullptr && capacity * sizeof(UINT32) <= source->size) {
    names = static_cast<UINT32*>(AllocScratch(d, source->size));
    if (names == nullptr) {
      FreeScratch(d, name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  CopiedNames copied(names, names != nullptr ? capacity : 0, source);
  name[0] = 0;
  EFI_GUID guid;
  ZeroMem(&guid, sizeof guid);
  EFI_STATUS walk;
  for (;;) {
    UINTN nameSize = source->size;
    walk = StoreGetNextName(&nameSize, name, &guid, source);
    if (EFI_ERROR(walk)) break;
    if (filter != nullptr && !filter(d, table, name, &guid)) continue;
    EFI_STATUS s = EFI_SUCCESS;
    NvarRecord* head = source->cursor;
    if (names != nullptr && head != nullptr) {
      UINTN nameLength = 0;
      NvarNameLengthOf(head, &nameLength);
      if (!copied.Add(head, NameOf(head, nameLength), &guid)) continue;
      s = CopyRecord(d, source, destination, head, nameLength, name, &guid);
    } else {
      s = CopyOneVariable(d, source, destination, name, &guid);
    }
    if (EFI_ERROR(s) && s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) {
      if (names != nullptr) FreeScratch(d, names);
      FreeScratch(d, name);
      return s;
    }
  }
  if (names != nullptr) FreeScratch(d, names);
  EFI_STATUS result = (walk == EFI_NOT_FOUND || walk == EFI_ALREADY_STARTED) ? EFI_SUCCESS : walk;
  if (result == EFI_SUCCESS && hook != nullptr) {
    StoreCopyCallbacks callbacks = {source, destination, CallbackGet, CallbackCopy};
    result = hook(d, &callbacks);
  }
  FreeScratch(d, name);
  return result;
}

EFI_STATUS MakeScratchStore(VarDriver* d, const VarStoreInfo* store, VarStoreInfo* scratch) {
  UINT8* slot = static_cast<UINT8*>(AllocScratch(d, store->size));
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  ZeroMem(scratch, sizeof *scratch);
  SetMem(slot, store->size, 0xFF);
  scratch->base = slot;
  scratch->size = store->size;
  scratch->flags = store->flags;
  scratch->firstRecordOffset = store->firstRecordOffset;
  scratch->ops = &MemoryStoreAccess;
  StoreReset(scratch);
  return EFI_SUCCESS;
}

EFI_STATUS BuildCompactedImage(VarDriver* d, VarStoreInfo* store, VarStoreInfo* scratch, StoreCopyFilter filter,
                               const VOID* table, StoreCopyHook hook) {
  EFI_STATUS s = MakeScratchStore(d, store, scratch);
  if (EFI_ERROR(s)) return s;
  s = CopyStoreVariables(d, store, scratch, filter, table, hook);
  if (EFI_ERROR(s)) FreeScratch(d, scratch->base);
  return s;
}

namespace {

// CommitImage, telling its caller whether the target's image was already reset (and so no longer
// holds the old records) and whether that reset erased the only bank in place.
EFI_STATUS CommitImageTracked(VarDriver* d, VarStoreInfo* target, VarStoreInfo* image, bool* resetDone,
                              bool* erasedInPlace) {
  *resetDone = false;
  *erasedInPlace = false;
  const StoreAccess* ops = target->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS s = ops->ResetStore(d, ops, target->base, target->size);
  if (EFI_ERROR(s)) return s;
  *resetDone = true;
  StoreReset(target);
  if (s == StoreErasedInPlace) {
    *erasedInPlace = true;
    s = CopyStoreVariables(d, image, target, nullptr, nullptr, nullptr);
  } else {
    bool ok = ops->BeginWrite(d, ops, target->base, target->size);
    if (ok) {
      UINT8* from = NvarBytes(image->firstLive);
      UINT8* to = NvarBytes(target->firstLive);
      UINTN recordBytes = static_cast<UINTN>(image->freePtr - from);
      ok = ops->Program(d, ops, to, recordBytes, from);
      if (ok) {
        target->freePtr = to + recordBytes;
        target->guidCount = image->guidCount;
        UINTN tableBytes = GUID_TABLE_ENTRY_SIZE * static_cast<UINTN>(image->guidCount);
        UINTN tableOffset = static_cast<UINTN>(target->size - tableBytes);
        ok = ops->Program(d, ops, target->base + tableOffset, tableBytes, image->base + tableOffset);
      }
    }
    ops->EndWrite(d, ops, target->base, target->size);
    s = ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  EFI_STATUS f = ops->FinishReset(d, ops, EFI_ERROR(s) ? 1 : 0, target->base);
  if (EFI_ERROR(s)) return s;
  if (EFI_ERROR(f)) {
    ops->FinishReset(d, ops, 1, target->base);
    return f;
  }
  d->core.storeList.EnumStoreIndex = 0;
  if (target == d->core.storeList.nvStore) RelocateDefaultStores(d);
  IndexRebuild(d);
  return s;
}

}  // namespace

EFI_STATUS CommitImage(VarDriver* d, VarStoreInfo* target, VarStoreInfo* image) {
  bool resetDone, erasedInPlace;
  EFI_STATUS s = CommitImageTracked(d, target, image, &resetDone, &erasedInPlace);
  if (!EFI_ERROR(s) || !resetDone) return s;
  if (erasedInPlace) {
    // The only bank was erased and only partly refilled: what is still missing exists only in the
    // new image, so it is written again.
    CopyStoreVariables(d, image, target, nullptr, nullptr, nullptr);
    d->core.storeList.EnumStoreIndex = 0;
    if (target == d->core.storeList.nvStore) RelocateDefaultStores(d);
    IndexRebuild(d);
  } else {
    // With two banks the memory image holds part of the new image, while the flash still selects the
    // old bank: that bank is loaded again, so that later writes follow the records the flash holds.
    ReloadStore(d, target);
  }
  return s;
}

EFI_STATUS CopyBootOptions(VarDriver* d, const StoreCopyCallbacks* callbacks) {
  UINT8 order[BootOrderMaxBytes];
  UINTN orderSize = sizeof order;
  UINT32 attributes = 0;
  if (EFI_ERROR(callbacks->Get(d, callbacks, BootOrderName, &gEfiGlobalVariableGuid, &attributes, &orderSize, order)))
    return EFI_SUCCESS;
  EFI_STATUS s = callbacks->Copy(d, callbacks, BootOrderName, &gEfiGlobalVariableGuid);
  if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
  for (UINTN i = 0; i + 2 <= orderSize; i += 2) {
    CHAR16 name[BootOptionNameLength + 2];
    UINTN length = UnicodeSPrint(name, sizeof name, BootOptionFormat, static_cast<unsigned int>(ReadLe16(order + i)));
    if (length != BootOptionNameLength) return EFI_OUT_OF_RESOURCES;
    s = callbacks->Copy(d, callbacks, name, &gEfiGlobalVariableGuid);
    if (EFI_ERROR(s) && s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) return s;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Reclaim(VarDriver* d, VarStoreInfo* target, UINT8* writableHead, const CHAR16* name,
                   const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data,
                   const VOID* existingData, UINTN existingSize, const NvarAuthInfo* auth,
                   EFI_STATUS statusSoFar) {
  // The copy must not see the value being replaced; the flash keeps it until the commit.
  ToggleLive(writableHead);
  UINT8 toggledFlags = writableHead != nullptr ? writableHead[NVAR_FLAGS_OFFSET] : 0;
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  EFI_STATUS failure = EFI_OUT_OF_RESOURCES;
  for (int attempt = 0; attempt < 2; ++attempt) {
    VarStoreInfo image;
    StoreCopyFilter filter = attempt == 0 ? nullptr : FilteredAttemptKeeps;
    EFI_STATUS s = BuildCompactedImage(d, target, &image, filter, target, nullptr);
    if (EFI_ERROR(s)) {
      EFI_STATUS soFar = attempt == 0 ? statusSoFar : EFI_OUT_OF_RESOURCES;
      failure = EFI_ERROR(soFar) ? soFar : s;
      break;
    }
    s = NvarCreateRecord(d, &image, name, guid, attributes, dataSize, data, nullptr, auth,
                         append ? existingData : nullptr, append ? existingSize : 0);
    if (s == EFI_OUT_OF_RESOURCES) {
      FreeScratch(d, image.base);
      // Only a write of one of the firmware's own preserved variables may make room by leaving other
      // variables out; every other write that does not fit fails with the store unchanged. The
      // request got here past every check and hook, so it is one its caller may make.
      bool retry = attempt == 0 && (PreservedListMatch(PreservedVariableList, name, guid) ||
                                    PreservedListMatch(PreservedGuidList, name, guid));
      failure = EFI_OUT_OF_RESOURCES;
      if (retry) continue;
      break;
    }
    if (EFI_ERROR(s)) {
      FreeScratch(d, image.base);
      failure = s;
      break;
    }
    if (attempt == 1) {
      // Said before the commit, since the old variables are gone after it. A commit that then fails
      // with two banks leaves the old bank, and every variable, in place.
      s = ReportDroppedVariables(d, target, &image);
      if (EFI_ERROR(s)) {
        FreeScratch(d, image.base);
        failure = s;
        break;
      }
    }
    bool resetDone = false, erasedInPlace = false;
    s = CommitImageTracked(d, target, &image, &resetDone, &erasedInPlace);
    if (!EFI_ERROR(s)) {
      FreeScratch(d, image.base);
      return s;
    }
    if (erasedInPlace) {
      // The only bank was erased and only partly refilled: the variables still missing exist only in
      // the new image, so they are written again (whatever is there already stays).
      CopyStoreVariables(d, &image, target, nullptr, nullptr, nullptr);
      d->core.storeList.EnumStoreIndex = 0;
      if (target == d->core.storeList.nvStore) RelocateDefaultStores(d);
      IndexRebuild(d);
    }
    FreeScratch(d, image.base);
    if (resetDone) {
      // The old head record is gone from memory: its bit is not restored there. With two banks the
      // image holds part of the new image, which must not be merged back: the old bank, which is
      // still the one the flash selects, is loaded again as it is.
      writableHead = nullptr;
      if (!erasedInPlace) ReloadStore(d, target);
    }
    failure = s;
    break;
  }
  // A failed reset may have re-read the image from flash, which holds the bit unchanged.
  if (writableHead != nullptr && writableHead[NVAR_FLAGS_OFFSET] == toggledFlags) ToggleLive(writableHead);
  CheckStore(d, target);
  return failure;
}
