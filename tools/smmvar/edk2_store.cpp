#include "smmvar/edk2_store.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "common/bytes.h"
#include "smmvar/command.h"

namespace smmvar {
namespace {

// EFI_FIRMWARE_VOLUME_HEADER fields.
constexpr size_t kFvFileSystemGuid = 16;
constexpr size_t kFvLength = 32;
constexpr size_t kFvSignature = 40;
constexpr size_t kFvAttributes = 44;
constexpr size_t kFvHeaderLength = 48;
constexpr size_t kFvChecksum = 50;
constexpr size_t kFvRevision = 55;
constexpr size_t kFvBlockMap = 56;
constexpr uint32_t kFvSignatureValue = 0x4856465F;  // "_FVH"
constexpr uint8_t kFvRevisionValue = 2;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, static_cast<uint16_t>(v)); Put16(p + 2, static_cast<uint16_t>(v >> 16)); }
void Put64(uint8_t* p, uint64_t v) { Put32(p, static_cast<uint32_t>(v)); Put32(p + 4, static_cast<uint32_t>(v >> 32)); }

void PutGuid(std::vector<uint8_t>& bytes, uint64_t offset, const EFI_GUID& guid) {
  uint8_t* to = bytes.data() + offset;
  Put32(to, guid.Data1);
  Put16(to + 4, guid.Data2);
  Put16(to + 6, guid.Data3);
  for (size_t i = 0; i < sizeof guid.Data4; ++i) to[8 + i] = guid.Data4[i];
}

uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

bool GuidAt(const std::vector<uint8_t>& bytes, uint64_t offset, const EFI_GUID& guid) {
  return offset + sizeof guid <= bytes.size() && std::memcmp(bytes.data() + offset, &guid, sizeof guid) == 0;
}

bool StoreSignatureAt(const std::vector<uint8_t>& bytes, uint64_t offset) {
  return GuidAt(bytes, offset, kEdk2VariableStoreGuid) || GuidAt(bytes, offset, kEdk2AuthVariableStoreGuid);
}

bool VolumeHeaderAt(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= kFvBlockMap && Get32(bytes.data() + kFvSignature) == kFvSignatureValue;
}

uint16_t VolumeChecksum(const uint8_t* header, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + Get16(header + i));
  return sum;
}

std::string KeyOf(const EFI_GUID& guid) { return std::string(reinterpret_cast<const char*>(&guid), sizeof guid); }

constexpr uint8_t kStateInTransition = kEdk2VarAdded & kEdk2VarInDeletedTransition;

}  // namespace

uint64_t Edk2FileSizeFor(uint64_t regionSize) { return 2 * (regionSize + 2 * kEdk2BlockSize); }

bool LooksLikeEdk2Store(const std::vector<uint8_t>& bytes) {
  if (StoreSignatureAt(bytes, 0)) return true;
  if (!VolumeHeaderAt(bytes)) return false;
  return StoreSignatureAt(bytes, Get16(bytes.data() + kFvHeaderLength));
}

Edk2Store ParseEdk2Store(const std::vector<uint8_t>& bytes, const std::string& what) {
  Edk2Store store;
  if (VolumeHeaderAt(bytes)) {
    const uint32_t headerLength = Get16(bytes.data() + kFvHeaderLength);
    if (headerLength < kFvBlockMap + 8 || headerLength > bytes.size() || headerLength % 2 != 0) {
      throw CommandError{what + ": the firmware-volume header length " + std::to_string(headerLength) + " is not valid"};
    }
    if (VolumeChecksum(bytes.data(), headerLength) != 0) {
      throw CommandError{what + ": the firmware-volume header checksum does not hold"};
    }
    if (!GuidAt(bytes, kFvFileSystemGuid, kSystemNvDataFvGuid)) {
      throw CommandError{what + ": the firmware volume is not an NV data volume"};
    }
    if (Get64(bytes.data() + kFvLength) > bytes.size()) {
      throw CommandError{what + ": the firmware volume is longer than the file"};
    }
    store.inVolume = true;
    store.storeOffset = headerLength;
  }
  const uint64_t base = store.storeOffset;
  if (base + kEdk2StoreHeaderSize > bytes.size() || !StoreSignatureAt(bytes, base)) {
    throw CommandError{what + ": no EDK II variable store header" + (store.inVolume ? " behind the volume header" : "")};
  }
  store.authenticated = GuidAt(bytes, base, kEdk2AuthVariableStoreGuid);
  const uint8_t* header = bytes.data() + base;
  store.storeSize = Get32(header + 16);
  if (store.storeSize < kEdk2StoreHeaderSize || store.storeSize > bytes.size() - base) {
    throw CommandError{what + ": the variable store's size " + std::to_string(store.storeSize) + " does not fit the file"};
  }
  if (header[20] != kEdk2StoreFormatted) throw CommandError{what + ": the variable store is not formatted"};
  if (header[21] != kEdk2StoreHealthy) throw CommandError{what + ": the variable store is marked unhealthy"};

  const uint64_t end = base + store.storeSize;
  const uint32_t headerSize = store.authenticated ? kEdk2AuthVariableHeaderSize : kEdk2VariableHeaderSize;
  std::vector<Edk2Variable> inTransition;
  for (uint64_t at = Align4(base + kEdk2StoreHeaderSize); at + headerSize <= end;) {
    const uint8_t* v = bytes.data() + at;
    if (Get16(v) != kEdk2VariableStartId) break;  // the end of the variables: erased space
    Edk2Variable var;
    var.state = v[2];
    var.attributes = Get32(v + 4);
    const uint8_t* sizes = v + 8;
    if (store.authenticated) {
      var.monotonicCount = Get64(v + 8);
      std::memcpy(&var.timeStamp, v + 16, sizeof var.timeStamp);
      var.pubKeyIndex = Get32(v + 32);
      sizes = v + 36;
    }
    const uint64_t nameSize = Get32(sizes);
    const uint64_t dataSize = Get32(sizes + 4);
    std::memcpy(&var.guid, sizes + 8, sizeof var.guid);
    const uint64_t nameAt = at + headerSize;
    const std::string where = what + ": the variable at offset " + std::to_string(at);
    if (nameSize > end - nameAt || dataSize > end - nameAt - nameSize) {
      // A header whose write stopped before its sizes were valid ends the store's variables.
      if (var.state == 0xFF || var.state == kEdk2VarHeaderValidOnly) break;
      throw CommandError{where + " has a name or data beyond the store's end"};
    }
    const bool live = var.state == kEdk2VarAdded || var.state == kStateInTransition;
    if (live) {
      if (nameSize < 2 || nameSize % 2 != 0 || Get16(bytes.data() + nameAt + nameSize - 2) != 0) {
        throw CommandError{where + " has a name that is not a terminated UTF-16 string"};
      }
      for (uint64_t i = 0; i + 2 < nameSize; i += 2) var.name.push_back(static_cast<char16_t>(Get16(bytes.data() + nameAt + i)));
      if (var.name.size() + 1 != nameSize / 2 || var.name.find(u'\0') != std::u16string::npos) {
        throw CommandError{where + " has a zero character inside its name"};
      }
      const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(nameAt + nameSize);
      var.data.assign(data, data + static_cast<std::ptrdiff_t>(dataSize));
      (var.state == kEdk2VarAdded ? store.variables : inTransition).push_back(std::move(var));
    }
    at = Align4(nameAt + nameSize + dataSize);
  }
  // Two VAR_ADDED copies of one variable are a damaged store: which one holds is not known.
  std::set<std::pair<std::string, std::u16string>> added;
  for (const Edk2Variable& v : store.variables) {
    if (!added.insert({KeyOf(v.guid), v.name}).second) {
      throw CommandError{what + ": the variable store holds two live copies of one variable"};
    }
  }
  for (Edk2Variable& old : inTransition) {
    if (added.insert({KeyOf(old.guid), old.name}).second) store.variables.push_back(std::move(old));
  }
  return store;
}

std::vector<uint8_t> WriteEdk2Store(const std::vector<Edk2Variable>& variables, uint64_t regionSize,
                                    std::vector<std::u16string>* unplaced) {
  if (regionSize < kEdk2VolumeHeaderLength + kEdk2StoreHeaderSize) throw CommandError{"the variable region is too small"};
  std::vector<uint8_t> file(Edk2FileSizeFor(regionSize), 0xFF);
  uint8_t* fv = file.data();
  std::memset(fv, 0, kEdk2VolumeHeaderLength);
  PutGuid(file, kFvFileSystemGuid, kSystemNvDataFvGuid);
  Put64(fv + kFvLength, file.size());
  Put32(fv + kFvSignature, kFvSignatureValue);
  Put32(fv + kFvAttributes, kEdk2VolumeAttributes);
  Put16(fv + kFvHeaderLength, kEdk2VolumeHeaderLength);
  fv[kFvRevision] = kFvRevisionValue;
  Put32(fv + kFvBlockMap, static_cast<uint32_t>(file.size() / kEdk2BlockSize));
  Put32(fv + kFvBlockMap + 4, static_cast<uint32_t>(kEdk2BlockSize));
  Put16(fv + kFvChecksum, static_cast<uint16_t>(0x10000 - VolumeChecksum(fv, kEdk2VolumeHeaderLength)));

  const uint64_t base = kEdk2VolumeHeaderLength;
  const uint64_t end = regionSize;
  uint8_t* header = file.data() + base;
  PutGuid(file, base, kEdk2AuthVariableStoreGuid);
  Put32(header + 16, static_cast<uint32_t>(end - base));
  header[20] = kEdk2StoreFormatted;
  header[21] = kEdk2StoreHealthy;
  std::memset(header + 22, 0, 6);

  uint64_t at = Align4(base + kEdk2StoreHeaderSize);
  for (const Edk2Variable& var : variables) {
    const uint64_t nameSize = 2 * (var.name.size() + 1);
    const uint64_t size = kEdk2AuthVariableHeaderSize + nameSize + var.data.size();
    if (size > end - at || var.data.size() > UINT32_MAX) {
      if (unplaced != nullptr) unplaced->push_back(var.name);
      continue;
    }
    uint8_t* v = file.data() + at;
    Put16(v, kEdk2VariableStartId);
    v[2] = kEdk2VarAdded;
    v[3] = 0;
    Put32(v + 4, var.attributes);
    Put64(v + 8, var.monotonicCount);
    std::memcpy(v + 16, &var.timeStamp, sizeof var.timeStamp);
    Put32(v + 32, var.pubKeyIndex);
    Put32(v + 36, static_cast<uint32_t>(nameSize));
    Put32(v + 40, static_cast<uint32_t>(var.data.size()));
    PutGuid(file, at + 44, var.guid);
    uint8_t* name = v + kEdk2AuthVariableHeaderSize;
    for (size_t i = 0; i <= var.name.size(); ++i) Put16(name + 2 * i, i < var.name.size() ? var.name[i] : 0);
    if (!var.data.empty()) std::memcpy(name + nameSize, var.data.data(), var.data.size());
    at = Align4(at + size);
  }
  return file;
}

EFI_TIME Edk2TimeFromSeconds(uint64_t seconds, bool* fits) {
  EFI_TIME t{};
  uint64_t days = seconds / 86400;
  const uint64_t rest = seconds % 86400;
  t.Hour = static_cast<UINT8>(rest / 3600);
  t.Minute = static_cast<UINT8>(rest / 60 % 60);
  t.Second = static_cast<UINT8>(rest % 60);
  auto leap = [](uint64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); };
  uint64_t year = 1970;
  while (year <= 0xFFFF && days >= (leap(year) ? 366u : 365u)) days -= leap(year++) ? 366 : 365;
  *fits = year <= 0xFFFF;
  if (!*fits) return EFI_TIME{};
  static constexpr uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned month = 0;
  for (; month < 11; ++month) {
    const uint64_t length = kMonthDays[month] + (month == 1 && leap(year) ? 1 : 0);
    if (days < length) break;
    days -= length;
  }
  t.Year = static_cast<UINT16>(year);
  t.Month = static_cast<UINT8>(month + 1);
  t.Day = static_cast<UINT8>(days + 1);
  return t;
}

}  // namespace smmvar
