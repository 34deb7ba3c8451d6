// The headers in front of a flash-backed store image: a firmware-volume header (PI
// EFI_FIRMWARE_VOLUME_HEADER) and a 24-byte FFS file header whose State byte is the bank state. The
// first record follows the FFS file header.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr UINT32 FV_FILE_SYSTEM_GUID_OFFSET = 16;  // EFI_GUID FileSystemGuid
inline constexpr UINT32 FV_LENGTH_OFFSET = 32;          // UINT64 FvLength
inline constexpr UINT32 FV_SIGNATURE_OFFSET = 40;       // "_FVH"
inline constexpr UINT32 FV_SIGNATURE = 0x4856465F;      // "_FVH" as a little-endian 32-bit value
inline constexpr UINT32 FV_ATTRIBUTES_OFFSET = 44;      // UINT32 Attributes
inline constexpr UINT32 FV_HEADER_LENGTH_OFFSET = 48;   // UINT16 HeaderLength
inline constexpr UINT32 FV_CHECKSUM_OFFSET = 50;        // UINT16 Checksum: the header's 16-bit words sum to 0
inline constexpr UINT32 FV_EXT_HEADER_OFFSET_OFFSET = 52;  // UINT16 ExtHeaderOffset
inline constexpr UINT32 FV_REVISION_OFFSET = 55;        // UINT8 Revision
inline constexpr UINT32 FV_BLOCK_MAP_OFFSET = 56;       // {UINT32 NumBlocks, UINT32 Length} entries, {0, 0} last
inline constexpr UINT32 FV_HEADER_LENGTH = 72;
inline constexpr UINT8 FV_REVISION = 2;
// Read, write, lock and status bits, erase polarity 1, 16-byte alignment: the attributes of a new store.
inline constexpr UINT32 FV_STORE_ATTRIBUTES = 0x0004FEFF;
inline constexpr UINT32 FV_EXT_HEADER_SIZE_OFFSET = 16;  // UINT32 ExtHeaderSize inside the extended header
inline constexpr UINT32 FV_EXT_HEADER_MIN_OFFSET = 72;
inline constexpr UINT32 FV_EXT_HEADER_MAX_OFFSET = 212;
inline constexpr UINT32 FV_EXT_HEADER_MIN_SIZE = 20;
inline constexpr UINT32 FV_EXT_HEADER_MAX_SIZE = 160;
inline constexpr UINT32 FV_HEADER_ALIGNMENT = 8;
inline constexpr UINT32 FFS_FILE_HEADER_SIZE = 24;
inline constexpr UINT32 FFS_INTEGRITY_OFFSET = 16;  // UINT8 header checksum, then UINT8 file checksum
inline constexpr UINT32 FFS_TYPE_OFFSET = 18;
inline constexpr UINT32 FFS_SIZE_OFFSET = 20;       // UINT24 Size
inline constexpr UINT32 FFS_STATE_OFFSET = 23;      // inside the FFS file header
inline constexpr UINT32 FFS_SIZE_MAX = 0xFFFFFF;
inline constexpr UINT8 FFS_TYPE_RAW = 0x01;
inline constexpr UINT8 FFS_FIXED_FILE_CHECKSUM = 0xAA;  // the file checksum of a file without a data checksum
// Headers of a store without an extended header: where its first record starts.
inline constexpr UINT32 STORE_HEADERS_SIZE = FV_HEADER_LENGTH + FFS_FILE_HEADER_SIZE;

// EFI_SYSTEM_NV_DATA_FV_GUID, the file system of a volume that holds NV data.
inline constexpr EFI_GUID gEfiSystemNvDataFvGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// The name of the raw FFS file that holds the store: the name the NVRAM update protocol requires of
// a bank it switches to.
inline constexpr EFI_GUID NvStoreFileGuid = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
// Bytes StoreHeaderLength may read: up to the extended-header size field at the largest offset.
inline constexpr UINT32 STORE_HEADER_PROBE_SIZE = FV_EXT_HEADER_MAX_OFFSET + FV_EXT_HEADER_SIZE_OFFSET + 4;

// Length of the firmware-volume header at the start of image (72, or the end of its extended header
// rounded up to a multiple of 8); 0 when image does not start with a valid header. Reads at most
// STORE_HEADER_PROBE_SIZE bytes.
UINT32 StoreHeaderLength(const VOID* image);
// The same for an image of imageSize bytes: never reads beyond them (0 when they are too few).
UINT32 StoreHeaderLengthBounded(const VOID* image, UINT64 imageSize);

// Writes the headers of a store bank into buffer (capacity bytes): a checksummed firmware-volume header
// of volumeLength bytes (NV data file system, one block-map entry of FLASH_BLOCK_SIZE blocks), with an
// extended header of extHeaderSize bytes (zero-filled but for its size, padded with 0xFF to the
// 8-byte alignment) when that is not 0, then the store's raw FFS file header with stored State byte
// storedState. The result is the offset of the first record (STORE_HEADERS_SIZE without an extended
// header); 0, with nothing written, when extHeaderSize is neither 0 nor a valid extended-header size
// or the headers do not fit into capacity or volumeLength.
UINT32 WriteStoreHeaders(VOID* buffer, UINTN capacity, UINT64 volumeLength, UINT8 storedState,
                         UINT32 extHeaderSize = 0);
