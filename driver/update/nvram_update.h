// The NVRAM update protocol's two operations, used by SMM drivers that replace the firmware's NVRAM
// region: carry the surviving variables (the preserved ones, BootOrder and the boot options it lists)
// of the NV store into a new NVRAM image, and move the NV store to a new flash region that already
// holds a valid NVRAM volume. The image and the new region are outside input: their headers are
// checked before anything behind them is used.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// The FFS file that holds the store inside an NVRAM volume (name, type and size field) is described in
// update/store_header.h: NvStoreFileGuid, FFS_TYPE_RAW, FFS_TYPE_OFFSET, FFS_SIZE_OFFSET.

// Copies the surviving variables that the image lacks into the image (size bytes at image, a firmware
// volume of that length holding a store behind its FFS file header), in place; with replace the
// image then becomes the NV store's contents. Errors: EFI_INVALID_PARAMETER (no image, size 0),
// EFI_BAD_BUFFER_SIZE (replace with a size other than the store's), EFI_VOLUME_CORRUPTED (no valid
// volume header of that length, no room for the store, or free space that is not erased),
// EFI_OUT_OF_RESOURCES (the image cannot take the variables, or its records do not fit the NV store
// behind the NV store's own headers), or the copy's and the commit's errors. A refusal changes neither
// the image nor the NV store.
EFI_STATUS MergeIntoImage(VarDriver* d, VOID* image, UINT64 size, BOOLEAN replace);

// Moves the NV store to the NVRAM volume at flash address mainBank (with an erased backup bank at
// backupBank, or none for 0), size bytes per bank, and copies the surviving variables the new
// contents lack into it. Errors: EFI_UNSUPPORTED (the store is not flash-backed, or memory for a
// larger store cannot be had), EFI_INVALID_PARAMETER (size 0), EFI_SECURITY_VIOLATION (a bank outside
// the flash region start-up found, banks that overlap, a backup bank not erased, a main bank without
// a valid NVRAM volume, or no scratch slot), or the load's or the copy's error: the store is then
// exactly as before, in the old region, banks included (the new region may hold part of the copy).
// *storeMoved says whether the store's image changed as a whole (moved to the new region, or loaded
// over and put back), so that the peer takes it again.
EFI_STATUS SwitchNvramRegion(VarDriver* d, UINT64 mainBank, UINT64 backupBank, UINT64 size, bool* storeMoved);
