// Reading, creating and writing NVRAM image files.
#include "smmvar/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <iterator>

#include "common/bytes.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace smmvar {

namespace {

// Stored State byte of a bank that holds valid data and is in use: the state of a freshly built header.
constexpr uint8_t kBankInUseState = 0xF0;
constexpr uint8_t kErasedByte = 0xFF;
// Firmware-volume fields a new image gets besides those the store reads.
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
constexpr uint32_t kFfsSizeMax = 0xFFFFFF;
constexpr uint8_t kFfsTypeRaw = 0x01;
constexpr uint8_t kFfsFixedFileChecksum = 0xAA;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Plural(uint64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  // C stdio: a directory or an unreadable device gives an error code here, not an exception.
  errno = 0;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) {
    throw CommandError{"cannot read image '" + path + "': " + std::strerror(errno != 0 ? errno : EIO)};
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (bytes.size() > kMaxStoreSize * kMaxBanks + (1u << 20)) {
      std::fclose(in);
      throw CommandError{"cannot read image '" + path + "': larger than " + Hex(kMaxStoreSize * kMaxBanks) + " bytes"};
    }
  }
  int error = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(in);
  if (error != 0) throw CommandError{"cannot read image '" + path + "': " + std::strerror(error)};
  return bytes;
}

// The volume length field of the firmware-volume header at bank, or nullopt for a raw store.
std::optional<uint64_t> VolumeLengthOf(const uint8_t* bank, uint64_t available) {
  if (available < FV_SIGNATURE_OFFSET + 4 || ReadLe32(bank + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return std::nullopt;
  return ReadLe64(bank + FV_LENGTH_OFFSET);
}

}  // namespace

std::set<std::string> ImageValueOptions() { return {kImageOption, kStoreSizeOption}; }

ImageOptions ImageOptionsFrom(const Args& args) {
  ImageOptions options;
  options.path = args.Required(kImageOption);
  if (options.path.empty()) throw UsageError{"--image needs a file name"};
  options.storeSize = args.Number(kStoreSizeOption);
  if (options.storeSize && *options.storeSize == 0) throw UsageError{"--store-size must not be 0"};
  if (auto banks = args.Number(kBanksOption)) {
    if (*banks < 1 || *banks > kMaxBanks) {
      throw UsageError{"--banks must be 1 or " + std::to_string(kMaxBanks) + ", not " + std::to_string(*banks)};
    }
    options.banks = static_cast<uint32_t>(*banks);
  }
  return options;
}

BankLayout StoreLayoutOf(const uint8_t* bank, uint64_t size, uint64_t available, const std::string& what) {
  BankLayout layout;
  layout.size = size;
  if (VolumeLengthOf(bank, std::min(size, available))) {
    uint32_t header = StoreHeaderLengthBounded(bank, std::min(size, available));
    if (header == 0) {
      std::string detail = available < FV_EXT_HEADER_OFFSET_OFFSET + 2
                               ? "it is cut short"
                               : "header length " + std::to_string(ReadLe16(bank + FV_HEADER_LENGTH_OFFSET)) +
                                     ", extended-header offset " +
                                     std::to_string(ReadLe16(bank + FV_EXT_HEADER_OFFSET_OFFSET));
      throw CommandError{what + " has the firmware-volume signature \"_FVH\" but a damaged header (" + detail + ")"};
    }
    layout.headerLength = header;
    layout.firstRecordOffset = header + FFS_FILE_HEADER_SIZE;
  }
  uint64_t minimum = static_cast<uint64_t>(layout.firstRecordOffset) + GUID_TABLE_ENTRY_SIZE;
  if (size < minimum) {
    throw CommandError{what + ": a store of " + Plural(size, "byte") + " cannot hold its " +
                       (layout.FirmwareVolume() ? "headers and " : "") + "GUID table (at least " +
                       Plural(minimum, "byte") + ")"};
  }
  return layout;
}

ImageFile ImageFile::Open(const ImageOptions& options) {
  ImageFile image;
  image.path_ = options.path;
  image.bytes_ = ReadWholeFile(options.path);
  const uint64_t fileSize = image.bytes_.size();
  const std::string name = "image '" + options.path + "'";
  if (fileSize == 0) throw CommandError{name + " is empty"};
  const uint32_t banks = options.banks == 0 ? 1 : options.banks;

  uint64_t storeSize = 0;
  if (options.storeSize) {
    storeSize = *options.storeSize;
  } else if (auto volumeLength = VolumeLengthOf(image.bytes_.data(), fileSize)) {
    storeSize = *volumeLength;
    if (storeSize == 0) throw CommandError{name + ": the firmware volume's length field is 0; give --store-size"};
  } else {
    storeSize = fileSize / banks;
  }
  if (storeSize > fileSize / banks) {
    throw CommandError{name + " holds " + Plural(fileSize, "byte") + ", fewer than " + std::to_string(banks) +
                       " store" + (banks == 1 ? "" : "s") + " of " + Plural(storeSize, "byte") + " (" +
                       Hex(storeSize) + (options.storeSize ? ", from --store-size)" : ", the firmware volume's length)")};
  }
  if (storeSize > kMaxStoreSize) throw CommandError{name + ": a store of " + Hex(storeSize) + " bytes is larger than " + Hex(kMaxStoreSize)};
  for (uint32_t i = 0; i < banks; ++i) {
    image.banks_.push_back(BankLayout{});
    image.banks_.back().offset = i * storeSize;
    image.banks_.back().size = storeSize;
    image.RefreshBank(i);
  }
  return image;
}

ImageFile ImageFile::OpenOrCreate(const ImageOptions& options, uint64_t newStoreSize) {
  if (FileExists(options.path)) return Open(options);
  ImageFile image;
  image.path_ = options.path;
  image.created_ = true;
  const uint32_t banks = options.banks == 0 ? 1 : options.banks;
  const uint64_t storeSize = options.storeSize.value_or(newStoreSize);
  if (storeSize == 0 || storeSize % sim::kFlashBlockSize != 0 || storeSize > kMaxNewStoreSize) {
    throw UsageError{"--store-size of a new image must be a non-zero multiple of " + std::to_string(sim::kFlashBlockSize) +
                     " bytes up to " + Hex(kMaxNewStoreSize)};
  }
  image.bytes_.assign(storeSize * banks, kErasedByte);
  // The main bank gets the header; a backup bank stays erased, which makes it the one not in use.
  FormatErasedBank(image.bytes_.data(), storeSize);
  for (uint32_t i = 0; i < banks; ++i) {
    image.banks_.push_back(BankLayout{});
    image.banks_.back().offset = i * storeSize;
    image.banks_.back().size = storeSize;
    image.RefreshBank(i);
  }
  return image;
}

void ImageFile::RefreshBank(size_t index) {
  BankLayout& bank = banks_.at(index);
  std::string what = "image '" + path_ + "'";
  if (banks_.size() > 1) what += " bank " + std::to_string(index);
  BankLayout fresh = StoreLayoutOf(bytes_.data() + bank.offset, bank.size, bytes_.size() - bank.offset, what);
  fresh.offset = bank.offset;
  bank = fresh;
}

void ImageFile::Save() const { ReplaceFile(path_, bytes_.data(), bytes_.size(), "image '" + path_ + "'"); }

void ReplaceFile(const std::string& path, const uint8_t* bytes, size_t size, const std::string& what) {
  // The bytes go to the file a symbolic link names, and the new file keeps the old one's permissions:
  // the rename below would otherwise replace the link, or the mode, by a new regular file.
  std::error_code error;
  std::filesystem::path target = std::filesystem::weakly_canonical(path, error);
  if (error) target = path;
  const auto existing = std::filesystem::status(target, error);
  const bool exists = !error && std::filesystem::exists(existing);
  if (exists && access(target.c_str(), W_OK) != 0) {
    throw CommandError{"cannot write " + what + ": " + std::strerror(errno)};
  }
  const std::string temporary = target.string() + ".smmvar-new";
  {
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr) throw CommandError{"cannot write " + what + ": " + std::strerror(errno)};
    bool written = std::fwrite(bytes, 1, size, out) == size;
    int error = errno;
    if (std::fclose(out) != 0 && written) {
      written = false;
      error = errno;
    }
    if (!written) {
      std::remove(temporary.c_str());
      throw CommandError{"cannot write " + what + ": " + std::strerror(error)};
    }
  }
  if (exists) std::filesystem::permissions(temporary, existing.permissions(), error);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    std::remove(temporary.c_str());
    throw CommandError{"cannot write " + what + ": " + std::strerror(error)};
  }
}

void CheckVolumeLength(const ImageFile& image, size_t bank) {
  const BankLayout& layout = image.Bank(bank);
  if (!layout.FirmwareVolume()) return;
  const uint64_t volumeLength = ReadLe64(image.BankBytes(bank) + FV_LENGTH_OFFSET);
  if (volumeLength == layout.size) return;
  std::string what = "image '" + image.Path() + "'";
  if (image.BankCount() > 1) what += " bank " + std::to_string(bank);
  throw CommandError{what + ": the firmware volume's length " + std::to_string(volumeLength) +
                     " differs from the store size " + std::to_string(layout.size) +
                     " (--store-size); the service loads a store only at its volume's length"};
}

BankChoice ChooseBank(const ImageFile& image) {
  BankChoice choice;
  UINT8 state[kMaxBanks] = {BANK_STATE_INVALID, BANK_STATE_INVALID};
  for (size_t i = 0; i < image.BankCount() && i < kMaxBanks; ++i) {
    const BankLayout& layout = image.Bank(i);
    const uint8_t* bank = image.BankBytes(i);
    if (layout.FirmwareVolume() && layout.headerLength + FFS_STATE_OFFSET < layout.size) {
      choice.stored[i] = bank[layout.headerLength + FFS_STATE_OFFSET];
    }
    state[i] = BankState(bank, layout.size);
  }
  bool backupUsable = false;
  bool preferMain = Prefer(state[0], state[1], &backupUsable);
  choice.current = !preferMain && backupUsable ? 1 : 0;
  choice.usable = preferMain || backupUsable;
  return choice;
}

std::string BankStateText(uint8_t stored) {
  switch (stored) {
    case BANK_STORED_ERASED: return "erased or no header";
    case BANK_STORED_UNDER_CONSTRUCTION: return "under construction";
    case BANK_STORED_DATA_VALID: return "data valid, not yet in use";
    case BANK_STORED_IN_USE: return "in use";
    case BANK_STORED_DELETED: return "deleted";
  }
  return BankStateUsable(BankStateOfStored(stored)) ? "usable" : "invalid";
}

void FormatErasedBank(uint8_t* bank, uint64_t size) {
  const uint64_t minimum = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE + GUID_TABLE_ENTRY_SIZE;
  if (size < minimum) {
    throw CommandError{"a store of " + Plural(size, "byte") + " cannot hold its headers and GUID table (at least " +
                       Plural(minimum, "byte") + ")"};
  }
  std::memset(bank, kErasedByte, size);
  // Firmware-volume header: one block-map entry of erase blocks, then the terminating {0, 0} entry.
  std::memset(bank, 0, FV_HEADER_LENGTH);
  std::memcpy(bank + kFvFileSystemGuidOffset, kNvDataFvGuid, sizeof kNvDataFvGuid);
  WriteLe64(bank + FV_LENGTH_OFFSET, size);
  WriteLe32(bank + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  WriteLe32(bank + kFvAttributesOffset, kFvAttributes);
  WriteLe16(bank + FV_HEADER_LENGTH_OFFSET, FV_HEADER_LENGTH);
  WriteLe16(bank + FV_EXT_HEADER_OFFSET_OFFSET, 0);
  bank[kFvRevisionOffset] = kFvRevision;
  WriteLe32(bank + kFvBlockMapOffset, static_cast<uint32_t>(size / sim::kFlashBlockSize));
  WriteLe32(bank + kFvBlockMapOffset + 4, static_cast<uint32_t>(sim::kFlashBlockSize));
  uint16_t sum = 0;
  for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) sum = static_cast<uint16_t>(sum + ReadLe16(bank + i));
  WriteLe16(bank + kFvChecksumOffset, static_cast<uint16_t>(0x10000 - sum));

  // FFS file header of the store: a raw file named by this tool's GUID, whose State byte is the bank state.
  uint8_t* file = bank + FV_HEADER_LENGTH;
  std::memset(file, 0, FFS_FILE_HEADER_SIZE);
  std::memcpy(file, kStoreFileGuid, sizeof kStoreFileGuid);
  file[kFfsTypeOffset] = kFfsTypeRaw;
  WriteLe24(file + kFfsSizeOffset, static_cast<uint32_t>(std::min<uint64_t>(size - FV_HEADER_LENGTH, kFfsSizeMax)));
  uint8_t headerSum = 0;
  for (uint32_t i = 0; i < FFS_FILE_HEADER_SIZE - 1; ++i) headerSum = static_cast<uint8_t>(headerSum + file[i]);
  file[kFfsIntegrityOffset] = static_cast<uint8_t>(0x100 - headerSum);
  file[kFfsIntegrityOffset + 1] = kFfsFixedFileChecksum;
  file[FFS_STATE_OFFSET] = kBankInUseState;
}

std::vector<uint8_t> ReadDataFile(const std::string& path, const std::string& what) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw CommandError{what + ": cannot read '" + path + "': Is a directory"};
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw CommandError{what + ": cannot read '" + path + "': " + std::strerror(errno)};
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    // No store holds more; an endless input (/dev/zero) stops here instead of filling the memory.
    if (bytes.size() > kMaxStoreSize) {
      std::fclose(in);
      throw CommandError{what + ": '" + path + "' is larger than " + std::to_string(kMaxStoreSize) + " bytes"};
    }
  }
  const int readError = std::ferror(in) ? errno : 0;
  std::fclose(in);
  if (readError != 0) throw CommandError{what + ": cannot read '" + path + "': " + std::strerror(readError)};
  return bytes;
}

}  // namespace smmvar
