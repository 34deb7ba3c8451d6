/*
 * Writes an empty volume in place, front to back: erase the bank, fill the volume header and
 * checksum it, then do the same for the file header behind it. Each checksum is computed after the
 * fields it covers, overrides from the shape included, so a volume with unusual values still
 * carries matching header checksums. NvramVolume runs the same formatting over a new vector.
 */
#include "platform/nvram_volume.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// EFI_SYSTEM_NV_DATA_FV_GUID {FFF12B8D-7696-4C8B-A985-2747075B4F50}
constexpr uint8_t kNvDataFileSystem[16] = {0x8D, 0x2B, 0xF1, 0xFF, 0x96, 0x76, 0x8B, 0x4C,
                                           0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50};
constexpr uint32_t kFileSystemOffset = 16;
constexpr uint32_t kLengthOffset = 32;
constexpr uint32_t kSignatureOffset = 40;
constexpr uint32_t kAttributesOffset = 44;
constexpr uint32_t kHeaderLengthOffset = 48;
constexpr uint32_t kChecksumOffset = 50;
constexpr uint32_t kRevisionOffset = 55;
constexpr uint32_t kBlockMapOffset = 56;
constexpr uint32_t kSignature = 0x4856465F;  // "_FVH"
constexpr uint32_t kAttributes = 0x0004FEFF;
constexpr uint8_t kRevision = 2;
constexpr uint32_t kBlockSize = 4096;
// Inside the file header.
constexpr uint32_t kIntegrityOffset = 16;
constexpr uint32_t kTypeOffset = 18;
constexpr uint32_t kSizeOffset = 20;
constexpr uint32_t kStateOffset = 23;
constexpr uint32_t kSizeMax = 0xFFFFFF;
constexpr uint8_t kNoFileChecksum = 0xAA;

// Stores the low bytes in little-endian order whatever the host's: 0x1000 in 4 bytes becomes 00 10
// 00 00. Higher bytes of the value are dropped.
void Put(uint8_t* at, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void FormatNvramVolume(uint8_t* bank, uint64_t size, const NvramVolumeShape& shape) {
  if (size < kNvramVolumeHeaderSize + kStoreFileHeaderSize) throw std::length_error("an NVRAM volume needs its two headers");
  std::memset(bank, 0xFF, size);
  // Zeroing the header also supplies the all-zero block map entry in bytes 64 to 71 that ends the
  // map, and a zero checksum field for the sum below.
  std::memset(bank, 0, kNvramVolumeHeaderSize);
  std::memcpy(bank + kFileSystemOffset, kNvDataFileSystem, sizeof kNvDataFileSystem);
  // The override changes this field alone; the erase and the block map use the real size.
  Put(bank + kLengthOffset, shape.volumeLength.value_or(size), 8);
  Put(bank + kSignatureOffset, kSignature, 4);
  Put(bank + kAttributesOffset, kAttributes, 4);
  Put(bank + kHeaderLengthOffset, kNvramVolumeHeaderSize, 2);
  bank[kRevisionOffset] = kRevision;
  Put(bank + kBlockMapOffset, size / kBlockSize, 4);
  Put(bank + kBlockMapOffset + 4, kBlockSize, 4);
  uint16_t sum = 0;
  for (uint32_t i = 0; i < kNvramVolumeHeaderSize; i += 2) sum = static_cast<uint16_t>(sum + (bank[i] | bank[i + 1] << 8));
  // Makes the header's 16-bit words add up to 0 modulo 0x10000: a sum of 0x1234 stores 0xEDCC.
  Put(bank + kChecksumOffset, static_cast<uint16_t>(0x10000 - sum), 2);

  uint8_t* file = bank + kNvramVolumeHeaderSize;
  std::memset(file, 0, kStoreFileHeaderSize);
  std::memcpy(file, &shape.fileName, sizeof(EFI_GUID));
  file[kTypeOffset] = shape.fileType;
  // The default is capped because the field has three bytes. A 4096-byte bank gives 4096 - 72 =
  // 4024.
  Put(file + kSizeOffset, shape.fileSize.value_or(static_cast<uint32_t>(std::min<uint64_t>(size - kNvramVolumeHeaderSize, kSizeMax))), 3);
  // The header checksum counts the file checksum and the State byte as 0.
  uint8_t headerSum = 0;
  for (uint32_t i = 0; i < kStoreFileHeaderSize - 1; ++i) headerSum = static_cast<uint8_t>(headerSum + file[i]);
  file[kIntegrityOffset] = static_cast<uint8_t>(0x100 - headerSum);
  file[kIntegrityOffset + 1] = kNoFileChecksum;
  file[kStateOffset] = shape.fileState;
}

std::vector<uint8_t> NvramVolume(uint64_t size, const NvramVolumeShape& shape) {
  std::vector<uint8_t> bank(size);
  FormatNvramVolume(bank.data(), size, shape);
  return bank;
}

}  // namespace sim
