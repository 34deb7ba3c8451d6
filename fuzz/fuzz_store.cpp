// Arbitrary bytes as store images: StoreReset, ScanStoreEnd, the free-space test, a full
// GetNextVariableName enumeration with a GetVariable of every name it yields, lookups of fixed and
// input-derived names, and the name index over the same stores. AddressSanitizer sees every store as
// an exactly sized heap block, so any read outside a store is a finding.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/core_state.h"
#include "core/name_index.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "harness/sim_driver.h"
#include "platform/platform.h"
#include "entry/constructor_list.h"
#include "entry/store_setup.h"
#include "fuzz_certificate_seeds.h"
#include "harness/secure_boot_defaults.h"
#include "harness/store_builder.h"
#include "update/default_stores.h"
#include "update/store_header.h"

namespace {

// One driver instance on its own platform, with the constructor list run, for the whole fuzzing run.
simtest::SimDriver& Booted() {
  static simtest::SimDriver instance;
  return instance;
}

void Lookup(VarDriver* d, const CHAR16* name, const EFI_GUID* guid) {
  CHAR16 copy[64];
  size_t n = 0;
  for (; n + 1 < 64 && name[n] != 0; ++n) copy[n] = name[n];
  copy[n] = 0;
  UINT8 data[256];
  UINT32 attributes = 0;
  UINTN size = sizeof(data);
  GetVariable(d, copy, guid, &attributes, &size, data);
  size = 0;
  GetVariable(d, copy, guid, &attributes, &size, nullptr);
  VariableCopy visible, writable;
  FindVariable(d, copy, guid, nullptr, &visible, &writable);
}

void Exercise(VarDriver* d, size_t imageBytes) {
  StoreList* list = &d->core.storeList;
  for (UINT32 i = 0; i < list->count; ++i) StoreFreeSpaceClean(&list->stores[i]);

  // Full enumeration; every step moves forward, so it ends within one step per possible record.
  CHAR16 name[512] = {0};
  EFI_GUID guid{};
  size_t steps = 0;
  for (;;) {
    UINTN size = sizeof(name);
    EFI_STATUS s = GetNextVariableName(d, &size, name, &guid);
    if (s == EFI_BUFFER_TOO_SMALL) {
      UINTN tiny = 2;
      GetNextVariableName(d, &tiny, name, &guid);
      break;
    }
    if (s != EFI_SUCCESS) break;
    Lookup(d, name, &guid);
    if (++steps > imageBytes / NVAR_MIN_SIZE + STORE_LIST_CAPACITY) __builtin_trap();
  }

  static const EFI_GUID kGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  Lookup(d, u"Lang", &kGuid);
  Lookup(d, u"", &kGuid);
  Lookup(d, u"PlatformLangCodes", &kGuid);

  // The names the stores hold, looked up under their own GUIDs, and single-store enumeration.
  for (UINT32 i = 0; i < list->count; ++i) {
    VarStoreInfo* store = &list->stores[i];
    size_t records = 0;
    for (NvarRecord* r = StoreFirstLive(store); r != nullptr && records < 64; r = StoreNextLive(r, store), ++records) {
      const EFI_GUID* g = NvarGuidOf(r, store);
      CHAR16 n[64] = {0};
      UINTN size = sizeof(n);
      EFI_GUID out{};
      if (NvarCopyName(r, &size, n, &out, store, false) == EFI_SUCCESS) {
        if (g != nullptr) Lookup(d, n, g);
        IndexDropDeleted(d, n, &out, i);
      }
    }
    CHAR16 n[512] = {0};
    EFI_GUID g{};
    for (size_t k = 0; k < imageBytes; ++k) {
      UINTN size = sizeof(n);
      if (StoreGetNextName(&size, n, &g, store) != EFI_SUCCESS) break;
    }
    VarStoreInfo view{};
    FindDefaultStore(StdDefaultsName, store, &view);
  }
}

// Real stores from the store builder behind the driver's own headers (an NV image only: the split byte
// 255 gives every byte to it), under the control bits that reach the index, the store set-up and the
// rebuild from the store's own "StdDefaults".
std::vector<fuzzseed::Bytes> Seeds() {
  simtest::StoreBuilder store(0x4000);
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  store.AddVariable(harness::StdDefaultsRecord(harness::SecureBootSetupDefaults(1)));
  const size_t lang = store.Add(u"Lang", simtest::kGuidA, simtest::Bytes("eng"));
  simtest::UpdateDescription update;
  update.data = simtest::Bytes("fra");
  store.AddUpdate(lang, update);
  store.Add(u"BootOrder", simtest::kGuidB, {1, 0, 2, 0});
  simtest::VarDescription wide;
  wide.name = u"Gr\u00fc\u00dfe\u540d";
  wide.guid = simtest::kGuidC;
  wide.data = {7, 7};
  wide.checksum = true;
  store.AddVariable(wide);
  store.Delete(store.Add(u"Gone", simtest::kGuidA, {0}));
  return fuzzseed::SeedsBehindControls({{0x00, 255}, {0x03, 255}, {0x04, 255}, {0x20, 255}, {0x40, 255}, {0xC0, 255}},
                                       store.Image());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::WriteSeeds(*argc, *argv, Seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  VarDriver* d = Booted().d();
  uint8_t control = data[0];
  size_t split = data[1] * (size - 2) / 255;  // bytes of the NV store image; the rest is the volatile store
  data += 2;
  size -= 2;

  // Exactly sized copies so that a read past either end is caught.
  std::unique_ptr<uint8_t[]> nv(new uint8_t[split ? split : 1]);
  std::unique_ptr<uint8_t[]> vol(new uint8_t[size - split ? size - split : 1]);
  if (split) std::memcpy(nv.get(), data, split);
  if (size - split) std::memcpy(vol.get(), data + split, size - split);

  CoreStateInit(d);
  d->smm.AtRuntime = (control & 0x01) != 0;
  d->core.RuntimeAccessCheck = (control & 0x02) != 0;
  StoreList* list = &d->core.storeList;
  list->StoreMode = control & 0x0C ? STORE_MODE_STD_DEFAULTS_FIRST : 0;

  VarStoreInfo nvStore{};
  nvStore.base = nv.get();
  nvStore.size = split;
  nvStore.flags = STORE_NV;
  // Records behind a firmware-volume header when the image has one, else from offset 0; a control bit
  // forces an offset that may lie past the store.
  UINT32 header = StoreHeaderLengthBounded(nv.get(), split);
  nvStore.firstRecordOffset = header ? header + FFS_FILE_HEADER_SIZE : (control & 0x10 ? static_cast<UINT32>(control) * 4 : 0);
  StoreReset(&nvStore);
  ScanStoreEnd(&nvStore);

  // The store list as start-up lays it out (mode 0 or 0x04), then the volatile store.
  BuildStoreList(d, &nvStore);
  VarStoreInfo volatileStore{};
  volatileStore.base = vol.get();
  volatileStore.size = size - split;
  StoreReset(&volatileStore);
  ScanStoreEnd(&volatileStore);
  list->volatileStore = StoreListAppend(list, &volatileStore);

  bool indexed = (control & 0x20) != 0;
  if (indexed && IndexCreate(d) == EFI_SUCCESS) IndexRebuild(d);
  Exercise(d, size);
  if (indexed) IndexDestroy(d);

  // The whole store set-up on the same NV image as a memory-only store: default views of whatever
  // "StdDefaults" it holds, and with the rebuild bit the rebuild from those defaults.
  if ((control & 0x40) != 0 && split > 0) {
    const UINT32 mode = (control & 0x80) != 0 ? STORE_MODE_REBUILD_FROM_DEFAULTS : 0;
    NvImageSource source{nv.get(), split, nvStore.firstRecordOffset, mode | (list->StoreMode & STORE_MODE_STD_DEFAULTS_FIRST)};
    if (StoreSetUp(d, &source) == EFI_SUCCESS) {
      Exercise(d, size);
      StoreTearDown(d);
    }
  }
  return 0;
}
