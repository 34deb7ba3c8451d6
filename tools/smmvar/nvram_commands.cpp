// smmvar nvram merge / switch: the two operations of the service's NVRAM update protocol, called as an
// SMM driver calls them (the platform's SMM client) on a service booted from an image file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/record_walk.h"
#include "update/store_header.h"
#include "core/variable_store.h"
#include "platform/nvram_update_client.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/image_file.h"
#include "smmvar/tool_platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

const std::string kMergeUsage = std::string(
    "usage: smmvar nvram merge --image FILE --from IMAGE [--replace] [--store-size N] [--banks 1|2]\n"
    "                          [--format]\n\n"
    "Boots the service on FILE and calls the NVRAM update protocol's MergeIntoImage with IMAGE as the\n"
    "caller's NVRAM image: the surviving variables of FILE's NV store (the preserved ones, BootOrder and\n"
    "the boot options it lists) that IMAGE lacks are added to IMAGE, which must be one NVRAM volume whose\n"
    "length field is the file's size. With --replace, IMAGE (as large as FILE's store) then becomes\n"
    "FILE's NV store. Prints the status and the variables added; after a successful merge IMAGE is\n"
    "written back, and FILE when its flash changed. A status other than success exits with 1, says\n"
    "which file was not what the protocol expects and what it holds, and leaves both files unchanged.\n"
    "Both files are held while the command runs (another writer is refused with \"in use\").\n\n"
    "options:\n"
    "  --from IMAGE      the NVRAM image to merge into\n"
    "  --replace         make the merged image the NV store\n") + kImageOptionsUsage + kFormatUsage;

const std::string kSwitchUsage = std::string(
    "usage: smmvar nvram switch --image FILE --main ADDR [--backup ADDR] --size N [--store-size N]\n"
    "                           [--banks 1|2] [--format]\n\n"
    "Boots the service on FILE, a whole flash part whose NVRAM banks start at offset 0, and calls the\n"
    "NVRAM update protocol's SwitchNvramRegion: the NV store moves to the NVRAM volume of N bytes at\n"
    "flash address ADDR (the part is mapped so that it ends at 4 GiB: offset X of FILE is at\n"
    "0x100000000 - size of FILE + X), with an erased backup bank at --backup (default: none), and the\n"
    "surviving variables the new volume lacks are copied into it. Prints the status, where the store\n"
    "lives and the variables copied; FILE is written back when its flash changed. A status other than\n"
    "success exits with 1, says what the new region holds against what is expected there, and leaves\n"
    "FILE unchanged. FILE is held while the command runs. (The other commands read FILE's banks at\n"
    "offset 0; the new region is an image of its own from there on.)\n\n"
    "options:\n"
    "  --main ADDR       flash address of the new main bank\n"
    "  --backup ADDR     flash address of the new backup bank (erased); 0 or none: one bank\n"
    "  --size N          bytes of each new bank\n") + kImageOptionsUsage + kFormatUsage;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error);
}

// Takes the set by value, so the caller's own option names stay in it and the image options join
// them; a name given twice collapses into one.
std::set<std::string> ImageCommandOptions(std::set<std::string> options) {
  for (const std::string& o : ImageValueOptions()) options.insert(o);
  options.insert(kBanksOption);
  return options;
}

// Identity of a variable for the before/after comparison: vendor GUID plus name, data left out.
// The GUID is compared by its raw bytes, so on a little-endian machine 00000100-... (bytes 00 01
// 00 00) sorts ahead of 00000001-... (bytes 01 00 00 00).
struct NamedVariable {
  EFI_GUID guid;
  std::u16string name;
  bool operator<(const NamedVariable& o) const {
    int c = std::memcmp(&guid, &o.guid, sizeof guid);
    return c != 0 ? c < 0 : name < o.name;
  }
};

// The variables of a store in GetNextVariableName order of that one store.
std::set<NamedVariable> VariablesOf(VarStoreInfo* store) {
  // A std::set, so callers iterate by NamedVariable's ordering, whatever order the records have in
  // the store.
  std::set<NamedVariable> out;
  // Sized from the whole store, so a name held in it fits: a 0x10000-byte store gives 32769
  // characters. The zero fill makes the first name empty, which starts the enumeration.
  std::vector<CHAR16> name(store->size / sizeof(CHAR16) + 1, 0);
  EFI_GUID guid{};
  // The guard ends the loop even if a damaged store makes the enumeration go in circles: a record
  // takes at least one byte, so there can't be more names than bytes.
  for (UINT64 guard = 0; guard < store->size; ++guard) {
    // The call gets size by pointer, so the full capacity is set again before each round. name and
    // guid are left as they are, because the last result is the key for the next search.
    UINTN size = name.size() * sizeof(CHAR16);
    if (StoreGetNextName(&size, name.data(), &guid, store) != EFI_SUCCESS) break;
    out.insert({guid, std::u16string(name.data())});
  }
  return out;
}

// The variables of an NVRAM volume's bytes; none when they hold no readable store.
std::set<NamedVariable> VariablesOfVolume(std::vector<uint8_t> bytes) {
  // bytes is this function's own copy, so setting up and scanning the store can't disturb the
  // caller's image. The descriptor points into that copy, and the returned names are copied out
  // before it goes away.
  try {
    BankLayout layout = StoreLayoutOf(bytes.data(), bytes.size(), bytes.size(), "the volume");
    VarStoreInfo store{};
    store.base = bytes.data();
    store.size = bytes.size();
    store.flags = STORE_NV;
    store.firstRecordOffset = layout.firstRecordOffset;
    StoreReset(&store);
    ScanStoreEnd(&store);
    return VariablesOf(&store);
  } catch (const CommandError&) {
    // As a before set, this empty result makes PrintAdded list everything found afterwards.
    return {};
  }
}

void PrintAdded(const char* what, const std::set<NamedVariable>& before, const std::set<NamedVariable>& after) {
  for (const NamedVariable& v : after) {
    if (before.count(v) == 0) std::printf("%s %s %s\n", what, GuidText(v.guid).c_str(), NameText(v.name).c_str());
  }
}


// What an NVRAM volume's bytes hold, against what the protocol expects of it (a firmware volume whose
// length field is `expected` bytes and whose file is the NVAR store's): empty when they hold that.
std::string VolumeMismatch(const uint8_t* bytes, uint64_t size, uint64_t expected) {
  if (size < FV_HEADER_LENGTH || ReadLe32(bytes + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) {
    if (std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0xFF; })) return "erased flash, no volume";
    return "no firmware-volume header (no \"_FVH\" signature)";
  }
  const uint64_t length = ReadLe64(bytes + FV_LENGTH_OFFSET);
  if (length != expected) return "a firmware volume whose length field is " + Hex(length);
  const uint32_t header = StoreHeaderLengthBounded(bytes, size);
  if (header == 0) return "a firmware volume with a damaged header";
  if (header + FFS_FILE_HEADER_SIZE > size || std::memcmp(bytes + header, &NvStoreFileGuid, sizeof(EFI_GUID)) != 0) {
    return "a firmware volume that holds no NVAR store file";
  }
  return "";
}

// Writes FILE back when the service changed its flash.
void SaveWhenChanged(ImageFile& image, ToolPlatform& service) {
  // The whole flash is compared, so a run that changes nothing leaves FILE untouched. Both
  // commands call this ahead of their status check, which keeps in FILE whatever a failed call had
  // already written.
  std::vector<uint8_t> flash = service.FlashContents();
  if (flash != image.Bytes()) {
    image.Bytes() = std::move(flash);
    image.Save();
  }
}

int Merge(const std::vector<std::string>& argv) {
  Args args(argv, ImageCommandOptions({"from"}), {"replace", kFormatOption});
  args.Positional(0);
  const bool replace = args.Flag("replace");
  const std::string from = args.Required("from");
  WritableImage writable = OpenForWriting(ImageOptionsFrom(args), args.Flag(kFormatOption), false);
  ImageFile& image = writable.file;
  // IMAGE is written too: a second command must not write it meanwhile.
  std::optional<ImageLock> fromLock;
  if (!SameFile(from, image.Path())) fromLock.emplace(ImageLock::Acquire(from));
  std::vector<uint8_t> target = ReadInputFile(from, "--from");
  const std::set<NamedVariable> before = VariablesOfVolume(target);

  ToolPlatform service(image.Bank().size);
  service.ReportStartUp();
  service.LoadFlashStores(image);
  PrintStartUpReport(service);
  sim::NvramUpdateClient client(service.platform());
  const EFI_STATUS status = client.Merge(target, replace);
  // A failed merge leaves both files as they were.
  if (EFI_ERROR(status)) {
    std::string detail;
    const std::string found = VolumeMismatch(target.data(), target.size(), target.size());
    if (!found.empty()) {
      detail = ": '" + from + "' (--from) must be one NVRAM volume whose length field is the file's size " +
               Hex(target.size()) + ", with the NVAR store file; it holds " + found;
    } else if (replace && target.size() != image.Bank().size) {
      detail = ": with --replace, '" + from + "' (--from, " + Hex(target.size()) + " bytes) must be as large as the NV store of '" +
               image.Path() + "' (" + Hex(image.Bank().size) + " bytes)";
    }
    throw CommandError{"MergeIntoImage answered " + StatusText(status) + detail + "; neither file was changed"};
  }
  SaveWhenChanged(image, service);
  ReplaceFile(from, target.data(), target.size(), "image '" + from + "'");
  PrintAdded("added", before, VariablesOfVolume(target));
  if (replace) std::printf("the NV store of '%s' now holds the merged image\n", image.Path().c_str());
  std::printf("%s\n", StatusText(status).c_str());
  return kExitOk;
}

int Switch(const std::vector<std::string>& argv) {
  Args args(argv, ImageCommandOptions({"main", "backup", "size"}), {kFormatOption});
  args.Positional(0);
  const uint64_t main = ParseNumber(args.Required("main"), "--main");
  const uint64_t backup = args.Number("backup").value_or(0);
  const uint64_t size = ParseNumber(args.Required("size"), "--size");
  WritableImage writable = OpenForWriting(ImageOptionsFrom(args), args.Flag(kFormatOption), false);
  ImageFile& image = writable.file;

  ToolPlatform service(std::max<uint64_t>(image.Bank().size, size));
  service.ReportStartUp();
  service.LoadFlashStores(image);
  PrintStartUpReport(service);
  const uint64_t base = service.FlashBase();
  std::set<NamedVariable> before;
  if (main >= base && main - base < image.Bytes().size() && size <= image.Bytes().size() - (main - base)) {
    const auto start = image.Bytes().begin() + static_cast<std::ptrdiff_t>(main - base);
    before = VariablesOfVolume(std::vector<uint8_t>(start, start + static_cast<std::ptrdiff_t>(size)));
  }
  sim::NvramUpdateClient client(service.platform());
  const EFI_STATUS status = client.Switch(main, backup, size);
  // A failed switch leaves FILE as it was.
  if (EFI_ERROR(status)) {
    std::string detail;
    if (main < base || main - base >= image.Bytes().size() || size > image.Bytes().size() - (main - base)) {
      detail = "; --main " + Hex(main) + " with --size " + Hex(size) + " does not lie inside '" + image.Path() + "'";
    } else {
      const std::string found = VolumeMismatch(image.Bytes().data() + (main - base), size, size);
      if (!found.empty()) {
        detail = "; the new main bank at " + Hex(main) + " (offset " + Hex(main - base) + " of '" + image.Path() +
                 "') must hold an NVRAM volume of " + Hex(size) + " bytes (--size) with the NVAR store file; it holds " + found;
      }
    }
    throw CommandError{"SwitchNvramRegion answered " + StatusText(status) + " (the image is mapped at " + Hex(base) +
                       "-" + Hex(base + image.Bytes().size() - 1) + ")" + detail + "; '" + image.Path() + "' was not changed"};
  }
  SaveWhenChanged(image, service);
  const std::string backupText = backup != 0 ? "backup " + Hex(backup) + " (offset " + Hex(backup - base) + ")" : "no backup";
  std::printf("the NV store now lives at main %s (offset %s), %s, %s bytes per bank\n", Hex(main).c_str(),
              Hex(main - base).c_str(), backupText.c_str(), Hex(size).c_str());
  PrintAdded("copied", before, VariablesOf(service.NvStore()));
  std::printf("%s\n", StatusText(status).c_str());
  return kExitOk;
}

}  // namespace

Command NvramMergeCommand() {
  return {"nvram", "merge", "merge the surviving variables into a new NVRAM image", kMergeUsage, Merge};
}
Command NvramSwitchCommand() {
  return {"nvram", "switch", "move the NV store to a new flash region", kSwitchUsage, Switch};
}

}  // namespace smmvar
