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
#include <string>
#include <functional>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/flash_part.h"
#include "platform/platform.h"
#include "smmvar/firmware_options.h"
#include "smmvar/boot_switches.h"
#include "smmvar/image_file.h"

namespace smmvar {

class ToolPlatform;
// Writes the lines of StartUpReport to standard error, each after "smmvar: ".
void PrintStartUpReport(const ToolPlatform& service);

class ToolPlatform {
 public:
  // storeBytes: the largest store the service will hold (sizes the simulated SMRAM; a store set up
  // later that is larger still sizes it by itself).
  explicit ToolPlatform(uint64_t storeBytes = 0);
  ~ToolPlatform();
  ToolPlatform(const ToolPlatform&) = delete;
  ToolPlatform& operator=(const ToolPlatform&) = delete;

  VarDriver* d() { return booted_->d(); }
  sim::Platform& platform() { return booted_->platform(); }
  // The OS side of the booted service: requests through the communication buffer.
  sim::PeerClient& Client() { return booted_->Client(); }

  // Boots a platform without flash whose NV store is a copy of the store image (layout.size bytes at
  // image), in memory only: StoreReset and ScanStoreEnd of it and of a new empty volatile store, the
  // store list, the name index (the service runs without one when its pool cannot be had). Once per
  // platform. CommandError when the set-up fails.
  void LoadStores(const uint8_t* image, const BankLayout& layout);

  // Makes the image the platform's flash part (ending at 4 GiB), describes its banks in the NVRAM area
  // HOB (bank `bank` as the main bank, the other, if any, as backup) and boots the store set-up from
  // it. CommandError when the bank the bank states choose has no firmware-volume header or a volume
  // length other than the store size, the banks are not whole erase blocks, or the set-up fails.
  // adjust may change the boot options first (the HOB's mode word, the defaults file, the HOBs of
  // earlier boot phases, platform options, devices): see BootAdjustment of firmware_options.h.
  // The switches apply to the platform before the boot and signal their events after it.
  void LoadFlashStores(const ImageFile& image, size_t bank = 0,
                       const std::function<void(harness::BootOptions&)>& adjust = {},
                       const BootSwitches& switches = {});
  // Makes the next LoadFlashStores note what start-up did to a damaged store (StartUpReport).
  void ReportStartUp() { reportStartUp_ = true; }
  // After LoadFlashStores with ReportStartUp: what start-up did beyond loading the current bank, one
  // line each: the "store recreated" outcome (no usable bank: an empty store), the bank it chose when
  // that is another than the bank states chose before, and every variable the firmware no longer holds
  // afterwards. Empty when start-up only loaded the store.
  const std::vector<std::string>& StartUpReport() const { return startUpReport_; }
  // The module entry's status of the last LoadFlashStores (which throws on an error status).
  EFI_STATUS EntryStatus() const { return entryStatus_; }
  // The bank the service now uses: 0 the main bank, 1 the backup bank.
  size_t CurrentBank() const;
  // The flash part's bytes: the image file as the writes left it. Empty without LoadFlashStores.
  std::vector<uint8_t> FlashContents() const;
  // Flash address of the image's first byte (the part ends at 4 GiB).
  uint64_t FlashBase() const { return booted_ != nullptr ? booted_->FlashBase() : 0; }
  sim::FlashPart* FlashPart() { return booted_ != nullptr && booted_->HasFlash() ? &booted_->part() : nullptr; }

  VarStoreInfo* NvStore();
  VarStoreInfo* VolatileStore();
  // Copies the NV store image (as the service now holds it) to out, NvStore()->size bytes.
  void CopyNvStoreTo(uint8_t* out);

  // The variable operations as the OS reaches them: requests through the communication buffer.
  EFI_STATUS SetVariable(std::u16string name, EFI_GUID guid, UINT32 attributes, std::vector<uint8_t> data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximum, UINT64* remaining, UINT64* maximumVariable);

  // The runtime phase: the peer's end-of-boot request through the communication buffer (AtRuntime
  // set, the name index detached for good).
  void BeginRuntime();

 private:
  uint64_t storeBytes_;
  bool reportStartUp_ = false;
  std::vector<std::string> startUpReport_;
  EFI_STATUS entryStatus_ = EFI_SUCCESS;
  std::unique_ptr<harness::BootedPlatform> booted_;
};

}  // namespace smmvar
