/*
 * Encodes variables as NVAR records and lays them out in an image that starts fully erased.
 * Records grow upward from the first record offset while the GUID table grows downward from the
 * image's end, and an append that would make them meet throws. A head record starts a chain; each
 * linked update is reached through the next field of the record before it, and the builder
 * remembers the newest record of each chain. The remaining functions wrap an image in a store
 * descriptor for the driver's own code to scan and read.
 */
#include "harness/store_builder.h"

#include <cstring>
#include <stdexcept>

#include "core/record_walk.h"
#include "driver_state.h"
#include "update/store_header.h"

namespace simtest {
namespace {

constexpr uint32_t kSignature = 0x5241564E;
constexpr uint8_t kLive = 0x80, kRuntime = 0x01, kAscii = 0x02, kInline = 0x04, kUpdate = 0x08, kExtension = 0x10,
                  kHwError = 0x20, kAuthenticated = 0x40;
constexpr uint8_t kExtChecksum = 0x01;
constexpr uint32_t kAuthBits = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Little-endian: Push(v, 43, 2) appends 2B 00.
void Push(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PushGuid(std::vector<uint8_t>& v, const EFI_GUID& g) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&g);
  v.insert(v.end(), b, b + 16);
}

// The limit is 0xFF, not 0x7F, because a unit only has to fit one byte. A 0 unit is refused since
// it would read as the name's end. An empty name passes.
bool FitsAscii(const std::u16string& name) {
  for (char16_t c : name) {
    if (c == 0 || c > 0xFF) return false;
  }
  return true;
}

// Header + body, with size computed, signature and next as given.
std::vector<uint8_t> Finish(uint8_t flags, const std::vector<uint8_t>& body, bool committed) {
  std::vector<uint8_t> r;
  // An uncommitted record keeps its size, flags and body; only the signature stays as erased flash
  // reads.
  Push(r, committed ? kSignature : 0xFFFFFFFFu, 4);
  size_t size = 10 + body.size();
  // The size field has 16 bits and 0xFFFF is its erased value. With the 10-byte header the body
  // can hold at most 0xFFF4 bytes.
  if (size > 0xFFFE) throw std::length_error("record larger than 0xFFFE bytes");
  Push(r, size, 2);
  // The next field stays erased until Link programs it.
  Push(r, 0xFFFFFF, 3);
  r.push_back(flags);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

}  // namespace

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> v;
  for (int x : values) v.push_back(static_cast<uint8_t>(x));
  return v;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Sums the size bytes, the flags and the body, with the checksum byte itself taken as 0, and
// stores the negated sum: a sum of 0x30 stores 0xD0. The signature and next field are left out, so
// linking an update later does not disturb the checksum.
void FixChecksum(std::vector<uint8_t>& record, size_t checksumOffset) {
  record[checksumOffset] = 0;
  uint8_t sum = static_cast<uint8_t>(record[4] + record[5] + record[9]);
  for (size_t i = 10; i < record.size(); ++i) sum = static_cast<uint8_t>(sum + record[i]);
  record[checksumOffset] = static_cast<uint8_t>(0x100 - sum);
}

std::vector<uint8_t> EncodeHeadRecord(const VarDescription& desc, uint8_t guidIndex) {
  bool ascii = desc.nameForm == NameForm::Ascii || (desc.nameForm == NameForm::Auto && FitsAscii(desc.name));
  bool auth = (desc.attributes & kAuthBits) != 0;
  uint8_t flags = desc.deleted ? 0 : kLive;
  if (desc.attributes & EFI_VARIABLE_RUNTIME_ACCESS) flags |= kRuntime;
  if (desc.attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) flags |= kHwError;
  if (ascii) flags |= kAscii;
  if (desc.inlineGuid) flags |= kInline;
  if (auth) flags |= kExtension | kAuthenticated;
  if (desc.checksum) flags |= kExtension;

  std::vector<uint8_t> body;
  if (desc.inlineGuid) {
    PushGuid(body, desc.guid);
  } else {
    // A forced index wins over the one passed in, which lets a test point at a table entry that
    // was never written.
    body.push_back(desc.guidIndex.value_or(guidIndex));
  }
  for (char16_t c : desc.name) {
    if (ascii) {
      body.push_back(static_cast<uint8_t>(c));
    } else {
      Push(body, c, 2);
    }
  }
  if (!desc.omitTerminator) Push(body, 0, ascii ? 1 : 2);
  body.insert(body.end(), desc.data.begin(), desc.data.end());

  size_t checksumAt = 0;
  if (auth || desc.checksum) {
    size_t extStart = body.size();
    body.push_back(static_cast<uint8_t>((auth ? (desc.attributes & kAuthBits) : 0) | (desc.checksum ? kExtChecksum : 0)));
    if (auth) {
      Push(body, desc.stamp, 8);
      body.insert(body.end(), desc.keyDigest.begin(), desc.keyDigest.end());
    }
    if (desc.checksum) {
      // Counted from the record's start, hence the 10 header bytes that Finish puts in front of
      // the body.
      checksumAt = 10 + body.size();
      body.push_back(0);
    }
    // The extension ends with its own length, and the length counts those two bytes: 1 flag byte +
    // 8 stamp + 32 digest + 2 = 43, or 44 with a checksum byte.
    size_t e = body.size() - extStart + 2;
    Push(body, e, 2);
  }
  std::vector<uint8_t> r = Finish(flags, body, desc.committed);
  if (desc.checksum) {
    FixChecksum(r, checksumAt);
    // XOR with a nonzero value always changes the byte, so the sum can no longer be 0.
    if (desc.badChecksum) r[checksumAt] ^= 0x5A;
  }
  return r;
}

std::vector<uint8_t> EncodeUpdateRecord(const UpdateDescription& desc) {
  uint8_t flags = kLive | kUpdate;
  if (desc.authenticated) flags |= kAuthenticated | kExtension;
  if (desc.checksum) flags |= kExtension;
  // An update carries no GUID or name; its data starts right after the header, and the chain tells
  // which variable it belongs to.
  std::vector<uint8_t> body = desc.data;
  size_t checksumAt = 0;
  if (desc.authenticated || desc.checksum) {
    size_t extStart = body.size();
    body.push_back(desc.checksum ? kExtChecksum : 0);
    if (desc.authenticated) Push(body, desc.stamp, 8);
    if (desc.checksum) {
      checksumAt = 10 + body.size();
      body.push_back(0);
    }
    Push(body, body.size() - extStart + 2, 2);
  }
  std::vector<uint8_t> r = Finish(flags, body, desc.committed);
  if (desc.checksum) {
    FixChecksum(r, checksumAt);
    if (desc.badChecksum) r[checksumAt] ^= 0x5A;
  }
  return r;
}

StoreBuilder::StoreBuilder(size_t size) : image_(size, 0xFF) {}

StoreBuilder& StoreBuilder::WithFvHeader(uint64_t fvLength, uint32_t extSize, uint8_t fileState) {
  // Records already placed would be overwritten by the headers, and the offsets handed out for
  // them would no longer hold.
  if (end_ != firstRecordOffset_) throw std::logic_error("WithFvHeader after records");
  if (fvLength == 0) fvLength = image_.size();
  uint32_t first = WriteStoreHeaders(image_.data(), image_.size(), fvLength, fileState, extSize);
  if (first == 0) throw std::invalid_argument("WithFvHeader: no valid headers of that size fit the image");
  firstRecordOffset_ = end_ = first;
  return *this;
}

uint8_t StoreBuilder::Guid(const EFI_GUID& guid) {
  for (size_t i = 0; i < guids_.size(); ++i) {
    if (CompareGuid(&guids_[i], &guid)) return static_cast<uint8_t>(i);
  }
  SetGuidEntry(static_cast<uint32_t>(guids_.size()), guid);
  return static_cast<uint8_t>(guids_.size() - 1);
}

void StoreBuilder::SetGuidEntry(uint32_t index, const EFI_GUID& guid) {
  // Entry 0 fills the last 16 bytes and higher indexes lie below it: in a 0x10000 image entry 0 is
  // at 0xFFF0 and entry 1 at 0xFFE0.
  size_t at = image_.size() - 16 * (static_cast<size_t>(index) + 1);
  std::memcpy(image_.data() + at, &guid, 16);
  // Skipped entries are remembered as all ones, as the erased image reads there. They count as
  // used, so Guid adds after them and Append keeps their space free.
  if (guids_.size() <= index) guids_.resize(index + 1, EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}});
  guids_[index] = guid;
}

size_t StoreBuilder::Append(const std::vector<uint8_t>& bytes) {
  // Keeps the GUID table's space free: a 0x1000-byte image with two GUIDs has 0xFE0 bytes for
  // headers and records.
  if (end_ + bytes.size() + 16 * guids_.size() > image_.size()) throw std::length_error("store image full");
  std::memcpy(image_.data() + end_, bytes.data(), bytes.size());
  size_t at = end_;
  end_ += bytes.size();
  return at;
}

size_t StoreBuilder::AddVariable(const VarDescription& desc) {
  // Guid may add a table entry, so it runs before Append checks the space. With an inline GUID the
  // index is not encoded.
  uint8_t index = desc.inlineGuid || desc.guidIndex ? desc.guidIndex.value_or(0) : Guid(desc.guid);
  size_t at = Append(EncodeHeadRecord(desc, index));
  newest_[at] = at;
  return at;
}

size_t StoreBuilder::Add(const std::u16string& name, const EFI_GUID& guid, const std::vector<uint8_t>& data) {
  VarDescription desc;
  desc.name = name;
  desc.guid = guid;
  desc.data = data;
  return AddVariable(desc);
}

size_t StoreBuilder::AddUpdate(size_t headOffset, const UpdateDescription& desc) {
  // Only offsets returned by AddVariable or Add are known here; a head placed with AddRaw cannot
  // take updates this way.
  auto it = newest_.find(headOffset);
  if (it == newest_.end()) throw std::logic_error("AddUpdate: no chain at that offset");
  size_t at = Append(EncodeUpdateRecord(desc));
  // An unlinked update occupies space but stays outside the chain, so the next linked update is
  // attached to the record before it.
  if (desc.link) {
    Link(it->second, at);
    it->second = at;
  }
  return at;
}

size_t StoreBuilder::AddRaw(const std::vector<uint8_t>& bytes) { return Append(bytes); }

void StoreBuilder::Delete(size_t offset) { image_[offset + 9] &= static_cast<uint8_t>(~kLive); }

// Stores a forward distance in 24 little-endian bits, not an absolute offset. With a head at 0 and
// updates at 0x40 and 0x70, the head gets 0x40 and the first update 0x30.
void StoreBuilder::Link(size_t from, size_t to) {
  uint32_t distance = static_cast<uint32_t>(to - from);
  for (int i = 0; i < 3; ++i) image_[from + 6 + i] = static_cast<uint8_t>(distance >> (8 * i));
}

VarStoreInfo MakeStore(uint8_t* base, uint64_t size, uint32_t firstRecordOffset, uint8_t flags, bool scan) {
  VarStoreInfo s{};
  // The descriptor points into the caller's bytes, so the image must outlive it and must not be
  // reallocated.
  s.base = base;
  s.size = size;
  s.firstRecordOffset = firstRecordOffset;
  s.flags = flags;
  StoreReset(&s);
  if (scan) ScanStoreEnd(&s);
  return s;
}

VarStoreInfo MakeStore(std::vector<uint8_t>& image, uint32_t firstRecordOffset, uint8_t flags, bool scan) {
  return MakeStore(image.data(), image.size(), firstRecordOffset, flags, scan);
}

VarStoreInfo* AppendStore(VarDriver* d, const VarStoreInfo& store) {
  StoreList* list = &d->core.storeList;
  VarStoreInfo* entry = StoreListAppend(list, &store);
  // A full list throws, so callers never get a null entry.
  if (entry == nullptr) throw std::length_error("store list full");
  if ((store.flags & STORE_NV) && !(store.flags & STORE_DEFAULTS) && list->nvStore == nullptr) list->nvStore = entry;
  if (store.flags == 0 && list->volatileStore == nullptr) list->volatileStore = entry;
  return entry;
}

VarStoreInfo* AppendStore(VarDriver* d, std::vector<uint8_t>& image, uint32_t firstRecordOffset, uint8_t flags) {
  return AppendStore(d, MakeStore(image, firstRecordOffset, flags, (flags & STORE_DEFAULTS) == 0));
}

// Takes the bank by value, so the descriptor refers to a private copy that lasts for this call.
std::optional<std::vector<uint8_t>> ReadBankVariable(std::vector<uint8_t> bank, const std::u16string& name,
                                                     const EFI_GUID& guid, UINT32* attributes) {
  VarStoreInfo store{};
  store.base = bank.data();
  store.size = bank.size();
  store.flags = STORE_NV;
  store.firstRecordOffset = StoreHeaderLength(bank.data()) + FFS_FILE_HEADER_SIZE;
  StoreReset(&store);
  ScanStoreEnd(&store);
  std::vector<uint8_t> data(0x10000);
  UINTN size = data.size();
  // The size goes in as the buffer's capacity and comes back as the data's length. Any status but
  // success gives nothing, not just a missing variable.
  if (StoreReadVariable(name.c_str(), &guid, attributes, &size, data.data(), &store, nullptr) != EFI_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size);
  return data;
}

}  // namespace simtest
