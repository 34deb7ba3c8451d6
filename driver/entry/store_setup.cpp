// Store set-up: allocations, the NV store load, the store list, the volatile store and the index.
#include "entry/store_setup.h"

#include "base/smm_pool.h"
#include "base/status_code.h"
#include "base/table_lookup.h"
#include "common/bytes.h"
#include "common/flash_interface.h"
#include "common/nvram_area.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "core/record_format.h"
#include "core/store_access.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "update/default_stores.h"
#include "update/flash_status_codes.h"
#include "update/scratch_area.h"

namespace {

// Builds the service's stores in SMRAM and takes them down again. SetUp picks the NV source (a
// given image, the flash banks of the HOB, or an erased image), then sets up the scratch area, the
// NV store, the volatile store and the index in that order. Each step records what it took in
// EntryState at once, so that StoreSetUp can answer any failure with a single StoreTearDown. The
// store list's StoreMode steers the load and is the one field of the list that outlives a
// teardown.
constexpr UINT8 kErasedByte = 0xFF;

// The page count is handed back because freeing needs it: with 4 KiB pages, a size of 0x1001 takes
// 2 pages. Null means that SMRAM is short.
UINT8* AllocateImage(VarDriver* d, UINT64 size, UINTN* pages) {
  *pages = EFI_SIZE_TO_PAGES(size);
  return static_cast<UINT8*>(AllocateSmramPages(d, *pages));
}

// The NVRAM area HOB, copied out of the HOB list; the mode word's address is kept so that the service
// can write it back. A HOB too short for its data is refused rather than read past its end.
EFI_STATUS ReadNvramArea(VarDriver* d) {
  EntryState& e = d->entry;
  e.hasArea = false;
  e.areaModeWord = nullptr;
  VOID* hob = nullptr;
  // No HOB is not an error: hasArea stays false and LoadNvStore falls back to an erased
  // memory-only store.
  if (GetHobList(d) == nullptr || EFI_ERROR(GetNextGuidHob(d, &gNvramAreaHobGuid, &hob))) return EFI_SUCCESS;
  const EFI_HOB_GUID_TYPE* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
  if (guidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + NVRAM_AREA_HOB_DATA_SIZE) return EFI_INVALID_PARAMETER;
  UINT8* data = reinterpret_cast<UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE);
  // Zeroed first, so that any part of the structure beyond the HOB's data reads as zero.
  ZeroMem(&e.area, sizeof e.area);
  CopyMem(&e.area, data, NVRAM_AREA_HOB_DATA_SIZE);
  e.areaModeWord = reinterpret_cast<UINT32*>(data + NVRAM_AREA_MODE_OFFSET);
  *e.areaModeWord = e.area.Mode & ~STORE_MODE_REBUILD_FROM_DEFAULTS;
  e.hasArea = true;
  return EFI_SUCCESS;
}

// Records the memory-space region that holds the main bank, unless either bank ends beyond it.
VOID CheckFlashRegion(VarDriver* d) {
  EntryState& e = d->entry;
  e.flashRegionBase = 0;
  e.flashRegionLength = 0;
  DXE_SERVICES* dxe = d->smm.dxeServices;
  if (dxe == nullptr || dxe->GetMemorySpaceDescriptor == nullptr) return;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR region;
  ZeroMem(&region, sizeof region);
  if (EFI_ERROR(dxe->GetMemorySpaceDescriptor(e.area.MainAddress, &region))) return;
  const UINT64 end = region.BaseAddress + region.Length;
  // Compares the bank's size with the room left instead of adding it to the address, which could
  // wrap. For a region ending at 0x100000000 and a bank at 0xFFE00000 the room is 0x200000, so a
  // size of 0x80000 fits.
  auto inside = [&](UINT64 bank) {
    return bank >= region.BaseAddress && bank <= end && e.area.NvStoreSize <= end - bank;
  };
  // The first test drops a region whose end wrapped. On every early return the base and length
  // stay 0, which stands for no recorded region.
  if (end < region.BaseAddress || !inside(e.area.MainAddress)) return;
  if (e.area.BackupAddress != 0 && !inside(e.area.BackupAddress)) return;
  e.flashRegionBase = region.BaseAddress;
  e.flashRegionLength = region.Length;
}

// Goes in two steps, from the SMM protocol database to the provider and from the provider to its
// interface. A failure or a null pointer at either step gives the same EFI_NOT_FOUND.
EFI_STATUS LocateFlash(VarDriver* d, FlashInterface** flash) {
  *flash = nullptr;
  VOID* iface = nullptr;
  if (d->smm.smst == nullptr ||
      EFI_ERROR(d->smm.smst->SmmLocateProtocol(&gFlashProviderProtocolGuid, nullptr, &iface)) || iface == nullptr) {
    return EFI_NOT_FOUND;
  }
  FlashProviderProtocol* provider = static_cast<FlashProviderProtocol*>(iface);
  if (provider->GetFlashInterface == nullptr || EFI_ERROR(provider->GetFlashInterface(flash)) || *flash == nullptr) {
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Loads the NV store and lays out the store list ahead of the volatile store.
EFI_STATUS LoadNvStore(VarDriver* d, const NvImageSource* memoryImage) {
  EntryState& e = d->entry;
  StoreList& list = d->core.storeList;
  UINT64 size = NV_STORE_DEFAULT_SIZE;
  bool withFlash = false;
  if (memoryImage != nullptr) {
    list.StoreMode = memoryImage->storeMode | STORE_MODE_MEMORY_ONLY;
    size = memoryImage->size;
    // An offset equal to the size is still accepted; only one beyond the image is refused.
    if (size == 0 || memoryImage->image == nullptr || memoryImage->firstRecordOffset > size) {
      return EFI_INVALID_PARAMETER;
    }
  } else if (e.hasArea) {
    // The copied area still holds a rebuild request that ReadNvramArea already cleared in the
    // HOB's own word, so the request is honoured in this start.
    list.StoreMode = e.area.Mode;
    if (e.area.MainAddress == 0 || e.area.NvStoreSize == 0) return EFI_INVALID_PARAMETER;
    if (e.flashRegionCheckArmed) CheckFlashRegion(d);
    size = e.area.NvStoreSize;
    withFlash = true;
  } else {
    list.StoreMode = STORE_MODE_MEMORY_ONLY;
  }

  // Stored in the entry state straight away, so the error returns below need no clean-up of their
  // own.
  e.nvImage = AllocateImage(d, size, &e.nvImagePages);
  if (e.nvImage == nullptr) return EFI_OUT_OF_RESOURCES;

  const bool memoryOnly = (list.StoreMode & STORE_MODE_MEMORY_ONLY) != 0;
  UINT32 firstRecordOffset = 0;
  EFI_STATUS loaded = EFI_SUCCESS;
  if (withFlash) {
    FlashInterface* flash = nullptr;
    EFI_STATUS s = LocateFlash(d, &flash);
    if (EFI_ERROR(s)) return s;
    FlashStoreAccessSetUp(d, flash, e.area.MainAddress, e.area.BackupAddress, e.nvImage);
    const StoreAccess* ops = &d->update.flashStoreAccess.operations;
    // Memory-only mode does not skip the flash when a HOB describes it: the image is still loaded
    // from there.
    loaded = ops->LoadStore(d, ops, e.nvImage, size, memoryOnly, &firstRecordOffset);
    if (EFI_ERROR(loaded)) return loaded;
  } else if (memoryImage != nullptr) {
    CopyMem(e.nvImage, memoryImage->image, size);
    firstRecordOffset = memoryImage->firstRecordOffset;
  } else {
    SetMem(e.nvImage, size, kErasedByte);
  }

  VarStoreInfo nv;
  ZeroMem(&nv, sizeof nv);
  nv.base = e.nvImage;
  nv.size = size;
  nv.flags = STORE_NV;
  nv.firstRecordOffset = firstRecordOffset;
  // This choice decides where later writes go. In memory-only mode the store gets the memory
  // operations even if its content came from flash.
  nv.ops = memoryOnly ? &MemoryStoreAccess : &d->update.flashStoreAccess.operations;
  StoreReset(&nv);
  ScanStoreEnd(&nv);

  VarStoreInfo view;
  e.defaultsMissing = FindDefaultStore(StdDefaultsName, &nv, &view) == nullptr;
  // A store without standard defaults is treated like an explicit rebuild request.
  if (e.defaultsMissing) list.StoreMode |= STORE_MODE_REBUILD_FROM_DEFAULTS;
  if ((list.StoreMode & STORE_MODE_REBUILD_FROM_DEFAULTS) != 0) {
    e.defaultsRebuildRan = true;
    // The status is kept for later readers but does not fail the start; the service comes up with
    // what the store holds.
    e.defaultsStatus = LoadDefaults(d, &nv, e.defaultsMissing, LOAD_DEFAULTS_START_UP, &e.defaultsRewritten);
    list.StoreMode &= ~STORE_MODE_REBUILD_FROM_DEFAULTS;
    if (e.areaModeWord != nullptr) *e.areaModeWord &= ~STORE_MODE_REBUILD_FROM_DEFAULTS;
  }
  // Must follow the rebuild, so that the list is laid out from the store as the defaults left it.
  BuildStoreList(d, &nv);
  return EFI_SUCCESS;
}

// Starts from an all-erased image on every start, with records from offset 0. It must run after
// LoadNvStore, whose BuildStoreList lays out the list this store is appended to. A null from the
// append is reported as EFI_OUT_OF_RESOURCES, and the image is then freed by StoreTearDown.
EFI_STATUS SetUpVolatileStore(VarDriver* d) {
  EntryState& e = d->entry;
  StoreList& list = d->core.storeList;
  e.volatileImage = AllocateImage(d, VOLATILE_STORE_SIZE, &e.volatileImagePages);
  if (e.volatileImage == nullptr) return EFI_OUT_OF_RESOURCES;
  SetMem(e.volatileImage, VOLATILE_STORE_SIZE, kErasedByte);
  VarStoreInfo store;
  ZeroMem(&store, sizeof store);
  store.base = e.volatileImage;
  store.size = VOLATILE_STORE_SIZE;
  store.flags = 0;
  store.firstRecordOffset = 0;
  store.ops = &MemoryStoreAccess;
  StoreReset(&store);
  ScanStoreEnd(&store);
  list.volatileStore = StoreListAppend(&list, &store);
  return list.volatileStore != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SetUp(VarDriver* d, const NvImageSource* memoryImage) {
  EntryState& e = d->entry;
  CoreStateInit(d);
  if (memoryImage == nullptr) {
    EFI_STATUS s = ReadNvramArea(d);
    if (EFI_ERROR(s)) return s;
  } else {
    e.hasArea = false;
  }
  // The format's torn-link rule holds only for stores below its limit; a larger area is refused before
  // anything is allocated for it.
  const UINT64 nvSize = memoryImage != nullptr ? memoryImage->size : e.hasArea ? e.area.NvStoreSize : NV_STORE_DEFAULT_SIZE;
  if (nvSize >= NVAR_STORE_SIZE_LIMIT) {
    ReportStatusCode(d, StatusTypeMajorError, StoreTooLargeCode);
    return EFI_UNSUPPORTED;
  }
  UINT64 slot = NO_AREA_SCRATCH_SLOT_SIZE;
  if (memoryImage != nullptr) {
    slot = memoryImage->size > MIN_SCRATCH_SLOT_SIZE ? memoryImage->size : MIN_SCRATCH_SLOT_SIZE;
  } else if (e.hasArea) {
    slot = e.area.NvStoreSize > MIN_SCRATCH_SLOT_SIZE ? e.area.NvStoreSize : MIN_SCRATCH_SLOT_SIZE;
  }

  if (slot > 0xFFFFFFFFull || EFI_ERROR(ScratchAreaSetUp(d, static_cast<UINT32>(slot)))) return EFI_OUT_OF_RESOURCES;
  e.scratchArea = true;

  EFI_STATUS s = LoadNvStore(d, memoryImage);
  if (EFI_ERROR(s)) return s;
  s = SetUpVolatileStore(d);
  if (EFI_ERROR(s)) return s;
  if (IndexCreate(d) == EFI_SUCCESS) {
    if (e.indexAfterPeerImages) {
      IndexDetach(d);  // lookups walk the stores until the entry files the index (IndexAttach)
    } else {
      IndexRebuild(d);
    }
  }

  // A store larger than a slot (the memory-only default, a defaults view) needs larger slots.
  UINT64 largest = 0;
  const StoreList& list = d->core.storeList;
  for (UINT32 i = 0; i < list.count; ++i) {
    if ((list.stores[i].flags & STORE_DEFAULTS) == 0 && list.stores[i].size > largest) largest = list.stores[i].size;
  }
  if (largest > ScratchSlotSize(d)) {
    ScratchAreaRelease(d);
    e.scratchArea = false;
    if (largest > 0xFFFFFFFFull || EFI_ERROR(ScratchAreaSetUp(d, static_cast<UINT32>(largest)))) {
      return EFI_OUT_OF_RESOURCES;
    }
    e.scratchArea = true;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS StoreSetUp(VarDriver* d, const NvImageSource* memoryImage) {
  EFI_STATUS s = SetUp(d, memoryImage);
  if (EFI_ERROR(s)) StoreTearDown(d);
  return s;
}

// Works from any stage of set-up, since each resource is freed only if its flag or pointer says it
// was taken. Flags and pointers are reset afterwards, so a second call frees no page or scratch
// area again.
VOID StoreTearDown(VarDriver* d) {
  EntryState& e = d->entry;
  IndexDestroy(d);
  if (e.scratchArea) ScratchAreaRelease(d);
  e.scratchArea = false;
  if (e.nvImage != nullptr) FreeSmramPages(d, e.nvImage, e.nvImagePages);
  if (e.volatileImage != nullptr) FreeSmramPages(d, e.volatileImage, e.volatileImagePages);
  e.nvImage = nullptr;
  e.volatileImage = nullptr;
  e.nvImagePages = e.volatileImagePages = 0;
  // Zeroing the list would lose the mode, so it is carried across.
  const UINT32 mode = d->core.storeList.StoreMode;
  ZeroMem(&d->core.storeList, sizeof d->core.storeList);
  d->core.storeList.StoreMode = mode;
}

// Has to be called before StoreSetUp, because LoadNvStore reads the flag while it loads. It has no
// effect when a memory image is given or no HOB was found.
VOID ArmFlashRegionCheck(VarDriver* d) { d->entry.flashRegionCheckArmed = true; }
