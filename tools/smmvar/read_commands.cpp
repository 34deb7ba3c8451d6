// The read commands: inspect (the store as the service sees it), list (GetNextVariableName) and get
// (GetVariable), all on the NV store of an image file.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/image_file.h"
#include "smmvar/image_store.h"
#include "smmvar/json_output.h"
#include "smmvar/variable_listing.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

// Shows what an NVRAM image holds, at two levels. The three commands parse their arguments and
// then call OpenImage, which yields the image file, the bank choice and a platform set up on it.
// Inspect reads the store's own structures through NvStore, WalkRecords and GuidTable, while List
// and Get work on the service data from d() and see variables instead of records. Output is text
// by default, JSON for inspect and list, or raw bytes for get. None of the three writes the image
// back.
constexpr const char* kJsonFlag = "json";
constexpr const char* kRawFlag = "raw";
// Most names fit; the buffer grows when GetNextVariableName asks for more.
constexpr size_t kInitialNameUnits = 128;

// ---- text helpers ---------------------------------------------------------------------------------

std::string Hex(uint64_t value, int digits = 0) {
  // Room for the longest result: "0x", 16 digits of a 64-bit value and the terminator make 19
  // characters, and the callers here ask for at most 8 padded digits.
  char text[32];
  // digits is a minimum that does not count the "0x": Hex(0x2a, 6) gives "0x00002a" and Hex(0x2a)
  // gives "0x2a". Longer values are not cut.
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The stamp of an authenticated record in words: a date for a time-based chain, a count otherwise.
std::string StampText(const RecordView& v) {
  // The same field holds either meaning, so authKind has to be looked at first; a count run
  // through UtcTimeText would come out as a meaningless date.
  if (v.authKind == EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return UtcTimeText(v.stamp);
  return "count " + std::to_string(v.stamp);
}

// Returns string literals, so the result can go straight to printf or into Json with no lifetime
// to mind. A kind that is neither of the two constants reads "none".
const char* AuthKindName(uint8_t kind) {
  if (kind == EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) return "time-based";
  if (kind == EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return "counter-based";
  return "none";
}

// ---- inspect ---------------------------------------------------------------------------------------

Json InspectJson(const VarStoreInfo* s, const BankLayout& layout, const std::vector<RecordView>& records,
                 const std::vector<EFI_GUID>& guids, const ImageFile& file, const BankChoice& banks) {
  Json store = {{"format", layout.FirmwareVolume() ? "firmware-volume" : "raw"},
                {"size", s->size},
                {"firstRecordOffset", s->firstRecordOffset},
                {"firstLive", OffsetIn(s, s->firstLive)},
                {"freePtr", OffsetIn(s, s->freePtr)},
                {"guidCount", s->guidCount},
                {"lastRecordSize", s->lastRecordSize}};
  Json states = Json::array();
  for (size_t i = 0; i < file.BankCount(); ++i) states.push_back(banks.stored[i]);
  Json bankJson = {{"count", file.BankCount()}, {"states", states}, {"current", banks.current}, {"usable", banks.usable}};
  Json recordJson = Json::array();
  for (const RecordView& v : records) {
    Json record = {{"offset", v.offset},
                   {"size", v.size},
                   {"flags", v.flags},
                   {"next", v.next == NVAR_NEXT_NONE ? Json() : Json(v.next)},
                   {"update", v.update},
                   {"live", v.live},
                   {"name", Json()},
                   {"guid", v.hasGuid ? Json(GuidText(v.guid)) : Json()}};
    if (v.hasName) AddName(&record, v.nameUnits);
    if (v.authenticated) {
      const bool timeBased = v.authKind == EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
      record["authentication"] = {
          {"kind", AuthKindName(v.authKind)},
          {"stamp", v.stamp},
          {"time", timeBased ? Json(UtcTimeText(v.stamp)) : Json()},
          {"keyDigest", v.hasKeyDigest ? Json(HexText({v.keyDigest.begin(), v.keyDigest.end()})) : Json()}};
    }
    recordJson.push_back(record);
  }
  Json guidJson = Json::array();
  for (const EFI_GUID& g : guids) guidJson.push_back(GuidText(g));
  return {{"store", store}, {"banks", bankJson}, {"records", recordJson}, {"guids", guidJson}};
}

void PrintInspectText(const VarStoreInfo* s, const BankLayout& layout, const std::vector<RecordView>& records,
                      const std::vector<EFI_GUID>& guids, const ImageFile& file, const BankChoice& banks) {
  for (size_t i = 0; i < file.BankCount(); ++i) {
    // current has a meaning only while usable is set, so the mark is tied to both; with no usable
    // bank no line says "current", and the next statement explains which bank is shown.
    std::printf("bank %zu (%s): state 0x%02x, %s%s\n", i, i == 0 ? "main" : "backup", banks.stored[i],
                BankStateText(banks.stored[i]).c_str(), banks.usable && i == banks.current ? ", current" : "");
  }
  if (!banks.usable) std::printf("no bank is usable: the main bank is shown\n");
  if (layout.FirmwareVolume()) {
    // The file header is what lies between the volume header and the first record: a header of 72
    // bytes with the first record at offset 96 would print 24.
    std::printf("store: firmware volume (header %u bytes, file header %u bytes)\n", layout.headerLength,
                static_cast<unsigned>(layout.firstRecordOffset - layout.headerLength));
  } else {
    std::printf("store: raw\n");
  }
  std::printf("  size               %s (%llu)\n", Hex(s->size).c_str(), static_cast<unsigned long long>(s->size));
  std::printf("  firstRecordOffset  %s\n", Hex(s->firstRecordOffset).c_str());
  std::printf("  firstLive          %s\n", Hex(OffsetIn(s, s->firstLive)).c_str());
  std::printf("  freePtr            %s\n", Hex(OffsetIn(s, s->freePtr)).c_str());
  std::printf("  guidCount          %d\n", s->guidCount);
  std::printf("  lastRecordSize     %u\n", s->lastRecordSize);
  std::printf("records: %zu\n", records.size());
  // The widths repeat those of the row format in the loop below, so a column changed in one has to
  // be changed in the other. An empty store prints no heading.
  if (!records.empty()) std::printf("  %-10s %-6s %-5s %-9s %-6s %-4s %-36s  %s\n", "offset", "size", "flags", "next", "kind", "live", "guid", "name");
  for (const RecordView& v : records) {
    std::string next = v.next == NVAR_NEXT_NONE ? "none" : Hex(v.next);
    // An update record leaves guid and name blank because those belong to its head record. On a
    // head record a missing one is spelled out, since it means the record's GUID or name could not
    // be resolved.
    std::string guid = v.update ? "" : v.hasGuid ? GuidText(v.guid) : "(outside the store)";
    std::string name = v.update ? "" : v.hasName ? v.name : "(no terminator)";
    // The strings made by Hex are temporaries that live until printf returns, so c_str() may be
    // passed directly; storing such a pointer for later use would leave it dangling.
    std::printf("  %-10s %-6u %-5s %-9s %-6s %-4s %-36s  %s\n", Hex(v.offset, 6).c_str(), v.size, Hex(v.flags, 2).c_str(),
                next.c_str(), v.update ? "update" : "head", v.live ? "yes" : "no", guid.c_str(), name.c_str());
    if (v.authenticated) {
      std::printf("  %-10s %s, stamp %s%s%s\n", "", AuthKindName(v.authKind), StampText(v).c_str(),
                  v.hasKeyDigest ? ", key digest " : "",
                  v.hasKeyDigest ? HexText({v.keyDigest.begin(), v.keyDigest.end()}).c_str() : "");
    }
  }
  std::printf("guids: %zu\n", guids.size());
  for (size_t i = 0; i < guids.size(); ++i) std::printf("  %3zu  %s\n", i, GuidText(guids[i]).c_str());
}

// Collects records and GUIDs first and then hands the same data to one of the two printers, so a
// field added to one output should be added to the other as well.
int Inspect(const std::vector<std::string>& argv) {
  Args args(argv, ReadCommandValueOptions(), {kJsonFlag});
  args.Positional(0);
  OpenedImage opened = OpenImage(args);
  // The descriptor comes from opened.tool, so opened has to stay alive until the printing is done.
  VarStoreInfo* store = opened.tool->NvStore();
  std::vector<RecordView> records = WalkRecords(store);
  std::vector<EFI_GUID> guids = GuidTable(store);
  const BankLayout& layout = opened.file.Bank(opened.banks.current);
  if (args.Flag(kJsonFlag)) {
    PrintJson(InspectJson(store, layout, records, guids, opened.file, opened.banks));
  } else {
    PrintInspectText(store, layout, records, guids, opened.file, opened.banks);
  }
  return kExitOk;
}

// ---- list ------------------------------------------------------------------------------------------

int List(const std::vector<std::string>& argv) {
  Args args(argv, ReadCommandValueOptions(), {kJsonFlag});
  args.Positional(0);
  OpenedImage opened = OpenImage(args);
  // A file with no store to read would list nothing, as an empty store does: say so instead.
  const std::string foreign = ForeignContent(opened.file);
  if (!foreign.empty()) throw CommandError{"image '" + opened.file.Path() + "' is not an NVAR store: " + foreign};
  if (!opened.banks.usable && opened.file.Bank(opened.banks.current).FirmwareVolume()) {
    std::string states;
    for (size_t i = 0; i < opened.file.BankCount(); ++i) {
      states += (i ? ", " : "") + std::string(opened.file.BankCount() > 1 ? "bank " + std::to_string(i) + ": " : "") +
                Hex(opened.banks.stored[i], 2) + " " + BankStateText(opened.banks.stored[i]);
    }
    throw CommandError{"image '" + opened.file.Path() + "' has no usable bank (State " + states +
                       "): the firmware would start from an empty store; 'smmvar inspect' shows the records"};
  }
  std::vector<VariableView> variables = ListVariables(opened.tool->d());
  if (args.Flag(kJsonFlag)) {
    Json list = Json::array();
    for (const VariableView& v : variables) list.push_back(VariableJson(v));
    PrintJson(list);
    return kExitOk;
  }
  const int width = AttributeNamesWidth(variables);
  for (const VariableView& v : variables) {
    std::printf("%s  %s %-*s %6zu  %s\n", GuidText(v.guid).c_str(), Hex(v.attributes, 8).c_str(), width,
                AttributeNames(v.attributes).c_str(), v.data.size(), NameText(v.name).c_str());
  }
  return kExitOk;
}

// ---- get -------------------------------------------------------------------------------------------

int Get(const std::vector<std::string>& argv) {
  Args args(argv, ReadCommandValueOptions(), {kRawFlag});
  const std::vector<std::string>& positional = args.Positional(2);
  // GUID and NAME are checked before OpenImage, so a mistyped argument is reported without the
  // image being opened.
  EFI_GUID guid = ParseGuidArgument(positional[0]);
  std::u16string name = Utf16FromUtf8(positional[1], "NAME");
  // This test has to precede the push_back below, after which the string is never empty.
  if (name.empty()) throw UsageError{"NAME is empty"};
  // GetVariable takes a NUL-terminated name, and the terminator is made part of the string for it.
  name.push_back(u'\0');
  OpenedImage opened = OpenImage(args);
  uint32_t attributes = 0;
  std::vector<uint8_t> data = ReadVariable(opened.tool->d(), name, guid, &attributes);
  if (args.Flag(kRawFlag)) {
    // The size test skips fwrite for empty data, and a short write becomes an error instead of a
    // truncated result that looks like success. No newline is added, so the output is the
    // variable's bytes alone.
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
      throw CommandError{"cannot write the data to standard output"};
    }
    return kExitOk;
  }
  std::printf("%s\n", HexText(data).c_str());
  return kExitOk;
}

// The keys and terms named here are those InspectJson and PrintInspectText produce; keep the three
// in step.
const std::string kInspectUsage = std::string(
    "usage: smmvar inspect --image FILE [--store-size N] [--banks 1|2] [--json]\n\n"
    "Shows the store of an NVRAM image as the variable service sets it up: the descriptor after\n"
    "StoreReset and ScanStoreEnd (size, firstRecordOffset, firstLive, freePtr, guidCount,\n"
    "lastRecordSize; offsets from the store's start), every record the record walk visits from\n"
    "firstLive (offset, size, flags, next, head or update, live, and name and GUID of head records),\n"
    "and the GUID table; first each bank's State byte and which bank is current.\n\noptions:\n") +
    kImageOptionsUsage +
    "  --json            one JSON object with the keys \"store\", \"banks\", \"records\" and \"guids\"\n";

const std::string kListUsage = std::string(
    "usage: smmvar list --image FILE [--store-size N] [--banks 1|2] [--json]\n\n"
    "Lists every visible variable in GetNextVariableName order: GUID, attributes, data size, name. A\n"
    "name shows an unpaired surrogate or a control character as \\uXXXX and a backslash as \\\\, the\n"
    "form get, set and delete take back. A file that is not an NVAR store, or whose banks are all\n"
    "unusable (the firmware would start from an empty store), is refused with exit status 1.\n\n"
    "options:\n") + kImageOptionsUsage +
    "  --json            a JSON array of objects with the keys \"guid\", \"name\", \"attributes\",\n"
    "                    \"size\" and \"data\" (lower-case hexadecimal); a name that is not valid\n"
    "                    UTF-16 is given in its escaped form, with \"nameEscaped\": true\n";

const std::string kGetUsage = std::string(
    "usage: smmvar get --image FILE [--store-size N] [--banks 1|2] [--raw] GUID NAME\n\n"
    "Reads one variable with GetVariable and prints its data as lower-case hexadecimal. A status\n"
    "other than success is printed in words and the exit status is 1. NAME takes \\uXXXX for one\n"
    "UTF-16 unit (an unpaired surrogate too) and \\\\ for a backslash, as list shows them.\n\n"
    "options:\n") + kImageOptionsUsage +
    "  --raw             write the data bytes unchanged to standard output\n";

}  // namespace

Command InspectCommand() {
  return {"inspect", nullptr, "show the store of an NVRAM image record by record", kInspectUsage, Inspect};
}
Command ListCommand() { return {"list", nullptr, "list the variables of an NVRAM image", kListUsage, List}; }
Command GetCommand() { return {"get", nullptr, "print one variable of an NVRAM image", kGetUsage, Get}; }

}  // namespace smmvar
