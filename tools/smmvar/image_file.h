// NVRAM image files as smmvar reads and writes them. A file holds one store per bank: bank i starts
// at offset i * store size. A bank either starts with a firmware-volume header (records after that
// header and the 24-byte file header) or is a raw store whose records start at its offset 0.
//
// Options shared by every command that works on an image:
//   --image FILE      the image file
//   --store-size N    bytes of one store, when the file holds more than the store; by default the
//                     firmware volume's length field, else the file size (divided by the bank count)
//   --banks N         (commands that know banks) 1, or 2 for a main bank and a backup bank behind it;
//                     by default the layout the file holds (two volumes of the header's length: two
//                     banks). A --banks or --store-size that contradicts the file is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "smmvar/command.h"
#include "core/record_format.h"
#include "update/banks.h"

namespace smmvar {

inline constexpr const char* kImageOption = "image";
inline constexpr const char* kStoreSizeOption = "store-size";
inline constexpr const char* kBanksOption = "banks";
inline constexpr const char* kFormatOption = "format";
inline constexpr uint32_t kMaxBanks = 2;
// Largest store the tool takes (a flash part's NVRAM area is far smaller).
inline constexpr uint64_t kMaxStoreSize = 64ull << 20;
// The store size of an image a writing command creates when none is given.
inline constexpr uint64_t kDefaultStoreSize = 0x40000;
// Largest store a new image gets: the largest multiple of the flash block below the format's store
// size limit (a cut chain link must reach beyond every record).
inline constexpr uint64_t kMaxNewStoreSize = NVAR_STORE_SIZE_LIMIT - 0x1000;

// Usage lines for the image options, for the --help texts.
inline constexpr const char* kImageOptionsUsage =
    "  --image FILE      NVRAM image: a firmware volume (records after its header and the 24-byte\n"
    "                    file header) or a raw store (records from offset 0)\n"
    "  --store-size N    bytes of the store when the file holds more (default: the firmware\n"
    "                    volume's length field, else the file size)\n"
    "  --banks 1|2       2: the main bank at offset 0 and the backup bank right after it, each\n"
    "                    --store-size bytes; the current bank is chosen by the bank states.\n"
    "                    Default: the layout the file holds (two firmware volumes of the header's\n"
    "                    length are two banks); a --banks or --store-size the file contradicts is\n"
    "                    refused. One bank reclaims by erasing the store in place: a power cut inside\n"
    "                    that window loses the variables not yet written back (the power-loss\n"
    "                    harness counts those cuts as 'window'); two banks never lose one that way\n";
// The --format line of the commands that write an image.
inline constexpr const char* kFormatUsage =
    "  --format          reformat an image that holds something other than an NVAR store or an erased\n"
    "                    part (another store format, unknown bytes): without it such an image is\n"
    "                    refused and left unchanged\n";

struct ImageOptions {
  std::string path;
  std::optional<uint64_t> storeSize;
  uint32_t banks = 0;  // 0: the layout the file holds (a new image: one bank)
};

// The value options every image command accepts: --image and --store-size. A command that handles
// banks adds kBanksOption to its own set.
std::set<std::string> ImageValueOptions();
// Reads the image options of a command line: --image is required (UsageError), numbers checked.
ImageOptions ImageOptionsFrom(const Args& args);

// An exclusive lock on an image, held between processes, for as long as a command may write it. The
// lock is taken on a lock file beside the image ("<image>.smmvar-lock", removed again when the lock
// ends), so that it also holds while the image is replaced by a new file renamed over it. Where the
// folder takes no new file the lock is taken on the image file itself (nobody can rename a new file
// into that folder either). CommandError naming the image when another command holds it ("in use"),
// or naming the folder when it is not writable and the image is missing.
class ImageLock {
 public:
  static ImageLock Acquire(const std::string& imagePath);
  ImageLock(ImageLock&& other) noexcept;
  ImageLock& operator=(ImageLock&&) = delete;
  ImageLock(const ImageLock&) = delete;
  ~ImageLock();
  // Writes this process's id into the lock file (after a fork, the process that now holds it).
  void RecordOwner() const;

 private:
  ImageLock() = default;
  int fd_ = -1;
  std::string lockPath_;  // empty when the image file itself is locked
};

// Where one bank's store lies in the file.
struct BankLayout {
  uint64_t offset = 0;              // of the bank from the start of the file
  uint64_t size = 0;                // store bytes (what VarStoreInfo.size gets)
  uint32_t headerLength = 0;        // firmware-volume header length; 0 for a raw store
  uint32_t firstRecordOffset = 0;   // headerLength + file header, or 0 for a raw store
  bool FirmwareVolume() const { return headerLength != 0; }
};

class ImageFile {
 public:
  // Reads the file and works out where its store(s) lie. CommandError when the file cannot be read,
  // a firmware-volume header is damaged, or the sizes do not fit the file.
  static ImageFile Open(const ImageOptions& options);
  // The same for bytes already read (options.path names the file they stand for).
  static ImageFile FromBytes(const ImageOptions& options, std::vector<uint8_t> bytes);
  // Open, or, when the file does not exist, a new image in memory: an erased flash part whose main
  // bank (storeSize bytes, default newStoreSize: whole 4 KiB blocks up to kMaxNewStoreSize, else
  // UsageError) has a valid firmware-volume and file header; a backup bank stays erased. Nothing is
  // written until Save.
  static ImageFile OpenOrCreate(const ImageOptions& options, uint64_t newStoreSize);
  // That new image, whether or not the file exists (Save replaces it).
  static ImageFile Create(const ImageOptions& options, uint64_t newStoreSize);

  const std::string& Path() const { return path_; }
  bool Created() const { return created_; }
  // The whole file.
  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

  size_t BankCount() const { return banks_.size(); }
  const BankLayout& Bank(size_t index = 0) const { return banks_.at(index); }
  uint8_t* BankBytes(size_t index = 0) { return bytes_.data() + banks_.at(index).offset; }
  const uint8_t* BankBytes(size_t index = 0) const { return bytes_.data() + banks_.at(index).offset; }
  // Works the layout of a bank out again after its bytes were replaced (a new or dropped header).
  void RefreshBank(size_t index);

  // Writes the whole image to Path(), or to the file it links to, through a temporary file renamed
  // over it that keeps the old file's permissions. CommandError when the file is not writable or the
  // write fails.
  void Save() const;

 private:
  ImageFile() = default;
  std::string path_;
  std::vector<uint8_t> bytes_;
  std::vector<BankLayout> banks_;
  bool created_ = false;
};

// The bytes of an input file (data, a store file) of at most kMaxStoreSize bytes; CommandError naming
// `what` when it cannot be read, is a directory or is larger.
std::vector<uint8_t> ReadInputFile(const std::string& path, const std::string& what);

// Replaces the file at path (or the file it links to) by the bytes, through a temporary file renamed
// over it that keeps the old file's permissions: the old file stays whole when the write fails.
// CommandError "cannot write <what>: <reason>".
void ReplaceFile(const std::string& path, const uint8_t* bytes, size_t size, const std::string& what);

// Layout of a store of `size` bytes at `bank` (which holds at least `available` bytes). CommandError
// naming `what` when the bytes have the firmware-volume signature but a damaged header, or when the
// store is too small for its headers and one GUID-table entry.
BankLayout StoreLayoutOf(const uint8_t* bank, uint64_t size, uint64_t available, const std::string& what);

// CommandError (naming the image and bank) when bank starts with a firmware-volume header whose
// length field is not the store size: the service loads a store only at its volume's length.
void CheckVolumeLength(const ImageFile& image, size_t bank);

// The banks of an image as the service chooses between them: each bank's stored State byte (0xFF
// when it has none) and the current bank by the bank-state rules (main and backup bank).
struct BankChoice {
  uint8_t stored[kMaxBanks] = {BANK_STORED_ERASED, BANK_STORED_ERASED};
  size_t current = 0;   // the bank the store is read from
  bool usable = false;  // false when no bank is usable: the main bank is read
};
BankChoice ChooseBank(const ImageFile& image);
// A stored State byte in words ("in use", "deleted", ...).
std::string BankStateText(uint8_t stored);

// What the banks of an image hold, as a writing command judges them before the firmware starts on it:
// an NVAR store (a firmware volume whose file is the store's, or raw records; damaged ones too), an
// erased part, or something else. Empty when every bank is an NVAR store or erased, or one bank is an
// NVAR store (the other is the firmware's backup to recover); otherwise what was found, in words.
std::string ForeignContent(const ImageFile& image);
// Refuses (CommandError, the file unchanged) an image that holds something other than an NVAR store
// or an erased part, unless format is set: then the image's banks are made an erased store (the main
// bank with new headers, a backup bank erased) in memory, and a note says so on standard error.
// True when it formatted the image (which then differs from the file).
bool CheckOrFormat(ImageFile& image, bool format);

// For a command that replaces a whole image file by its own (demo, secure-boot): CommandError when the
// file exists and is not an NVAR store or erased (see ForeignContent; a file that cannot be read as an
// image counts as foreign), unless format is set. `option` names the option that gave the path.
void RefuseForeignOutput(const std::string& path, bool format, const std::string& option);

// An image a command may write: locked first, then read (or made new), then checked by CheckOrFormat.
struct WritableImage {
  ImageLock lock;
  ImageFile file;
  bool formatted = false;  // CheckOrFormat formatted it: the file must be written
};
// createMissing: a missing file becomes a new image of kDefaultStoreSize (see OpenOrCreate).
WritableImage OpenForWriting(const ImageOptions& options, bool format, bool createMissing);

// Makes bank an erased store of `size` bytes behind the store headers of WriteStoreHeaders (volume
// length = size, no extended header, State byte BANK_STORED_IN_USE); the rest erased.
void FormatErasedBank(uint8_t* bank, uint64_t size);

}  // namespace smmvar
