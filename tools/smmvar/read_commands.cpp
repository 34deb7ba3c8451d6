// smmvar inspect, list and get: read an NVRAM image through the driver's own store walk,
// GetNextVariableName and GetVariable.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/record_walk.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "smmvar/command.h"
#include "smmvar/image_file.h"

namespace smmvar {
namespace {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string HexBytes(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xF];
  }
  return out;
}

std::string Number(uint64_t v, bool hex) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), hex ? "0x%llx" : "%llu", static_cast<unsigned long long>(v));
  return buffer;
}

// The stores of this run, set up over the image file; the driver instance lives on the heap because
// the stores and the name buffers are large.
struct Session {
  ImageStores stores;
  std::unique_ptr<VarDriver> driver;
  explicit Session(const ImageOptions& options) : stores(LoadImageStores(options)), driver(new VarDriver{}) {
    SetUpStores(driver.get(), stores);
  }
  VarDriver* d() { return driver.get(); }
  VarStoreInfo* nv() { return d()->core.storeList.nvStore; }
};

std::string RecordName(NvarRecord* r) {
  UINTN length = 0;
  if (!NvarNameLengthOf(r, &length)) return "";
  const UINT8* p = NvarBytes(r) + NvarNameOffsetOf(r);
  std::u16string name;
  bool ascii = (NvarFlagsOf(r) & NVAR_ASCII_NAME) != 0;
  for (UINTN i = 0; ascii ? i + 1 < length : i + 2 < length; i += ascii ? 1 : 2) {
    name.push_back(ascii ? p[i] : static_cast<char16_t>(p[i] | p[i + 1] << 8));
  }
  return Utf8FromUtf16(name);
}

int Inspect(const std::vector<std::string>& argv) {
  Args args(argv, kImageValueOptions, {"json"});
  args.Positional(0);
  Session session(ImageOptionsFrom(args));
  VarStoreInfo* s = session.nv();
  bool json = args.Flag("json");
  auto offset = [&](const void* p) { return static_cast<uint64_t>(static_cast<const UINT8*>(p) - s->base); };

  struct Row {
    uint64_t offset, size, flags, next;
    bool update, live, head;
    std::string name, guid;
  };
  std::vector<Row> rows;
  // Every well-formed record from the first-record position on (deleted ones in front of firstLive too).
  NvarRecord* first = NvarAt(s->base + s->firstRecordOffset);
  NvarRecord* r = s->firstRecordOffset < s->size && NvarIsWellFormed(first, s) ? first : StoreNextRecord(first, s);
  for (; r != nullptr; r = StoreNextRecord(r, s)) {
    Row row{};
    row.offset = offset(r);
    row.size = NvarSizeOf(r);
    row.flags = NvarFlagsOf(r);
    row.next = NvarNextOf(r);
    row.update = (row.flags & NVAR_UPDATE) != 0;
    row.live = (row.flags & NVAR_LIVE) != 0;
    row.head = !row.update;
    if (row.head) {
      row.name = RecordName(r);
      const EFI_GUID* g = NvarGuidOf(r, s);
      if (g != nullptr) row.guid = GuidText(*g);
    }
    rows.push_back(row);
  }
  std::vector<std::string> guids;
  for (INT16 i = 0; i < s->guidCount; ++i) {
    const EFI_GUID* g = StoreGuidEntry(s, static_cast<UINT32>(i));
    if (g != nullptr) guids.push_back(GuidText(*g));
  }

  if (json) {
    std::printf("{\"store\": {\"size\": %llu, \"firstRecordOffset\": %llu, \"firstLive\": %llu, \"freePtr\": %llu, "
                "\"guidCount\": %d, \"lastRecordSize\": %u, \"firmwareVolume\": %s},\n",
                static_cast<unsigned long long>(s->size), static_cast<unsigned long long>(s->firstRecordOffset),
                static_cast<unsigned long long>(offset(s->firstLive)), static_cast<unsigned long long>(offset(s->freePtr)),
                s->guidCount, s->lastRecordSize, session.stores.layout.firmwareVolume ? "true" : "false");
    const BankChoice& b = session.stores.banks;
    std::printf(" \"banks\": {\"count\": %u, \"states\": [", b.count);
    for (unsigned i = 0; i < b.count; ++i) std::printf("%s%u", i ? ", " : "", b.stored[i]);
    std::printf("], \"current\": %u, \"usable\": %s},\n \"records\": [", b.current, b.usable ? "true" : "false");
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& w = rows[i];
      std::string next = w.next == NVAR_NEXT_NONE ? "null" : Number(w.next, false);
      std::printf("%s\n  {\"offset\": %llu, \"size\": %llu, \"flags\": %llu, \"next\": %s, \"update\": %s, \"live\": %s, "
                  "\"name\": %s, \"guid\": %s}",
                  i ? "," : "", static_cast<unsigned long long>(w.offset), static_cast<unsigned long long>(w.size),
                  static_cast<unsigned long long>(w.flags), next.c_str(), w.update ? "true" : "false",
                  w.live ? "true" : "false", w.head ? JsonString(w.name).c_str() : "null",
                  w.head && !w.guid.empty() ? JsonString(w.guid).c_str() : "null");
    }
    std::printf("],\n \"guids\": [");
    for (size_t i = 0; i < guids.size(); ++i) std::printf("%s%s", i ? ", " : "", JsonString(guids[i]).c_str());
    std::printf("]}\n");
    return kExitOk;
  }

  std::printf("store: %s, size %s, firstRecordOffset %s, firstLive %s, freePtr %s, guidCount %d, lastRecordSize %s\n",
              session.stores.layout.firmwareVolume ? "firmware volume" : "raw", Number(s->size, true).c_str(),
              Number(s->firstRecordOffset, true).c_str(), Number(offset(s->firstLive), true).c_str(),
              Number(offset(s->freePtr), true).c_str(), s->guidCount, Number(s->lastRecordSize, true).c_str());
  const BankChoice& b = session.stores.banks;
  for (unsigned i = 0; i < b.count; ++i) {
    std::printf("bank %u (%s): state 0x%02x, %s%s\n", i, i == 0 ? "main" : "backup", b.stored[i],
                BankStateText(b.stored[i]).c_str(), b.usable && i == b.current ? ", current" : "");
  }
  if (!b.usable) std::printf("no bank is usable; the main bank is shown\n");
  std::printf("records: %zu\n", rows.size());
  std::printf("  %-10s %-8s %-6s %-10s %-6s %-7s %s\n", "offset", "size", "flags", "next", "kind", "state", "guid name");
  for (const Row& w : rows) {
    std::string next = w.next == NVAR_NEXT_NONE ? "-" : "+" + Number(w.next, true);
    std::printf("  %-10s %-8s 0x%02llx   %-10s %-6s %-7s %s%s%s\n", Number(w.offset, true).c_str(),
                Number(w.size, true).c_str(), static_cast<unsigned long long>(w.flags), next.c_str(),
                w.update ? "update" : "head", w.live ? "live" : "deleted", w.guid.c_str(), w.head ? " " : "",
                w.name.c_str());
  }
  std::printf("guids: %zu\n", guids.size());
  for (size_t i = 0; i < guids.size(); ++i) std::printf("  %zu %s\n", i, guids[i].c_str());
  return kExitOk;
}

struct Listed {
  EFI_GUID guid;
  std::u16string name;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

std::vector<Listed> ListVariables(VarDriver* d) {
  std::vector<Listed> out;
  std::vector<CHAR16> name(256, 0);
  EFI_GUID guid{};
  for (;;) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(d, &size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      std::vector<CHAR16> bigger(size / sizeof(CHAR16) + 1, 0);
      std::copy(name.begin(), name.end(), bigger.begin());
      name.swap(bigger);
      continue;
    }
    if (status == EFI_NOT_FOUND) break;
    if (status != EFI_SUCCESS) throw CommandError{"GetNextVariableName: " + StatusText(status)};
    Listed item{guid, std::u16string(name.data()), 0, {}};
    UINTN dataSize = 0;
    status = GetVariable(d, name.data(), &guid, &item.attributes, &dataSize, nullptr);
    if (status == EFI_BUFFER_TOO_SMALL) {
      item.data.resize(dataSize);
      status = GetVariable(d, name.data(), &guid, &item.attributes, &dataSize, item.data.data());
    }
    if (status != EFI_SUCCESS) {
      throw CommandError{"GetVariable " + Utf8FromUtf16(item.name) + ": " + StatusText(status)};
    }
    out.push_back(std::move(item));
  }
  return out;
}

int List(const std::vector<std::string>& argv) {
  Args args(argv, kImageValueOptions, {"json"});
  args.Positional(0);
  Session session(ImageOptionsFrom(args));
  std::vector<Listed> items = ListVariables(session.d());
  if (args.Flag("json")) {
    std::printf("[");
    for (size_t i = 0; i < items.size(); ++i) {
      const Listed& v = items[i];
      std::printf("%s\n {\"guid\": %s, \"name\": %s, \"attributes\": %u, \"size\": %zu, \"data\": \"%s\"}", i ? "," : "",
                  JsonString(GuidText(v.guid)).c_str(), JsonString(Utf8FromUtf16(v.name)).c_str(), v.attributes,
                  v.data.size(), HexBytes(v.data.data(), v.data.size()).c_str());
    }
    std::printf("%s]\n", items.empty() ? "" : "\n");
    return kExitOk;
  }
  for (const Listed& v : items) {
    std::printf("%s %s attributes=0x%02x size=%zu\n", GuidText(v.guid).c_str(), Utf8FromUtf16(v.name).c_str(),
                v.attributes, v.data.size());
  }
  return kExitOk;
}

int Get(const std::vector<std::string>& argv) {
  Args args(argv, kImageValueOptions, {"raw"});
  const std::vector<std::string>& positional = args.Positional(2);
  EFI_GUID guid = ParseGuidArgument(positional[0]);
  std::u16string name = Utf16FromUtf8(positional[1]);
  Session session(ImageOptionsFrom(args));
  UINTN size = 0;
  UINT32 attributes = 0;
  std::vector<uint8_t> data;
  EFI_STATUS status = GetVariable(session.d(), name.data(), &guid, &attributes, &size, nullptr);
  if (status == EFI_BUFFER_TOO_SMALL) {
    data.resize(size);
    status = GetVariable(session.d(), name.data(), &guid, &attributes, &size, data.data());
  }
  if (status != EFI_SUCCESS) throw CommandError{"GetVariable " + positional[1] + ": " + StatusText(status)};
  if (args.Flag("raw")) {
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), stdout) != data.size()) {
      throw CommandError{"cannot write the data"};
    }
    return kExitOk;
  }
  std::printf("%s\n", HexBytes(data.data(), data.size()).c_str());
  return kExitOk;
}

const char kImageHelp[] =
    "  --image FILE      the NVRAM image: a raw store (records from offset 0) or a firmware volume\n"
    "                    (records after the volume header and the 24-byte file header)\n"
    "  --store-size N    bytes of the file that belong to the store (default: the volume's length\n"
    "                    field, else the file size; with --banks 2 half the file)\n"
    "  --banks 1|2       2: the file holds the main bank at offset 0 and the backup bank right after\n"
    "                    it, each --store-size bytes; the current bank is chosen by the bank states\n";

const std::string kInspectUsage = std::string(
    "usage: smmvar inspect --image FILE [--store-size N] [--json]\n\n"
    "Shows the store descriptor (offsets from the store's start), every well-formed record from the\n"
    "first record on (offset, size, flags, next, head or update, live or deleted, GUID and name of\n"
    "head records) and the GUID table.\n\n") + kImageHelp +
    "  --json            one object with the keys \"store\", \"records\" and \"guids\"\n";
const std::string kListUsage = std::string(
    "usage: smmvar list --image FILE [--store-size N] [--json]\n\n"
    "Lists every visible variable in GetNextVariableName order: GUID, name, attributes, data size.\n\n") +
    kImageHelp + "  --json            an array of {guid, name, attributes, size, data (hex)}\n";
const std::string kGetUsage = std::string(
    "usage: smmvar get --image FILE [--store-size N] [--raw] GUID NAME\n\n"
    "Prints the data of variable NAME under GUID as hexadecimal.\n\n") +
    kImageHelp + "  --raw             write the data bytes unchanged to standard output\n";

CommandRegistration inspectCommand({"inspect", "show the records and descriptor of an NVRAM image", kInspectUsage.c_str(), Inspect});
CommandRegistration listCommand({"list", "list the variables of an NVRAM image", kListUsage.c_str(), List});
CommandRegistration getCommand({"get", "print one variable of an NVRAM image", kGetUsage.c_str(), Get});

}  // namespace
}  // namespace smmvar
