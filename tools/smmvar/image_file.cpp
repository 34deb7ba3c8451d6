// Reading, creating and writing NVRAM image files.
#include "smmvar/image_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <algorithm>
#include <iterator>
#include <utility>

#include "common/bytes.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "smmvar/file_input.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace smmvar {

namespace {

// NOR flash erases to all ones, so a bank filled with this byte looks like a freshly erased part.
constexpr uint8_t kErasedByte = 0xFF;

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Plural(uint64_t n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Why a new file cannot go into the folder of target: names the folder when it is read-only or not
// writable, else the system's reason.
std::string FolderRefusal(const std::filesystem::path& target, int error) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (error == EROFS) return "the folder '" + folder.string() + "' is on a read-only file system";
  if (error == EACCES || error == EPERM) return "the folder '" + folder.string() + "' is not writable (" + std::strerror(error) + ")";
  return std::strerror(error);
}

// The error_code overload keeps exists from throwing; a path that cannot be examined counts as
// missing.
bool FileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The volume length field of the firmware-volume header at bank, or nullopt for a raw store.
std::optional<uint64_t> VolumeLengthOf(const uint8_t* bank, uint64_t available) {
  // The one bounds test covers both reads: in a firmware-volume header the 8-byte length lies at
  // offset 32, directly before the signature at offset 40. The length is returned as stored, so
  // callers must compare it with the bytes they have.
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

// The signature decides the kind of store. With it, the header must also pass
// StoreHeaderLengthBounded; a 72-byte header then puts the first record at 72 + 24 = 96. Without
// it, both header fields stay 0 and records start at the bank's first byte. The offset field is
// left at 0 for the caller to fill in.
BankLayout StoreLayoutOf(const uint8_t* bank, uint64_t size, uint64_t available, const std::string& what) {
  BankLayout layout;
  layout.size = size;
  if (VolumeLengthOf(bank, std::min(size, available))) {
    uint32_t header = StoreHeaderLengthBounded(bank, std::min(size, available));
    if (header == 0) {
      // The two header fields are quoted in the message only when enough bytes are available to
      // read them.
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

namespace {

// A bank of `size` bytes at offset of the file that starts with a firmware volume of that length.
bool VolumeOfLengthAt(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  if (offset > bytes.size() || bytes.size() - offset < size) return false;
  const std::optional<uint64_t> length = VolumeLengthOf(bytes.data() + offset, size);
  return length && *length == size;
}

bool ErasedAt(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
  if (offset > bytes.size() || bytes.size() - offset < size) return false;
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + size), [](uint8_t b) { return b == kErasedByte; });
}

}  // namespace

ImageFile ImageFile::FromBytes(const ImageOptions& options, std::vector<uint8_t> bytes) {
  ImageFile image;
  image.path_ = options.path;
  image.bytes_ = std::move(bytes);
  const uint64_t fileSize = image.bytes_.size();
  const std::string name = "image '" + options.path + "'";
  if (fileSize == 0) throw CommandError{name + " is empty"};

  // The layout the file holds: the first volume's length is the store size, and a second volume of
  // that length right behind it (or an erased second half behind the first) is the backup bank. With
  // the main bank erased and a volume of half the file behind it, the backup bank holds the store.
  const std::optional<uint64_t> firstLength = VolumeLengthOf(image.bytes_.data(), fileSize);
  uint64_t fileStoreSize = 0;
  uint32_t fileBanks = 0;
  if (firstLength && *firstLength != 0) {
    fileStoreSize = *firstLength;
    if (VolumeOfLengthAt(image.bytes_, fileStoreSize, fileStoreSize) ||
        (fileSize == 2 * fileStoreSize && ErasedAt(image.bytes_, fileStoreSize, fileStoreSize))) {
      fileBanks = 2;
    } else {
      fileBanks = 1;
    }
  } else if (!firstLength && fileSize % 2 == 0 && VolumeOfLengthAt(image.bytes_, fileSize / 2, fileSize / 2) &&
             ErasedAt(image.bytes_, 0, fileSize / 2)) {
    fileStoreSize = fileSize / 2;
    fileBanks = 2;
  }

  // A second volume header that does not make two banks: right behind the first volume but of
  // another length, or at the file's half inside the first volume's claimed length. A length field
  // is damaged (or the file crafted); taken for one bank, the commands would read and write a stale
  // main bank.
  if (options.banks == 0 && fileBanks == 1) {
    std::optional<uint64_t> at;
    if (fileStoreSize < fileSize && VolumeLengthOf(image.bytes_.data() + fileStoreSize, fileSize - fileStoreSize)) {
      at = fileStoreSize;
    } else if (fileSize % 2 == 0 && fileStoreSize > fileSize / 2 && VolumeLengthOf(image.bytes_.data() + fileSize / 2, fileSize / 2)) {
      at = fileSize / 2;
    }
    if (at) {
      throw CommandError{name + " holds firmware-volume headers at offset 0 (length " + Hex(fileStoreSize) + ") and at " +
                         Hex(*at) + " (length " + Hex(*VolumeLengthOf(image.bytes_.data() + *at, fileSize - *at)) +
                         "), which do not describe two banks: a length field is damaged; give --banks 2 (with "
                         "--store-size) or --banks 1 to say the layout"};
    }
  }
  if (options.banks == 1 && fileBanks == 2 && VolumeOfLengthAt(image.bytes_, fileStoreSize, fileStoreSize)) {
    throw CommandError{name + ": --banks 1 contradicts the file, which holds two firmware volumes of " +
                       Hex(fileStoreSize) + " bytes (a main and a backup bank); leave --banks out or give --banks 2"};
  }
  const uint32_t banks = options.banks != 0 ? options.banks : fileBanks != 0 ? fileBanks : 1;

  uint64_t storeSize = 0;
  if (options.storeSize) {
    storeSize = *options.storeSize;
  } else if (fileStoreSize != 0) {
    storeSize = fileStoreSize;
  } else if (!firstLength) {
    storeSize = fileSize / banks;
  }
  if (storeSize == 0) throw CommandError{name + ": the firmware volume's length field is 0; give --store-size"};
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
  // A store size the file contradicts would read the records of a store that is not there.
  if (options.storeSize && fileStoreSize != 0 && *options.storeSize != fileStoreSize) {
    throw CommandError{name + ": the firmware volume's length " + std::to_string(fileStoreSize) +
                       " differs from the store size " + std::to_string(*options.storeSize) + " (--store-size " +
                       Hex(*options.storeSize) + "); the file contradicts it, so leave --store-size out or give " +
                       Hex(fileStoreSize) +
                       (*options.storeSize % sim::kFlashBlockSize != 0
                            ? " (a store the firmware boots from is whole " + std::to_string(sim::kFlashBlockSize) +
                                  "-byte erase blocks)"
                            : std::string())};
  }
  return image;
}

ImageFile ImageFile::OpenOrCreate(const ImageOptions& options, uint64_t newStoreSize) {
  return FileExists(options.path) ? Open(options) : Create(options, newStoreSize);
}

// Builds the image in memory only. An explicit --store-size takes precedence over newStoreSize,
// and the size is validated before anything is allocated. With the size 0x40000 and two banks, the
// buffer has 0x80000 bytes and the backup starts at 0x40000.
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
  // The layouts are derived after formatting, so the main bank is seen with its header, while the
  // erased backup has no signature and is laid out as a raw store.
  for (uint32_t i = 0; i < banks; ++i) {
    image.banks_.push_back(BankLayout{});
    image.banks_.back().offset = i * storeSize;
    image.banks_.back().size = storeSize;
    image.RefreshBank(i);
  }
  return image;
}

// The bank's offset and size are fixed when the image is opened or created; only the
// header-derived fields are worked out again. The stored layout is assigned last, so it stays as
// it was when StoreLayoutOf throws.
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
    const int error = errno;
    throw CommandError{"cannot write " + what + ": " + (error == EROFS ? FolderRefusal(target, error) : std::strerror(error))};
  }
  const std::string temporary = target.string() + ".smmvar-new";
  // A file already at that name (a killed command's, or a link planted there) is removed, never
  // opened: writing through it would change the file it links to. The new file starts private and
  // gets the old one's mode once it is complete.
  std::remove(temporary.c_str());
  {
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      const int error = errno;
      throw CommandError{"cannot write " + what + ": " + FolderRefusal(target, error)};
    }
    int error = 0;
    for (size_t done = 0; done < size && error == 0;) {
      const ssize_t n = ::write(out, bytes + done, size - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        error = errno;
      }
    }
    // On the disk before it replaces the image: else a power cut after the rename may leave an empty
    // or partial file under the image's name.
    if (error == 0 && ::fsync(out) != 0) error = errno;
    if (::close(out) != 0 && error == 0) error = errno;
    if (error != 0) {
      std::remove(temporary.c_str());
      throw CommandError{"cannot write " + what + ": " + std::strerror(error)};
    }
  }
  if (exists) {
    std::filesystem::permissions(temporary, existing.permissions(), error);
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(temporary.c_str(), 0666 & ~mask);
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    std::remove(temporary.c_str());
    throw CommandError{"cannot write " + what + ": " + FolderRefusal(target, error)};
  }
  // The rename is the folder's change: it lasts a power cut once the folder is on the disk.
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const bool synced = ::fsync(dir) == 0;
    const int error = errno;
    ::close(dir);
    if (!synced && error != EINVAL) throw CommandError{what + " is replaced, but the folder '" + folder.string() + "' did not reach the disk (" + std::strerror(error) + "): a power cut may bring the old image back"};
  }
}

ImageLock ImageLock::Acquire(const std::string& imagePath) {
  // An absolute path: the mount removes the lock file after it moved to the root folder.
  std::error_code error;
  std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(imagePath, error), error);
  if (error) target = imagePath;
  const std::string what = "image '" + imagePath + "'";
  ImageLock lock;
  lock.lockPath_ = target.string() + ".smmvar-lock";
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::open(lock.lockPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ownFile = true;
    // A lock file is a regular file of one name: a link at its name (planted, or left) would have the
    // process number written into the file it links to. It is removed, and a file of our own made.
    struct stat opened {};
    if ((fd < 0 && errno == ELOOP) || (fd >= 0 && ::fstat(fd, &opened) == 0 && (!S_ISREG(opened.st_mode) || opened.st_nlink != 1))) {
      if (fd >= 0) ::close(fd);
      if (::unlink(lock.lockPath_.c_str()) != 0 && errno != ENOENT) {
        throw CommandError{"cannot lock " + what + ": its lock file '" + lock.lockPath_ + "' is a link and cannot be removed: " +
                           std::strerror(errno)};
      }
      continue;
    }
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // A folder that takes no new file: no one can rename a new image into it either, so the lock on
      // the image file itself holds for as long as the file does.
      const int folderError = errno;
      fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw CommandError{"cannot write " + what + ": " + FolderRefusal(target, folderError)};
      ownFile = false;
    }
    if (fd < 0) throw CommandError{"cannot lock " + what + ": " + std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lockError = errno;
      std::string owner;
      if (ownFile) {
        char text[32] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) owner = std::string(text, static_cast<size_t>(n));
        while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
        if (owner.find_first_not_of("0123456789") != std::string::npos) owner.clear();
      }
      ::close(fd);
      if (lockError == EWOULDBLOCK) {
        throw CommandError{what + " is in use: another command that writes it holds its lock" +
                           (owner.empty() ? std::string() : " (process " + owner + ")") +
                           "; try again when it has finished"};
      }
      throw CommandError{"cannot lock " + what + ": " + std::strerror(lockError)};
    }
    if (!ownFile) {
      lock.fd_ = fd;
      lock.lockPath_.clear();
      return lock;
    }
    // The lock file may have been removed (its holder finished) between the open and the lock: then
    // the lock is on a file nobody else will open, and the next attempt opens the new one.
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::lstat(lock.lockPath_.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
        opened.st_ino == named.st_ino) {
      lock.fd_ = fd;
      lock.RecordOwner();
      return lock;
    }
    ::close(fd);
  }
  throw CommandError{"cannot lock " + what + ": its lock file '" + lock.lockPath_ + "' keeps changing"};
}

ImageLock::ImageLock(ImageLock&& other) noexcept : fd_(other.fd_), lockPath_(std::move(other.lockPath_)) {
  other.fd_ = -1;
  other.lockPath_.clear();
}

ImageLock::~ImageLock() {
  if (fd_ < 0) return;
  // Removed while still locked, so that a waiting command never locks a file that is going away.
  if (!lockPath_.empty()) ::unlink(lockPath_.c_str());
  ::close(fd_);
}

void ImageLock::RecordOwner() const {
  if (fd_ < 0 || lockPath_.empty()) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, text.data(), text.size(), 0);
  }
}

namespace {

std::string GuidAt(const uint8_t* p) {
  EFI_GUID guid;
  std::memcpy(&guid, p, sizeof guid);
  CHAR8 text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text);
  return reinterpret_cast<const char*>(text);
}

// Empty for an NVAR store (damaged ones too: a volume whose file is the store's by its name or its raw
// type, whose file header is still erased, or whose first record is an NVAR record or erased; or raw
// records), "erased" for an erased bank, else what the bank holds in words.
std::string BankContent(const ImageFile& image, size_t index) {
  const BankLayout& layout = image.Bank(index);
  const uint8_t* bank = image.BankBytes(index);
  if (std::all_of(bank, bank + layout.size, [](uint8_t b) { return b == kErasedByte; })) return "erased";
  if (layout.FirmwareVolume()) {
    const uint32_t file = layout.headerLength;
    if (file + FFS_FILE_HEADER_SIZE > layout.size) return "a firmware volume too small for a store file";
    EFI_GUID name;
    std::memcpy(&name, bank + file, sizeof name);
    if (std::memcmp(&name, &NvStoreFileGuid, sizeof name) == 0 || bank[file + FFS_TYPE_OFFSET] == FFS_TYPE_RAW) return "";
    if (std::all_of(bank + file, bank + file + FFS_FILE_HEADER_SIZE, [](uint8_t b) { return b == kErasedByte; })) {
      return "";
    }
    const uint64_t first = layout.firstRecordOffset;
    if (first + 4 <= layout.size &&
        (ReadLe32(bank + first) == NVAR_SIGNATURE || ReadLe32(bank + first) == NVAR_SIGNATURE_ERASED)) {
      return "";
    }
    return "a firmware volume (file system " + GuidAt(bank + FV_FILE_SYSTEM_GUID_OFFSET) +
           ") that holds no NVAR store: after its header come the bytes of another format (GUID " + GuidAt(bank + file) +
           " where the NVAR store's file " + GuidAt(reinterpret_cast<const uint8_t*>(&NvStoreFileGuid)) +
           " belongs), such as another firmware's variable store";
  }
  if (layout.size >= 4 && ReadLe32(bank) == NVAR_SIGNATURE) return "";
  char first[64];
  std::snprintf(first, sizeof first, "%02x %02x %02x %02x", bank[0], bank[1], bank[2], bank[3]);
  return std::string("unknown contents: neither a firmware-volume header nor an NVAR record (it starts with ") +
         first + ")";
}

}  // namespace

std::string ForeignContent(const ImageFile& image) {
  std::string found;
  bool store = false;
  for (size_t i = 0; i < image.BankCount(); ++i) {
    const std::string content = BankContent(image, i);
    if (content.empty()) store = true;
    if (content.empty() || content == "erased" || !found.empty()) continue;
    found = image.BankCount() > 1 ? "bank " + std::to_string(i) + " holds " + content : "it holds " + content;
  }
  return store ? std::string() : found;
}

void RefuseForeignOutput(const std::string& path, bool format, const std::string& option) {
  if (format || !FileExists(path)) return;
  ImageOptions options;
  options.path = path;
  std::string found;
  try {
    found = ForeignContent(ImageFile::Open(options));
  } catch (const CommandError& e) {
    found = e.message;
  }
  if (found.empty()) return;
  throw CommandError{option + " '" + path + "' is not an NVAR store: " + found +
                     ". Nothing was changed; give --format to let the command replace it by its own image"};
}

WritableImage OpenForWriting(const ImageOptions& options, bool format, bool createMissing) {
  ImageLock lock = ImageLock::Acquire(options.path);
  ImageFile file = createMissing ? ImageFile::OpenOrCreate(options, kDefaultStoreSize) : ImageFile::Open(options);
  const bool formatted = CheckOrFormat(file, format);
  return WritableImage{std::move(lock), std::move(file), formatted};
}

bool CheckOrFormat(ImageFile& image, bool format) {
  const std::string found = ForeignContent(image);
  if (found.empty()) return false;
  if (!format) {
    throw CommandError{"image '" + image.Path() + "' is not an NVAR store: " + found +
                       ". Nothing was changed; give --format to replace its contents by an empty NVAR store"};
  }
  std::fprintf(stderr, "smmvar: --format: image '%s' (%s) is made an empty NVAR store\n", image.Path().c_str(),
               found.c_str());
  std::fill(image.Bytes().begin(), image.Bytes().end(), kErasedByte);
  FormatErasedBank(image.BankBytes(0), image.Bank(0).size);
  for (size_t i = 0; i < image.BankCount(); ++i) image.RefreshBank(i);
  return true;
}

// Matters when --store-size overrides the length field: a volume of 0x40000 bytes opened with
// --store-size 0x20000 fits the file and passes FromBytes, but is refused here. Raw stores have no
// length field and pass.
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

// The states start as invalid, so in a one-bank image the absent backup cannot be chosen. Bank 1
// becomes current only when Prefer turns the main bank down and reports the backup usable; when
// neither is usable, current stays 0 and usable is false.
BankChoice ChooseBank(const ImageFile& image) {
  BankChoice choice;
  UINT8 state[kMaxBanks] = {BANK_STATE_INVALID, BANK_STATE_INVALID};
  for (size_t i = 0; i < image.BankCount() && i < kMaxBanks; ++i) {
    const BankLayout& layout = image.Bank(i);
    const uint8_t* bank = image.BankBytes(i);
    // The State byte is the last of the 24-byte file header, so behind a 72-byte volume header it
    // is read at offset 95. A bank without a header, or too short for this byte, keeps the 0xFF
    // default.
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
  // Bytes matching none of the exact values above are still decoded by the bank-state rules, so
  // the text agrees with them on whether the bank is usable.
  return BankStateUsable(BankStateOfStored(stored)) ? "usable" : "invalid";
}

void FormatErasedBank(uint8_t* bank, uint64_t size) {
  const uint64_t minimum = STORE_HEADERS_SIZE + GUID_TABLE_ENTRY_SIZE;
  // The size is tested before the first write, as the headers are written at fixed places in the
  // bank. The caller must own size writable bytes there.
  if (size < minimum) {
    throw CommandError{"a store of " + Plural(size, "byte") + " cannot hold its headers and GUID table (at least " +
                       Plural(minimum, "byte") + ")"};
  }
  // The fill comes first because it would wipe the headers.
  std::memset(bank, kErasedByte, size);
  WriteStoreHeaders(bank, size, size, BANK_STORED_IN_USE);
}


}  // namespace smmvar
