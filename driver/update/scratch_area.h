// The scratch area: one block of three equal slots, each large enough for a whole store image,
// lent out for temporary images and buffers. Every user gives its slot back on every path out.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

inline constexpr UINT32 ScratchSlotCount = 3;

// Allocates the area as three slots of slotSize bytes from SMRAM pages, replacing any earlier one.
EFI_STATUS ScratchAreaSetUp(VarDriver* d, UINT32 slotSize);
// Returns the area's pages; all slots must have been released.
VOID ScratchAreaRelease(VarDriver* d);
// Replaces the area by one of larger slots; the new pages are taken before the old ones are given back,
// so that on failure the old area stays as it was. No slot may be lent out.
EFI_STATUS ScratchAreaGrow(VarDriver* d, UINT64 slotSize);
UINT32 ScratchSlotSize(const VarDriver* d);

// The first free slot when size fits a slot; null otherwise.
VOID* AllocScratch(VarDriver* d, UINTN size);
// Releases the slot that starts at address; any other address changes nothing.
VOID FreeScratch(VarDriver* d, VOID* address);
