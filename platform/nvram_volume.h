// An empty NVRAM volume as firmware lays one out in its flash part: a 72-byte firmware-volume header
// (the NV-data file system, the volume length, "_FVH", one block map of 4 KiB blocks, the header
// checksum, no extended header) followed by the 24-byte header of the raw FFS file that holds the
// variable store; everything after it erased. The variable service takes such a volume as a new NVRAM
// region, and the tools make new images of it. The fields the service checks can be given other
// values, for volumes it must refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/guid.h"

namespace sim {

inline constexpr EFI_GUID kNvramStoreFileName = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
inline constexpr uint32_t kNvramVolumeHeaderSize = 72;
inline constexpr uint32_t kStoreFileHeaderSize = 24;
inline constexpr uint8_t kStoreFileInUse = 0xF0;  // the file's State byte: the bank is in use

struct NvramVolumeShape {
  EFI_GUID fileName = kNvramStoreFileName;
  uint8_t fileType = 0x01;                // raw
  std::optional<uint32_t> fileSize;       // the 24-bit size field; default min(size - 72, 0xFFFFFF)
  uint8_t fileState = kStoreFileInUse;
  std::optional<uint64_t> volumeLength;   // the volume header's length field; default the size
};

// Writes the volume over the `size` bytes at bank (at least the two headers).
void FormatNvramVolume(uint8_t* bank, uint64_t size, const NvramVolumeShape& shape = {});
std::vector<uint8_t> NvramVolume(uint64_t size, const NvramVolumeShape& shape = {});

}  // namespace sim
