// smmvar boot: starts the firmware on an image and tells what its start-up did.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/variable_store.h"
#include "driver_state.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/firmware_options.h"
#include "smmvar/image_file.h"
#include "smmvar/json_output.h"
#include "smmvar/boot_switches.h"
#include "smmvar/pre_smm_inputs.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_listing.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

const std::string kUsage = std::string(
    "usage: smmvar boot --image FILE [--banks 1|2] [--store-size N] [--format] [--mode M] [--defaults FILE]\n"
    "                   [--pei-var GUID:NAME:HEX]... [--store-hob FILE] [--cmos I=V,...] [--no-crypto]\n"
    "                   [--ready-to-boot] [--setup-defaults] [--override ITEM=HEX]... [--json]\n"
    "\n"
    "Boots the firmware on the image as a PC does: the flash part is loaded from the file, the NVRAM\n"
    "area HOB describes its banks, the peer hands over, the module entry and the driver entry run.\n"
    "Prints what start-up did (the entry's status, the current bank, whether the defaults were\n"
    "missing and rebuilt, the store sizes, the variables) and saves the image when start-up wrote\n"
    "to the flash. A missing image is created as an erased flash part with an empty store. The image is\n"
    "held while the command runs (another writer is refused with \"in use\"); an image that is not an\n"
    "NVAR store is refused unless --format is given, and what start-up did to a damaged NVAR store\n"
    "(\"store recreated\", the bank it chose, the variables it dropped) is told on standard error.\n"
    "\n"
    "options:\n") + kImageOptionsUsage + kFormatUsage + kFirmwareOptionsUsage + kPreSmmOptionsUsage + kBootSwitchesUsage +
    "  --json            one JSON object with the keys \"entryStatus\", \"currentBank\", \"storeMode\",\n"
    "                    \"defaults\", \"nvStore\", \"volatileStore\", \"variables\" and \"saved\"\n";

// Turns the entry's flags into one sentence, testing them in the order they depend on each other:
// whether a rebuild ran, why, and whether it rewrote the store. Missing defaults that were
// rewritten give "\"StdDefaults\" missing, store rebuilt from the firmware defaults file" and the
// status; a rebuild asked by the mode word names the store's own defaults as the source.
std::string DefaultsText(const EntryState& e) {
  if (!e.defaultsRebuildRan) return "\"StdDefaults\" present, no rebuild asked";
  std::string why = e.defaultsMissing ? "\"StdDefaults\" missing" : "rebuild asked by the mode word";
  if (!e.defaultsRewritten) return why + ", nothing to rebuild (" + StatusText(e.defaultsStatus) + ")";
  return why + ", store rebuilt from " + (e.defaultsMissing ? "the firmware defaults file" : "its own defaults") +
         " (" + StatusText(e.defaultsStatus) + ")";
}

int Run(const std::vector<std::string>& argv) {
  Args args = BootingCommandArgs(argv, {}, {"json", kFormatOption});
  args.Positional(0);
  const FirmwareOptions firmware = FirmwareOptionsFrom(args);
  const PreSmmInputs earlier = PreSmmInputsFrom(args);
  const BootSwitches switches = BootSwitchesFrom(args);
  const bool json = args.Flag("json");
  WritableImage writable = OpenForWriting(ImageOptionsFrom(args), args.Flag(kFormatOption), true);
  ImageFile& image = writable.file;

  ToolPlatform service(image.Bank().size);
  service.ReportStartUp();
  service.LoadFlashStores(image, 0,
                          BootAdjustment(firmware, [&](sim::Platform& platform) { AddPreSmmHobs(platform, earlier); }),
                          switches);
  PrintStartUpReport(service);
  if (!json) PrintPreSmmImport(service, earlier);
  VarDriver* d = service.d();
  const EntryState& e = d->entry;
  const VarStoreInfo* nv = service.NvStore();
  const VarStoreInfo* vol = service.VolatileStore();
  const std::vector<VariableView> variables = ListVariables(d);
  const size_t bank = service.CurrentBank();
  std::vector<uint8_t> flash = service.FlashContents();

  const bool save = image.Created() || writable.formatted || flash != image.Bytes();
  if (save) {
    image.Bytes() = std::move(flash);
    image.Save();
  }

  const uint64_t nvUsed = static_cast<uint64_t>(nv->freePtr - nv->base);
  if (json) {
    Json vars = Json::array();
    for (const VariableView& v : variables) vars.push_back(VariableJson(v));
    PrintJson({{"entryStatus", StatusText(service.EntryStatus())},
               {"currentBank", bank},
               {"storeMode", d->core.storeList.StoreMode},
               {"defaults",
                {{"missing", e.defaultsMissing}, {"rebuildRan", e.defaultsRebuildRan}, {"rebuilt", e.defaultsRewritten}}},
               {"nvStore", {{"size", nv->size}, {"used", nvUsed}, {"firstRecordOffset", nv->firstRecordOffset}}},
               {"volatileStore", {{"size", vol->size}}},
               {"variables", vars},
               {"saved", save}});
    return kExitOk;
  }
  std::printf("entry:          %s\n", StatusText(service.EntryStatus()).c_str());
  std::printf("current bank:   %zu (%s)\n", bank, bank == 0 ? "main" : "backup");
  std::printf("store mode:     0x%02x\n", d->core.storeList.StoreMode);
  std::printf("defaults:       %s\n", DefaultsText(e).c_str());
  std::printf("NV store:       %llu bytes, %llu used, records from 0x%x\n", static_cast<unsigned long long>(nv->size),
              static_cast<unsigned long long>(nvUsed), nv->firstRecordOffset);
  std::printf("volatile store: %llu bytes\n", static_cast<unsigned long long>(vol->size));
  std::printf("variables:      %zu\n", variables.size());
  const int width = AttributeNamesWidth(variables);
  for (const VariableView& v : variables) {
    std::printf("  %s  0x%08x %-*s %6zu  %s\n", GuidText(v.guid).c_str(), v.attributes, width, AttributeNames(v.attributes).c_str(),
                v.data.size(), NameText(v.name).c_str());
  }
  std::printf("image:          %s\n", save ? "saved" : "unchanged");
  return kExitOk;
}

}  // namespace

Command BootCommand() { return {"boot", nullptr, "boot the firmware on an image and show what start-up did", kUsage, Run}; }

}  // namespace smmvar
