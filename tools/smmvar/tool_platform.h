// The variable service as the image commands run it: a driver instance booted on its own simulated
// platform through the driver's store set-up.
//
// Two ways to hold the NV store:
//   LoadStores       the store image copied into a memory-only NV store: what the read commands use.
//   LoadFlashStores  the whole image file as the platform's flash part, the NV store loaded from the
//                    bank the bank states choose and written through the flash store access: what the
//                    write commands use; FlashContents() is the file afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/flash_part.h"
#include "platform/platform.h"
#include "smmvar/boot_switches.h"
#include "smmvar/image_file.h"

namespace smmvar {

class ToolPlatform {
 public:
  // storeBytes: the bytes of one NV store (sizes the simulated SMRAM). forWrites is kept for the
  // callers; the set-up always has its scratch area.
  explicit ToolPlatform(uint64_t storeBytes = 0, bool forWrites = false);
  ~ToolPlatform();
  ToolPlatform(const ToolPlatform&) = delete;
  ToolPlatform& operator=(const ToolPlatform&) = delete;

  VarDriver* d() { return booted_->d(); }
  sim::Platform& platform() { return booted_->platform(); }

  // Boots a platform without flash whose NV store is a copy of the store image (layout.size bytes at
  // image), in memory only: StoreReset and ScanStoreEnd of it and of a new empty volatile store, the
  // store list, the name index (the service runs without one when its pool cannot be had). Once per
  // platform. CommandError when the set-up fails.
  void LoadStores(const uint8_t* image, const BankLayout& layout);

  // Makes the image the platform's flash part (ending at 4 GiB), describes its banks in the NVRAM area
  // HOB (bank `bank` as the main bank, the other, if any, as backup) and boots the store set-up from
  // it. CommandError when the bank the bank states choose has no firmware-volume header or a volume
  // length other than the store size, the banks are not whole erase blocks, or the set-up fails.
  // The switches apply to the platform before the boot and signal their events after it.
  void LoadFlashStores(const ImageFile& image, size_t bank = 0, const BootSwitches& switches = {});
  // The flash part's bytes: the image file as the writes left it. Empty without LoadFlashStores.
  std::vector<uint8_t> FlashContents() const;
  sim::FlashPart* FlashPart() { return booted_ != nullptr && booted_->HasFlash() ? &booted_->part() : nullptr; }

  VarStoreInfo* NvStore();
  VarStoreInfo* VolatileStore();
  // Copies the NV store image (as the service now holds it) to out, NvStore()->size bytes.
  void CopyNvStoreTo(uint8_t* out);

  // The runtime phase: AtRuntime set and the name index detached for good, as the peer's end-of-boot
  // request does.
  void BeginRuntime();

 private:
  uint64_t storeBytes_;
  std::unique_ptr<harness::BootedPlatform> booted_;
};

}  // namespace smmvar
