// Builder of the HOB list the platform publishes in the EFI configuration table. The list lives in
// one fixed buffer (outside SMRAM), so pointers into it stay valid while HOBs are added; it always
// starts with a hand-off HOB and ends with an end-of-list HOB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/pi_tables.h"

namespace sim {

class HobListBuilder {
 public:
  explicit HobListBuilder(size_t capacity);

  // Appends a GUID extension HOB carrying size bytes of data; answers the new HOB. Throws
  // std::length_error when the HOB does not fit in the list or in a 16-bit HOB length.
  EFI_HOB_GUID_TYPE* AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  // Appends a HOB of any type whose body (after the 8-byte generic header) is given.
  EFI_HOB_GENERIC_HEADER* AddHob(uint16_t type, const void* body, size_t bodySize);
  // Appends the HOB that describes the NVRAM flash area (gNvramAreaHobGuid); answers its data, which
  // stays in place while the list lives, so a test can read back what the driver wrote into it.
  NvramAreaHobData* AddNvramAreaHob(uint64_t mainAddress, uint64_t backupAddress, uint32_t nvStoreSize,
                                    uint32_t mode);
  // The first GUID HOB of that name, or null.
  EFI_HOB_GUID_TYPE* FindGuidHob(const EFI_GUID& name) const;
  // The mode word of the first NVRAM-area HOB, or nullopt when the list has none.
  std::optional<uint32_t> NvramAreaMode() const;
  // Removes every HOB except the hand-off HOB.
  void Clear();

  void* ListStart() const { return buffer_; }
  size_t UsedBytes() const { return used_; }  // including the end-of-list HOB
  // Payload of a GUID HOB.
  static void* GuidHobData(EFI_HOB_GUID_TYPE* hob) { return hob + 1; }

 private:
  void WriteEnd();
  std::unique_ptr<uint64_t[]> storage_;
  uint8_t* buffer_;
  size_t capacity_;
  size_t used_ = 0;
};

}  // namespace sim
