// The variable service as the image commands run it: a driver instance booted on its own simulated
// platform (constructor list, core state), the NV store of an image copied into SMRAM pages, and a
// store list of that NV store and an empty volatile store, with the name index built over both.
#pragma once

#include <cstdint>
#include <memory>

#include "driver_state.h"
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
  // storeBytes: the bytes of NV store(s) that SMRAM must hold besides the volatile store and pools.
  explicit ToolPlatform(uint64_t storeBytes = 0);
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

  std::unique_ptr<sim::Platform> platform_;
  VarDriver* driver_ = nullptr;
  PageRun nvImage_;
  PageRun volatileImage_;
};

}  // namespace smmvar
