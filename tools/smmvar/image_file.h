// NVRAM image files for the smmvar commands: reading and writing the file, finding the store inside it
// (a raw store whose records start at offset 0, or a firmware volume whose records start after the
// volume header and the 24-byte file header), and setting up a driver instance's stores over it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/variable_store.h"
#include "smmvar/command.h"

struct VarDriver;

namespace smmvar {

// The options every image command shares: --image FILE and --store-size N.
inline const std::set<std::string> kImageValueOptions = {"image", "store-size", "banks"};

struct ImageOptions {
  std::string path;
  std::optional<uint64_t> storeSize;  // bytes of the file that belong to the store
  unsigned banks = 1;                 // --banks 2: main bank at offset 0, backup bank right after it
};
ImageOptions ImageOptionsFrom(const Args& args);

// Where the store lies in the file.
struct StoreLayout {
  uint64_t offset = 0;             // of the store's first byte in the file
  uint64_t size = 0;               // store size
  bool firmwareVolume = false;     // starts with a firmware-volume header
  uint32_t headerLength = 0;       // firmware-volume header length (0 for a raw store)
  uint32_t firstRecordOffset = 0;  // headerLength + 24, or 0
};

// Throws CommandError naming the file when it cannot be read or written.
std::vector<uint8_t> ReadImageFile(const std::string& path);
void WriteImageFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The store that starts at `offset` in image. Size: storeSize when given, else the firmware volume's
// length field, else the rest of the file. Throws CommandError when the store does not fit the file.
StoreLayout LocateStore(const std::vector<uint8_t>& image, uint64_t offset, std::optional<uint64_t> storeSize);

// A descriptor over the store at layout in image (reset and scanned), with the given flags.
VarStoreInfo StoreOverImage(std::vector<uint8_t>& image, const StoreLayout& layout, uint8_t flags);

// The banks of a file: their State bytes and which one is current by the bank-state rules.
struct BankChoice {
  unsigned count = 1;
  uint8_t stored[2] = {0xFF, 0xFF};  // State byte of each bank as the file holds it (0xFF: none)
  unsigned current = 0;              // bank the store is read from
  bool usable = false;               // false when no bank is usable (the store is read from the main bank)
};

// Chooses the current bank of a file holding `count` banks of bankSize bytes each.
BankChoice ChooseBank(const std::vector<uint8_t>& image, unsigned count, uint64_t bankSize);
// Words for a State byte ("in use", "deleted", ...).
std::string BankStateText(uint8_t stored);

// The stores of one smmvar run: the NV store over the image file's bytes and an empty volatile store.
struct ImageStores {
  std::vector<uint8_t> image;
  StoreLayout layout;
  std::vector<uint8_t> volatileImage;
  BankChoice banks;
};

// Loads the image named by options into stores.
ImageStores LoadImageStores(const ImageOptions& options);
// Puts d's core state to its start value and builds the StoreList: the NV store over stores.image,
// then the volatile store. The stores must outlive d's use of them.
void SetUpStores(VarDriver* d, ImageStores& stores);

// Status text in words (the driver formatter's names).
std::string StatusText(EFI_STATUS status);
// GUID argument in canonical text; throws UsageError for anything else.
EFI_GUID ParseGuidArgument(const std::string& text);
std::string GuidText(const EFI_GUID& guid);
// UTF-8 <-> UTF-16 for names on the command line and in the output.
std::u16string Utf16FromUtf8(const std::string& text);
std::string Utf8FromUtf16(const std::u16string& text);

}  // namespace smmvar
