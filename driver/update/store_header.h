// The headers in front of a flash-backed store image: a firmware-volume header (PI
// EFI_FIRMWARE_VOLUME_HEADER) and a 24-byte FFS file header whose State byte is the bank state. The
// first record follows the FFS file header.
#pragma once

#include "common/efi_types.h"

inline constexpr UINT32 FV_LENGTH_OFFSET = 32;          // UINT64 FvLength
inline constexpr UINT32 FV_SIGNATURE_OFFSET = 40;       // "_FVH"
inline constexpr UINT32 FV_SIGNATURE = 0x4856465F;      // "_FVH" as a little-endian 32-bit value
inline constexpr UINT32 FV_HEADER_LENGTH_OFFSET = 48;   // UINT16 HeaderLength
inline constexpr UINT32 FV_EXT_HEADER_OFFSET_OFFSET = 52;  // UINT16 ExtHeaderOffset
inline constexpr UINT32 FV_HEADER_LENGTH = 72;
inline constexpr UINT32 FV_EXT_HEADER_SIZE_OFFSET = 16;  // UINT32 ExtHeaderSize inside the extended header
inline constexpr UINT32 FV_EXT_HEADER_MIN_OFFSET = 72;
inline constexpr UINT32 FV_EXT_HEADER_MAX_OFFSET = 212;
inline constexpr UINT32 FV_EXT_HEADER_MIN_SIZE = 20;
inline constexpr UINT32 FV_EXT_HEADER_MAX_SIZE = 160;
inline constexpr UINT32 FV_HEADER_ALIGNMENT = 8;
inline constexpr UINT32 FFS_FILE_HEADER_SIZE = 24;
inline constexpr UINT32 FFS_STATE_OFFSET = 23;  // inside the FFS file header
// Bytes StoreHeaderLength may read: up to the extended-header size field at the largest offset.
inline constexpr UINT32 STORE_HEADER_PROBE_SIZE = FV_EXT_HEADER_MAX_OFFSET + FV_EXT_HEADER_SIZE_OFFSET + 4;

// Length of the firmware-volume header at the start of image (72, or the end of its extended header
// rounded up to a multiple of 8); 0 when image does not start with a valid header. Reads at most
// STORE_HEADER_PROBE_SIZE bytes.
UINT32 StoreHeaderLength(const VOID* image);
// The same for an image of imageSize bytes: never reads beyond them (0 when they are too few).
UINT32 StoreHeaderLengthBounded(const VOID* image, UINT64 imageSize);
