#include "harness/booted_platform.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

#include "common/bytes.h"
#include "common/nvram_area.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "entry/constructor_list.h"
#include "entry/driver_entry.h"
#include "entry/store_setup.h"
#include "platform/secure_boot_flow.h"
#include "update/banks.h"
#include "update/set_variable_entry.h"
#include "update/store_header.h"

namespace harness {

namespace {

constexpr uint64_t kPageSize = 4096;
// SMRAM beyond the stores: the driver's pools, the name-index pool, the certificate arena.
constexpr uint64_t kSmramReserve = 8ull << 20;

// Rounds up to whole pages: 4096 bytes take one page, 4097 take two, 0 takes none.
uint64_t PagesFor(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize; }

}  // namespace

size_t SmramForStore(uint64_t storeSize) {
  const uint64_t nv = std::max<uint64_t>(storeSize, NV_STORE_DEFAULT_SIZE);
  const uint64_t slot = std::max<uint64_t>(nv, MIN_SCRATCH_SLOT_SIZE);
  // Each area is rounded to pages by itself: the NV image, the volatile store and three slots, a
  // slot being at least as large as the NV image.
  const uint64_t pages = PagesFor(nv) + PagesFor(VOLATILE_STORE_SIZE) + 3 * PagesFor(slot);
  return static_cast<size_t>(kSmramReserve + pages * kPageSize);
}

std::span<const uint8_t> BootedPlatform::PeerBank(uint32_t* firstRecordOffset) const {
  // The peer has read the NV store from the bank the bank states choose, as the service will: same size,
  // records behind the same headers.
  const NvramLayout& layout = options_.layout;
  const size_t size = static_cast<size_t>(layout.storeSize);
  if (part_ == nullptr || layout.mainOffset + layout.storeSize * layout.banks > part_->Size()) return {};
  std::span<const uint8_t> bank = part_->Contents().subspan(static_cast<size_t>(layout.mainOffset), size);
  if (layout.banks > 1) {
    std::span<const uint8_t> backup = part_->Contents().subspan(static_cast<size_t>(layout.mainOffset) + size, size);
    if (!Prefer(BankState(bank.data(), bank.size()), BankState(backup.data(), backup.size()))) bank = backup;
  }
  const UINT32 header = StoreHeaderLengthBounded(bank.data(), bank.size());
  *firstRecordOffset = header != 0 ? header + FFS_FILE_HEADER_SIZE : 0;
  return bank;
}

std::unique_ptr<sim::Peer> BootedPlatform::MakePeer() {
  // In memory-only mode the peer's image becomes the service's NV store; in every mode the service
  // refreshes both of the peer's images before it completes.
  sim::PeerOptions po;
  po.nvSize = static_cast<size_t>(options_.layout.storeSize);
  const std::span<const uint8_t> bank = PeerBank(&po.nvFirstRecordOffset);
  if (bank.empty()) po.nvSize = static_cast<size_t>(NV_STORE_DEFAULT_SIZE);
  auto peer = std::make_unique<sim::Peer>(*platform_, po);
  if (!bank.empty()) peer->LoadNvImage(bank);
  return peer;
}

// The part grows to hold all banks if partSize is too small: offset 0, two banks of 0x2000 and
// partSize 0 give 0x4000 bytes. Headers go into the main bank alone; everything else, a second
// bank included, stays 0xFF as in erased flash.
std::vector<uint8_t> FormattedFlash(const NvramLayout& layout, size_t partSize) {
  const size_t banksEnd = static_cast<size_t>(layout.mainOffset + layout.storeSize * layout.banks);
  std::vector<uint8_t> flash(std::max(partSize, banksEnd), 0xFF);
  WriteStoreHeaders(flash.data() + layout.mainOffset, static_cast<UINTN>(layout.storeSize), layout.storeSize,
                    BANK_STORED_IN_USE);
  return flash;
}

BootedPlatform::BootedPlatform(std::vector<uint8_t> flash, BootOptions options) : options_(std::move(options)) {
  // Without a given base the part ends at kTopOfFourGiB. The size has to be taken here, before the
  // vector is moved into the part.
  flashBase_ = options_.flashBase != 0 ? options_.flashBase : kTopOfFourGiB - flash.size();
  CreatePlatform();
  part_ = std::make_unique<sim::FlashPart>(flashBase_, std::move(flash));
  flash_ = std::make_unique<sim::PlatformFlash>(*platform_, *part_);
}

BootedPlatform::BootedPlatform(BootOptions options) : options_(std::move(options)) {
  options_.describeArea = false;
  CreatePlatform();
}

void BootedPlatform::CreatePlatform() {
  sim::PlatformOptions po = options_.platform;
  // An explicit size is used as it stands; only the computed one is doubled to make room for the
  // boot-time instance.
  po.smramSize = options_.smramSize != 0 ? options_.smramSize
                                         : SmramForStore(options_.layout.storeSize) * (options_.bootTimeInstance ? 2 : 1);
  platform_ = std::make_unique<sim::Platform>(po);
}

// Drivers go first, while everything they use still exists. The client, the peer and the flash
// were built on the platform, and the flash also on the part, so those two go last.
BootedPlatform::~BootedPlatform() {
  ShutDown();
  client_.reset();
  peer_.reset();
  flash_.reset();
  part_.reset();
  platform_.reset();
}

// Does nothing harmful when no driver is loaded, which the destructor relies on. moduleEntered_
// selects the teardown that matches the way Start() came up; a store-layer start that failed still
// has its driver_ and is cleaned up here too.
void BootedPlatform::ShutDown() {
  if (bootDriver_ != nullptr) {
    ModuleTearDown(bootDriver_);
    platform_->FreeImageData(bootDriver_);
    bootDriver_ = nullptr;
  }
  if (driver_ != nullptr) {
    if (moduleEntered_) {
      ModuleTearDown(driver_);
    } else {
      StoreTearDown(driver_);
      SmmGlueTeardown(driver_);
    }
    platform_->FreeImageData(driver_);
  }
  driver_ = nullptr;
  moduleEntered_ = false;
  booted_ = false;
}

EFI_STATUS BootedPlatform::Boot() { return Start(nullptr); }

EFI_STATUS BootedPlatform::BootFromImage(const NvImageSource& image) { return Start(&image); }

EFI_STATUS BootedPlatform::Start(const NvImageSource* image) {
  Prepare(options_.fullEntry && image == nullptr);
  return Enter(image);
}

void BootedPlatform::Prepare() { Prepare(options_.fullEntry); }

EFI_STATUS BootedPlatform::Enter() { return Enter(nullptr); }

void BootedPlatform::RefreshPeerImage() {
  if (peer_ == nullptr || part_ == nullptr) return;
  uint32_t firstRecordOffset = 0;
  const std::span<const uint8_t> bank = PeerBank(&firstRecordOffset);
  // The peer's record layout was fixed when it was made; flash with other headers needs a new peer.
  if (!bank.empty()) peer_->LoadNvImage(bank);
}

void BootedPlatform::Prepare(bool fullEntry) {
  if (driver_ != nullptr) throw std::logic_error("the platform is booted already");
  const NvramLayout& layout = options_.layout;
  if (options_.describeArea && part_ != nullptr) {
    if (areaHob_ == nullptr) {
      areaHob_ = platform_->Hobs().AddNvramAreaHob(MainBankAddress(),
                                                   layout.banks > 1 ? MainBankAddress() + layout.storeSize : 0,
                                                   static_cast<uint32_t>(layout.storeSize), layout.mode);
      platform_->AddFlashMemorySpace(*part_);
    } else {
      areaHob_->Mode = layout.mode;  // a new boot hands the mode word over afresh
    }
  }
  peer_.reset();  // the last boot's peer withdraws its hand-over first
  if (fullEntry && options_.peer) peer_ = MakePeer();
  if (options_.beforeBoot) options_.beforeBoot(*platform_);
  prepared_ = true;
}

EFI_STATUS BootedPlatform::Enter(const NvImageSource* image) {
  if (driver_ != nullptr) throw std::logic_error("the platform is booted already");
  if (!prepared_) Prepare(options_.fullEntry && image == nullptr);
  prepared_ = false;
  const bool fullEntry = options_.fullEntry && image == nullptr;
  if (fullEntry && options_.bootTimeInstance && peer_ != nullptr) {
    // The boot-time instance loads first, as the boot phase's drivers do, and takes the peer's images
    // as the flash left them; the SMM instance keeps them in step from its start on.
    platform_->SetInSmm(false);
    bootDriver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
    if (EFI_ERROR(ModuleEntry(bootDriver_, platform_->ImageHandle(), platform_->SystemTable()))) {
      platform_->FreeImageData(bootDriver_);
      bootDriver_ = nullptr;
    }
    platform_->SetInSmm(true);
  }
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  EFI_STATUS s;
  if (fullEntry) {
    s = ModuleEntry(driver_, platform_->ImageHandle(), platform_->SystemTable());
    moduleEntered_ = !EFI_ERROR(s);
  } else {
    SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable());
    ArmFlashRegionCheck(driver_);
    s = StoreSetUp(driver_, image);
  }
  booted_ = !EFI_ERROR(s);
  if (booted_ && fullEntry && options_.secureBootFlow) sim::PublishSecureBootVariables(*platform_);
  if (!booted_ && fullEntry) {
    // The failed module entry undid itself; only the image's data section is left.
    platform_->FreeImageData(driver_);
    driver_ = nullptr;
  }
  return s;
}

struct BootedPlatform::Snapshot {
  std::shared_ptr<const sim::Platform::MemoryState> memory;
  std::shared_ptr<const sim::FlashPart::State> flash;  // null without a flash part
  const sim::Peer* peer;
  NvramAreaHobData* areaHob;
  VarDriver* driver;
  VarDriver* bootDriver;
  bool moduleEntered;
  bool booted;
  bool prepared;
};

std::shared_ptr<const BootedPlatform::Snapshot> BootedPlatform::TakeSnapshot() const {
  return std::make_shared<Snapshot>(Snapshot{platform_->SaveMemory(), part_ != nullptr ? part_->SaveState() : nullptr,
                                             peer_.get(), areaHob_, driver_, bootDriver_, moduleEntered_, booted_, prepared_});
}

bool BootedPlatform::Restore(const Snapshot& snapshot) {
  // The peer is a host object whose blocks the memory snapshot holds; another one means another boot.
  if (snapshot.peer != peer_.get() || snapshot.areaHob != areaHob_) return false;
  if (!platform_->RestoreMemory(*snapshot.memory)) return false;
  if (snapshot.flash != nullptr) part_->RestoreState(*snapshot.flash);
  driver_ = snapshot.driver;
  bootDriver_ = snapshot.bootDriver;
  moduleEntered_ = snapshot.moduleEntered;
  booted_ = snapshot.booted;
  prepared_ = snapshot.prepared;
  return true;
}

sim::PeerClient& BootedPlatform::Client() {
  // Created on first use and kept across restarts until the destructor.
  if (client_ == nullptr) client_ = std::make_unique<sim::PeerClient>(*platform_);
  return *client_;
}

// Looked up on each call, because a restart allocates a new driver; null while none is loaded.
VarStoreInfo* BootedPlatform::NvStore() { return driver_ != nullptr ? driver_->core.storeList.nvStore : nullptr; }
VarStoreInfo* BootedPlatform::VolatileStore() {
  return driver_ != nullptr ? driver_->core.storeList.volatileStore : nullptr;
}

EFI_STATUS BootedPlatform::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                               const std::vector<uint8_t>& data) {
  // The entry point takes non-const pointers, so it works on copies and the caller's values stay
  // untouched. Empty data goes in as size 0 with a null pointer.
  std::u16string n = name;
  EFI_GUID g = guid;
  std::vector<uint8_t> copy = data;
  return SetVariableEntry(driver_, n.data(), &g, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
}

std::optional<std::vector<uint8_t>> BootedPlatform::Get(const std::u16string& name, const EFI_GUID& guid,
                                                        UINT32* attributes) {
  // Values up to 64 KiB fit. Every error, not just a missing variable, reads as nullopt and leaves
  // *attributes unwritten.
  std::vector<uint8_t> data(0x10000);
  UINTN size = data.size();
  UINT32 attrs = 0;
  EFI_GUID g = guid;
  std::u16string n = name;
  if (EFI_ERROR(GetVariable(driver_, n.data(), &g, &attrs, &size, data.data()))) return std::nullopt;
  if (attributes != nullptr) *attributes = attrs;
  data.resize(size);
  return data;
}

std::vector<std::pair<std::u16string, EFI_GUID>> BootedPlatform::List() {
  std::vector<std::pair<std::u16string, EFI_GUID>> out;
  // The empty name starts the enumeration; afterwards name and guid carry the previous result back
  // in as the position.
  std::vector<CHAR16> name(0x1000, 0);
  EFI_GUID guid{};
  for (int guard = 0; guard < 100000; ++guard) {
    // The size is in and out, so the full capacity is set again before each step. The guard ends
    // an enumeration that would otherwise never stop.
    UINTN size = name.size() * sizeof(CHAR16);
    if (EFI_ERROR(GetNextVariableName(driver_, &size, name.data(), &guid))) break;
    out.push_back({std::u16string(name.data()), guid});
  }
  return out;
}

}  // namespace harness
