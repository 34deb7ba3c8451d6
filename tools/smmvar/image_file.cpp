// Reading, creating and writing NVRAM image files.
#include "smmvar/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <iterator>
#include <utility>

#include "common/bytes.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "smmvar/file_input.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace smmvar {

namespace {

constexpr uint8_t kErasedByte = 0xFF;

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
  if (options.storeSize && *options.storeSize >= NVAR_STORE_SIZE_LIMIT) {
    throw UsageError{"--store-size " + Hex(*options.storeSize) + " is past the format's limit: a store must be smaller than " +
                     Hex(NVAR_STORE_SIZE_LIMIT) + " bytes, or a link cut by a power loss could lead into another variable"};
  }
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
  // Two banks of the largest store, with 1 MiB to spare.
  return FromBytes(options, ReadBoundedFile(options.path, kMaxStoreSize * kMaxBanks + (1u << 20), "", "image "));
}

ImageFile ImageFile::FromBytes(const ImageOptions& options, std::vector<uint8_t> bytes) {
  ImageFile image;
  image.path_ = options.path;
  image.bytes_ = std::move(bytes);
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
  return FileExists(options.path) ? Open(options) : Create(options, newStoreSize);
}

ImageFile ImageFile::Create(const ImageOptions& options, uint64_t newStoreSize) {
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

std::vector<uint8_t> ReadInputFile(const std::string& path, const std::string& what) {
  // No store holds more; an endless input (/dev/zero) stops there instead of filling the memory.
  return ReadBoundedFile(path, kMaxStoreSize, what + ": ");
}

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
  const uint64_t minimum = STORE_HEADERS_SIZE + GUID_TABLE_ENTRY_SIZE;
  if (size < minimum) {
    throw CommandError{"a store of " + Plural(size, "byte") + " cannot hold its headers and GUID table (at least " +
                       Plural(minimum, "byte") + ")"};
  }
  std::memset(bank, kErasedByte, size);
  WriteStoreHeaders(bank, size, size, BANK_STORED_IN_USE);
}


}  // namespace smmvar
