// The power-loss harness's target: the real driver on the simulated platform, and the workloads' steps
// run on it.

#include "harness/torture.h"

#include "common/bytes.h"
#include "common/setup_password.h"
#include "harness/secure_boot_defaults.h"
#include "harness/torture_workloads.h"
#include "platform/nvram_region_record.h"
#include "platform/nvram_update_client.h"
#include "platform/pre_smm_variables.h"
#include "platform/setup_program.h"
#include "core/variable_read.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "base/smm_pool.h"
#include "harness/booted_platform.h"
#include "update/banks.h"
#include "update/scratch_area.h"
#include "update/set_variable_entry.h"
#include "core/store_access.h"
#include "update/store_header.h"

namespace torture {

struct SimNvPlatform::Impl {
  std::unique_ptr<harness::BootedPlatform> platform;
  std::vector<UINT8> leftByFailedBoot;  // the flash as a boot that failed left it
};

SimNvPlatform::SimNvPlatform(unsigned banks, uint32_t storeSize, bool fullEntry)
    : banks_(banks), storeSize_(storeSize), fullEntry_(fullEntry), impl_(std::make_unique<Impl>()) {}
SimNvPlatform::~SimNvPlatform() { PowerOff(); }

namespace {

constexpr uint32_t kSmallStoreSize = 0x10000;
constexpr size_t kSmallStoreSmram = 1u << 20;

harness::NvramLayout LayoutOf(unsigned banks, uint32_t storeSize) {
  harness::NvramLayout layout;
  layout.banks = banks;
  layout.storeSize = storeSize;
  return layout;
}

}  // namespace

std::vector<UINT8> SimNvPlatform::FreshFlash() const {
  const size_t partSize = regions_ ? static_cast<size_t>(RegionRecordOffset() + sim::kRegionRecordSize) : 0;
  return harness::FormattedFlash(LayoutOf(banks_, storeSize_), partSize);
}

void SimNvPlatform::PowerOff() { impl_->platform.reset(); }

bool SimNvPlatform::Booted() const { return impl_->platform != nullptr && impl_->platform->Booted(); }
VarDriver* SimNvPlatform::d() { return impl_->platform->d(); }
sim::FlashPart& SimNvPlatform::Part() { return impl_->platform->part(); }
VarStoreInfo* SimNvPlatform::NvStore() { return d()->core.storeList.nvStore; }

EFI_STATUS SimNvPlatform::Boot(const std::vector<UINT8>& flash, bool readOnly,
                                const std::function<void(sim::FlashPart&)>& atPowerOn) {
  PowerOff();
  ++boots_;
  impl_->leftByFailedBoot.clear();
  harness::BootOptions options;
  options.layout = LayoutOf(banks_, storeSize_);
  if (regions_) {
    // The platform knows its two regions; a record naming anything else leaves the first in use.
    const uint64_t record = RegionRecordOffset();
    std::optional<uint64_t> named;
    if (flash.size() >= record + sim::kRegionRecordSize) {
      named = sim::CurrentNvramRegion(std::span<const uint8_t>(flash).subspan(static_cast<size_t>(record), sim::kRegionRecordSize));
    }
    options.layout.mainOffset = named == RegionMainOffset(1) ? RegionMainOffset(1) : RegionMainOffset(0);
  }
  bootedMainOffset_ = options.layout.mainOffset;
  // A read-only boot runs the store in memory only: the bank is read, nothing is written back.
  if (readOnly) options.layout.mode = STORE_MODE_MEMORY_ONLY;
  options.flashBase = kFlashBase;
  // 4 MiB holds the service of a store up to 64 KiB; larger stores get what their images need.
  options.smramSize = storeSize_ <= kSmallStoreSize ? kSmallStoreSmram : harness::SmramForStore(storeSize_);
  options.fullEntry = fullEntry_;
  if (configure_) configure_(options);
  impl_->platform = std::make_unique<harness::BootedPlatform>(flash, options);
  if (atPowerOn) atPowerOn(Part());
  EFI_STATUS s = impl_->platform->Boot();
  if (Part().Counters().bytesNeedingErase != 0) ++requestsNeedingErase_;  // the start-up's own programs
  if (EFI_ERROR(s)) {
    impl_->leftByFailedBoot = Part().Save();
    impl_->platform.reset();
  } else if (afterBoot_) {
    afterBoot_(*impl_->platform);
  }
  return s;
}

harness::BootedPlatform& SimNvPlatform::Platform() { return *impl_->platform; }

bool SimNvPlatform::PoweredOn() const { return impl_->platform != nullptr; }

struct SimNvPlatform::Snapshot {
  uint64_t boot;
  uint64_t mainOffset;
  std::shared_ptr<const sim::Platform::MemoryState> memory;
  std::shared_ptr<const sim::FlashPart::State> flash;
};

std::shared_ptr<const SimNvPlatform::Snapshot> SimNvPlatform::TakeSnapshot() const {
  if (!Booted()) return nullptr;
  return std::make_shared<Snapshot>(
      Snapshot{boots_, bootedMainOffset_, impl_->platform->platform().SaveMemory(), impl_->platform->part().SaveState()});
}

bool SimNvPlatform::Restore(const Snapshot& snapshot) {
  if (snapshot.boot != boots_ || impl_->platform == nullptr || !impl_->platform->Booted()) return false;
  if (!impl_->platform->platform().RestoreMemory(*snapshot.memory)) return false;
  impl_->platform->part().RestoreState(*snapshot.flash);
  bootedMainOffset_ = snapshot.mainOffset;
  return true;
}

EFI_STATUS SimNvPlatform::Counted(const std::function<EFI_STATUS()>& request) {
  const uint64_t needingErase = Part().Counters().bytesNeedingErase;
  EFI_STATUS s = request();
  if (Part().Counters().bytesNeedingErase != needingErase) ++requestsNeedingErase_;
  return s;
}

EFI_STATUS SimNvPlatform::SwitchNvramRegion(const std::vector<UINT8>& volume) {
  if (!regions_ || volume.size() != storeSize_) return EFI_INVALID_PARAMETER;
  sim::FlashPart& part = Part();
  const uint64_t target = bootedMainOffset_ == RegionMainOffset(0) ? RegionMainOffset(1) : RegionMainOffset(0);
  const uint64_t main = part.Base() + target;
  const uint64_t backup = banks_ > 1 ? main + storeSize_ : 0;
  return Counted([&] {
    EFI_STATUS s = part.WriteEnable();
    if (!EFI_ERROR(s)) s = part.Erase(main, static_cast<size_t>(storeSize_) * banks_);
    // The volume's written runs (headers and records, the GUID table at its end); erased bytes stay.
    for (size_t at = 0; !EFI_ERROR(s) && at < volume.size();) {
      if (volume[at] == 0xFF) {
        ++at;
        continue;
      }
      size_t end = at, erasedRun = 0;
      for (size_t i = at; i < volume.size() && erasedRun < 64; ++i) {
        erasedRun = volume[i] == 0xFF ? erasedRun + 1 : 0;
        if (volume[i] != 0xFF) end = i + 1;
      }
      s = part.Write(main + at, end - at, volume.data() + at);
      at = end;
    }
    const EFI_STATUS disabled = part.WriteDisable();
    if (EFI_ERROR(s) || EFI_ERROR(disabled)) return EFI_ERROR(s) ? s : disabled;
    s = sim::NvramUpdateClient(impl_->platform->platform()).Switch(main, backup, storeSize_);
    if (EFI_ERROR(s)) return s;
    // The store lives in the new region now: the next boots must use it.
    // The store lives in the new region now: the next boots must use it. A failed program of the
    // record is tried again, as the old region would otherwise come back with the next boot.
    for (int attempt = 0; attempt < 3; ++attempt) {
      s = sim::RecordNvramRegion(part, part.Base() + RegionRecordOffset(), target);
      if (!EFI_ERROR(s) || !part.PoweredOn()) break;
    }
    if (!EFI_ERROR(s)) bootedMainOffset_ = target;
    return s;
  });
}

std::vector<UINT8> SimNvPlatform::FlashBytes() const {
  return impl_->platform != nullptr ? impl_->platform->part().Save() : impl_->leftByFailedBoot;
}

EFI_STATUS SimNvPlatform::Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                              const std::vector<UINT8>& data) {
  const uint64_t needingErase = Part().Counters().bytesNeedingErase;
  EFI_STATUS s = impl_->platform->Set(name, guid, attributes, data);
  if (Part().Counters().bytesNeedingErase != needingErase) ++requestsNeedingErase_;
  return s;
}

std::optional<std::vector<UINT8>> SimNvPlatform::Get(const std::u16string& name, const EFI_GUID& guid,
                                                     UINT32* attributes) {
  return impl_->platform->Get(name, guid, attributes);
}

std::vector<std::pair<std::u16string, EFI_GUID>> SimNvPlatform::List() { return impl_->platform->List(); }

namespace {

FlashOpKind KindOf(sim::FlashOp op) {
  switch (op) {
    case sim::FlashOp::Read: return FlashOpKind::Read;
    case sim::FlashOp::Erase: return FlashOpKind::Erase;
    case sim::FlashOp::Write: return FlashOpKind::Program;
    case sim::FlashOp::WriteEnable: return FlashOpKind::WriteEnable;
    case sim::FlashOp::WriteDisable: return FlashOpKind::WriteDisable;
  }
  return FlashOpKind::Read;
}

sim::FlashOp SimOpOf(FlashOpKind kind) {
  switch (kind) {
    case FlashOpKind::Read: return sim::FlashOp::Read;
    case FlashOpKind::Erase: return sim::FlashOp::Erase;
    case FlashOpKind::Program: return sim::FlashOp::Write;
    case FlashOpKind::WriteEnable: return sim::FlashOp::WriteEnable;
    case FlashOpKind::WriteDisable: return sim::FlashOp::WriteDisable;
  }
  return sim::FlashOp::Read;
}

// Which call of its own kind operation `op` is (1 = the first).
uint64_t NthOfKind(const std::vector<FlashOp>& ops, uint64_t op) {
  uint64_t n = 0;
  for (uint64_t i = 0; i <= op && i < ops.size(); ++i)
    if (ops[i].kind == ops[op].kind) ++n;
  return n;
}

class SimTarget : public TortureTarget {
 public:
  explicit SimTarget(const Options& o)
      : base_(o.banks, o.storeSize), check_(o.banks, o.storeSize), interruptedErase_(o.interruptedErase),
        workload_(PlatformFor(o.workload)), restore_(o.restoreSnapshots) {
    for (SimNvPlatform* p : {&base_, &check_}) {
      if (workload_.nvramRegions) p->WithNvramRegions();
      Configure(*p);
    }
  }

  void Configure(SimNvPlatform& platform) {
    const WorkloadPlatform w = workload_;
    platform.Configure([this, w](harness::BootOptions& options) {
      if (w.bootTimeInstance) options.smramSize *= 2;  // two instances of the service
      options.bootTimeInstance = w.bootTimeInstance;
      const Call* startUp = startUp_;
      if (startUp != nullptr && startUp->name == u"defaults") options.layout.mode |= STORE_MODE_REBUILD_FROM_DEFAULTS;
      options.beforeBoot = [w, startUp](sim::Platform& p) {
        if (w.firmwareDefaults) harness::AddFirmwareDefaults(p, FirmwareDefaults());
        if (startUp == nullptr || startUp->name != u"import") return;
        for (const Call& v : startUp->then) {
          sim::PeiVariableEntry entry;
          entry.guid = v.guid;
          entry.name = v.name;
          entry.trailer = v.data;
          sim::AddPeiVariableEntryHob(p.Hobs(), entry);
        }
      };
    });
    if (w.readyToLock) platform.AfterBoot([](harness::BootedPlatform& b) { b.platform().SignalSmmReadyToLock(); });
  }

  std::vector<UINT8> FreshFlash() override { return check_.FreshFlash(); }
  bool Boot(const std::vector<UINT8>& flash) override { return PowerOn(flash, {}); }
  // The boots before a step's cuts and failures run on a platform of their own, booted once per step
  // and restored from its snapshot for the step's further entries; every check boots the other one.
  bool BootBefore(size_t step, const std::vector<UINT8>& flash) override {
    if (!restore_) return Boot(flash);
    current_ = &base_;
    if (snapshot_ != nullptr && snapshotStep_ == step) {
      if (base_.Restore(*snapshot_)) return true;
      refused_ = step;  // the step boots again itself (a start-up) or changes more than memory
    }
    snapshot_.reset();
    if (!PowerOnHere(flash, {})) return false;
    if (refused_ == step) return true;
    base_.Platform().Client();  // the communication buffer is there before the snapshot, as after it
    snapshot_ = base_.TakeSnapshot();
    snapshotStep_ = step;
    return true;
  }
  bool PowerOn(const std::vector<UINT8>& flash, const std::function<void()>& atPowerOn) override {
    current_ = &check_;
    return PowerOnHere(flash, atPowerOn);
  }
  bool PowerOnHere(const std::vector<UINT8>& flash, const std::function<void()>& atPowerOn) {
    return !EFI_ERROR(P().Boot(flash, false, [&](sim::FlashPart& part) {
      part.RecordCalls(true);
      part.SetInterruptedErase(interruptedErase_);
      if (atPowerOn) atPowerOn();
    }));
  }
  std::vector<UINT8> FlashBytes() override { return P().FlashBytes(); }
  EFI_STATUS Set(const Call& c) override { return P().Set(c.name, c.guid, c.attributes, c.data); }
  EFI_STATUS Run(const Call& c, const std::function<void()>& afterEach) override {
    EFI_STATUS first = EFI_SUCCESS;
    auto take = [&first](EFI_STATUS got, EFI_STATUS expected, bool any) {
      if (!any && got != expected && first == EFI_SUCCESS) first = EFI_ERROR(got) ? got : EFI_ABORTED;
    };
    if (c.kind == CallKind::StartUp) {
      // A power-on with the start-up's work; a cut or failure armed for this step hits it.
      startUp_ = &c;
      const std::function<void(sim::FlashPart&)> arm = armed_;
      const EFI_STATUS s = P().Boot(P().FlashBytes(), false, [&](sim::FlashPart& part) {
        part.RecordCalls(true);
        part.SetInterruptedErase(interruptedErase_);
        if (arm) arm(part);
      });
      startUp_ = nullptr;
      return s;
    }
    take(One(c), IsPlain(c) ? EFI_SUCCESS : c.expected, c.anyAnswer);
    if (IsPlain(c) && first == EFI_NOT_FOUND && c.kind == CallKind::Delete) first = EFI_SUCCESS;
    if (afterEach) afterEach();
    for (const Call& next : c.then) {
      // A caller stops at the first answer it did not expect.
      if (!P().Booted() || first != EFI_SUCCESS) break;
      take(One(next), IsPlain(next) ? EFI_SUCCESS : next.expected, next.anyAnswer);
      if (afterEach) afterEach();
    }
    return first;
  }
  uint64_t RequestsNeedingErase() override { return base_.RequestsNeedingErase() + check_.RequestsNeedingErase(); }
  std::optional<std::vector<UINT8>> Get(const std::u16string& name, const EFI_GUID& guid) override {
    return P().Get(name, guid);
  }
  std::optional<UINT32> Attributes(const std::u16string& name, const EFI_GUID& guid) override {
    UINT32 attributes = 0;
    if (!P().Get(name, guid, &attributes)) return std::nullopt;
    return attributes;
  }
  bool Up() override { return P().Booted(); }
  std::vector<std::pair<std::u16string, EFI_GUID>> List() override { return P().List(); }
  void ClearOps() override {
    armed_ = {};
    if (!P().PoweredOn()) return;
    P().Part().ClearFaults();
    P().Part().ClearCalls();
  }
  const std::vector<FlashOp>& Ops() override {
    ops_.clear();
    for (const sim::FlashPart::Call& c : P().Part().Calls()) ops_.push_back({KindOf(c.op), c.address, c.size});
    return ops_;
  }
  // Armed on the part now and kept for a start-up step, whose power-on makes a new part.
  void CutPowerAt(const std::vector<FlashOp>& reference, uint64_t op, std::optional<uint64_t> torn) override {
    const uint64_t nth = NthOfKind(reference, op);
    const FlashOpKind kind = reference[op].kind;
    Arm([op, torn, nth, kind](sim::FlashPart& part) {
      if (!torn) {
        part.CutPowerAfterCalls(op);
      } else if (kind == FlashOpKind::Erase) {
        part.CutPowerDuringErase(nth, static_cast<size_t>(*torn));
      } else {
        part.CutPowerDuringWrite(nth, static_cast<size_t>(*torn));
      }
    });
  }
  void FailAt(const std::vector<FlashOp>& reference, uint64_t op) override {
    const uint64_t nth = NthOfKind(reference, op);
    const sim::FlashOp kind = SimOpOf(reference[op].kind);
    Arm([nth, kind](sim::FlashPart& part) { part.FailCall(kind, nth); });
  }

 private:
  void Arm(std::function<void(sim::FlashPart&)> arm) {
    armed_ = std::move(arm);
    if (P().PoweredOn()) armed_(P().Part());
  }

  // One request of a step other than a start-up.
  EFI_STATUS One(const Call& c) {
    harness::BootedPlatform& b = P().Platform();
    switch (c.kind) {
      case CallKind::Write:
        if (!c.viaBuffer) return P().Set(c.name, c.guid, c.attributes, c.data);
        return P().Counted([&] { return b.Client().SetVariable(c.name, c.guid, c.attributes, c.data); });
      case CallKind::NvramMerge:
        return P().Counted([&] {
          std::vector<uint8_t> image = c.data;
          return sim::NvramUpdateClient(b.platform()).Merge(image, true);
        });
      case CallKind::NvramSwitch: return P().SwitchNvramRegion(c.data);
      case CallKind::Password:
        return P().Counted([&] {
          sim::SetupProgram program(b.platform(), b.Client());
          std::u16string password;
          for (size_t i = 0; i + 1 < c.data.size(); i += 2)
            password.push_back(static_cast<char16_t>(c.data[i] | (c.data[i + 1] << 8)));
          if (c.name == u"state") return program.EnsureState();
          if (c.name == u"verify") return program.Verify(password);
          if (c.name == u"user") return program.StoreUser(password);
          return program.StoreAdmin(password);
        });
      default:
        return Set(c);
    }
  }

  SimNvPlatform& P() { return *current_; }

  SimNvPlatform base_;   // booted before a step's cuts, restored from snapshot_
  SimNvPlatform check_;  // the reboots that check
  SimNvPlatform* current_ = &check_;
  sim::InterruptedErase interruptedErase_;
  WorkloadPlatform workload_;
  bool restore_;
  std::shared_ptr<const SimNvPlatform::Snapshot> snapshot_;
  size_t snapshotStep_ = 0;
  std::optional<size_t> refused_;  // the last step whose snapshot could not be restored
  std::vector<FlashOp> ops_;
  std::function<void(sim::FlashPart&)> armed_;  // the cut or failure of the step being run
  const Call* startUp_ = nullptr;               // the start-up step being run, during its power-on
};

}  // namespace

std::unique_ptr<TortureTarget> MakeSimTortureTarget(const Options& options) {
  return std::make_unique<SimTarget>(options);
}

}  // namespace torture
