// Boots a driver instance for the image commands and puts an image's store into its store list.
#include "smmvar/tool_platform.h"

#include <cstring>

#include "core/core_state.h"
#include "core/name_index.h"
#include "core/variable_store.h"
#include "smm/glue.h"
#include "smmvar/command.h"

namespace smmvar {

namespace {

constexpr uint64_t kPageSize = 4096;
// SMRAM beyond the stores: the driver's pools, the name-index pool, the certificate arena.
constexpr uint64_t kSmramReserve = 8ull << 20;
constexpr uint8_t kErasedByte = 0xFF;

uint64_t PagesFor(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

sim::PlatformOptions OptionsFor(uint64_t storeBytes) {
  sim::PlatformOptions options;
  options.smramSize = static_cast<size_t>(kSmramReserve + PagesFor(storeBytes + VOLATILE_STORE_SIZE) * kPageSize);
  return options;
}

}  // namespace

ToolPlatform::ToolPlatform(uint64_t storeBytes) : platform_(std::make_unique<sim::Platform>(OptionsFor(storeBytes))) {
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable());
  CoreStateInit(driver_);
}

ToolPlatform::~ToolPlatform() {
  IndexDestroy(driver_);
  if (nvImage_.base != nullptr) FreeSmramPages(driver_, nvImage_.base, nvImage_.pages);
  if (volatileImage_.base != nullptr) FreeSmramPages(driver_, volatileImage_.base, volatileImage_.pages);
  SmmGlueTeardown(driver_);
  platform_->FreeImageData(driver_);
  platform_.reset();
}

uint8_t* ToolPlatform::AllocateStoreImage(uint64_t size, PageRun* run) {
  run->pages = PagesFor(size);
  run->base = AllocateSmramPages(driver_, run->pages);
  if (run->base == nullptr) {
    throw CommandError{"the simulated SMRAM cannot hold a store of " + std::to_string(size) + " bytes"};
  }
  return static_cast<uint8_t*>(run->base);
}

void ToolPlatform::LoadStores(const uint8_t* image, const BankLayout& layout, const ToolStoreAccess& access) {
  if (nvImage_.base != nullptr) throw CommandError{"the stores are already loaded"};
  StoreList& list = driver_->core.storeList;

  VarStoreInfo nv{};
  nv.base = AllocateStoreImage(layout.size, &nvImage_);
  std::memcpy(nv.base, image, layout.size);
  nv.size = layout.size;
  nv.firstRecordOffset = layout.firstRecordOffset;
  nv.flags = STORE_NV;
  nv.ops = access.nvStore;
  StoreReset(&nv);
  ScanStoreEnd(&nv);

  VarStoreInfo volatileStore{};
  volatileStore.base = AllocateStoreImage(VOLATILE_STORE_SIZE, &volatileImage_);
  std::memset(volatileStore.base, kErasedByte, VOLATILE_STORE_SIZE);
  volatileStore.size = VOLATILE_STORE_SIZE;
  volatileStore.firstRecordOffset = 0;
  volatileStore.flags = 0;
  volatileStore.ops = access.volatileStore;
  StoreReset(&volatileStore);
  ScanStoreEnd(&volatileStore);

  // The store list as start-up leaves it without default views: the NV store, the volatile store last.
  list.count = 0;
  list.stores[list.count++] = nv;
  list.nvStore = &list.stores[list.count - 1];
  list.stores[list.count++] = volatileStore;
  list.volatileStore = &list.stores[list.count - 1];
  list.EnumStoreIndex = 0;

  if (IndexCreate(driver_) == EFI_SUCCESS) IndexRebuild(driver_);
}

void ToolPlatform::CopyNvStoreTo(uint8_t* out) const {
  const VarStoreInfo* nv = driver_->core.storeList.nvStore;
  if (nv != nullptr) std::memcpy(out, nv->base, nv->size);
}

void ToolPlatform::BeginRuntime() {
  driver_->smm.AtRuntime = true;
  IndexDetach(driver_);
}

}  // namespace smmvar
