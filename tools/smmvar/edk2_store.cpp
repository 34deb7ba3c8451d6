#include "smmvar/edk2_store.h"

#include <cstring>
#include <set>
#include <stdexcept>
#include <utility>

#include "smmvar/command.h"
#include "update/store_header.h"

namespace smmvar {
namespace {

constexpr size_t kRecordAlignment = 4;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | static_cast<uint32_t>(Get16(p + 2)) << 16; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, static_cast<uint16_t>(v)); Put16(p + 2, static_cast<uint16_t>(v >> 16)); }
void Put64(uint8_t* p, uint64_t v) { Put32(p, static_cast<uint32_t>(v)); Put32(p + 4, static_cast<uint32_t>(v >> 32)); }
void PutGuid(uint8_t* p, const EFI_GUID& guid) {
  Put32(p, guid.Data1);
  Put16(p + 4, guid.Data2);
  Put16(p + 6, guid.Data3);
  for (size_t i = 0; i < sizeof guid.Data4; ++i) p[8 + i] = guid.Data4[i];
}

bool GuidAt(const std::vector<uint8_t>& bytes, uint64_t offset, const EFI_GUID& guid) {
  return offset + sizeof guid <= bytes.size() && std::memcmp(bytes.data() + offset, &guid, sizeof guid) == 0;
}

bool StoreSignatureAt(const std::vector<uint8_t>& bytes, uint64_t offset) {
  return GuidAt(bytes, offset, sim::kEdkVariableGuid) || GuidAt(bytes, offset, sim::kEdkAuthenticatedVariableGuid);
}

bool VolumeHeaderAt(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= FV_BLOCK_MAP_OFFSET && Get32(bytes.data() + FV_SIGNATURE_OFFSET) == FV_SIGNATURE;
}

uint16_t VolumeChecksum(const uint8_t* header, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum = static_cast<uint16_t>(sum + Get16(header + i));
  return sum;
}

std::pair<std::string, std::u16string> KeyOf(const sim::EdkVariable& v) {
  return {std::string(reinterpret_cast<const char*>(&v.guid), sizeof v.guid), v.name};
}

size_t RecordSize(const sim::EdkVariable& v) {
  const size_t size = sim::kEdkAuthenticatedHeaderSize + 2 * (v.name.size() + 1) + v.data.size();
  return (size + kRecordAlignment - 1) & ~(kRecordAlignment - 1);
}

}  // namespace

uint64_t Edk2FileSizeFor(uint64_t regionSize) { return 2 * (regionSize + 2 * kEdk2BlockSize); }

bool LooksLikeEdk2Store(const std::vector<uint8_t>& bytes) {
  if (StoreSignatureAt(bytes, 0)) return true;
  return VolumeHeaderAt(bytes) && StoreSignatureAt(bytes, Get16(bytes.data() + FV_HEADER_LENGTH_OFFSET));
}

Edk2Store ParseEdk2Store(const std::vector<uint8_t>& bytes, const std::string& what) {
  Edk2Store store;
  if (VolumeHeaderAt(bytes)) {
    const uint32_t headerLength = Get16(bytes.data() + FV_HEADER_LENGTH_OFFSET);
    if (headerLength < FV_BLOCK_MAP_OFFSET + 8 || headerLength > bytes.size() || headerLength % 2 != 0) {
      throw CommandError{what + ": the firmware-volume header length " + std::to_string(headerLength) + " is not valid"};
    }
    if (VolumeChecksum(bytes.data(), headerLength) != 0) {
      throw CommandError{what + ": the firmware-volume header checksum does not hold"};
    }
    if (!GuidAt(bytes, FV_FILE_SYSTEM_GUID_OFFSET, gEfiSystemNvDataFvGuid)) {
      throw CommandError{what + ": the firmware volume is not an NV data volume"};
    }
    if (Get64(bytes.data() + FV_LENGTH_OFFSET) > bytes.size()) {
      throw CommandError{what + ": the firmware volume is longer than the file"};
    }
    store.inVolume = true;
  }
  sim::EdkStoreFile file;
  try {
    file = sim::ReadEdkStoreFile(bytes);
  } catch (const std::invalid_argument& e) {
    throw CommandError{what + ": " + e.what()};
  }
  const uint8_t* header = bytes.data() + file.offset;
  if (header[20] != sim::kEdkFormatted) throw CommandError{what + ": the variable store is not formatted"};
  if (header[21] != sim::kEdkHealthy) throw CommandError{what + ": the variable store is marked unhealthy"};
  store.form = file.form;

  std::vector<sim::EdkVariable> inTransition;
  std::set<std::pair<std::string, std::u16string>> added;
  for (sim::EdkVariable& v : file.variables) {
    if (v.state != sim::kEdkAdded && v.state != sim::kEdkInDeletedTransition) continue;
    if (v.name.empty() || v.omitTerminator || v.nameSizeField) {
      throw CommandError{what + ": a live variable's name is not one terminated UTF-16 string filling its NameSize"};
    }
    if (v.state == sim::kEdkInDeletedTransition) {
      inTransition.push_back(std::move(v));
      continue;
    }
    // Two VAR_ADDED copies of one variable are a damaged store: which one holds is not known.
    if (!added.insert(KeyOf(v)).second) throw CommandError{what + ": the variable store holds two live copies of one variable"};
    store.variables.push_back(std::move(v));
  }
  for (sim::EdkVariable& old : inTransition) {
    if (added.insert(KeyOf(old)).second) store.variables.push_back(std::move(old));
  }
  return store;
}

std::vector<uint8_t> WriteEdk2Store(const std::vector<sim::EdkVariable>& variables, uint64_t regionSize,
                                    std::vector<std::u16string>* unplaced) {
  if (regionSize < kEdk2VolumeHeaderLength + sim::kEdkStoreHeaderSize) throw CommandError{"the variable region is too small"};
  sim::EdkVariableStore store;
  store.form = sim::EdkHeaderForm::Authenticated;
  const size_t storeSize = regionSize - kEdk2VolumeHeaderLength;
  size_t used = sim::kEdkStoreHeaderSize;
  for (const sim::EdkVariable& v : variables) {
    if (RecordSize(v) > storeSize - used || v.data.size() > UINT32_MAX) {
      if (unplaced != nullptr) unplaced->push_back(v.name);
      continue;
    }
    used += RecordSize(v);
    store.variables.push_back(v);
    store.variables.back().state = sim::kEdkAdded;
  }
  const std::vector<uint8_t> encoded = store.Encode(storeSize);

  std::vector<uint8_t> file(Edk2FileSizeFor(regionSize), 0xFF);
  uint8_t* fv = file.data();
  std::memset(fv, 0, kEdk2VolumeHeaderLength);
  PutGuid(fv + FV_FILE_SYSTEM_GUID_OFFSET, gEfiSystemNvDataFvGuid);
  Put64(fv + FV_LENGTH_OFFSET, file.size());
  Put32(fv + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  Put32(fv + FV_ATTRIBUTES_OFFSET, FV_STORE_ATTRIBUTES);
  Put16(fv + FV_HEADER_LENGTH_OFFSET, kEdk2VolumeHeaderLength);
  fv[FV_REVISION_OFFSET] = FV_REVISION;
  Put32(fv + FV_BLOCK_MAP_OFFSET, static_cast<uint32_t>(file.size() / kEdk2BlockSize));
  Put32(fv + FV_BLOCK_MAP_OFFSET + 4, static_cast<uint32_t>(kEdk2BlockSize));
  Put16(fv + FV_CHECKSUM_OFFSET, static_cast<uint16_t>(0x10000 - VolumeChecksum(fv, kEdk2VolumeHeaderLength)));
  std::copy(encoded.begin(), encoded.end(), file.begin() + kEdk2VolumeHeaderLength);
  return file;
}

}  // namespace smmvar
