#include "smmvar/image_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "common/bytes.h"
#include "core/core_state.h"
#include "driver_state.h"
#include "platform/status_name.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace smmvar {

namespace {

std::string Hex(uint64_t v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

}  // namespace

ImageOptions ImageOptionsFrom(const Args& args) {
  ImageOptions options;
  options.path = args.Required("image");
  options.storeSize = args.Number("store-size");
  options.banks = static_cast<unsigned>(args.Number("banks").value_or(1));
  if (options.banks != 1 && options.banks != 2) throw UsageError{"--banks must be 1 or 2"};
  return options;
}

std::vector<uint8_t> ReadImageFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"cannot read image " + path + ": " + std::strerror(errno)};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw CommandError{"cannot read image " + path};
  return bytes;
}

void WriteImageFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw CommandError{"cannot write image " + path + ": " + std::strerror(errno)};
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw CommandError{"cannot write image " + path};
}

StoreLayout LocateStore(const std::vector<uint8_t>& image, uint64_t offset, std::optional<uint64_t> storeSize) {
  if (offset > image.size()) throw CommandError{"store offset " + Hex(offset) + " lies beyond the file"};
  uint64_t available = image.size() - offset;
  StoreLayout layout;
  layout.offset = offset;
  layout.headerLength = StoreHeaderLengthBounded(image.data() + offset, available);
  layout.firmwareVolume = layout.headerLength != 0;
  uint64_t size = available;
  if (storeSize) {
    size = *storeSize;
  } else if (layout.firmwareVolume) {
    size = ReadLe64(image.data() + offset + FV_LENGTH_OFFSET);
    if (size > available) {
      throw CommandError{"firmware volume length " + Hex(size) + " exceeds the file (" + Hex(available) +
                         " bytes); give --store-size"};
    }
  }
  if (size == 0) throw CommandError{"the image holds no store (size 0)"};
  if (size > available) {
    throw CommandError{"store size " + Hex(size) + " exceeds the file (" + Hex(available) + " bytes)"};
  }
  layout.size = size;
  if (layout.firmwareVolume) {
    layout.firstRecordOffset = layout.headerLength + FFS_FILE_HEADER_SIZE;
    if (layout.firstRecordOffset > size) {
      throw CommandError{"store size " + Hex(size) + " is smaller than its headers (" +
                         Hex(layout.firstRecordOffset) + " bytes)"};
    }
  }
  return layout;
}

VarStoreInfo StoreOverImage(std::vector<uint8_t>& image, const StoreLayout& layout, uint8_t flags) {
  VarStoreInfo store{};
  store.base = image.data() + layout.offset;
  store.size = layout.size;
  store.firstRecordOffset = layout.firstRecordOffset;
  store.flags = flags;
  store.ops = nullptr;
  StoreReset(&store);
  ScanStoreEnd(&store);
  return store;
}

ImageStores LoadImageStores(const ImageOptions& options) {
  ImageStores stores;
  stores.image = ReadImageFile(options.path);
  if (options.banks == 2) {
    uint64_t bankSize = options.storeSize.value_or(stores.image.size() / 2);
    if (bankSize == 0 || stores.image.size() < 2 * bankSize) {
      throw CommandError{"the image (" + Hex(stores.image.size()) + " bytes) does not hold two banks of " +
                         Hex(bankSize) + " bytes"};
    }
    stores.banks = ChooseBank(stores.image, 2, bankSize);
    stores.layout = LocateStore(stores.image, stores.banks.current * bankSize, bankSize);
  } else {
    stores.layout = LocateStore(stores.image, 0, options.storeSize);
    stores.banks = ChooseBank(stores.image, 1, stores.layout.size);
  }
  stores.volatileImage.assign(VOLATILE_STORE_SIZE, 0xFF);
  return stores;
}

void SetUpStores(VarDriver* d, ImageStores& stores) {
  CoreStateInit(d);
  StoreList* list = &d->core.storeList;
  list->StoreMode = STORE_MODE_MEMORY_ONLY;
  list->stores[0] = StoreOverImage(stores.image, stores.layout, STORE_NV);
  VarStoreInfo* vol = &list->stores[1];
  vol->base = stores.volatileImage.data();
  vol->size = stores.volatileImage.size();
  vol->firstRecordOffset = 0;
  vol->flags = 0;
  StoreReset(vol);
  ScanStoreEnd(vol);
  list->count = 2;
  list->nvStore = &list->stores[0];
  list->volatileStore = vol;
}

BankChoice ChooseBank(const std::vector<uint8_t>& image, unsigned count, uint64_t bankSize) {
  BankChoice choice;
  choice.count = count;
  UINT8 state[2] = {BANK_STATE_INVALID, BANK_STATE_INVALID};
  for (unsigned i = 0; i < count && (i + 1) * bankSize <= image.size(); ++i) {
    const uint8_t* bank = image.data() + i * bankSize;
    uint32_t h = StoreHeaderLengthBounded(bank, bankSize);
    if (h != 0 && h + FFS_STATE_OFFSET < bankSize) choice.stored[i] = bank[h + FFS_STATE_OFFSET];
    state[i] = BankState(bank, bankSize);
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

std::string StatusText(EFI_STATUS status) { return sim::StatusName(status); }

EFI_GUID ParseGuidArgument(const std::string& text) {
  EFI_GUID guid{};
  if (!GuidFromText(text.c_str(), text.size(), &guid)) {
    throw UsageError{"not a GUID: '" + text + "' (expected the form 8be4df61-93ca-11d2-aa0d-00e098032b8c)"};
  }
  return guid;
}

std::string GuidText(const EFI_GUID& guid) {
  CHAR8 text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text);
  return text;
}

std::u16string Utf16FromUtf8(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t c = static_cast<uint8_t>(text[i]);
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
    if (extra == 99 || i + extra >= text.size()) throw UsageError{"name is not valid UTF-8"};
    if (extra > 0) {
      c &= (0x3F >> extra);
      for (size_t k = 1; k <= extra; ++k) {
        uint8_t b = static_cast<uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) throw UsageError{"name is not valid UTF-8"};
        c = (c << 6) | (b & 0x3F);
      }
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Utf8FromUtf16(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace smmvar
