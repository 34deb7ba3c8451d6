// smmvar convert: moves the variables of an EDK II variable store (OVMF's VARS files) into an NVAR
// store and back. Every live variable keeps its name, GUID, attributes and data, and an authenticated
// one its stamp and what the target records of its signer. What the target cannot hold is listed by
// name with the reason; the command then writes nothing and exits 1, unless --lossy is given.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "auth/secure_boot.h"
#include "core/record_walk.h"
#include "core/record_writers.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/edk2_store.h"
#include "smmvar/image_file.h"
#include "smmvar/image_store.h"
#include "smmvar/json_output.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

const std::string kConvertUsage =
    "usage: smmvar convert --from FILE --to OUT --format nvar|edk2 [--banks 1|2] [--store-size N]\n"
    "                      [--json] [--lossy]\n\n"
    "Converts the variables of FILE into a new store of the other format. FILE is an EDK II variable\n"
    "store (bare, or inside an NV data firmware volume, with plain or authenticated variable headers,\n"
    "as OVMF's VARS files hold it) or an NVAR image (the current bank of it). Every live variable keeps\n"
    "its name, GUID, attributes and data. A time-based authenticated variable keeps its time stamp (the\n"
    "NVAR stamp counts seconds since 1970), a counter-based one its monotonic count; Secure Boot's keys\n"
    "(PK, KEK, db, dbx, ...) need no signer of their own, so they arrive as enrolled keys that later\n"
    "signed updates are checked against. What the target cannot hold (an attribute it has no place for,\n"
    "a time stamp field, the signer of a private authenticated variable, a variable that does not fit)\n"
    "is listed by name with the reason; then nothing is written and the exit status is 1, unless --lossy\n"
    "is given. OUT is written to a new file renamed into place when the conversion succeeded.\n\n"
    "  nvar: an NVRAM image of --banks banks of --store-size bytes (default 0x40000) each, the main\n"
    "        bank with its firmware-volume header, as a writing command creates it.\n"
    "  edk2: a file laid out as OVMF's VARS files: an NV data volume whose variable region (volume\n"
    "        header and authenticated variable store) is --store-size bytes (default 0x40000: the\n"
    "        4 MiB firmware's OVMF_VARS_4M.fd), then the fault-tolerant-write areas, erased.\n\n"
    "options:\n"
    "  --from FILE       the store to convert\n"
    "  --to OUT          the file to write\n"
    "  --format F        the format of OUT: nvar or edk2\n"
    "  --banks 1|2       banks of an NVAR store (FILE's when it is one, else OUT's)\n"
    "  --store-size N    bytes of a bank of an NVAR store, or of an EDK II variable region\n"
    "  --json            print the report as JSON\n"
    "  --lossy           write OUT without what it cannot hold (still listed)\n";

enum class Format { Nvar, Edk2 };
const char* FormatName(Format f) { return f == Format::Nvar ? "nvar" : "edk2"; }

constexpr uint32_t kAuthKinds = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
// The attribute bits a store keeps for a variable.
constexpr uint32_t kStoredAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthKinds;

// One variable on its way between the formats: the fields of the format it came from.
struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  std::optional<sim::EdkVariable> edk2;  // the EDK II header it came with
  uint64_t stamp = 0;                // NVAR authentication state, when it came from an NVAR store
  std::array<uint8_t, NVAR_KEY_DIGEST_SIZE> keyDigest{};
};

// Something the target cannot hold, or a fact the reader must know.
struct Finding {
  const Variable* variable;
  std::string text;
  bool dropped;  // the variable is left out (else it is kept without what the text names)
};

struct Report {
  std::vector<Finding> losses;
  std::vector<Finding> notes;
  void Lose(const Variable& v, std::string text, bool dropped = false) { losses.push_back({&v, std::move(text), dropped}); }
  void Note(const Variable& v, std::string text) { notes.push_back({&v, std::move(text), false}); }
  bool Dropped(const Variable& v) const {
    for (const Finding& f : losses) {
      if (f.variable == &v && f.dropped) return true;
    }
    return false;
  }
};

std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

std::string VariableText(const Variable& v) { return GuidText(v.guid) + ":" + Utf8FromUtf16(v.name); }

bool AllZero(const std::array<uint8_t, NVAR_KEY_DIGEST_SIZE>& digest) {
  for (uint8_t b : digest) {
    if (b != 0) return false;
  }
  return true;
}

// A private authenticated variable: one whose writes are checked against the signer of its first
// write rather than against the key databases.
bool PrivateAuthenticated(const Variable& v) {
  KeyVarClass keyClass{};
  return (v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0 &&
         !ClassifyKeyVariable(v.name.c_str(), &v.guid, &keyClass);
}

std::vector<Variable> ReadEdk2(const std::vector<uint8_t>& bytes, const std::string& what) {
  std::vector<Variable> out;
  for (sim::EdkVariable& e : ParseEdk2Store(bytes, what).variables) {
    Variable v;
    v.name = e.name;
    v.guid = e.guid;
    v.attributes = e.attributes;
    v.data = std::move(e.data);
    v.edk2 = std::move(e);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Variable> ReadNvar(const std::vector<uint8_t>& bytes, const ImageOptions& options) {
  const ImageFile image = ImageFile::FromBytes(options, bytes);
  const size_t bank = ChooseBank(image).current;
  // A raw store holds no mark of its format: only an image with its volume header is taken as NVAR.
  if (!image.Bank(bank).FirmwareVolume()) {
    throw CommandError{"'" + options.path + "' is neither an EDK II variable store nor an NVAR image with a "
                       "firmware-volume header"};
  }
  const std::unique_ptr<ToolPlatform> tool = LoadBank(image, bank);
  VarStoreInfo* store = tool->NvStore();
  std::vector<Variable> out;
  std::vector<CHAR16> name(store->size / sizeof(CHAR16) + 1, 0);
  EFI_GUID guid{};
  for (UINT64 guard = 0; guard < store->size; ++guard) {
    UINTN nameSize = name.size() * sizeof(CHAR16);
    if (StoreGetNextName(&nameSize, name.data(), &guid, store) != EFI_SUCCESS) break;
    UINTN nameLength = 0;
    NvarRecord* head = StoreFindVariable(name.data(), &guid, &nameLength, store);
    if (head == nullptr) continue;
    Variable v;
    v.name = name.data();
    v.guid = guid;
    // A store may name one variable twice (its ASCII and its UTF-16 form): the enumeration then
    // shows it twice, but it is one variable with the value the lookup finds, and goes over once.
    if (std::any_of(out.begin(), out.end(), [&](const Variable& seen) {
          return seen.name == v.name && std::memcmp(&seen.guid, &v.guid, sizeof v.guid) == 0;
        })) {
      continue;
    }
    UINTN dataSize = 0;
    const UINT8* data = NvarDataOf(head, nameLength, store, &dataSize);
    if (data == nullptr || NvarAttributesOf(head, store, &v.attributes) != EFI_SUCCESS) continue;
    v.data.assign(data, data + dataSize);
    NvarAuthInfo auth{};
    NvarReadAuthInfo(head, store, &auth);
    v.stamp = auth.stamp;
    std::memcpy(v.keyDigest.data(), auth.keyDigest, NVAR_KEY_DIGEST_SIZE);
    out.push_back(std::move(v));
  }
  return out;
}

std::string TimeText(const sim::EdkTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return text;
}

// The EFI_TIME of a stamp in seconds since 1970-01-01 00:00:00; false beyond what its year field holds.
bool TimeFromSeconds(uint64_t seconds, sim::EdkTime* t) {
  uint64_t days = seconds / 86400;
  const uint64_t rest = seconds % 86400;
  auto leap = [](uint64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  uint64_t year = 1970;
  while (year <= UINT16_MAX && days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
  if (year > UINT16_MAX) return false;
  static constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  for (; month < 11; ++month) {
    const uint64_t length = kMonthDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  *t = sim::EdkTime{};
  t->year = static_cast<uint16_t>(year);
  t->month = static_cast<uint8_t>(month + 1);
  t->day = static_cast<uint8_t>(days + 1);
  t->hour = static_cast<uint8_t>(rest / 3600);
  t->minute = static_cast<uint8_t>(rest / 60 % 60);
  t->second = static_cast<uint8_t>(rest % 60);
  return true;
}

// The NVAR authentication state of a variable that came from an EDK II store.
uint64_t NvarStampOf(const Variable& v, Report* report) {
  const sim::EdkVariable& e = *v.edk2;
  if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    UINT64 seconds = 0;
    const sim::EdkTime& t = e.timeStamp;
    EFI_TIME time{};
    time.Year = t.year;
    time.Month = t.month;
    time.Day = t.day;
    time.Hour = t.hour;
    time.Minute = t.minute;
    time.Second = t.second;
    if (EfiTimeToSeconds(&time, &seconds) != EFI_SUCCESS && (t.year | t.month | t.day | t.hour | t.minute | t.second) != 0) {
      report->Lose(v, "its time stamp " + TimeText(t) + " is not a valid time; the NVAR stamp would be 0");
    }
    if (t.pad1 != 0 || t.nanosecond != 0 || t.timeZone != 0 || t.daylight != 0 || t.pad2 != 0) {
      report->Lose(v, "its time stamp's nanosecond, time zone, daylight and pad fields have no place in an NVAR stamp");
    }
    if (e.monotonicCount != 0 || e.publicKeyIndex != 0) {
      report->Lose(v, "its monotonic count and key index (unused by a time-based variable) have no place in NVAR");
    }
    if (PrivateAuthenticated(v)) {
      report->Note(v, "the EDK II header records no signer: its key digest stays zero, so only custom mode can "
                      "change or remove it");
    }
    return seconds;
  }
  if (e.publicKeyIndex != 0) {
    report->Lose(v, "its public key is kept outside the variable (key index " + std::to_string(e.publicKeyIndex) +
                        "); the NVAR key digest stays zero, so no signed write can change it");
  }
  return e.monotonicCount;
}

// Writes the variables into a new NVAR image (options' banks and store size).
ImageFile WriteNvar(const std::vector<Variable>& variables, const ImageOptions& options, Report* report) {
  ImageFile image = ImageFile::Create(options, kDefaultStoreSize);
  ToolPlatform tool(image.Bank(0).size);
  tool.LoadStores(image.BankBytes(0), image.Bank(0));
  for (const Variable& v : variables) {
    uint32_t attributes = v.attributes;
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      report->Lose(v, "it is not non-volatile: an NVAR NV store holds only non-volatile variables", true);
      continue;
    }
    if ((attributes & kAuthKinds) == kAuthKinds) {
      report->Lose(v, "it carries both authentication kinds, which an NVAR record cannot", true);
      continue;
    }
    if ((attributes & ~kStoredAttributes) != 0) {
      report->Lose(v, "its attribute bits " + Hex(attributes & ~kStoredAttributes) + " have no place in an NVAR record");
    }
    if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
      report->Lose(v, "it lacks boot-service access, which every NVAR variable has");
    }
    attributes = (attributes & kStoredAttributes) | EFI_VARIABLE_BOOTSERVICE_ACCESS;
    NvarAuthInfo auth{};
    auth.attributes = static_cast<UINT8>(EFI_VARIABLE_NON_VOLATILE | (attributes & kAuthKinds));
    if (v.edk2) {
      if ((attributes & kAuthKinds) != 0) auth.stamp = NvarStampOf(v, report);
    } else {
      auth.stamp = v.stamp;
      std::memcpy(auth.keyDigest, v.keyDigest.data(), NVAR_KEY_DIGEST_SIZE);
    }
    const EFI_STATUS s = NvarCreateRecord(tool.d(), tool.NvStore(), v.name.c_str(), &v.guid, attributes, v.data.size(),
                                          v.data.data(), nullptr, (attributes & kAuthKinds) != 0 ? &auth : nullptr,
                                          nullptr, 0);
    if (EFI_ERROR(s)) {
      report->Lose(v, "it does not fit in an NVAR store of " + Hex(image.Bank(0).size) + " bytes (" + StatusText(s) + ")",
                   true);
    }
  }
  tool.CopyNvStoreTo(image.BankBytes(0));
  return image;
}

std::vector<uint8_t> WriteEdk2(const std::vector<Variable>& variables, uint64_t regionSize, Report* report) {
  std::vector<sim::EdkVariable> out;
  std::vector<const Variable*> sources;
  for (const Variable& v : variables) {
    sim::EdkVariable e;
    if (v.edk2) {
      e = *v.edk2;
    } else {
      e.name = v.name;
      e.guid = v.guid;
      e.attributes = v.attributes;
      if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
        // Stamp 0 is what an all-zero time stamp (a variable never written with a signed time) reads as.
        const bool fits = v.stamp == 0 || TimeFromSeconds(v.stamp, &e.timeStamp);
        if (!fits) report->Lose(v, "its stamp " + std::to_string(v.stamp) + " lies beyond the years an EFI_TIME holds");
      } else if ((v.attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
        e.monotonicCount = v.stamp;
      }
      if (!AllZero(v.keyDigest)) {
        report->Lose(v, "its signer's key digest has no place in an EDK II variable header");
      }
    }
    e.data = v.data;
    out.push_back(std::move(e));
    sources.push_back(&v);
  }
  std::vector<std::u16string> unplaced;
  std::vector<uint8_t> file = WriteEdk2Store(out, regionSize, &unplaced);
  for (const std::u16string& name : unplaced) {
    for (const Variable* v : sources) {
      if (v->name == name && !report->Dropped(*v)) {
        report->Lose(*v, "it does not fit in a variable region of " + Hex(regionSize) + " bytes", true);
        break;
      }
    }
  }
  return file;
}

Json FindingJson(const Finding& f) {
  Json j = Json::object();
  j["guid"] = GuidText(f.variable->guid);
  j["name"] = Utf8FromUtf16(f.variable->name);
  j["reason"] = f.text;
  j["dropped"] = f.dropped;
  return j;
}

int Convert(const std::vector<std::string>& argv) {
  Args args(argv, {"from", "to", "format", kBanksOption, kStoreSizeOption}, {"json", "lossy"});
  args.Positional(0);
  const std::string from = args.Required("from");
  const std::string to = args.Required("to");
  const std::string formatText = args.Required("format");
  if (formatText != "nvar" && formatText != "edk2") throw UsageError{"--format must be nvar or edk2, not '" + formatText + "'"};
  const Format target = formatText == "nvar" ? Format::Nvar : Format::Edk2;
  ImageOptions options;
  options.path = to;
  options.storeSize = args.Number(kStoreSizeOption);
  if (std::optional<uint64_t> banks = args.Number(kBanksOption)) {
    if (*banks != 1 && *banks != 2) throw UsageError{"--banks must be 1 or 2"};
    options.banks = static_cast<uint32_t>(*banks);
  }

  // OUT is an image another command may be writing: it is held until it is written.
  const ImageLock lock = ImageLock::Acquire(to);
  const std::vector<uint8_t> bytes = ReadInputFile(from, "--from");
  const Format source = LooksLikeEdk2Store(bytes) ? Format::Edk2 : Format::Nvar;
  if (source != Format::Nvar && target != Format::Nvar && args.Value(kBanksOption)) {
    throw UsageError{"--banks applies to an NVAR store; neither side is one"};
  }
  const std::string what = "'" + from + "'";
  std::vector<Variable> variables;
  if (source == Format::Edk2) {
    variables = ReadEdk2(bytes, what);
  } else {
    ImageOptions sourceOptions = options;
    sourceOptions.path = from;
    variables = ReadNvar(bytes, sourceOptions);
  }

  Report report;
  std::optional<ImageFile> nvarOut;
  std::vector<uint8_t> edk2Out;
  if (target == Format::Nvar) {
    nvarOut = WriteNvar(variables, options, &report);
  } else {
    // An NVAR source's --store-size describes the source; an EDK II source's the new region.
    const uint64_t regionSize = source == Format::Nvar ? kEdk2DefaultRegionSize : options.storeSize.value_or(kEdk2DefaultRegionSize);
    if (regionSize % kEdk2BlockSize != 0 || regionSize < 2 * kEdk2BlockSize || regionSize > kMaxNewStoreSize) {
      throw UsageError{"--store-size of an EDK II variable region must be a multiple of " + Hex(kEdk2BlockSize) +
                       " bytes from " + Hex(2 * kEdk2BlockSize) + " to " + Hex(kMaxNewStoreSize)};
    }
    edk2Out = WriteEdk2(variables, regionSize, &report);
  }

  const bool write = report.losses.empty() || args.Flag("lossy");
  size_t kept = 0;
  for (const Variable& v : variables) kept += report.Dropped(v) ? 0 : 1;
  if (write) {
    if (nvarOut) {
      nvarOut->Save();
    } else {
      ReplaceFile(to, edk2Out.data(), edk2Out.size(), "'" + to + "'");
    }
  }

  if (args.Flag("json")) {
    Json j = Json::object();
    j["from"] = {{"path", from}, {"format", FormatName(source)}};
    j["to"] = {{"path", to}, {"format", FormatName(target)}};
    j["written"] = write;
    Json list = Json::array();
    for (const Variable& v : variables) {
      if (report.Dropped(v)) continue;
      list.push_back({{"guid", GuidText(v.guid)}, {"name", Utf8FromUtf16(v.name)}, {"attributes", v.attributes},
                      {"size", v.data.size()}});
    }
    j["variables"] = list;
    Json losses = Json::array();
    for (const Finding& f : report.losses) losses.push_back(FindingJson(f));
    j["losses"] = losses;
    Json notes = Json::array();
    for (const Finding& f : report.notes) notes.push_back(FindingJson(f));
    j["notes"] = notes;
    PrintJson(j);
  } else {
    for (const Finding& f : report.losses) {
      std::printf("%s %s: %s\n", write ? (f.dropped ? "dropped" : "lost") : "cannot hold", VariableText(*f.variable).c_str(),
                  f.text.c_str());
    }
    for (const Finding& f : report.notes) std::printf("note %s: %s\n", VariableText(*f.variable).c_str(), f.text.c_str());
    if (write) {
      std::printf("converted %zu of %zu variables from %s '%s' to %s '%s'\n", kept, variables.size(), FormatName(source),
                  from.c_str(), FormatName(target), to.c_str());
    }
  }
  if (!write) {
    throw CommandError{std::to_string(report.losses.size()) + " thing(s) the " + FormatName(target) +
                       " format cannot hold; nothing written (--lossy converts without them)"};
  }
  return kExitOk;
}

}  // namespace

Command ConvertCommand() {
  return {"convert", nullptr, "convert a store between the EDK II and NVAR formats", kConvertUsage, Convert};
}

}  // namespace smmvar
