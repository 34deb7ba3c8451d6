// The variable service as the image commands run it: a driver instance booted on its own simulated
// platform (constructor list, core state), the NV store of an image, and a store list of that NV
// store and an empty volatile store, with the name index built over both.
//
// Two ways to hold the NV store:
//   LoadStores       the store image copied into SMRAM pages, written (if at all) through the given
//                    operations: what the read commands use.
//   LoadFlashStores  the whole image file as the platform's flash part, the NV store read from its
//                    bank into SMRAM and written through the flash store access, with the scratch area
//                    set up: what the write commands use; FlashContents() is the file afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "platform/platform.h"
#include "smmvar/image_file.h"

namespace smmvar {

// How each store is written; null leaves a store read-only (what the read commands need).
struct ToolStoreAccess {
  const StoreAccess* nvStore = nullptr;
  const StoreAccess* volatileStore = nullptr;
};

class ToolPlatform {
 public:
  // storeBytes: the bytes of one NV store. forWrites: SMRAM also holds the scratch area (three more
  // store-sized slots).
  explicit ToolPlatform(uint64_t storeBytes = 0, bool forWrites = false);
  ~ToolPlatform();
  ToolPlatform(const ToolPlatform&) = delete;
  ToolPlatform& operator=(const ToolPlatform&) = delete;

  VarDriver* d() { return driver_; }
  sim::Platform& platform() { return *platform_; }

  // Copies the store image (layout.size bytes at image) into SMRAM pages and sets it up as the
  // service does at start: StoreReset and ScanStoreEnd of the NV store and of a new empty 64 KiB
  // volatile store, the store list {NV, volatile}, the name index (the service runs without one when
  // its pool cannot be had). Once per platform. CommandError when SMRAM runs out.
  void LoadStores(const uint8_t* image, const BankLayout& layout, const ToolStoreAccess& access = {});

  // Makes the image the platform's flash part (ending at 4 GiB) and serves bank `bank` as the NV
  // store through the flash store access (the other bank, if any, as backup bank), the volatile store
  // through the memory store access, with the scratch area set up. CommandError when the bank the
  // bank states choose has no firmware-volume header or a volume length other than the store size,
  // or the banks are not whole erase blocks.
  void LoadFlashStores(const ImageFile& image, size_t bank = 0);
  // The flash part's bytes: the image file as the writes left it. Empty without LoadFlashStores.
  std::vector<uint8_t> FlashContents() const;
  sim::FlashPart* FlashPart() { return part_.get(); }

  VarStoreInfo* NvStore() { return driver_->core.storeList.nvStore; }
  VarStoreInfo* VolatileStore() { return driver_->core.storeList.volatileStore; }
  // Copies the NV store image (as the service now holds it) to out, NvStore()->size bytes.
  void CopyNvStoreTo(uint8_t* out) const;

  // The runtime phase: AtRuntime set and the name index detached for good, as the peer's end-of-boot
  // request does.
  void BeginRuntime();

 private:
  struct PageRun {
    void* base = nullptr;
    uint64_t pages = 0;
  };
  uint8_t* AllocateStoreImage(uint64_t size, PageRun* run);
  // The store list {NV at nvBase, new empty volatile store} and the name index.
  void BuildStoreList(uint8_t* nvBase, const BankLayout& layout, const ToolStoreAccess& access);

  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::FlashPart> part_;
  std::unique_ptr<sim::PlatformFlash> flash_;
  VarDriver* driver_ = nullptr;
  PageRun nvImage_;
  PageRun volatileImage_;
  bool scratchArea_ = false;
};

}  // namespace smmvar
