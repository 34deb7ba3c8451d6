// A simulated platform with its flash part, booted the way the firmware boots the variable service:
// the flash part holds the NVRAM banks, the NVRAM area HOB describes them, the flash provider is
// published, the constructor list and the store set-up run. The tool, the power-loss harness, the
// tests and the benchmarks all start the service through here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "platform/peer.h"
#include "platform/peer_client.h"
#include "platform/platform.h"

struct VarDriver;
struct VarStoreInfo;
struct NvImageSource;

namespace harness {

// The firmware flash is mapped so that it ends at 4 GiB.
inline constexpr uint64_t kTopOfFourGiB = 0x100000000ull;

// Where the NVRAM banks lie in the flash part and what the NVRAM area HOB says of them.
struct NvramLayout {
  unsigned banks = 1;          // 1, or 2: the backup bank right after the main bank
  uint64_t storeSize = 0x10000;  // bytes of one bank
  uint64_t mainOffset = 0;     // offset of the main bank in the flash part
  uint32_t mode = 0;           // the HOB's mode word (StoreMode)
};

// An erased part of partSize bytes (0: just the banks) with an empty, formatted store in the main bank.
std::vector<uint8_t> FormattedFlash(const NvramLayout& layout, size_t partSize = 0);

// SMRAM for a service whose largest store has storeSize bytes: the store images, the scratch area and
// the pools (what BootOptions::smramSize 0 gives).
size_t SmramForStore(uint64_t storeSize);

struct BootOptions {
  NvramLayout layout;
  uint64_t flashBase = 0;          // address of the part's first byte; 0: the part ends at 4 GiB
  size_t smramSize = 0;            // 0: room for the stores, the scratch area and the pools
  bool describeArea = true;        // publish the NVRAM area HOB
  // true: the module entry and the driver entry run with the peer's hand-over, as firmware starts the
  // service; false: only the constructor list and the store set-up (rigs of the store layers).
  bool fullEntry = true;
  bool peer = true;                // with fullEntry: the peer hands over (no peer: the entry must fail)
  // With fullEntry: after the entry, the platform's boot-time code publishes the Secure Boot flags
  // ("SetupMode", "SecureBoot", "AuditMode", "DeployedMode").
  bool secureBootFlow = true;
  // With fullEntry and the peer: the same image is started first outside SMM (the boot-time instance,
  // whose setup-lock events the setup program's protocols signal), then in SMM; SMRAM for both.
  bool bootTimeInstance = false;
  sim::PlatformOptions platform;   // smramSize is taken from above
  // Runs on the fresh platform before the firmware starts (HOBs, protocols, devices, faults).
  std::function<void(sim::Platform&)> beforeBoot;
};

class BootedPlatform {
 public:
  // The platform and its flash part; nothing of the driver runs until Boot.
  BootedPlatform(std::vector<uint8_t> flash, BootOptions options);
  // A platform without flash whose NV store is the given memory image (a read-only view).
  explicit BootedPlatform(BootOptions options);
  ~BootedPlatform();
  BootedPlatform(const BootedPlatform&) = delete;
  BootedPlatform& operator=(const BootedPlatform&) = delete;

  // Starts the firmware: the module entry (or, without fullEntry, the constructor list and the store
  // set-up); its status (the store set-up's warnings included when that runs alone).
  EFI_STATUS Boot();
  // The same with the NV store taken from memory instead of the flash.
  EFI_STATUS BootFromImage(const NvImageSource& image);
  bool Booted() const { return booted_; }
  // Boot in two steps, so that a snapshot can hold the platform just before the entry: Prepare publishes
  // the HOBs and the flash mapping, starts a fresh peer on the flash as it stands and runs beforeBoot;
  // Enter runs the entry (and prepares first when that has not been done). After restoring such a
  // snapshot with other flash contents, RefreshPeerImage gives the peer the bank as the flash now holds
  // it, as a new peer would read it.
  void Prepare();
  EFI_STATUS Enter();
  void RefreshPeerImage();
  // Tears the firmware down (module teardown, or the store layers' teardown) and keeps the platform, the
  // flash part and the peer, so that a test sees what is left behind. Boot then starts the firmware
  // again on the same platform and flash, with a fresh peer and the HOB's mode word as at first.
  void ShutDown();

  // The whole platform as it stands: SMRAM and boot-services memory (the driver state, the stores, the
  // peer's images and hand-over), the flash part, the HOBs, and which driver instances run. Restore puts
  // it back in place of a new boot and answers false, changing nothing, when more than memory moved on
  // since (protocols, handlers, events, tables, boot-services allocations, another peer): only a boot
  // rebuilds that. A snapshot taken before Boot restores the built platform not yet entered.
  struct Snapshot;
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  bool Restore(const Snapshot& snapshot);

  VarDriver* d() { return driver_; }
  // The boot-time instance, or null.
  VarDriver* bootTime() { return bootDriver_; }
  sim::Platform& platform() { return *platform_; }
  sim::FlashPart& part() { return *part_; }
  bool HasFlash() const { return part_ != nullptr; }
  const BootOptions& Options() const { return options_; }
  uint64_t FlashBase() const { return flashBase_; }
  uint64_t MainBankAddress() const { return flashBase_ + options_.layout.mainOffset; }
  sim::Peer* peer() { return peer_.get(); }
  VarStoreInfo* NvStore();
  VarStoreInfo* VolatileStore();

  // The OS side: requests through the communication buffer, as the peer sends them.
  sim::PeerClient& Client();
  // The SMM ready-to-boot event: the pre-boot phase ends.
  void SignalReadyToBoot() { platform_->SignalSmmReadyToBoot(); }

  // Calls as another SMM driver makes them (no hooks of the communication path).
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const std::vector<uint8_t>& data);
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr);
  std::vector<std::pair<std::u16string, EFI_GUID>> List();

 private:
  void CreatePlatform();
  std::unique_ptr<sim::Peer> MakePeer();
  std::span<const uint8_t> PeerBank(uint32_t* firstRecordOffset) const;
  EFI_STATUS Start(const NvImageSource* image);
  void Prepare(bool fullEntry);
  EFI_STATUS Enter(const NvImageSource* image);

  BootOptions options_;
  uint64_t flashBase_ = 0;
  std::unique_ptr<sim::Platform> platform_;
  std::unique_ptr<sim::FlashPart> part_;
  std::unique_ptr<sim::PlatformFlash> flash_;
  std::unique_ptr<sim::Peer> peer_;
  NvramAreaHobData* areaHob_ = nullptr;  // published by the first start
  std::unique_ptr<sim::PeerClient> client_;
  VarDriver* driver_ = nullptr;
  VarDriver* bootDriver_ = nullptr;
  bool moduleEntered_ = false;
  bool booted_ = false;
  bool prepared_ = false;  // Prepare ran, the entry not yet
};

}  // namespace harness
