#include "platform/pre_smm_variables.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

constexpr size_t kRecordAlignment = 4;
constexpr size_t kFvSignatureOffset = 40;
constexpr size_t kFvHeaderLengthOffset = 48;
constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr uint32_t kErasedField = 0xFFFFFFFF;

// Rounds up to a multiple of 4: 29 becomes 32 and 28 stays 28. The mask works only while the
// alignment is a power of two.
size_t Aligned(size_t n) { return (n + kRecordAlignment - 1) & ~(kRecordAlignment - 1); }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutGuid(std::vector<uint8_t>& out, const EFI_GUID& g) {
  Put32(out, g.Data1);
  Put16(out, g.Data2);
  Put16(out, g.Data3);
  out.insert(out.end(), g.Data4, g.Data4 + 8);
}
void PutName(std::vector<uint8_t>& out, const std::u16string& name, bool terminator) {
  for (char16_t c : name) Put16(out, static_cast<uint16_t>(c));
  if (terminator) Put16(out, 0);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
EFI_GUID GetGuid(const uint8_t* p) {
  EFI_GUID g{};
  g.Data1 = Get32(p);
  g.Data2 = Get16(p + 4);
  g.Data3 = Get16(p + 6);
  std::memcpy(g.Data4, p + 8, 8);
  return g;
}
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string Hex(size_t n) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << n;
  return s.str();
}

size_t HeaderSize(EdkHeaderForm form) {
  return form == EdkHeaderForm::Plain ? kEdkPlainHeaderSize : kEdkAuthenticatedHeaderSize;
}

void PutTime(std::vector<uint8_t>& out, const EdkTime& t) {
  Put16(out, t.year);
  out.insert(out.end(), {t.month, t.day, t.hour, t.minute, t.second, t.pad1});
  Put32(out, t.nanosecond);
  Put16(out, static_cast<uint16_t>(t.timeZone));
  out.insert(out.end(), {t.daylight, t.pad2});
}

EdkTime GetTime(const uint8_t* p) {
  EdkTime t;
  t.year = Get16(p);
  t.month = p[2];
  t.day = p[3];
  t.hour = p[4];
  t.minute = p[5];
  t.second = p[6];
  t.pad1 = p[7];
  t.nanosecond = Get32(p + 8);
  t.timeZone = static_cast<int16_t>(Get16(p + 12));
  t.daylight = p[14];
  t.pad2 = p[15];
  return t;
}

}  // namespace

std::vector<uint8_t> EncodePeiVariableEntry(const PeiVariableEntry& entry) {
  std::vector<uint8_t> tail;
  PutName(tail, entry.name, !entry.omitTerminator);
  tail.insert(tail.end(), entry.trailer.begin(), entry.trailer.end());
  // Checked before the cast to 16 bits, which would turn 0x10000 into 0. It holds even when
  // entry.length overrides the field.
  if (tail.size() > 0xFFFF) throw std::length_error("a variable entry holds at most 0xFFFF bytes after its GUID");
  std::vector<uint8_t> out;
  // The name "AB" with its terminator and no trailer gives a length of 6 and an entry of 2 + 16 +
  // 6 = 24 bytes.
  Put16(out, entry.length.value_or(static_cast<uint16_t>(tail.size())));
  PutGuid(out, entry.guid);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

EFI_HOB_GUID_TYPE* AddPeiVariableEntryHob(HobListBuilder& hobs, const PeiVariableEntry& entry) {
  std::vector<uint8_t> bytes = EncodePeiVariableEntry(entry);
  return hobs.AddGuidHob(kPeiVariableEntryHobName, bytes.data(), bytes.size());
}

const EFI_GUID& EdkFormGuid(EdkHeaderForm form) {
  return form == EdkHeaderForm::Plain ? kEdkVariableGuid : kEdkAuthenticatedVariableGuid;
}

std::vector<uint8_t> EdkVariableStore::Encode(size_t totalSize) const {
  std::vector<uint8_t> records;
  for (const EdkVariable& v : variables) {
    std::vector<uint8_t> name;
    PutName(name, v.name, !v.omitTerminator);
    Put16(records, kEdkStartId);
    records.push_back(v.state);
    records.push_back(0);
    Put32(records, v.attributes);
    if (form == EdkHeaderForm::Authenticated) {
      Put64(records, v.monotonicCount);
      PutTime(records, v.timeStamp);
      Put32(records, v.publicKeyIndex);
    }
    // An override changes only the stored field; the name and data bytes that follow keep their
    // true sizes.
    Put32(records, v.nameSizeField.value_or(static_cast<uint32_t>(name.size())));
    Put32(records, v.dataSizeField.value_or(static_cast<uint32_t>(v.data.size())));
    PutGuid(records, v.guid);
    records.insert(records.end(), name.begin(), name.end());
    records.insert(records.end(), v.data.begin(), v.data.end());
    // Alignment is counted from the first record, which also aligns it within the store because
    // the 28-byte header is a multiple of 4.
    records.resize(Aligned(records.size()), 0xFF);
  }
  const size_t used = kEdkStoreHeaderSize + records.size();
  std::vector<uint8_t> out;
  PutGuid(out, signature.value_or(EdkFormGuid(form)));
  Put32(out, sizeField.value_or(static_cast<uint32_t>(totalSize != 0 ? totalSize : used)));
  out.push_back(format);
  out.push_back(state);
  Put16(out, 0);
  Put32(out, 0);
  out.insert(out.end(), records.begin(), records.end());
  // This only ever grows the store; a totalSize below the content cuts nothing off.
  if (totalSize > out.size()) out.resize(totalSize, 0xFF);
  return out;
}

EFI_HOB_GUID_TYPE* AddVariableStoreHob(HobListBuilder& hobs, EdkHeaderForm form, const std::vector<uint8_t>& store) {
  return hobs.AddGuidHob(EdkFormGuid(form), store.data(), store.size());
}

EdkStoreFile ReadEdkStoreFile(const std::vector<uint8_t>& file) {
  EdkStoreFile out;
  // 50 bytes are enough to read both the signature and the 16-bit header length. Without the
  // signature the offset stays 0 and the file is taken as a bare store.
  if (file.size() >= kFvHeaderLengthOffset + 2 && Get32(file.data() + kFvSignatureOffset) == kFvSignature) {
    out.offset = Get16(file.data() + kFvHeaderLengthOffset);
  }
  if (file.size() < out.offset + kEdkStoreHeaderSize) {
    throw std::invalid_argument("the file is too short for a variable store header at offset " + Hex(out.offset));
  }
  const uint8_t* store = file.data() + out.offset;
  const EFI_GUID signature = GetGuid(store);
  if (SameGuid(signature, kEdkAuthenticatedVariableGuid)) {
    out.form = EdkHeaderForm::Authenticated;
  } else if (SameGuid(signature, kEdkVariableGuid)) {
    out.form = EdkHeaderForm::Plain;
  } else {
    throw std::invalid_argument("no variable store at offset " + Hex(out.offset) +
                                ": its signature is neither the plain nor the authenticated variable GUID");
  }
  out.sizeField = Get32(store + 16);
  // The earlier length check keeps the subtraction from wrapping. Once this passes, staying below
  // the store's end also means staying inside the file.
  if (out.sizeField < kEdkStoreHeaderSize || out.sizeField > file.size() - out.offset) {
    throw std::invalid_argument("the variable store at offset " + Hex(out.offset) + " claims " + Hex(out.sizeField) +
                                " bytes, but the file holds " + Hex(file.size() - out.offset) + " from there");
  }
  const size_t end = out.sizeField;
  const size_t headerSize = HeaderSize(out.form);
  size_t at = Aligned(kEdkStoreHeaderSize);
  size_t usedEnd = kEdkStoreHeaderSize;
  // Erased 0xFF padding also ends the walk, since 0xFFFF is not the start id. The size test comes
  // first so that a whole header can be read.
  while (at + headerSize <= end && Get16(store + at) == kEdkStartId) {
    const uint8_t* h = store + at;
    EdkVariable v;
    v.state = h[2];
    v.attributes = Get32(h + 4);
    // Offset of the name size within the header. The authenticated form puts an 8-byte count, a
    // 16-byte time and a 4-byte key index before it: 8 + 28 = 36.
    size_t sizes = 8;
    if (out.form == EdkHeaderForm::Authenticated) {
      v.monotonicCount = Get64(h + 8);
      v.timeStamp = GetTime(h + 16);
      v.publicKeyIndex = Get32(h + 32);
      sizes = 36;
    }
    const uint32_t nameSize = Get32(h + sizes);
    const uint32_t dataSize = Get32(h + sizes + 4);
    // A record whose header was never finished ends what the store holds.
    if (nameSize == kErasedField || dataSize == kErasedField) break;
    v.guid = GetGuid(h + sizes + 8);
    const size_t nameStart = at + headerSize;
    // Subtracting from the end avoids overflow with huge stored sizes; the second test relies on
    // the first having passed.
    if (nameSize > end - nameStart || dataSize > end - nameStart - nameSize) {
      throw std::invalid_argument("the variable record at store offset " + Hex(at) + " runs past the store's end");
    }
    // The name ends at its first zero character or at the stored size, and an odd last byte is
    // ignored.
    for (size_t i = 0; i + 1 < nameSize; i += 2) {
      const char16_t c = static_cast<char16_t>(Get16(store + nameStart + i));
      if (c == 0) break;
      v.name.push_back(c);
    }
    // For "PK" the full size is 6. A stored 4 sets omitTerminator and nameSizeField, a stored 8
    // sets only nameSizeField, and 6 sets neither.
    v.omitTerminator = nameSize < (v.name.size() + 1) * 2;
    if (nameSize != (v.name.size() + 1) * 2) v.nameSizeField = nameSize;
    const uint8_t* data = store + nameStart + nameSize;
    v.data.assign(data, data + dataSize);
    out.variables.push_back(std::move(v));
    usedEnd = nameStart + nameSize + dataSize;
    at = Aligned(usedEnd);
  }
  // Rounding up can pass the end when the last record fills the store, so the copy is capped
  // there.
  out.used.assign(store, store + std::min(Aligned(usedEnd), end));
  return out;
}

}  // namespace sim
