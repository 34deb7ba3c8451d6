// smmvar demo: the NVRAM of a PC from the factory image on, every step a boot of the real firmware on
// an image file (the flash part loaded from it, the module and driver entry run, the calls made
// through the interface the service published, the flash part saved back), with what each call
// cost the flash part.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/secure_boot.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/key_workshop.h"
#include "harness/secure_boot_defaults.h"
#include "platform/flash_part.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/device_path.h"
#include "smmvar/firmware_options.h"
#include "smmvar/image_file.h"
#include "smmvar/json_output.h"
#include "smmvar/map_svg.h"
#include "smmvar/secure_boot_chapter.h"
#include "smmvar/pre_smm_inputs.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_listing.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

constexpr const char* kSvgOption = "svg";
constexpr uint64_t kStoreSize = 0x10000;
constexpr uint32_t kBanks = 2;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// The board vendor's own namespace: its Setup settings and its event log.
constexpr EFI_GUID kVendorGuid = {0x6F1C3B2A, 0x8D4E, 0x4A57, {0x9B, 0x1E, 0x53, 0x4D, 0x4D, 0x56, 0x41, 0x52}};
// The GPT partition signature of the EFI system partition the boot options name.
constexpr EFI_GUID kEspSignature = {0x3C7A9D15, 0x26B0, 0x4E8F, {0xA1, 0x5D, 0x9E, 0x02, 0x44, 0x6B, 0x7C, 0x31}};
constexpr size_t kSetupSize = 320;
constexpr size_t kLogSize = 1024;
// A 64 KiB bank holds some 60 records of 1 KiB: far more writes than that means no reclaim came.
constexpr int kMostLogWrites = 200;
constexpr size_t kShownDataBytes = 8;
// Linux's efi-pstore: its GUID, its record size, and far more records than a 64 KiB bank holds.
constexpr EFI_GUID kLinuxCrashGuid = {0xCFC8FC79, 0xBE2E, 0x4DDC, {0x97, 0xF0, 0x9F, 0x98, 0xBF, 0xE2, 0x98, 0xA0}};
constexpr size_t kDumpSize = 1024;
constexpr int kMostDumps = 400;
// The fixed columns of a list line take 60 characters when no field overflows, so a value of up to
// 50 stays on the same line.
constexpr size_t kLineWidth = 110;

const std::string kUsage = std::string(
    "usage: smmvar demo [--image FILE [--format]] [--svg FILE] [--json] [--pei-var GUID:NAME:HEX]...\n"
    "                   [--store-hob FILE]\n"
    "\n"
    "Shows the variable service at work on the NVRAM of a PC, every step a boot of the firmware on an\n"
    "image file as 'smmvar boot' does it, with the calls made through the interface the service\n"
    "published and the flash part saved back after each boot:\n"
    "  1. a factory image: two erased banks of 64 KiB and a defaults file whose \"StdDefaults\" holds\n"
    "     Setup, Timeout, Lang, PlatformLang and the Secure Boot setup defaults (SecureBootSetup,\n"
    "     DeploymentModeNv = Setup Mode); the first boot rebuilds the store from it, then the\n"
    "     boot options Boot0000 and Boot0001, BootOrder, ConIn and ConOut are written;\n"
    "  2. a boot that lists the variables (the defaults show through the default view);\n"
    "  3. a new boot option Boot0002 and a new BootOrder;\n"
    "  4. power cut in the middle of a BootOrder update, then a reboot: BootOrder reads as the old or\n"
    "     the new value and every other variable as before;\n"
    "  5. a 1 KiB vendor variable written until the bank is full and a reclaim moves the store to the\n"
    "     other bank, with a store map picture before and after the reclaim;\n"
    "  6. QueryVariableInfo for the NV store;\n"
    "  7. Secure Boot: keys made by openssl, signature lists by cert-to-efi-sig-list and signed updates\n"
    "     by sign-efi-sig-list in a temporary folder; KEK and db enrolled in Setup Mode, then PK, which\n"
    "     moves the platform to User Mode, a replayed PK update refused, and a reboot with Secure Boot\n"
    "     on (skipped, saying why, when openssl or efitools are missing);\n"
    "  8. the OS fills the NVRAM with crash dumps as Linux's efi-pstore writes them (\"dump-type0-...\"\n"
    "     under its GUID cfc8fc79-be2e-4ddc-97f0-9f98bfe298a0, 1 KiB each) through the runtime\n"
    "     SetVariable (the communication buffer) until one answers Out of Resources (the efivarfs mount\n"
    "     answers ENOSPC) with every other variable unchanged; after a reboot the dumps are deleted,\n"
    "     QueryVariableInfo shows their space back and a new boot option Boot0003 is written;\n"
    "  9. the flash cost of every operation: bytes programmed, program operations, 4 KiB block\n"
    "     erases and the flash time modeled from a common SPI NOR part's datasheet figures.\n"
    "Exit status 0 when every check held, 1 with the reason when one did not.\n"
    "\n"
    "options:\n"
    "  --image FILE      keep the image there (replaced by the demo's own; an existing file that is not\n"
    "                    an NVAR store or erased is refused unless --format is given; no other command\n"
    "                    may write it while the demo runs); default: a temporary file removed at the end\n"
    "  --format          let --image replace a file that is not an NVAR store\n"
    "  --svg FILE        the store map after the reclaim; the one before goes to FILE with \"-before\"\n"
    "                    ahead of the extension. Default: both in a new temporary folder, kept\n"
    "  --json            one JSON object per line per step, with the key \"step\"\n") +
    kPreSmmOptionsUsage +
    "The HOBs of earlier boot phases are left for every boot of the demo, as a PC's earlier phases do.\n";

// Declared apart from its definition because the format attribute may stand only on a declaration;
// it lets the compiler check the arguments of each call against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // vsnprintf cuts the result at 511 characters and the terminator. Text of unknown length, such
  // as a decoded device path, is therefore joined on outside this function.
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The timing model answers in seconds; a default FlashTiming supplies the same figures the cost
// table's heading prints.
double FlashMilliseconds(const sim::FlashCounters& c) { return sim::FlashTiming{}.Model(c).Total() * 1e3; }

// Adds the flash cost members to a JSON object.
void AddCost(Json& object, const sim::FlashCounters& c) {
  // The same four keys serve single operations, table rows and the totals, so a reader of the JSON
  // can handle all three alike.
  object["bytesProgrammed"] = c.bytesProgrammed;
  object["programOperations"] = c.programOperations;
  object["erases"] = c.blocksErased;
  object["flashMilliseconds"] = FlashMilliseconds(c);
}

std::string CostText(const sim::FlashCounters& c) {
  // The fixed widths keep the costs of successive operations in columns; the casts match the %llu
  // conversions whatever integer type the counters have.
  return Format("%6llu B %4llu prog %3llu erase %8.2f ms", static_cast<unsigned long long>(c.bytesProgrammed),
                static_cast<unsigned long long>(c.programOperations), static_cast<unsigned long long>(c.blocksErased),
                FlashMilliseconds(c));
}

// "   SetVariable Boot0000   Success   168 B    2 prog   0 erase    0.52 ms"
std::string OperationLine(const std::string& what, const std::string& status, const sim::FlashCounters& cost) {
  return Format("   %-32s %-18s %s\n", what.c_str(), status.c_str(), CostText(cost).c_str());
}

// The count includes the terminating zero, so "eng" is passed with 4 and "en-US" with 6. A larger
// count would read past the literal.
std::vector<uint8_t> Utf8Bytes(const char* text, size_t withTerminator) {
  return std::vector<uint8_t>(text, text + withTerminator);
}

// Stores each value low byte first, whatever the host's byte order: {0x0002, 0x0000, 0x0001}
// becomes 02 00 00 00 01 00.
std::vector<uint8_t> U16List(std::initializer_list<uint16_t> values) {
  std::vector<uint8_t> out;
  for (uint16_t v : values) out.insert(out.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  return out;
}

// The inverse of U16List for display: 02 00 00 00 01 00 reads "0002,0000,0001". An odd last byte
// is left out, since the loop needs two bytes for each number, and empty data gives empty text.
std::string U16ListText(const std::vector<uint8_t>& data) {
  std::string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) text += Format("%s%04X", text.empty() ? "" : ",", ReadLe16(&data[i]));
  return text;
}

// The board's Setup settings: a structure of option bytes, as a setup browser stores them.
std::vector<uint8_t> SetupBlob() {
  std::vector<uint8_t> setup(kSetupSize, 0);
  // A fixed pattern, so every run builds the same defaults. Multiples of 7 get 1, other multiples
  // of 5 get 2, the rest 0: offsets 0 to 7 hold 1 0 0 0 0 2 0 1, and offset 35, a multiple of
  // both, holds 1.
  for (size_t i = 0; i < setup.size(); ++i) setup[i] = static_cast<uint8_t>(i % 7 == 0 ? 1 : i % 5 == 0 ? 2 : 0);
  return setup;
}

// The firmware's defaults file: a store image whose "StdDefaults" is itself a store image holding the
// standard defaults, the board's and those of its setup program's Secure Boot page, so that a fresh
// image starts in Setup Mode.
std::vector<uint8_t> DefaultsFile() {
  // Unlike kNvBsRt this lacks the non-volatile bit, so the defaults are told apart in the
  // attributes column from what the demo writes itself.
  constexpr uint32_t kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  std::vector<harness::DefaultVariable> defaults = {
      {u"Setup", kVendorGuid, kBsRt, SetupBlob()},
      {u"Timeout", gEfiGlobalVariableGuid, kBsRt, U16List({5})},
      {u"Lang", gEfiGlobalVariableGuid, kBsRt, Utf8Bytes("eng", 4)},
      {u"PlatformLang", gEfiGlobalVariableGuid, kBsRt, Utf8Bytes("en-US", 6)},
  };
  for (harness::DefaultVariable& v : harness::SecureBootSetupDefaults()) defaults.push_back(std::move(v));
  return harness::FirmwareDefaultsFile(defaults);
}

// The part of the path that the two disk boot options share; each caller appends the file path of
// its own loader.
DevicePath SataDisk() { return DevicePath().PciRoot(0).Pci(0x1F, 0x2).Sata(0, 0xFFFF, 0).GptPartition(1, kEspSignature, 0x800, 0x100000); }

// Each serial gives different contents: the bytes count up from the serial and wrap at 256, so
// serial 3 starts 03 04 05 and its byte 253 is 00. Serials stay at or below kMostLogWrites = 200,
// so no two writes of a run are alike and the query step can tell the last one from the others.
std::vector<uint8_t> EventLog(int serial) {
  std::vector<uint8_t> log(kLogSize, 0);
  for (size_t i = 0; i < log.size(); ++i) log[i] = static_cast<uint8_t>(serial + i);
  return log;
}

// Short names for the namespaces the demo meets, to fit the 11-character column; an unlisted one
// is printed as the full GUID.
std::string GuidName(const EFI_GUID& guid) {
  if (CompareGuid(&guid, &gEfiGlobalVariableGuid)) return "EFI global";
  if (CompareGuid(&guid, &DefaultsStoreGuid)) return "defaults";
  if (CompareGuid(&guid, &kVendorGuid)) return "vendor";
  if (CompareGuid(&guid, &gEfiHardwareErrorVariableGuid)) return "HW error";
  if (CompareGuid(&guid, &gSecureBootSetupGuid)) return "SB setup";
  if (CompareGuid(&guid, &gDeploymentModeNvGuid)) return "SB mode";
  return GuidText(guid);
}

// True for "Boot" and exactly four hexadecimal digits in upper case. "Boot0001" passes;
// "BootOrder" has nine characters, "BootNext" has an N where a digit must be, and "Boot00af" is in
// lower case.
bool IsBootOption(const std::string& name) {
  if (name.size() != 8 || name.compare(0, 4, "Boot") != 0) return false;
  for (size_t i = 4; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::islower(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// The data as a firmware engineer reads it: load options and device paths decoded, order lists,
// numbers and strings as such, anything else as its first bytes.
std::string ValueText(const VariableView& v) {
  const std::string name = NameText(v.name);
  if (CompareGuid(&v.guid, &gEfiGlobalVariableGuid)) {
    if (IsBootOption(name)) {
      std::string text = LoadOptionText(v.data);
      if (!text.empty()) return text;
    }
    if (name == "BootOrder") return U16ListText(v.data);
    if (name == "ConIn" || name == "ConOut" || name == "ConErr") return DevicePathText(v.data.data(), v.data.size());
  }
  if (CompareGuid(&v.guid, &DefaultsStoreGuid)) return "a store image: the default view";
  if (v.data.size() == 1) return std::to_string(v.data[0]);
  if (v.data.size() == 2) return std::to_string(ReadLe16(v.data.data()));
  if (!v.data.empty() && v.data.back() == 0) {
    bool printable = true;
    for (size_t i = 0; i + 1 < v.data.size(); ++i) printable = printable && v.data[i] >= 0x20 && v.data[i] < 0x7F;
    if (printable) return "\"" + std::string(v.data.begin(), v.data.end() - 1) + "\"";
  }
  std::vector<uint8_t> head(v.data.begin(), v.data.begin() + std::min(v.data.size(), kShownDataBytes));
  return HexText(head) + (v.data.size() > kShownDataBytes ? "..." : "");
}

// "dump-type0-PART-1-TIME-D" as efi-pstore names an uncompressed part of a kernel oops log.
std::u16string DumpName(int part) {
  const std::string text = Format("dump-type0-%d-1-%llu-D", part, 1704355200ull + static_cast<unsigned long long>(part));
  return std::u16string(text.begin(), text.end());
}

std::vector<uint8_t> DumpRecord(int part) {
  std::string text = Format("Oops#1 Part%d\n<4>[  102.%06d] BUG: kernel NULL pointer dereference\n", part, part);
  while (text.size() < kDumpSize) text += Format("<4>[  102.%06d] Call Trace: ffffffff8100%04x\n", part, static_cast<unsigned>(text.size()));
  text.resize(kDumpSize);
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool SameVariables(const VariableView& a, const VariableView& b) {
  return CompareGuid(&a.guid, &b.guid) && a.name == b.name && a.attributes == b.attributes && a.data == b.data;
}

// Takes the name without its terminator and adds one, because the names in a VariableView carry
// it. The result points into the vector passed in, so it holds only while that vector lives
// unchanged; nullptr means no such variable.
const VariableView* Find(const std::vector<VariableView>& variables, const std::u16string& name, const EFI_GUID& guid) {
  std::u16string terminated = name;
  terminated.push_back(u'\0');
  for (const VariableView& v : variables) {
    if (v.name == terminated && CompareGuid(&v.guid, &guid)) return &v;
  }
  return nullptr;
}

// One call, or one boot, and the flash work it did.
struct Operation {
  int step;
  std::string what;
  std::string status;
  sim::FlashCounters cost;
};

class Demo {
 public:
  Demo(ImageOptions image, std::string svgAfter, std::string svgBefore, std::filesystem::path keyDir, bool json)
      : image_(std::move(image)), svgAfter_(std::move(svgAfter)), svgBefore_(std::move(svgBefore)),
        keyDir_(std::move(keyDir)), json_(json) {
    // Built once here and given to every boot, so the default view rests on the same bytes from
    // the factory step to the last reboot.
    firmware_.defaults = DefaultsFile();
  }

  void Run() {
    Factory();
    ListStep();
    NewBootOption();
    PowerCut();
    Reclaim();
    Query();
    SecureBoot();
    FullStore();
    CostTable();
  }

 private:
  // Text output is dropped here in JSON mode, so the steps can call this freely without breaking
  // the one-object-per-line output.
  void Say(const std::string& text) const {
    if (!json_) std::fputs(text.c_str(), stdout);
  }
  // Must run before the step's first operation: it sets the number Record stamps on operations and
  // marks where in operations_ this step begins.
  void Heading(int step, const std::string& title) {
    step_ = step;
    stepStart_ = operations_.size();
    std::string line = "\n";
    line += std::to_string(step);
    line += ". ";
    line += title;
    line += '\n';
    Say(line);
  }
  // The step's JSON line: its members (the first one "step"), then the operations it recorded.
  void EndStep(Json line) {
    if (!json_) return;
    Json operations = Json::array();
    // Starts at the mark Heading set, so operations of earlier steps stay out. Steps with a check
    // to fail after their work call this before they throw, so the JSON line with the measured
    // values is still printed.
    for (size_t i = stepStart_; i < operations_.size(); ++i) {
      Json op = {{"operation", operations_[i].what}, {"status", operations_[i].status}};
      AddCost(op, operations_[i].cost);
      operations.push_back(op);
    }
    line["operations"] = operations;
    PrintJsonLine(line);
  }

  // The operation is kept even when show is false; only its line is held back. Hidden operations
  // therefore still count in the JSON line and in the cost table.
  void Record(const std::string& what, EFI_STATUS status, const sim::FlashCounters& cost, bool show = true) {
    operations_.push_back({step_, what, StatusText(status), cost});
    if (show) Say(OperationLine(what, StatusText(status), cost));
  }

  // Boots the firmware on the image file as it is on disk; a label records the boot's flash work.
  std::unique_ptr<ToolPlatform> Boot(const std::string& label) {
    // Opened anew for each boot, so the firmware sees only what Save last put on disk and nothing
    // from an earlier platform's memory.
    const ImageFile image = ImageFile::Open(image_);
    auto tool = std::make_unique<ToolPlatform>(image.Bank().size);
    tool->LoadFlashStores(image, 0,
                          BootAdjustment(firmware_, [this](sim::Platform& platform) { AddPreSmmHobs(platform, earlier_); }));
    // The platform was made just above, so its counters as they stand are taken as the cost of the
    // boot, with no earlier reading to subtract. An empty label keeps a trial boot out of the
    // records.
    if (!label.empty()) Record(label, tool->EntryStatus(), tool->FlashPart()->Counters());
    return tool;
  }

  // The flash part as the firmware left it becomes the image file.
  void Save(ToolPlatform& tool) {
    // Takes the whole flash part, both banks, so a bank switch made during the boot survives into
    // the next one.
    const std::vector<uint8_t> flash = tool.FlashContents();
    ReplaceFile(image_.path, flash.data(), flash.size(), "image '" + image_.path + "'");
  }

  EFI_STATUS Set(ToolPlatform& tool, const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data,
                 bool show = true, UINT32 attributes = kNvBsRt) {
    const sim::FlashCounters before = tool.FlashPart()->Counters();
    const EFI_STATUS status = tool.SetVariable(name, guid, attributes, data);
    Record("SetVariable " + NameText(name), status, tool.FlashPart()->Counters() - before, show);
    return status;
  }
  void SetOrFail(ToolPlatform& tool, const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data,
                 bool show = true) {
    const EFI_STATUS status = Set(tool, name, guid, data, show);
    if (EFI_ERROR(status)) throw CommandError{"SetVariable " + NameText(name) + " answered " + StatusText(status)};
  }

  void Factory() {
    Say(Format("smmvar demo: the NVRAM of a PC, %u banks of %llu KiB in a simulated NOR flash part.\n"
               "Each boot starts the firmware on the image file; each operation shows its status and flash cost:\n"
               "bytes programmed, program operations, 4 KiB erases, modeled flash time.\n",
               kBanks, static_cast<unsigned long long>(kStoreSize >> 10)));
    Heading(1, "Factory image: erased banks, the firmware's defaults file, first boot, the PC's boot variables");
    // Written to disk before the first boot, since Boot reads the image from its path; a file
    // already there is replaced.
    ImageFile::Create(image_, kStoreSize).Save();
    Say(Format("   defaults file (%zu B): \"StdDefaults\" = a store with Setup (vendor, %zu B), Timeout 5,\n"
               "   Lang \"eng\", PlatformLang \"en-US\", SecureBootSetup, DeploymentModeNv 1 (Setup Mode)\n",
               firmware_.defaults->size(), kSetupSize));
    std::unique_ptr<ToolPlatform> tool = Boot("first boot");
    // A reference into the running driver's state, so tool must stay alive until the step's JSON
    // line has been made.
    const EntryState& entry = tool->d()->entry;
    // The erased banks hold no store, so the rebuild from the defaults file is the very thing this
    // boot has to show; without it the later steps would run on a different store.
    if (!entry.defaultsRewritten) throw CommandError{"the first boot did not rebuild the store from the defaults file"};
    Say(Format("   \"StdDefaults\" was missing: start-up rebuilt the store from the defaults file into bank %zu\n",
               tool->CurrentBank()));
    // The boot options are written before the BootOrder that lists their numbers, so the order
    // never names an option that is not there yet.
    SetOrFail(*tool, u"Boot0000", gEfiGlobalVariableGuid,
              LoadOption(kLoadOptionActive, u"UEFI OS", SataDisk().FilePath(u"\\EFI\\BOOT\\BOOTX64.EFI")));
    SetOrFail(*tool, u"Boot0001", gEfiGlobalVariableGuid,
              LoadOption(kLoadOptionActive, u"UEFI PXEv4",
                         DevicePath().PciRoot(0).Pci(0x3, 0x0).Mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, 0x1).Ipv4Dhcp()));
    SetOrFail(*tool, u"BootOrder", gEfiGlobalVariableGuid, U16List({0x0000, 0x0001}));
    SetOrFail(*tool, u"ConIn", gEfiGlobalVariableGuid, DevicePath().PciRoot(0).Pci(0x1F, 0x0).AcpiPnp(0x0303, 0).Bytes());
    SetOrFail(*tool, u"ConOut", gEfiGlobalVariableGuid, DevicePath().PciRoot(0).Pci(0x2, 0x0).AcpiAdr(0x80010100).Bytes());
    Save(*tool);
    EndStep({{"step", "factory"}, {"defaultsFileSize", firmware_.defaults->size()},
                        {"entryStatus", StatusText(tool->EntryStatus())},
                        {"defaultsRebuilt", entry.defaultsRewritten}});
  }

  void ListStep() {
    Heading(2, "Boot and list the variables (GetNextVariableName order)");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    VarDriver* d = tool->d();
    Json variables = Json::array();
    Say("   name             namespace   attributes  size  from      value\n");
    for (const VariableView& v : ListVariables(d)) {
      UINTN nameLength = 0;
      VariableCopy visible{};
      FindVariable(d, v.name.data(), &v.guid, &nameLength, &visible, nullptr);
      const bool fromDefaults = visible.store != nullptr && (visible.store->flags & STORE_DEFAULTS) != 0;
      const char* source = fromDefaults ? "defaults" : visible.store == tool->NvStore() ? "NV store" : "volatile";
      const std::string name = NameText(v.name);
      // A long value (a load option's device path) goes on a line of its own.
      const std::string value = ValueText(v);
      const std::string line = Format("   %-16s %-11s %-10s %5zu  %-8s  ", name.c_str(), GuidName(v.guid).c_str(),
                                      AttributeNames(v.attributes).c_str(), v.data.size(), source);
      if (line.size() + value.size() <= kLineWidth) {
        Say(line + value + "\n");
      } else {
        Say(line.substr(0, line.find_last_not_of(' ') + 1) + "\n      " + value + "\n");
      }
      variables.push_back({{"guid", GuidText(v.guid)}, {"name", name}, {"attributes", v.attributes},
                           {"size", v.data.size()}, {"from", source}, {"value", ValueText(v)}});
    }
    Save(*tool);
    EndStep({{"step", "list"}, {"currentBank", tool->CurrentBank()}, {"variables", variables}});
  }

  void NewBootOption() {
    Heading(3, "A new boot option first in the boot order");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    // Boot0002 goes in before the order that puts it first. The result, 0002,0000,0001, is the old
    // value the power cut step starts from.
    SetOrFail(*tool, u"Boot0002", gEfiGlobalVariableGuid,
              LoadOption(kLoadOptionActive, u"Linux", SataDisk().FilePath(u"\\EFI\\linux\\shimx64.efi")));
    SetOrFail(*tool, u"BootOrder", gEfiGlobalVariableGuid, U16List({0x0002, 0x0000, 0x0001}));
    Save(*tool);
    EndStep({{"step", "newBootOption"}, {"bootOrder", "0002,0000,0001"}});
  }

  // The bytes of the first program the BootOrder update makes, found on a trial boot of the same
  // image (the firmware writes the same way every time).
  size_t FirstProgramSize(const std::vector<uint8_t>& order) {
    // This boot is never saved and has no label, so the image file stays as it was and the cost
    // table does not count the trial.
    std::unique_ptr<ToolPlatform> trial = Boot("");
    sim::FlashPart* part = trial->FlashPart();
    part->RecordCalls(true);
    // Clears whatever was recorded up to here, so the first Write in the list belongs to the
    // BootOrder update.
    part->ClearCalls();
    // Calls the platform directly and not through Set, which would add the trial to operations_.
    trial->SetVariable(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, order);
    for (const sim::FlashPart::Call& call : part->Calls()) {
      if (call.op == sim::FlashOp::Write) return call.size;
    }
    throw CommandError{"the BootOrder update programs nothing, so there is nothing to cut"};
  }

  void PowerCut() {
    Heading(4, "Power cut in the middle of a BootOrder update, then reboot");
    const std::vector<uint8_t> asked = U16List({0x0001, 0x0002, 0x0000});
    const size_t programSize = FirstProgramSize(asked);
    const size_t cutAfter = programSize / 2;
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    const std::vector<VariableView> before = ListVariables(tool->d());
    const VariableView* oldOrder = Find(before, u"BootOrder", gEfiGlobalVariableGuid);
    if (oldOrder == nullptr) throw CommandError{"BootOrder is missing before the power cut"};
    Say(Format("   BootOrder %s -> %s: the update first programs its %zu-byte record (signature left\n"
               "   erased); power is cut after %zu B of it\n",
               U16ListText(oldOrder->data).c_str(), U16ListText(asked).c_str(), programSize, cutAfter));
    tool->FlashPart()->CutPowerDuringWrite(1, cutAfter);
    const EFI_STATUS status = Set(*tool, u"BootOrder", gEfiGlobalVariableGuid, asked);
    const bool powerOff = !tool->FlashPart()->PoweredOn();
    Save(*tool);
    tool.reset();
    Say(std::string("   the call answered ") + StatusText(status) + (powerOff ? ", the platform lost power" : "") +
        "; the flash is saved as the cut left it\n");

    std::unique_ptr<ToolPlatform> rebooted = Boot("reboot");
    const std::vector<VariableView> after = ListVariables(rebooted->d());
    const VariableView* newOrder = Find(after, u"BootOrder", gEfiGlobalVariableGuid);
    const char* reads = newOrder == nullptr ? "missing" : newOrder->data == oldOrder->data ? "old" : newOrder->data == asked ? "new" : "other";
    // Every other variable must read exactly as before: same set, attributes and data.
    std::vector<std::string> changed;
    for (const VariableView& v : before) {
      if (&v == oldOrder) continue;
      const VariableView* now = Find(after, std::u16string(v.name.c_str()), v.guid);
      if (now == nullptr || !SameVariables(v, *now)) changed.push_back(NameText(v.name));
    }
    for (const VariableView& v : after) {
      if (Find(before, std::u16string(v.name.c_str()), v.guid) == nullptr) changed.push_back(NameText(v.name));
    }
    const bool orderHeld = std::string(reads) == "old" || std::string(reads) == "new";
    Say(Format("   after the reboot BootOrder reads %s (the %s value); the other %zu variables: %s\n",
               newOrder != nullptr ? U16ListText(newOrder->data).c_str() : "nothing", reads, before.size() - 1,
               changed.empty() ? "all as before" : "CHANGED"));
    Save(*rebooted);
    EndStep({{"step", "powerCut"}, {"firstProgramBytes", programSize},
                         {"cutAfterBytes", cutAfter},
                         {"callStatus", StatusText(status)},
                         {"powerOff", powerOff},
                         {"bootOrderBefore", U16ListText(oldOrder->data)},
                         {"bootOrderAsked", U16ListText(asked)},
                         {"bootOrderAfter", newOrder != nullptr ? Json(U16ListText(newOrder->data)) : Json()},
                         {"bootOrderReads", reads},
                         {"changedVariables", changed},
                         {"held", orderHeld && changed.empty()}});
    if (!orderHeld) throw CommandError{std::string("after the power cut BootOrder reads ") + reads + ", neither its old nor its new value"};
    if (!changed.empty()) {
      std::string names;
      for (const std::string& n : changed) names += (names.empty() ? "" : ", ") + n;
      throw CommandError{"after the power cut these variables do not read as before: " + names};
    }
  }

  void WriteMap(const std::vector<uint8_t>& flash, const std::string& path) {
    // The map is drawn from bytes in memory with the image's layout options, so a moment that was
    // never saved to the image file, such as the one before the reclaim, can be drawn too.
    const std::string svg = ImageMapSvg(ImageFile::FromBytes(image_, flash));
    ReplaceFile(path, reinterpret_cast<const uint8_t*>(svg.data()), svg.size(), "'" + path + "'");
  }

  void Reclaim() {
    Heading(5, "A 1 KiB vendor variable written until the bank is full: reclaim and bank switch");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    const size_t bankBefore = tool->CurrentBank();
    // The used size is the distance from the start of the store to its free pointer, so it counts
    // superseded records as well as live ones.
    const uint64_t usedAtStart = tool->NvStore()->freePtr - tool->NvStore()->base;
    std::vector<uint8_t> flashBefore;
    uint64_t usedBefore = 0;
    int writes = 0;
    // Which write will cause the reclaim is known only once it has happened, so the flash contents
    // and the used size are taken before each write. When the loop ends they describe the bank
    // just before the reclaim.
    for (;;) {
      if (++writes > kMostLogWrites) throw CommandError{"no reclaim after " + std::to_string(kMostLogWrites) + " writes"};
      flashBefore = tool->FlashContents();
      usedBefore = tool->NvStore()->freePtr - tool->NvStore()->base;
      // Shows the first two writes; the others are recorded silently and summed up in one line
      // below.
      SetOrFail(*tool, u"EventLog", kVendorGuid, EventLog(writes), writes == 1 || writes == 2);
      // An erase is the sign of the reclaim, since a plain write only programs bytes into the
      // erased rest of the bank.
      if (operations_.back().cost.blocksErased != 0) break;
    }
    // A reference into operations_: recording another operation before its last use could move the
    // vector and leave it dangling.
    const Operation& reclaim = operations_.back();
    if (writes > 3) {
      sim::FlashCounters middle;
      // The last writes entries of operations_ are this loop's. Skipping the first two and the
      // last leaves writes - 3: with 60 writes the sum covers 57 operations, those numbered 3 to
      // 59.
      for (size_t i = operations_.size() - static_cast<size_t>(writes) + 2; i + 1 < operations_.size(); ++i) middle += operations_[i].cost;
      Say(OperationLine("... " + std::to_string(writes - 3) + " more like it", "Success", middle));
    }
    Say(OperationLine("SetVariable EventLog (reclaim)", reclaim.status, reclaim.cost));
    const size_t bankAfter = tool->CurrentBank();
    const uint64_t usedAfter = tool->NvStore()->freePtr - tool->NvStore()->base;
    Say(Format("   write %d found the bank full (%llu of %llu B used, %llu at the start): the live variables were\n"
               "   compacted into the other bank, which was erased first (%llu blocks)\n",
               writes, static_cast<unsigned long long>(usedBefore), static_cast<unsigned long long>(kStoreSize),
               static_cast<unsigned long long>(usedAtStart), static_cast<unsigned long long>(reclaim.cost.blocksErased)));
    Say(Format("   current bank %zu (%s) -> %zu (%s); %llu B used after the reclaim\n", bankBefore,
               bankBefore == 0 ? "main" : "backup", bankAfter, bankAfter == 0 ? "main" : "backup",
               static_cast<unsigned long long>(usedAfter)));
    Save(*tool);
    WriteMap(flashBefore, svgBefore_);
    WriteMap(tool->FlashContents(), svgAfter_);
    Say("   store maps (SVG) before and after the reclaim: " + svgBefore_ + ", " + svgAfter_ + "\n");
    // Kept for the query step, which rebuilds the same EventLog contents from this number and
    // expects the next boot to read this bank.
    lastLog_ = writes;
    bankAfterReclaim_ = bankAfter;
    EndStep({{"step", "reclaim"}, {"variable", "EventLog"},
                        {"size", kLogSize},
                        {"writes", writes},
                        {"bankBefore", bankBefore},
                        {"bankAfter", bankAfter},
                        {"usedBefore", usedBefore},
                        {"usedAfter", usedAfter},
                        {"erases", reclaim.cost.blocksErased},
                        {"svgBefore", svgBefore_},
                        {"svgAfter", svgAfter_}});
    // An erase alone does not prove the move, so the bank numbers are compared as well.
    if (bankAfter == bankBefore) throw CommandError{"the reclaim did not move the store to the other bank"};
  }

  void Query() {
    Heading(6, "QueryVariableInfo for the NV store (attributes NV+BS+RT)");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    uint32_t attributes = 0;
    // Compares the whole 1 KiB with the contents made from the last serial. A variable from any
    // earlier write would differ in every byte.
    const bool logKept = ReadVariable(tool->d(), u"EventLog", kVendorGuid, &attributes) == EventLog(lastLog_);
    const bool bankKept = tool->CurrentBank() == bankAfterReclaim_;
    UINT64 maximum = 0, remaining = 0, largest = 0;
    // Read after the boot and the EventLog check, so the recorded cost is that of the query alone.
    const sim::FlashCounters before = tool->FlashPart()->Counters();
    const EFI_STATUS status = tool->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest);
    Record("QueryVariableInfo", status, tool->FlashPart()->Counters() - before);
    if (EFI_ERROR(status)) throw CommandError{"QueryVariableInfo answered " + StatusText(status)};
    Say(Format("   maximum storage %llu B, remaining %llu B, largest variable %llu B\n",
               static_cast<unsigned long long>(maximum), static_cast<unsigned long long>(remaining),
               static_cast<unsigned long long>(largest)));
    Say(Format("   the boot read bank %zu and EventLog as last written: %s\n", tool->CurrentBank(), logKept ? "yes" : "NO"));
    EndStep({{"step", "query"}, {"attributes", kNvBsRt},
                      {"maximumStorageSize", maximum},
                      {"remainingStorageSize", remaining},
                      {"maximumVariableSize", largest},
                      {"currentBank", tool->CurrentBank()},
                      {"lastWriteKept", logKept && bankKept}});
    // Tested before the contents, because a boot from the wrong bank would also explain a wrong
    // EventLog.
    if (!bankKept) throw CommandError{"the boot after the reclaim did not read the bank the reclaim switched to"};
    if (!logKept) throw CommandError{"the boot after the reclaim does not read EventLog as last written"};
  }

  // Keys, lists and signed updates made by openssl and efitools, enrolled through the booted firmware's
  // SetVariable: KEK and db in Setup Mode, then PK, which ends it; a replayed PK update is refused.
  void SecureBoot() {
    Heading(7, "Secure Boot: keys by openssl, lists and signed updates by efitools, enrolment of KEK, db, PK");
    Json line = {{"step", "secureBoot"}};
    const std::vector<std::string> missing = MissingSecureBootTools();
    if (!missing.empty()) {
      std::string names;
      for (const std::string& n : missing) names += (names.empty() ? "" : ", ") + n;
      Say("   skipped: " + names + " not found on PATH (they make the keys, lists and .auth files;\n"
          "   apt-get install openssl efitools)\n");
      line["skipped"] = "not found on PATH: " + names;
      EndStep(line);
      return;
    }
    const SecureBootFiles files = MakeSecureBootFiles(keyDir_);
    Say("   in the temporary folder: RSA-2048 keys, self-signed certificates PK, KEK, db (openssl), their\n"
        "   lists (cert-to-efi-sig-list), PK.auth and KEK.auth signed by PK, db.auth by KEK (sign-efi-sig-list)\n");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    const SecureBootState before = ReadSecureBootState(tool->d());
    Say("   before:        " + SecureBootStateText(before) + "\n");
    auto send = [&](const SecureBootWrite& w, const std::string& label) {
      const EFI_STATUS status = Set(*tool, std::u16string(w.name.begin(), w.name.end()), w.guid,
                                    harness::KeyWorkshop::Read(w.file), false, w.attributes);
      operations_.back().what = label;
      Say(OperationLine(label, StatusText(status), operations_.back().cost));
      return status;
    };
    std::string failed;
    for (const SecureBootWrite& w : EnrolmentWrites(files)) {
      if (EFI_ERROR(send(w, "SetVariable " + w.name + " " + w.file.filename().string())) && failed.empty()) failed = w.name;
    }
    const SecureBootState enrolled = ReadSecureBootState(tool->d());
    Say("   after PK:      " + SecureBootStateText(enrolled) + "\n");
    const EFI_STATUS replay = send(EnrolmentWrites(files).back(), "SetVariable PK PK.auth (replay)");
    Say("   (the replay's time stamp is not later than the stored PK's)\n");
    Save(*tool);
    tool.reset();
    tool = Boot("reboot");
    const SecureBootState after = ReadSecureBootState(tool->d());
    Say("   after reboot:  " + SecureBootStateText(after) + " (the boot flow sets SecureBoot)\n");
    line["before"] = SecureBootStateJson(before);
    line["afterEnrolment"] = SecureBootStateJson(enrolled);
    line["after"] = SecureBootStateJson(after);
    EndStep(line);
    if (!failed.empty()) throw CommandError{"the enrolment of " + failed + " failed"};
    if (replay != EFI_SECURITY_VIOLATION) throw CommandError{"the replayed PK update answered " + StatusText(replay)};
    if (after.deploymentMode != SECURE_BOOT_USER_MODE || after.setupMode != 0 || after.secureBoot != 1) {
      throw CommandError{"after the enrolment the platform is not in User Mode with Secure Boot on: " +
                         SecureBootStateText(after)};
    }
  }

  // The changes between two listings: variables missing, added or with other attributes or data.
  static std::vector<std::string> Changes(const std::vector<VariableView>& before, const std::vector<VariableView>& after) {
    std::vector<std::string> changed;
    for (const VariableView& v : before) {
      const VariableView* now = Find(after, std::u16string(v.name.c_str()), v.guid);
      if (now == nullptr || !SameVariables(v, *now)) changed.push_back(NameText(v.name));
    }
    for (const VariableView& v : after) {
      if (Find(before, std::u16string(v.name.c_str()), v.guid) == nullptr) changed.push_back(NameText(v.name));
    }
    return changed;
  }

  static std::vector<VariableView> WithoutDumps(const std::vector<VariableView>& variables) {
    std::vector<VariableView> kept;
    for (const VariableView& v : variables) {
      if (!CompareGuid(&v.guid, &kLinuxCrashGuid)) kept.push_back(v);
    }
    return kept;
  }

  UINT64 RemainingNv(ToolPlatform& tool) {
    UINT64 maximum = 0, remaining = 0, largest = 0;
    const sim::FlashCounters before = tool.FlashPart()->Counters();
    const EFI_STATUS status = tool.QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest);
    Record("QueryVariableInfo", status, tool.FlashPart()->Counters() - before);
    if (EFI_ERROR(status)) throw CommandError{"QueryVariableInfo answered " + StatusText(status)};
    return remaining;
  }

  // The OS writes crash dumps as Linux's efi-pstore does, through the runtime SetVariable (here the
  // communication buffer, as the OS's runtime service sends it), until one does not fit.
  void FullStore() {
    Heading(8, "Crash dumps fill the NVRAM (efi-pstore): Out of Resources, and nothing else changed");
    std::unique_ptr<ToolPlatform> tool = Boot("boot");
    tool->BeginRuntime();
    const std::vector<VariableView> before = ListVariables(tool->d());
    const UINT64 remainingAtStart = RemainingNv(*tool);
    Say(Format("   the OS is running (runtime phase); %llu B remain for NV variables\n",
               static_cast<unsigned long long>(remainingAtStart)));
    std::vector<std::u16string> dumps;
    EFI_STATUS refused = EFI_SUCCESS;
    for (int part = 1;; ++part) {
      if (part > kMostDumps) throw CommandError{"the store took " + std::to_string(kMostDumps) + " crash dumps and was never full"};
      const std::u16string name = DumpName(part);
      const EFI_STATUS status = Set(*tool, name, kLinuxCrashGuid, DumpRecord(part), part <= 2, kNvBsRt);
      // One row of the cost table for all the dumps, one for the refused one.
      operations_.back().what = status == EFI_OUT_OF_RESOURCES ? "SetVariable dump-type0-* (full)" : "SetVariable dump-type0-*";
      if (status == EFI_OUT_OF_RESOURCES) {
        refused = status;
        if (part > 3) {
          sim::FlashCounters middle;
          for (size_t i = operations_.size() - static_cast<size_t>(part) + 2; i + 1 < operations_.size(); ++i) middle += operations_[i].cost;
          Say(OperationLine("... " + std::to_string(part - 3) + " more dumps", "Success", middle));
        }
        Say(OperationLine("SetVariable " + NameText(name), StatusText(status), operations_.back().cost));
        break;
      }
      if (EFI_ERROR(status)) throw CommandError{"crash dump " + NameText(name) + " answered " + StatusText(status)};
      dumps.push_back(name);
    }
    const std::vector<VariableView> full = ListVariables(tool->d());
    const std::vector<std::string> changed = Changes(before, WithoutDumps(full));
    size_t dumpsKept = 0;
    for (size_t i = 0; i < dumps.size(); ++i) {
      const VariableView* v = Find(full, dumps[i], kLinuxCrashGuid);
      if (v != nullptr && v->data == DumpRecord(static_cast<int>(i) + 1)) ++dumpsKept;
    }
    const UINT64 remainingFull = RemainingNv(*tool);
    Say(Format("   %zu dumps of %zu B written, dump %zu answered %s (the efivarfs mount answers ENOSPC);\n"
               "   %llu B remain; the other %zu variables: %s; the dumps written: %s\n",
               dumps.size(), kDumpSize, dumps.size() + 1, StatusText(refused).c_str(),
               static_cast<unsigned long long>(remainingFull), before.size(),
               changed.empty() ? "all as before" : "CHANGED", dumpsKept == dumps.size() ? "all readable" : "SOME LOST"));
    Save(*tool);
    tool.reset();

    // After a reboot, as Linux does once it has read them, the dumps are deleted.
    tool = Boot("reboot");
    tool->BeginRuntime();
    const std::vector<std::string> changedAfterReboot = Changes(full, ListVariables(tool->d()));
    for (const std::u16string& name : dumps) {
      const EFI_STATUS status = Set(*tool, name, kLinuxCrashGuid, {}, false, 0);
      operations_.back().what = "delete dump-type0-*";
      if (EFI_ERROR(status)) throw CommandError{"deleting " + NameText(name) + " answered " + StatusText(status)};
    }
    sim::FlashCounters deletes;
    for (size_t i = operations_.size() - dumps.size(); i < operations_.size(); ++i) deletes += operations_[i].cost;
    Say(OperationLine("delete " + std::to_string(dumps.size()) + " dumps", "Success", deletes));
    const UINT64 remainingAfter = RemainingNv(*tool);
    const bool spaceBack = remainingAfter >= remainingAtStart;
    Say(Format("   QueryVariableInfo: %llu B remain again (%llu at the start): %s\n",
               static_cast<unsigned long long>(remainingAfter), static_cast<unsigned long long>(remainingAtStart),
               spaceBack ? "the space is back" : "SPACE LOST"));

    // A new boot option, first in the boot order, now fits.
    uint32_t attributes = 0;
    std::vector<uint8_t> order = ReadVariable(tool->d(), u"BootOrder", gEfiGlobalVariableGuid, &attributes);
    order.insert(order.begin(), {0x03, 0x00});
    SetOrFail(*tool, u"Boot0003", gEfiGlobalVariableGuid,
              LoadOption(kLoadOptionActive, u"Rescue", SataDisk().FilePath(u"\\EFI\\rescue\\grubx64.efi")));
    SetOrFail(*tool, u"BootOrder", gEfiGlobalVariableGuid, order);
    Save(*tool);
    const bool held = changed.empty() && changedAfterReboot.empty() && dumpsKept == dumps.size() && spaceBack;
    EndStep({{"step", "fullStore"},
             {"path", "communication buffer"},
             {"dumpGuid", GuidText(kLinuxCrashGuid)},
             {"dumpSize", kDumpSize},
             {"dumpsWritten", dumps.size()},
             {"refusedStatus", StatusText(refused)},
             {"changedVariables", changed},
             {"changedAfterReboot", changedAfterReboot},
             {"dumpsKept", dumpsKept},
             {"remainingAtStart", remainingAtStart},
             {"remainingFull", remainingFull},
             {"remainingAfterDelete", remainingAfter},
             {"bootOrder", U16ListText(order)},
             {"held", held}});
    if (!changed.empty() || !changedAfterReboot.empty()) {
      std::string names;
      for (const std::string& n : changed.empty() ? changedAfterReboot : changed) names += (names.empty() ? "" : ", ") + n;
      throw CommandError{"filling the store with crash dumps changed other variables: " + names};
    }
    if (dumpsKept != dumps.size()) throw CommandError{"a crash dump the store took does not read as written"};
    if (!spaceBack) throw CommandError{"after the dumps were deleted QueryVariableInfo does not show their space back"};
  }

  // Consecutive operations of a step with the same name make one row.
  void CostTable() {
    const sim::FlashTiming timing{};
    Heading(9, Format("Flash cost per operation (modeled: page program %.1f ms, erase %.0f ms per 4 KiB sector or "
                      "%.0f ms per 64 KiB block, read %.0f MB/s; erases count 4 KiB blocks)",
                      timing.pageProgramSeconds * 1e3, timing.sectorEraseSeconds * 1e3,
                      timing.block64KEraseSeconds * 1e3, timing.readBytesPerSecond / 1e6));
    struct Row {
      int step;
      std::string what;
      size_t calls;
      sim::FlashCounters cost;
    };
    std::vector<Row> rows;
    sim::FlashCounters total;
    for (const Operation& op : operations_) {
      const bool reclaimed = op.cost.blocksErased != 0 && op.what.rfind("SetVariable", 0) == 0;
      const std::string what = reclaimed ? op.what + " (reclaim)" : op.what;
      if (rows.empty() || rows.back().step != op.step || rows.back().what != what) rows.push_back({op.step, what, 0, {}});
      rows.back().calls += 1;
      rows.back().cost += op.cost;
      total += op.cost;
    }
    Say("   step  operation                         calls  programmed  programs  erases  flash time\n");
    Json table = Json::array();
    for (const Row& r : rows) {
      Say(Format("   %4d  %-32s %6zu %9llu B %9llu %7llu %9.2f ms\n", r.step, r.what.c_str(), r.calls,
                 static_cast<unsigned long long>(r.cost.bytesProgrammed),
                 static_cast<unsigned long long>(r.cost.programOperations),
                 static_cast<unsigned long long>(r.cost.blocksErased), FlashMilliseconds(r.cost)));
      Json row = {{"stepNumber", r.step}, {"operation", r.what}, {"calls", r.calls}};
      AddCost(row, r.cost);
      table.push_back(row);
    }
    Say(Format("         %-32s %6zu %9llu B %9llu %7llu %9.2f ms\n", "total", operations_.size(),
               static_cast<unsigned long long>(total.bytesProgrammed),
               static_cast<unsigned long long>(total.programOperations),
               static_cast<unsigned long long>(total.blocksErased), FlashMilliseconds(total)));
    if (json_) {
      Json totals = Json::object();
      AddCost(totals, total);
      PrintJsonLine({{"step", "flashCost"}, {"rows", table}, {"total", totals}});
    }
  }

  ImageOptions image_;
  FirmwareOptions firmware_;
  PreSmmInputs earlier_;

 public:
  // The variables earlier boot phases leave in the HOB list at every boot (--pei-var, --store-hob).
  void SetEarlierPhases(PreSmmInputs earlier) { earlier_ = std::move(earlier); }

 private:
  std::string svgAfter_;
  std::string svgBefore_;
  std::filesystem::path keyDir_;
  bool json_;
  int step_ = 0;
  size_t stepStart_ = 0;
  // Grows through the whole run and is never cleared; a step finds its own part from stepStart_.
  std::vector<Operation> operations_;
  int lastLog_ = 0;
  size_t bankAfterReclaim_ = 0;
};

// A new folder under the temporary directory.
std::filesystem::path TemporaryFolder() {
  // mkdtemp writes the chosen name over the six X characters in place, so the string must be
  // writable and is the folder's path afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "smmvar-demo-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw CommandError{"cannot make a temporary folder: " + std::string(std::strerror(errno))};
  return pattern;
}

// Resolves links and dot segments before comparing, so "a/../x.img" matches "x.img". The weak form
// also accepts files that do not exist yet, as output files often do not.
bool SamePath(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error);
}

// Removes a temporary file or folder when the demo ends, however it ends, and the folder holding it
// when nothing else (no picture) is left in it.
struct RemoveAtEnd {
  std::filesystem::path path;
  ~RemoveAtEnd() {
    // Errors go into this variable and are ignored, because an exception leaving a destructor
    // would end the program.
    std::error_code error;
    // An empty path means there is nothing to remove; this is how the guard is switched off for an
    // image the user asked to keep.
    if (path.empty()) return;
    std::filesystem::remove_all(path, error);
    // The parent goes only once it is empty, so a folder that still holds the store maps stays.
    if (std::filesystem::is_empty(path.parent_path(), error)) std::filesystem::remove(path.parent_path(), error);
  }
};

int Run(const std::vector<std::string>& argv) {
  std::set<std::string> valueOptions = {kImageOption, kSvgOption};
  for (const std::string& o : PreSmmValueOptions()) valueOptions.insert(o);
  Args args(argv, valueOptions, {"json", kFormatOption}, PreSmmRepeatableOptions());
  args.Positional(0);
  PreSmmInputs earlier = PreSmmInputsFrom(args);
  const std::optional<std::string> imageArg = args.Value(kImageOption);
  const std::optional<std::string> svgArg = args.Value(kSvgOption);
  if (imageArg && imageArg->empty()) throw UsageError{"--image needs a file name"};
  if (svgArg && svgArg->empty()) throw UsageError{"--svg needs a file name"};
  // The temporary folder also takes the Secure Boot keys and files, removed at the end.
  const std::filesystem::path folder = TemporaryFolder();
  RemoveAtEnd temporaryImage{folder / "nvram.img"};
  RemoveAtEnd keys{folder / "secure-boot"};
  ImageOptions image;
  image.path = imageArg ? *imageArg : (folder / "nvram.img").string();
  image.storeSize = kStoreSize;
  image.banks = kBanks;
  if (imageArg) temporaryImage.path.clear();
  const std::filesystem::path svg = svgArg ? std::filesystem::path(*svgArg) : folder / "store-map.svg";
  const std::string svgBefore = (svg.parent_path() / (svg.stem().string() + "-before" + svg.extension().string())).string();
  if (SamePath(svg.string(), image.path) || SamePath(svgBefore, image.path)) {
    throw UsageError{"--svg and --image name the same file"};
  }
  const bool json = args.Flag("json");
  // The demo writes the image from start to end: no other command may write it meanwhile, and an
  // existing file that is not an NVAR store (or erased) is replaced only with --format.
  const ImageLock lock = ImageLock::Acquire(image.path);
  if (imageArg) RefuseForeignOutput(image.path, args.Flag(kFormatOption), "--image");
  Demo demo(image, svg.string(), svgBefore, keys.path, json);
  demo.SetEarlierPhases(std::move(earlier));
  demo.Run();
  if (json) {
    PrintJsonLine({{"step", "result"},
                   {"held", true},
                   {"image", imageArg ? Json(*imageArg) : Json()},
                   {"svgBefore", svgBefore},
                   {"svgAfter", svg.string()}});
  } else {
    std::printf("\nEvery check held.\n  image:                         %s\n  store map before the reclaim:  %s\n"
                "  store map after the reclaim:   %s\n",
                imageArg ? imageArg->c_str() : "(temporary, removed)", svgBefore.c_str(), svg.string().c_str());
  }
  return kExitOk;
}

}  // namespace

Command DemoCommand() { return {"demo", nullptr, "the service at work on a PC's NVRAM: the project's main job", kUsage, Run}; }

}  // namespace smmvar
