// Default views in the store list and the rebuild from defaults.
#include "update/default_stores.h"

#include "base/mem_compare.h"
#include "base/status_code.h"
#include "common/bytes.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/flash_status_codes.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"

namespace {

// What the load-defaults filter decides by: the standard defaults (or none) and the mode.
struct LoadDefaultsContext {
  const VarStoreInfo* standardDefaults;
  UINT32 mode;
};

constexpr PreservedVariableEntry kDefaultStoreNames[] = {
    {StdDefaultsName, DefaultsStoreGuid}, {MfgDefaultsName, DefaultsStoreGuid}, {nullptr, {}}};
constexpr PreservedVariableEntry kOnlyStdDefaults[] = {{StdDefaultsName, DefaultsStoreGuid}, {nullptr, {}}};
constexpr PreservedVariableEntry kOnlyMfgDefaults[] = {{MfgDefaultsName, DefaultsStoreGuid}, {nullptr, {}}};

bool IsDefaultStoreName(const CHAR16* name, const EFI_GUID* guid) {
  return PreservedListMatch(kDefaultStoreNames, name, guid);
}

bool LoadDefaultsFilter(VarDriver*, const VOID* table, const CHAR16* name, const EFI_GUID* guid) {
  const LoadDefaultsContext* context = static_cast<const LoadDefaultsContext*>(table);
  if (IsDefaultStoreName(name, guid)) return false;
  if ((context->mode & LOAD_DEFAULTS_DROP_DEFAULTED) != 0 &&
      (context->standardDefaults == nullptr ||
       StoreFindVariable(name, guid, nullptr, context->standardDefaults) == nullptr)) {
    return true;
  }
  if ((context->mode & LOAD_DEFAULTS_KEEP_PRESERVED) != 0) {
    return PreservedListMatch(PreservedVariableList, name, guid);
  }
  return false;
}

// Copies the one variable of the list from source to destination; a missing one is no error.
EFI_STATUS CopyDefaultStoreVariable(VarDriver* d, VarStoreInfo* source, VarStoreInfo* destination,
                                    const PreservedVariableEntry* only) {
  EFI_STATUS s = CopyStoreVariables(d, source, destination, PreservedListFilter, only, nullptr);
  return s == EFI_NOT_FOUND ? EFI_SUCCESS : s;
}

// True when the rebuilt image holds exactly the store's bytes behind the headers (records, free space,
// GUID table): committing it would change nothing but wear the flash and switch the banks.
bool SameImage(const VarStoreInfo* store, const VarStoreInfo* rebuilt) {
  const UINTN offset = store->firstRecordOffset;
  return CompareMem(store->base + offset, rebuilt->base + offset, static_cast<UINTN>(store->size - offset)) == 0;
}

}  // namespace

VOID BuildStoreList(VarDriver* d, const VarStoreInfo* nv) {
  StoreList* list = &d->core.storeList;
  const CHAR16** viewNames = d->core.defaultViewNames;
  const UINT32 mode = list->StoreMode;
  list->EnumStoreIndex = 0;
  list->count = 0;
  for (UINT32 i = 0; i < STORE_LIST_CAPACITY; ++i) viewNames[i] = nullptr;
  VarStoreInfo view;
  // nv may be an entry of the list that is being rewritten here: work from a copy.
  VarStoreInfo source = *nv;
  auto appendView = [&](const CHAR16* name) {
    if (FindDefaultStore(name, &source, &view) == nullptr) return;
    const UINT32 at = list->count;
    if (StoreListAppend(list, &view) != nullptr) viewNames[at] = name;
  };
  if ((mode & STORE_MODE_MFG_DEFAULTS_FIRST) != 0) appendView(MfgDefaultsName);
  VarStoreInfo nvEntry = *nv;
  if ((mode & STORE_MODE_STD_DEFAULTS_FIRST) == 0) {
    if ((mode & STORE_MODE_MFG_DEFAULTS_FIRST) != 0) nvEntry.flags |= STORE_SKIP_SHADOWED;
    list->nvStore = StoreListAppend(list, &nvEntry);
    appendView(StdDefaultsName);
  } else {
    appendView(StdDefaultsName);
    nvEntry.flags |= STORE_SKIP_SHADOWED;
    list->nvStore = StoreListAppend(list, &nvEntry);
  }
  if (list->nvStore != nullptr) ScanStoreEnd(list->nvStore);
}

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
    // A view the store list was built with shows the variable it was made of: with "MfgDefaults"
    // first in the mode but absent, the first view is "StdDefaults" and must stay so.
    const CHAR16* name = d->core.defaultViewNames[i] != nullptr ? d->core.defaultViewNames[i] : names[next];
    if (FindDefaultStore(name, nv, entry) == nullptr) {
      entry->base = nv->base;
      entry->size = 0;
      StoreReset(entry);
    }
    ++next;
  }
}

EFI_STATUS LoadDefaults(VarDriver* d, VarStoreInfo* store, bool fromFirmware, UINT32 mode, bool* written) {
  if (written != nullptr) *written = false;
  ReportStatusCode(d, StatusTypeProgress, LoadDefaultsProgressCode);
  // The firmware's defaults are looked for before the rebuilt image is prepared: without them there
  // is nothing to load, and the start-up on every boot of a platform that ships none spares a
  // store-sized fill. The answer stays the one of a load that found the scratch area busy.
  VarStoreInfo firmware;
  VarStoreInfo* source = store;
  VOID* firmwareBuffer = nullptr;
  if (fromFirmware) {
    UINTN firmwareSize = 0;
    if (EFI_ERROR(ReadFirmwareDefaults(d, &firmwareBuffer, &firmwareSize)) || firmwareBuffer == nullptr) {
      VOID* slot = AllocScratch(d, store->size);
      if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
      FreeScratch(d, slot);
      return EFI_SUCCESS;
    }
    ZeroMem(&firmware, sizeof firmware);
    firmware.base = static_cast<UINT8*>(firmwareBuffer);
    firmware.size = firmwareSize;
    firmware.flags = STORE_DEFAULT_VIEW_FLAGS;
    firmware.firstRecordOffset = 0;
    StoreReset(&firmware);
    ScanStoreEnd(&firmware);
    source = &firmware;
  }
  VarStoreInfo rebuilt;
  EFI_STATUS s = MakeScratchStore(d, store, &rebuilt);
  if (EFI_ERROR(s)) {
    if (firmwareBuffer != nullptr) FreeFirmwareDefaults(d, firmwareBuffer);
    return s;
  }
  CopyMem(rebuilt.base, store->base, store->firstRecordOffset);

  s = CopyDefaultStoreVariable(d, source, &rebuilt, kOnlyStdDefaults);
  if (!EFI_ERROR(s)) s = CopyDefaultStoreVariable(d, source, &rebuilt, kOnlyMfgDefaults);
  if (!EFI_ERROR(s)) {
    VarStoreInfo standardView;
    LoadDefaultsContext context = {FindDefaultStore(StdDefaultsName, source, &standardView), mode};
    s = CopyStoreVariables(d, store, &rebuilt, LoadDefaultsFilter, &context,
                           (mode & LOAD_DEFAULTS_KEEP_PRESERVED) != 0 ? CopyBootOptions : nullptr);
  }
  if (firmwareBuffer != nullptr) FreeFirmwareDefaults(d, firmwareBuffer);

  if (!EFI_ERROR(s) && rebuilt.freePtr > rebuilt.base + rebuilt.firstRecordOffset) {
    const UINT64 rebuiltUsed = static_cast<UINT64>(rebuilt.freePtr - rebuilt.base);
    const UINT64 storeUsed = static_cast<UINT64>(store->freePtr - store->base);
    if (rebuiltUsed != storeUsed || (fromFirmware && !SameImage(store, &rebuilt))) {
      s = CommitImage(d, store, &rebuilt);
      if (written != nullptr) *written = true;
    }
  }
  FreeScratch(d, rebuilt.base);
  return s;
}
