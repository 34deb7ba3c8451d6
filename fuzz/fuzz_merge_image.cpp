// Arbitrary bytes as the caller's image of the NVRAM update protocol's merge, on a service booted
// once from a flash part whose store holds surviving variables. The first input byte chooses: bit 0
// replace, bit 1 a valid volume and store-file header in front of the bytes, bit 2 the image made as
// large as the store (so that a replace gets past the size check). The image is an exactly sized heap
// block, so that AddressSanitizer sees any access outside it. After each call no scratch slot may be
// lent out and no SMM allocation left; a replace that changed the flash is undone before the next
// input.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/variable_guids.h"
#include "fuzz_certificate_seeds.h"
#include "harness/store_builder.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/nvram_volume.h"
#include "update/banks.h"
#include "update/nvram_update.h"

namespace {

constexpr uint64_t kStoreSize = 0x4000;
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Instance {
  std::unique_ptr<harness::BootedPlatform> booted;
  std::vector<uint8_t> pristine;
};

Instance& Booted() {
  static Instance instance = [] {
    Instance i;
    harness::BootOptions options;
    options.layout.storeSize = kStoreSize;
    options.fullEntry = false;
    i.booted = std::make_unique<harness::BootedPlatform>(sim::NvramVolume(kStoreSize), options);
    if (EFI_ERROR(i.booted->Boot())) __builtin_trap();
    i.booted->Set(u"ConIn", gEfiGlobalVariableGuid, kAttributes, {1, 2});
    i.booted->Set(u"BootOrder", gEfiGlobalVariableGuid, kAttributes, {1, 0, 2, 0});
    i.booted->Set(u"Boot0001", gEfiGlobalVariableGuid, kAttributes, {0xB1});
    i.booted->Set(u"Plain", {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}, kAttributes, {7});
    i.pristine = i.booted->part().Save();
    return i;
  }();
  return instance;
}

// A real image of the store's size (the store builder's records behind the volume and file headers):
// merged, and replacing the store with and without the headers put in place again.
std::vector<fuzzseed::Bytes> Seeds() {
  simtest::StoreBuilder store(kStoreSize);
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  store.Add(u"ConIn", gEfiGlobalVariableGuid, {3, 4});
  store.Add(u"BootOrder", gEfiGlobalVariableGuid, {1, 0});
  store.Add(u"Fresh", simtest::kGuidA, {5, 6, 7});
  return fuzzseed::SeedsBehindControls({{0x00}, {0x01}, {0x06}, {0x07}}, store.Image());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::WriteSeeds(*argc, *argv, Seeds());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Instance& instance = Booted();
  VarDriver* d = instance.booted->d();
  const uint8_t control = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((control & 4) != 0) bytes.resize(kStoreSize, 0xFF);
  if ((control & 2) != 0 && bytes.size() >= sim::kNvramVolumeHeaderSize + sim::kStoreFileHeaderSize) {
    std::vector<uint8_t> headers = sim::NvramVolume(bytes.size());
    std::copy(headers.begin(), headers.begin() + sim::kNvramVolumeHeaderSize + sim::kStoreFileHeaderSize, bytes.begin());
  }
  std::unique_ptr<uint8_t[]> image(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  if (!bytes.empty()) std::memcpy(image.get(), bytes.data(), bytes.size());

  sim::Platform& platform = instance.booted->platform();
  const size_t allocations = platform.LiveSmmAllocations();
  MergeIntoImage(d, image.get(), bytes.size(), (control & 1) != 0);
  if (d->update.scratchBusy != 0 || platform.LiveSmmAllocations() != allocations) __builtin_trap();

  if (instance.booted->part().Save() != instance.pristine) {
    instance.booted->part().Load(instance.pristine);
    ReloadStore(d, d->core.storeList.nvStore);
  }
  return 0;
}
