// Length of the firmware-volume header in front of a store's records.
#include "update/store_header.h"

#include "common/bytes.h"

namespace {

UINT32 AlignUp(UINT32 value, UINT32 alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

UINT32 StoreHeaderLengthBounded(const VOID* image, UINT64 imageSize) {
  const UINT8* b = static_cast<const UINT8*>(image);
  if (b == nullptr || imageSize < FV_EXT_HEADER_OFFSET_OFFSET + 2) return 0;
  if (ReadLe32(b + FV_SIGNATURE_OFFSET) != FV_SIGNATURE) return 0;
  if (ReadLe16(b + FV_HEADER_LENGTH_OFFSET) != FV_HEADER_LENGTH) return 0;
  UINT32 x = ReadLe16(b + FV_EXT_HEADER_OFFSET_OFFSET);
  if (x == 0) return FV_HEADER_LENGTH;
  if (x < FV_EXT_HEADER_MIN_OFFSET || x > FV_EXT_HEADER_MAX_OFFSET) return 0;
  if (imageSize < static_cast<UINT64>(x) + FV_EXT_HEADER_SIZE_OFFSET + 4) return 0;
  UINT32 s = ReadLe32(b + x + FV_EXT_HEADER_SIZE_OFFSET);
  if (s < FV_EXT_HEADER_MIN_SIZE || s > FV_EXT_HEADER_MAX_SIZE) return 0;
  return AlignUp(x + s, FV_HEADER_ALIGNMENT);
}

UINT32 StoreHeaderLength(const VOID* image) { return StoreHeaderLengthBounded(image, STORE_HEADER_PROBE_SIZE); }
