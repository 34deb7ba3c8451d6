// Boots a driver instance for the image commands and puts an image's store into its store list.
#include "smmvar/tool_platform.h"

#include <algorithm>
#include <cstring>

#include "core/core_state.h"
#include "core/name_index.h"
#include "core/variable_store.h"
#include "platform/status_name.h"
#include "base/smm_pool.h"
#include "entry/constructor_list.h"
#include "smmvar/command.h"
#include "update/scratch_area.h"
#include "core/store_access.h"

namespace smmvar {

namespace {

constexpr uint64_t kPageSize = 4096;
// SMRAM beyond the stores: the driver's pools, the name-index pool, the certificate arena.
constexpr uint64_t kSmramReserve = 8ull << 20;
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint64_t kTopOfFourGiB = 0x100000000ull;  // the firmware flash is mapped below 4 GiB
// Scratch slots hold whole stores, and at least a volatile store.
constexpr uint64_t kMinScratchSlot = VOLATILE_STORE_SIZE;

uint64_t PagesFor(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

sim::PlatformOptions OptionsFor(uint64_t storeBytes, bool forWrites) {
  uint64_t slot = std::max(storeBytes, kMinScratchSlot);
  uint64_t pages = PagesFor(storeBytes) + PagesFor(VOLATILE_STORE_SIZE) + (forWrites ? ScratchSlotCount * PagesFor(slot) : 0);
  sim::PlatformOptions options;
  options.smramSize = static_cast<size_t>(kSmramReserve + pages * kPageSize);
  return options;
}

}  // namespace

ToolPlatform::ToolPlatform(uint64_t storeBytes, bool forWrites)
    : platform_(std::make_unique<sim::Platform>(OptionsFor(storeBytes, forWrites))) {
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  EFI_STATUS status = SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable());
  if (EFI_ERROR(status)) throw CommandError{"the platform did not start: " + sim::StatusName(status)};
  CoreStateInit(driver_);
}

ToolPlatform::~ToolPlatform() {
  IndexDestroy(driver_);
  if (scratchArea_) ScratchAreaRelease(driver_);
  if (nvImage_.base != nullptr) FreeSmramPages(driver_, nvImage_.base, nvImage_.pages);
  if (volatileImage_.base != nullptr) FreeSmramPages(driver_, volatileImage_.base, volatileImage_.pages);
  SmmGlueTeardown(driver_);
  platform_->FreeImageData(driver_);
  flash_.reset();
  part_.reset();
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

void ToolPlatform::BuildStoreList(uint8_t* nvBase, const BankLayout& layout, const ToolStoreAccess& access) {
  StoreList& list = driver_->core.storeList;

  VarStoreInfo nv{};
  nv.base = nvBase;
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

void ToolPlatform::LoadStores(const uint8_t* image, const BankLayout& layout, const ToolStoreAccess& access) {
  if (nvImage_.base != nullptr) throw CommandError{"the stores are already loaded"};
  uint8_t* nv = AllocateStoreImage(layout.size, &nvImage_);
  std::memcpy(nv, image, layout.size);
  BuildStoreList(nv, layout, access);
}

void ToolPlatform::LoadFlashStores(const ImageFile& image, size_t bank) {
  if (nvImage_.base != nullptr) throw CommandError{"the stores are already loaded"};
  const BankLayout& layout = image.Bank(bank);
  const std::string what = "image '" + image.Path() + "'";
  // The bank the bank states choose must be an NV store; with two banks that may be the backup bank.
  const size_t chosenBank = ChooseBank(image).current;
  const BankLayout& chosenLayout = image.Bank(chosenBank);
  const std::string currentText = image.BankCount() > 1 ? what + " bank " + std::to_string(chosenBank) : what;
  if (!chosenLayout.FirmwareVolume()) {
    throw CommandError{currentText + " does not start with a firmware-volume header; writes need an NV store image"};
  }
  CheckVolumeLength(image, chosenBank);
  if (layout.size % sim::kFlashBlockSize != 0 || image.Bytes().size() % sim::kFlashBlockSize != 0) {
    throw CommandError{what + ": the store and the file must be whole " + std::to_string(sim::kFlashBlockSize) +
                       "-byte erase blocks"};
  }
  const uint64_t partBase = kTopOfFourGiB - image.Bytes().size();
  part_ = std::make_unique<sim::FlashPart>(partBase, image.Bytes());
  flash_ = std::make_unique<sim::PlatformFlash>(*platform_, *part_);

  if (EFI_ERROR(ScratchAreaSetUp(driver_, static_cast<UINT32>(std::max(layout.size, kMinScratchSlot))))) {
    throw CommandError{"the simulated SMRAM cannot hold the scratch area"};
  }
  scratchArea_ = true;

  uint8_t* nv = AllocateStoreImage(layout.size, &nvImage_);
  FlashInterface* iface = flash_->Provider().Interface();
  const uint64_t mainBank = partBase + layout.offset;
  uint64_t backupBank = 0;
  if (image.BankCount() > 1) backupBank = partBase + image.Bank(bank == 0 ? 1 : 0).offset;
  FlashStoreAccessSetUp(driver_, iface, mainBank, backupBank, nv);
  // The store is loaded as the service loads it: the bank states choose the current bank (the banks
  // may swap), a bank not yet in use is taken into use, and with no usable bank an empty store is made.
  const StoreAccess* ops = &driver_->update.flashStoreAccess.operations;
  UINT32 firstRecord = 0;
  EFI_STATUS loaded = ops->LoadStore(driver_, ops, nv, layout.size, false, &firstRecord);
  if (EFI_ERROR(loaded)) throw CommandError{"the NV store cannot be loaded from " + what + ": " + sim::StatusName(loaded)};
  size_t current = driver_->update.flashStoreAccess.mainBank == mainBank ? bank : (bank == 0 ? 1 : 0);
  BankLayout chosen = StoreLayoutOf(nv, image.Bank(current).size, image.Bank(current).size, "the current bank");
  chosen.offset = image.Bank(current).offset;
  BuildStoreList(nv, chosen, ToolStoreAccess{&driver_->update.flashStoreAccess.operations, &MemoryStoreAccess});
}

std::vector<uint8_t> ToolPlatform::FlashContents() const {
  if (part_ == nullptr) return {};
  auto contents = part_->Contents();
  return std::vector<uint8_t>(contents.begin(), contents.end());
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
