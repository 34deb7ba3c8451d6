// SMM pool (EfiRuntimeServicesData, in SMRAM) and SMRAM pages. Every call takes the driver instance.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Null on exhaustion.
VOID* AllocatePool(VarDriver* d, UINTN size);
VOID* AllocateZeroPool(VarDriver* d, UINTN size);
VOID* AllocateCopyPool(VarDriver* d, UINTN size, const VOID* source);
// New zero-filled block of newSize with the smaller size copied from old; old released. On failure
// old stays allocated and null is answered.
VOID* ReallocatePool(VarDriver* d, UINTN oldSize, UINTN newSize, VOID* old);
// SMM release for an address in SMRAM, boot-services release otherwise.
VOID FreePool(VarDriver* d, VOID* address);

// SMRAM pages, for store images.
VOID* AllocateSmramPages(VarDriver* d, UINTN pages);
VOID FreeSmramPages(VarDriver* d, VOID* address, UINTN pages);
