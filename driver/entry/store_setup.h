// The store set-up of start-up: scratch area, the NV store (from the flash banks the NVRAM area HOB
// describes, or a memory-only store), the default views and the store list, the volatile store and
// the name index. Every caller that needs a running service sets it up through here.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Sizes of start-up's allocations.
inline constexpr UINT64 MIN_SCRATCH_SLOT_SIZE = 0x10000;        // with a description
inline constexpr UINT64 NO_AREA_SCRATCH_SLOT_SIZE = 0x30000;    // without one

// A memory-only NV store whose image is given (instead of the flash the HOB names or an erased one):
// what a read-only view of a stored image needs. StoreMode becomes storeMode | STORE_MODE_MEMORY_ONLY.
struct NvImageSource {
  const UINT8* image;
  UINT64 size;
  UINT32 firstRecordOffset;
  UINT32 storeMode;
};

// Sets the stores up. Errors: EFI_OUT_OF_RESOURCES when SMRAM pages are short, EFI_INVALID_PARAMETER
// for a description without main bank or size (or a HOB too short to hold one), EFI_NOT_FOUND when
// the flash provider or its interface is missing, or the error of loading the current bank. On an
// error nothing stays allocated.
EFI_STATUS StoreSetUp(VarDriver* d, const NvImageSource* memoryImage = nullptr);
// Gives back everything StoreSetUp took (pages, scratch area, name index) and empties the store list.
VOID StoreTearDown(VarDriver* d);
// Arms the check that records the flash region holding the banks (read by the NVRAM update protocol).
VOID ArmFlashRegionCheck(VarDriver* d);
