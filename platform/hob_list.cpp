/*
 * Builds a chain of records in which each HobLength gives the distance to the next record. The
 * constructor and Clear lay down the hand-off HOB and an end HOB. AddHob then writes over that end
 * HOB, advances used_ and has WriteEnd place a new one behind the addition. The GUID and
 * NVRAM-area adders both go through AddHob, and FindGuidHob walks the same chain from the start.
 */
#include "platform/hob_list.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr size_t kHobAlignment = 8;
// Rounds up to a multiple of 8: 13 becomes 16, while 16 and 0 stay as they are. The mask works
// because the alignment is a power of two.
size_t AlignUp(size_t n) { return (n + kHobAlignment - 1) & ~(kHobAlignment - 1); }
}  // namespace

// Allocating uint64_t units gives the buffer 8-byte alignment, and the trailing parentheses zero
// it. A capacity of 100 becomes 104 bytes, or 13 units.
HobListBuilder::HobListBuilder(size_t capacity)
    : storage_(new uint64_t[AlignUp(capacity) / sizeof(uint64_t)]()),
      buffer_(reinterpret_cast<uint8_t*>(storage_.get())),
      capacity_(AlignUp(capacity)) {
  // Clear writes the hand-off and end HOBs without a bounds check of its own, so room for both
  // must be ensured first.
  if (capacity_ < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) {
    throw std::length_error("HOB list capacity too small");
  }
  Clear();
}

void HobListBuilder::Clear() {
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(buffer_);
  std::memset(phit, 0, sizeof(*phit));
  phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit->Header.HobLength = sizeof(*phit);
  phit->Version = 9;
  used_ = sizeof(*phit);
  WriteEnd();
}

// Leaves used_ at the end HOB's own offset, which is where the next AddHob starts. The hand-off
// HOB stores the end HOB's address, so it is updated with every move.
void HobListBuilder::WriteEnd() {
  auto* end = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(buffer_ + used_);
  end->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  end->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  end->Reserved = 0;
  auto* phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE*>(buffer_);
  phit->EfiEndOfHobList = reinterpret_cast<uint64_t>(end);
}

EFI_HOB_GENERIC_HEADER* HobListBuilder::AddHob(uint16_t type, const void* body, size_t bodySize) {
  // The recorded length covers header, body and padding: a 13-byte body gives 8 + 13 = 21, rounded
  // to 24.
  const size_t length = AlignUp(sizeof(EFI_HOB_GENERIC_HEADER) + bodySize);
  // 0xFFF8 is the largest multiple of 8 that fits in 16 bits. Both checks come before any write,
  // so a throw leaves the list unchanged.
  if (length > 0xFFF8) throw std::length_error("HOB longer than a 16-bit HOB length");
  if (used_ + length + sizeof(EFI_HOB_GENERIC_HEADER) > capacity_) throw std::length_error("HOB list full");
  uint8_t* at = buffer_ + used_;
  std::memset(at, 0, length);
  auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(at);
  header->HobType = type;
  header->HobLength = static_cast<uint16_t>(length);
  if (bodySize != 0) std::memcpy(at + sizeof(EFI_HOB_GENERIC_HEADER), body, bodySize);
  used_ += length;
  WriteEnd();
  return header;
}

EFI_HOB_GUID_TYPE* HobListBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  // AddHob takes one contiguous body, so the name and the data are joined in a temporary buffer
  // first.
  std::unique_ptr<uint8_t[]> body(new uint8_t[sizeof(EFI_GUID) + size]);
  std::memcpy(body.get(), &name, sizeof(EFI_GUID));
  if (size != 0) std::memcpy(body.get() + sizeof(EFI_GUID), data, size);
  return reinterpret_cast<EFI_HOB_GUID_TYPE*>(
      AddHob(EFI_HOB_TYPE_GUID_EXTENSION, body.get(), sizeof(EFI_GUID) + size));
}

NvramAreaHobData* HobListBuilder::AddNvramAreaHob(uint64_t mainAddress, uint64_t backupAddress,
                                                  uint32_t nvStoreSize, uint32_t mode) {
  NvramAreaHobData data{};
  data.MainAddress = mainAddress;
  data.BackupAddress = backupAddress;
  data.NvStoreSize = nvStoreSize;
  data.Mode = mode;
  // Returns the copy inside the list, not the local structure.
  return static_cast<NvramAreaHobData*>(GuidHobData(AddGuidHob(gNvramAreaHobGuid, &data, sizeof(data))));
}

EFI_HOB_GUID_TYPE* HobListBuilder::FindGuidHob(const EFI_GUID& name) const {
  for (size_t at = 0; at < used_;) {
    auto* header = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(buffer_ + at);
    // A length below the generic header would never advance (a test may have damaged the list).
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(*header)) break;
    auto* hob = reinterpret_cast<EFI_HOB_GUID_TYPE*>(header);
    if (header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && std::memcmp(&hob->Name, &name, sizeof(EFI_GUID)) == 0) {
      return hob;
    }
    at += header->HobLength;
  }
  return nullptr;
}

std::optional<uint32_t> HobListBuilder::NvramAreaMode() const {
  EFI_HOB_GUID_TYPE* hob = FindGuidHob(gNvramAreaHobGuid);
  if (hob == nullptr) return std::nullopt;
  return static_cast<const NvramAreaHobData*>(GuidHobData(hob))->Mode;
}

}  // namespace sim
