// The NVRAM area HOB: the GUID HOB through which the platform tells the variable service where its
// flash banks are, how large the NV store is and in which mode it runs.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr EFI_GUID gNvramAreaHobGuid = {0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};

// The HOB's data, after the 24-byte GUID HOB header.
struct NvramAreaHobData {
  UINT64 mainBank;    // flash address of the main bank
  UINT64 backupBank;  // flash address of the backup bank; 0 when there is none
  UINT32 size;        // NV store size in bytes
  UINT32 unused;
  UINT32 mode;        // becomes StoreMode; the service clears STORE_MODE_REBUILD_FROM_DEFAULTS here
};
static_assert(sizeof(NvramAreaHobData) == 32);
// Bytes of the data the service reads (the structure is padded to 8 bytes after the mode word).
inline constexpr UINTN NVRAM_AREA_HOB_DATA_SIZE = 28;
inline constexpr UINTN NVRAM_AREA_MODE_OFFSET = 24;
