// The start-up tests' rig: a small simulated PC (one or two 64 KiB banks) booted through the module
// entry with the peer's hand-over, a hook to make the platform or the hand-over what a test needs just
// before the firmware starts, and what the platform held at that moment, so that a test can tell what
// the entry left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/variable_interfaces.h"
#include "core/variable_store.h"
#include "entry/driver_entry.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"

namespace entrytest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kStoreSize = 0x10000;
// Store mode words of the NVRAM area HOB.
inline constexpr uint32_t kMfgFirst = STORE_MODE_MFG_DEFAULTS_FIRST;
inline constexpr uint32_t kRebuild = STORE_MODE_REBUILD_FROM_DEFAULTS;
inline constexpr uint32_t kStdFirst = STORE_MODE_STD_DEFAULTS_FIRST;
inline constexpr uint32_t kMemoryOnly = STORE_MODE_MEMORY_ONLY;

inline constexpr uint32_t kNvBsRt =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A variable of a store image under the global GUID, with NV, BS and RT (NV is implied by the store).
simtest::VarDescription Global(const std::u16string& name, Bytes data);
// "HwErrRecSupport" as start-up writes it: a flash that holds it already is not written by a boot.
simtest::VarDescription HwErrRecSupportRecord();
// "StdDefaults" or "MfgDefaults" holding a store image.
simtest::VarDescription DefaultStore(const CHAR16* name, const Bytes& image);
// A store image with records from offset 0, as the data of "StdDefaults" and "MfgDefaults" and the
// firmware defaults file hold one.
Bytes StoreImage(const std::vector<simtest::VarDescription>& variables, size_t size = 0x400);
// A bank in use (firmware-volume and file headers) holding the variables.
Bytes Bank(const std::vector<simtest::VarDescription>& variables, size_t size = kStoreSize);
// A flash part of `banks` banks: the first holds the given bank, any second one is erased.
Bytes Flash(const Bytes& firstBank, unsigned banks = 1);
// A flash whose bank holds HwErrRecSupport only (a boot writes nothing into it).
Bytes QuietFlash(unsigned banks = 1);

harness::BootOptions Options(unsigned banks = 1, uint32_t mode = 0);

// What the platform holds of every kind the entry can leave behind.
struct Holdings {
  size_t smiHandlers = 0;
  size_t notifications = 0;
  size_t events = 0;  // boot-services events
  size_t liveSmm = 0;
  size_t liveBoot = 0;
  size_t invalidFrees = 0;
  std::vector<bool> protocols;  // one per kPublishedProtocols entry
  bool runtimeAccessTable = false;
  VARIABLE_FUNCTIONS runtimeSlots{};
  std::optional<VARIABLE_FUNCTIONS> smmRuntimeSlots;
};

// The SMM protocols the entry installs.
extern const EFI_GUID* const kPublishedProtocols[5];

class EntryRig {
 public:
  explicit EntryRig(Bytes flash, harness::BootOptions options = Options());
  // A platform without flash and without the NVRAM area HOB.
  explicit EntryRig(harness::BootOptions options);
  EntryRig(const EntryRig&) = delete;
  EntryRig& operator=(const EntryRig&) = delete;

  // Runs at every start once the peer is made, just before the firmware starts.
  std::function<void(EntryRig&)> beforeBoot;

  EFI_STATUS Boot();
  void ShutDown() { booted_->ShutDown(); }
  bool Booted() const { return booted_->Booted(); }

  harness::BootedPlatform& booted() { return *booted_; }
  sim::Platform& platform() { return booted_->platform(); }
  sim::Peer& peer() { return *booted_->peer(); }
  VarDriver* d() { return booted_->d(); }
  VarStoreInfo* nv() { return booted_->NvStore(); }
  VarStoreInfo* vol() { return booted_->VolatileStore(); }
  Bytes FlashBytes();
  Bytes BankBytes(unsigned bank = 0);

  // The four-function interface under gVariableCommGuid: what the OS's and the peer's requests reach.
  VARIABLE_FUNCTIONS* Comm();
  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data);
  std::optional<Bytes> Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr);

  // What the platform held just before the firmware last started, and what it holds now.
  const Holdings& Before() const { return before_; }
  Holdings Now();
  // Nothing the entry registered, installed, filled in or allocated is left (after a failed entry or a
  // shut-down).
  void ExpectNothingLeft();

 private:
  void Prepare(harness::BootOptions& options);
  Holdings before_;
  std::unique_ptr<harness::BootedPlatform> booted_;
};

// Reads a variable out of a store image with records from `firstRecordOffset` (the peer's images).
std::optional<Bytes> ReadImageVariable(const uint8_t* image, size_t size, uint32_t firstRecordOffset,
                                       const std::u16string& name, const EFI_GUID& guid);

}  // namespace entrytest
