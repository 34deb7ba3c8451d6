// Boots a driver instance for the image commands with an image's store as its NV store.
#include "smmvar/tool_platform.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/variable_store.h"
#include "common/variable_interfaces.h"
#include "driver_state.h"
#include "entry/store_setup.h"
#include "platform/firmware_volume.h"
#include "platform/status_name.h"
#include "update/default_stores.h"
#include "smmvar/command.h"
#include "smmvar/variable_listing.h"
#include "smmvar/variable_text.h"

#include <optional>
#include <set>

namespace smmvar {

namespace {

// GUID text and name text of every visible variable.
std::set<std::pair<std::string, std::string>> VariableNames(VarDriver* d) {
  std::set<std::pair<std::string, std::string>> names;
  for (const VariableView& v : ListVariables(d)) names.insert({GuidText(v.guid), NameText(v.name)});
  return names;
}

}  // namespace

void PrintStartUpReport(const ToolPlatform& service) {
  for (const std::string& line : service.StartUpReport()) std::fprintf(stderr, "smmvar: %s\n", line.c_str());
}

ToolPlatform::ToolPlatform(uint64_t storeBytes) : storeBytes_(storeBytes) {}

ToolPlatform::~ToolPlatform() = default;

void ToolPlatform::LoadStores(const uint8_t* image, const BankLayout& layout) {
  // booted_ is set before the boot is tried, so a load that fails in the boot also uses up this
  // object, and another try needs a new ToolPlatform.
  if (booted_ != nullptr) throw CommandError{"the stores are already loaded"};
  harness::BootOptions options;
  // The larger size wins: storeBytes_ 0x20000 with a 0x10000-byte image asks for 0x20000, while
  // the source below still covers 0x10000 bytes.
  options.layout.storeSize = std::max<uint64_t>(storeBytes_, layout.size);
  booted_ = std::make_unique<harness::BootedPlatform>(options);
  NvImageSource source{image, layout.size, layout.firstRecordOffset, 0};
  EFI_STATUS s = booted_->BootFromImage(source);
  if (EFI_ERROR(s)) throw CommandError{"the store cannot be set up: " + sim::StatusName(s)};
}

void ToolPlatform::LoadFlashStores(const ImageFile& image, size_t bank,
                                   const std::function<void(harness::BootOptions&)>& adjust,
                                   const BootSwitches& switches) {
  if (booted_ != nullptr) throw CommandError{"the stores are already loaded"};
  const BankLayout& layout = image.Bank(bank);
  const std::string what = "image '" + image.Path() + "'";
  // The bank the bank states choose must be an NV store; with two banks that may be the backup bank.
  const size_t chosenBank = ChooseBank(image).current;
  const BankLayout& chosenLayout = image.Bank(chosenBank);
  const std::string currentText = image.BankCount() > 1 ? what + " bank " + std::to_string(chosenBank) : what;
  if (!chosenLayout.FirmwareVolume()) {
    throw CommandError{currentText + " does not start with a firmware-volume header; the firmware needs an NV store image"};
  }
  CheckVolumeLength(image, chosenBank);
  if (layout.size % sim::kFlashBlockSize != 0 || image.Bytes().size() % sim::kFlashBlockSize != 0) {
    throw CommandError{what + ": the store and the file must be whole " + std::to_string(sim::kFlashBlockSize) +
                       "-byte erase blocks"};
  }
  // What the chosen bank holds before start-up, for the report of what start-up did to it.
  const BankChoice choice = ChooseBank(image);
  std::optional<std::set<std::pair<std::string, std::string>>> before;
  if (reportStartUp_ && choice.usable) {
    try {
      ToolPlatform reader(chosenLayout.size);
      reader.LoadStores(image.BankBytes(chosenBank), chosenLayout);
      before = VariableNames(reader.d());
    } catch (const CommandError&) {
      before.reset();
    }
  }
  harness::BootOptions options;
  options.layout.banks = static_cast<unsigned>(image.BankCount() > 1 ? 2 : 1);
  options.layout.storeSize = layout.size;
  options.layout.mainOffset = layout.offset;
  if (storeBytes_ > layout.size) options.smramSize = harness::SmramForStore(storeBytes_);
  if (adjust) adjust(options);
  ApplyBeforeBoot(switches, &options);
  booted_ = std::make_unique<harness::BootedPlatform>(image.Bytes(), options);
  // The store is loaded as the service loads it: the bank states choose the current bank (the banks
  // may swap), a bank not yet in use is taken into use, and with no usable bank an empty store is made.
  entryStatus_ = booted_->Boot();
  if (EFI_ERROR(entryStatus_)) {
    throw CommandError{"the firmware did not start from " + what + ": " + sim::StatusName(entryStatus_)};
  }
  ApplyAfterBoot(switches, booted_.get());
  if (!reportStartUp_) return;
  startUpReport_.clear();
  const size_t bankNow = CurrentBank();
  const std::string bankText = image.BankCount() > 1 ? " in bank " + std::to_string(bankNow) : "";
  if (!choice.usable) {
    std::string states;
    for (size_t i = 0; i < image.BankCount(); ++i) {
      states += (i ? ", " : "") + std::string(image.BankCount() > 1 ? "bank " + std::to_string(i) + " " : "") +
                BankStateText(choice.stored[i]);
    }
    startUpReport_.push_back("store recreated: no bank of " + what + " was usable (" + states +
                             "), so the firmware made an empty store" + bankText);
  } else if (image.BankCount() > 1 && bankNow != choice.current) {
    startUpReport_.push_back("the firmware chose bank " + std::to_string(bankNow) + " of " + what + " (the bank states chose " +
                             std::to_string(choice.current) + ")");
  }
  if (before) {
    std::set<std::pair<std::string, std::string>> after;
    try {
      after = VariableNames(d());
    } catch (const CommandError&) {
      return;
    }
    for (const auto& v : *before) {
      if (after.count(v) == 0) startUpReport_.push_back("start-up dropped " + v.first + " " + v.second);
    }
  }
}

size_t ToolPlatform::CurrentBank() const {
  if (booted_ == nullptr || !booted_->Booted() || !booted_->HasFlash()) return 0;
  // The banks may have swapped roles, so the address in use is compared with the main bank's.
  // Without a booted flash platform the answer is 0.
  return booted_->d()->update.flashStoreAccess.mainBank == booted_->MainBankAddress() ? 0 : 1;
}

std::vector<uint8_t> ToolPlatform::FlashContents() const {
  if (booted_ == nullptr || !booted_->HasFlash()) return {};
  auto contents = booted_->part().Contents();
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

// May be called only after LoadStores or LoadFlashStores has created booted_.
VarStoreInfo* ToolPlatform::NvStore() { return booted_->NvStore(); }
VarStoreInfo* ToolPlatform::VolatileStore() { return booted_->VolatileStore(); }

void ToolPlatform::CopyNvStoreTo(uint8_t* out) {
  const VarStoreInfo* nv = NvStore();
  // Without an NV store nothing is written, and out keeps its old bytes.
  if (nv != nullptr) std::memcpy(out, nv->base, nv->size);
}

EFI_STATUS ToolPlatform::SetVariable(std::u16string name, EFI_GUID guid, UINT32 attributes, std::vector<uint8_t> data) {
  // A name may come with its terminator: "Boot" plus one NUL is passed on as four characters. Only
  // one NUL is removed, and only from the local copy.
  if (!name.empty() && name.back() == u'\0') name.pop_back();
  return Client().SetVariable(name, guid, attributes, data);
}

EFI_STATUS ToolPlatform::QueryVariableInfo(UINT32 attributes, UINT64* maximum, UINT64* remaining,
                                           UINT64* maximumVariable) {
  return Client().QueryVariableInfo(attributes, maximum, remaining, maximumVariable);
}

void ToolPlatform::BeginRuntime() { Client().EnterRuntime(); }

}  // namespace smmvar
