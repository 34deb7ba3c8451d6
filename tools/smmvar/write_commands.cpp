// smmvar set / delete: one SetVariable through the service's SetVariable entry, on the NV store held
// by an NVRAM image file (or on the volatile store, which the one-shot command then loses, as a
// reboot would). The image is loaded into a simulated NOR flash part, the driver writes it through
// its flash interface, and the part is saved back to the file afterwards.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "platform/platform.h"
#include "platform/status_name.h"
#include "smm/glue.h"
#include "smmvar/command.h"
#include "update/scratch_area.h"
#include "update/set_variable_entry.h"
#include "update/store_access.h"
#include "update/store_header.h"

namespace smmvar {
namespace {

constexpr uint64_t kDefaultStoreSize = 0x40000;
constexpr uint64_t kTopOfFourGiB = 0x100000000ull;  // the firmware flash is mapped below 4 GiB
constexpr uint64_t kMinScratchSlot = 0x10000;
constexpr uint8_t kBankInUse = 0xF0;  // stored FFS state byte: header and data valid, in use
// Firmware-volume fields a fresh image gets besides those the store reads.
constexpr uint32_t kFvZeroVectorSize = 16;
constexpr uint32_t kFvFileSystemGuidOffset = 16;
constexpr uint32_t kFvAttributesOffset = 44;
constexpr uint32_t kFvChecksumOffset = 50;
constexpr uint32_t kFvRevisionOffset = 55;
constexpr uint32_t kFvBlockMapOffset = 56;
constexpr uint8_t kFvRevision = 2;
constexpr uint32_t kFvAttributes = 0x0004FEFF;
// EFI_SYSTEM_NV_DATA_FV_GUID {FFF12B8D-7696-4C8B-A985-2747075B4F50}
constexpr uint8_t kNvDataFvGuid[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                       0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
// FFS file header of the variable store: a raw file named by this tool's own GUID.
constexpr uint8_t kStoreFileGuid[16] = {0x3B, 0x1C, 0x7E, 0x51, 0x2A, 0x64, 0x4F, 0x41,
                                        0x9E, 0x0D, 0x6A, 0x58, 0x93, 0x2C, 0x17, 0xB4};
constexpr uint32_t kFfsIntegrityOffset = 16;
constexpr uint32_t kFfsTypeOffset = 18;
constexpr uint32_t kFfsSizeOffset = 20;
constexpr uint8_t kFfsTypeRaw = 0x01;
constexpr uint8_t kFfsFixedFileChecksum = 0xAA;

const char* const kSetUsage =
    "usage: smmvar set --image FILE GUID NAME --attrs A (--hex DATA | --file F) [--append]\n"
    "                  [--store-size N]\n\n"
    "Writes the variable NAME under GUID through the service's SetVariable. With EFI_VARIABLE_NON_VOLATILE\n"
    "(0x01) in A it lands in the NV store of the image; without it in the volatile store, which is lost\n"
    "when the command ends, as at a reboot. --append adds EFI_VARIABLE_APPEND_WRITE (0x40).\n"
    "A missing FILE is created as an erased flash part of --store-size bytes (default 0x40000) with a\n"
    "firmware-volume and file header. The image is written back afterwards.\n";
const char* const kDeleteUsage =
    "usage: smmvar delete --image FILE GUID NAME [--store-size N]\n\n"
    "Deletes the variable NAME under GUID (a SetVariable with no data and no attributes).\n";

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      throw UsageError{"NAME is not valid UTF-8"};
    }
    if (extra != 0 && i + extra >= text.size()) throw UsageError{"NAME is not valid UTF-8"};
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) throw UsageError{"NAME is not valid UTF-8"};
      cp = cp << 6 | (cc & 0x3F);
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  if (out.empty()) throw UsageError{"NAME is empty"};
  if (out.find(u'\0') != std::u16string::npos) throw UsageError{"NAME contains a NUL character"};
  return out;
}

EFI_GUID ParseGuid(const std::string& text) {
  EFI_GUID guid;
  if (!GuidFromText(text.c_str(), text.size(), &guid)) throw UsageError{"'" + text + "' is not a GUID"};
  return guid;
}

std::vector<uint8_t> ParseHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError{"--hex: '" + text + "' is not hexadecimal"};
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw UsageError{"--hex: an odd number of hexadecimal digits"};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> ReadDataFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"cannot read " + path};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A freshly erased bank: firmware-volume header (72 bytes, one block map entry), the FFS file header
// of the store whose state byte says "in use", and erased records space.
std::vector<uint8_t> EmptyStoreImage(uint64_t size) {
  std::vector<uint8_t> image(size, 0xFF);
  std::fill(image.begin(), image.begin() + FV_HEADER_LENGTH, 0);
  std::fill(image.begin(), image.begin() + kFvZeroVectorSize, 0);
  std::memcpy(&image[kFvFileSystemGuidOffset], kNvDataFvGuid, sizeof(kNvDataFvGuid));
  WriteLe64(&image[FV_LENGTH_OFFSET], size);
  WriteLe32(&image[FV_SIGNATURE_OFFSET], FV_SIGNATURE);
  WriteLe32(&image[kFvAttributesOffset], kFvAttributes);
  WriteLe16(&image[FV_HEADER_LENGTH_OFFSET], FV_HEADER_LENGTH);
  WriteLe16(&image[FV_EXT_HEADER_OFFSET_OFFSET], 0);
  image[kFvRevisionOffset] = kFvRevision;
  WriteLe32(&image[kFvBlockMapOffset], static_cast<uint32_t>(size / sim::kFlashBlockSize));
  WriteLe32(&image[kFvBlockMapOffset + 4], static_cast<uint32_t>(sim::kFlashBlockSize));
  // The terminating block-map entry {0, 0} is already zero.
  uint16_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(&image[i]));
  WriteLe16(&image[kFvChecksumOffset], static_cast<uint16_t>(0x10000 - sum));

  uint8_t* file = &image[FV_HEADER_LENGTH];
  std::memcpy(file, kStoreFileGuid, sizeof(kStoreFileGuid));
  file[kFfsTypeOffset] = kFfsTypeRaw;
  file[kFfsTypeOffset + 1] = 0;  // attributes
  WriteLe24(file + kFfsSizeOffset, static_cast<uint32_t>(size - FV_HEADER_LENGTH));
  file[kFfsIntegrityOffset] = 0;
  file[kFfsIntegrityOffset + 1] = 0;
  uint8_t headerSum = 0;
  for (uint32_t i = 0; i < FFS_FILE_HEADER_SIZE - 1; ++i) headerSum = static_cast<uint8_t>(headerSum + file[i]);
  file[kFfsIntegrityOffset] = static_cast<uint8_t>(0x100 - headerSum);
  file[kFfsIntegrityOffset + 1] = kFfsFixedFileChecksum;
  file[FFS_STATE_OFFSET] = kBankInUse;
  return image;
}

// The service on a simulated platform, with the NV store served by the flash part and an empty
// volatile store. Start-up proper (hand-over, banks, defaults) is not run: the store is set up the
// way the bank load would leave it for an image whose bank is in use.
class ImageService {
 public:
  ImageService(std::vector<uint8_t> flashImage, uint64_t storeSize)
      : part_(kTopOfFourGiB - flashImage.size(), std::move(flashImage)), flash_(platform_, part_) {
    d_ = static_cast<VarDriver*>(platform_.AllocateImageData(sizeof(VarDriver)));
    EFI_STATUS s = SmmGlueConstructor(d_, platform_.ImageHandle(), platform_.SystemTable());
    if (EFI_ERROR(s)) throw CommandError{"the platform did not start: " + sim::StatusName(s)};
    CoreStateInit(d_);
    storeSize_ = storeSize;
    if (EFI_ERROR(ScratchAreaSetUp(d_, static_cast<UINT32>(std::max(storeSize, kMinScratchSlot))))) {
      throw CommandError{"no SMRAM for the scratch area"};
    }
    nvImage_ = static_cast<UINT8*>(AllocateSmramPages(d_, EFI_SIZE_TO_PAGES(storeSize)));
    volImage_ = static_cast<UINT8*>(AllocateSmramPages(d_, EFI_SIZE_TO_PAGES(VOLATILE_STORE_SIZE)));
    if (nvImage_ == nullptr || volImage_ == nullptr) throw CommandError{"no SMRAM for the store images"};
    FlashInterface* iface = flash_.Provider().Interface();
    if (EFI_ERROR(iface->Read(part_.Base(), storeSize, nvImage_))) throw CommandError{"cannot read the flash part"};
    UINT32 header = StoreHeaderLengthBounded(nvImage_, storeSize);
    if (header == 0 || header + FFS_FILE_HEADER_SIZE >= storeSize) {
      throw CommandError{"the image does not start with a firmware-volume header; set and delete need an NV store image"};
    }
    FlashStoreAccessSetUp(d_, iface, part_.Base(), 0, nvImage_);
    std::memset(volImage_, 0xFF, VOLATILE_STORE_SIZE);

    StoreList& list = d_->core.storeList;
    VarStoreInfo& nv = list.stores[0];
    nv.base = nvImage_;
    nv.size = storeSize;
    nv.flags = STORE_NV;
    nv.firstRecordOffset = header + FFS_FILE_HEADER_SIZE;
    nv.ops = &d_->update.flashStoreAccess.operations;
    StoreReset(&nv);
    ScanStoreEnd(&nv);
    VarStoreInfo& vol = list.stores[1];
    vol.base = volImage_;
    vol.size = VOLATILE_STORE_SIZE;
    vol.ops = &MemoryStoreAccess;
    StoreReset(&vol);
    ScanStoreEnd(&vol);
    list.count = 2;
    list.nvStore = &nv;
    list.volatileStore = &vol;
    if (IndexCreate(d_) == EFI_SUCCESS) IndexRebuild(d_);
  }
  ~ImageService() {
    IndexDestroy(d_);
    ScratchAreaRelease(d_);
    if (nvImage_ != nullptr) FreeSmramPages(d_, nvImage_, EFI_SIZE_TO_PAGES(storeSize_));
    if (volImage_ != nullptr) FreeSmramPages(d_, volImage_, EFI_SIZE_TO_PAGES(VOLATILE_STORE_SIZE));
    SmmGlueTeardown(d_);
    platform_.FreeImageData(d_);
  }

  VarDriver* d() { return d_; }
  sim::FlashPart& part() { return part_; }

 private:
  sim::Platform platform_;
  sim::FlashPart part_;
  sim::PlatformFlash flash_;
  VarDriver* d_ = nullptr;
  uint64_t storeSize_ = 0;
  UINT8* nvImage_ = nullptr;
  UINT8* volImage_ = nullptr;
};

struct Image {
  std::vector<uint8_t> bytes;
  uint64_t storeSize;
};

Image LoadOrCreate(const std::string& path, std::optional<uint64_t> storeSizeOption) {
  Image image;
  if (!std::filesystem::exists(path)) {
    uint64_t size = storeSizeOption.value_or(kDefaultStoreSize);
    if (size == 0 || size % sim::kFlashBlockSize != 0 || size > 0x1000000) {
      throw UsageError{"--store-size must be a non-zero multiple of 4 KiB up to 16 MiB"};
    }
    image.bytes = EmptyStoreImage(size);
    image.storeSize = size;
    return image;
  }
  try {
    image.bytes = sim::FlashPart::ReadImageFile(path);
  } catch (const std::exception& e) {
    throw CommandError{path + ": " + e.what()};
  }
  uint64_t size = image.bytes.size();
  if (storeSizeOption) {
    size = *storeSizeOption;
  } else if (StoreHeaderLengthBounded(image.bytes.data(), image.bytes.size()) != 0) {
    size = ReadLe64(&image.bytes[FV_LENGTH_OFFSET]);
  }
  if (size == 0 || size > image.bytes.size() || size % sim::kFlashBlockSize != 0) {
    throw CommandError{path + ": a store of " + std::to_string(size) + " bytes does not fit a file of " +
                       std::to_string(image.bytes.size()) + " bytes in whole 4 KiB blocks"};
  }
  image.storeSize = size;
  return image;
}

void SaveImage(const std::string& path, const sim::FlashPart& part) {
  try {
    part.SaveFile(path);
  } catch (const std::exception& e) {
    throw CommandError{"cannot write " + path + ": " + e.what()};
  }
}

int RunSetVariable(const std::string& imagePath, std::optional<uint64_t> storeSize, const std::string& guidText,
                   const std::string& nameText, UINT32 attributes, std::vector<uint8_t> data) {
  EFI_GUID guid = ParseGuid(guidText);
  std::u16string name = Utf16FromUtf8(nameText);
  Image image = LoadOrCreate(imagePath, storeSize);
  EFI_STATUS status;
  {
    ImageService service(std::move(image.bytes), image.storeSize);
    status = SetVariableEntry(service.d(), name.data(), &guid, attributes, data.size(),
                              data.empty() ? nullptr : data.data());
    SaveImage(imagePath, service.part());
  }
  if (EFI_ERROR(status)) throw CommandError{"SetVariable answered " + sim::StatusName(status)};
  std::printf("%s\n", sim::StatusName(status).c_str());
  return kExitOk;
}

int Set(const std::vector<std::string>& argv) {
  Args args(argv, {"image", "attrs", "hex", "file", "store-size"}, {"append"});
  const std::vector<std::string>& positional = args.Positional(2);
  std::string imagePath = args.Required("image");
  std::optional<uint64_t> attrs = args.Number("attrs");
  if (!attrs) throw UsageError{"missing option --attrs"};
  if (*attrs > 0xFFFFFFFFull) throw UsageError{"--attrs does not fit 32 bits"};
  UINT32 attributes = static_cast<UINT32>(*attrs);
  if (args.Flag("append")) attributes |= EFI_VARIABLE_APPEND_WRITE;
  std::optional<std::string> hex = args.Value("hex");
  std::optional<std::string> file = args.Value("file");
  if (hex.has_value() == file.has_value()) throw UsageError{"give exactly one of --hex and --file"};
  std::vector<uint8_t> data = hex ? ParseHex(*hex) : ReadDataFile(*file);
  return RunSetVariable(imagePath, args.Number("store-size"), positional[0], positional[1], attributes, std::move(data));
}

int Delete(const std::vector<std::string>& argv) {
  Args args(argv, {"image", "store-size"}, {});
  const std::vector<std::string>& positional = args.Positional(2);
  std::string imagePath = args.Required("image");
  if (!std::filesystem::exists(imagePath)) throw CommandError{imagePath + ": no such file"};
  return RunSetVariable(imagePath, args.Number("store-size"), positional[0], positional[1], 0, {});
}

CommandRegistration setCommand({"set", "write a variable into an NVRAM image", kSetUsage, Set});
CommandRegistration deleteCommand({"delete", "delete a variable from an NVRAM image", kDeleteUsage, Delete});

}  // namespace
}  // namespace smmvar
