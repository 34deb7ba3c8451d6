// Length of the firmware-volume header in front of a store's records.
#include "update/store_header.h"

#include "common/bytes.h"
#include "common/flash_interface.h"

namespace {

// Rounds up by integer division: 72 + 20 = 92 becomes (92 + 7) / 8 * 8 = 96, while a value already
// aligned stays as it is.
UINT32 AlignUp(UINT32 value, UINT32 alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

UINT32 StoreHeaderLengthBounded(const VOID* image, UINT64 imageSize) {
  const UINT8* b = static_cast<const UINT8*>(image);
  // These 54 bytes reach the end of ExtHeaderOffset; the signature and the header length lie
  // before it, so the next three reads need no check of their own.
  if (b == nullptr || imageSize < FV_EXT_HEADER_OFFSET_OFFSET + 2) return 0;
  if (ReadLe32(b + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return 0;
  // Only a 72-byte header passes, which leaves room for one block-map entry and its terminator: 56
  // + 2 * 8.
  if (ReadLe16(b + FV_HEADER_LENGTH_OFFSET) != FV_HEADER_LENGTH) return 0;
  UINT32 x = ReadLe16(b + FV_EXT_HEADER_OFFSET_OFFSET);
  if (x == 0) return FV_HEADER_LENGTH;
  if (x < FV_EXT_HEADER_MIN_OFFSET || x > FV_EXT_HEADER_MAX_OFFSET) return 0;
  // The offset comes from the image, so the size field it leads to needs its own bounds check
  // before the read.
  if (imageSize < static_cast<UINT64>(x) + FV_EXT_HEADER_SIZE_OFFSET + 4) return 0;
  UINT32 s = ReadLe32(b + x + FV_EXT_HEADER_SIZE_OFFSET);
  // With both limits kept, x + s is at most 212 + 160 = 372, so the rounding cannot overflow.
  if (s < FV_EXT_HEADER_MIN_SIZE || s > FV_EXT_HEADER_MAX_SIZE) return 0;
  return AlignUp(x + s, FV_HEADER_ALIGNMENT);
}

// The probe size is 212 + 16 + 4 = 232, just enough for the largest accepted offset, so neither
// size check can fail here.
UINT32 StoreHeaderLength(const VOID* image) { return StoreHeaderLengthBounded(image, STORE_HEADER_PROBE_SIZE); }

UINT32 WriteStoreHeaders(VOID* buffer, UINTN capacity, UINT64 volumeLength, UINT8 storedState, UINT32 extHeaderSize) {
  if (buffer == nullptr) return 0;
  if (extHeaderSize != 0 && (extHeaderSize < FV_EXT_HEADER_MIN_SIZE || extHeaderSize > FV_EXT_HEADER_MAX_SIZE)) return 0;
  const UINT32 headerLength =
      extHeaderSize == 0 ? FV_HEADER_LENGTH : AlignUp(FV_EXT_HEADER_MIN_OFFSET + extHeaderSize, FV_HEADER_ALIGNMENT);
  const UINT32 firstRecord = headerLength + FFS_FILE_HEADER_SIZE;
  // Also keeps volumeLength - headerLength below from wrapping around.
  if (capacity < firstRecord || volumeLength < firstRecord) return 0;
  UINT8* fv = static_cast<UINT8*>(buffer);

  ZeroMem(fv, FV_HEADER_LENGTH);
  CopyMem(fv + FV_FILE_SYSTEM_GUID_OFFSET, &gEfiSystemNvDataFvGuid, sizeof(EFI_GUID));
  WriteLe64(fv + FV_LENGTH_OFFSET, volumeLength);
  WriteLe32(fv + FV_SIGNATURE_OFFSET, FV_SIGNATURE);
  WriteLe32(fv + FV_ATTRIBUTES_OFFSET, FV_STORE_ATTRIBUTES);
  WriteLe16(fv + FV_HEADER_LENGTH_OFFSET, FV_HEADER_LENGTH);
  WriteLe16(fv + FV_EXT_HEADER_OFFSET_OFFSET, extHeaderSize == 0 ? 0 : FV_EXT_HEADER_MIN_OFFSET);
  fv[FV_REVISION_OFFSET] = FV_REVISION;
  // One block-map entry, then the terminating {0, 0} entry that the zeroed header already holds.
  WriteLe32(fv + FV_BLOCK_MAP_OFFSET, static_cast<UINT32>(volumeLength / FLASH_BLOCK_SIZE));
  WriteLe32(fv + FV_BLOCK_MAP_OFFSET + 4, static_cast<UINT32>(FLASH_BLOCK_SIZE));
  UINT16 sum = 0;
  // The checksum field is still 0 here, and every other header field must already be written. A
  // sum of 0x1234 stores 0xEDCC.
  for (UINT32 i = 0; i < FV_HEADER_LENGTH; i += 2) sum = static_cast<UINT16>(sum + ReadLe16(fv + i));
  WriteLe16(fv + FV_CHECKSUM_OFFSET, static_cast<UINT16>(0x10000 - sum));
  if (extHeaderSize != 0) {
    UINT8* ext = fv + FV_EXT_HEADER_MIN_OFFSET;
    ZeroMem(ext, extHeaderSize);
    WriteLe32(ext + FV_EXT_HEADER_SIZE_OFFSET, extHeaderSize);
    // A 20-byte extended header ends at 92 and gets 4 bytes of padding up to 96.
    SetMem(ext + extHeaderSize, headerLength - FV_EXT_HEADER_MIN_OFFSET - extHeaderSize, 0xFF);
  }

  // The header checksum makes the file header's bytes sum to 0 with the file checksum and the State
  // byte taken as 0; the State byte is written last, outside the checksum.
  UINT8* file = fv + headerLength;
  ZeroMem(file, FFS_FILE_HEADER_SIZE);
  CopyMem(file, &NvStoreFileGuid, sizeof(EFI_GUID));
  file[FFS_TYPE_OFFSET] = FFS_TYPE_RAW;
  const UINT64 fileSize = volumeLength - headerLength;
  // The size field has 24 bits, so a larger file is recorded as 0xFFFFFF instead of being
  // truncated.
  WriteLe24(file + FFS_SIZE_OFFSET, static_cast<UINT32>(fileSize < FFS_SIZE_MAX ? fileSize : FFS_SIZE_MAX));
  UINT8 headerSum = 0;
  // Both integrity bytes are still 0 here; storing the file checksum before this loop would put
  // 0xAA into the sum.
  for (UINT32 i = 0; i < FFS_STATE_OFFSET; ++i) headerSum = static_cast<UINT8>(headerSum + file[i]);
  file[FFS_INTEGRITY_OFFSET] = static_cast<UINT8>(0x100 - headerSum);
  file[FFS_INTEGRITY_OFFSET + 1] = FFS_FIXED_FILE_CHECKSUM;
  file[FFS_STATE_OFFSET] = storedState;
  return firstRecord;
}
