// The start-up constructor list that runs before the driver entry, and its undo for teardown.
#pragma once

#include "common/efi_types.h"
#include "common/pi_tables.h"

struct VarDriver;

// Run once before the driver entry; no step can fail the start (the answer is always EFI_SUCCESS).
// d must be zero-filled, as an image's data section is.
EFI_STATUS SmmGlueConstructor(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);
// Releases the SMRAM map array; the module entry calls it when the driver entry fails.
VOID SmmGlueReleaseSmramMap(VarDriver* d);
// Undoes the constructor list (notification, arena, SMRAM map, instance slot) so that the platform
// can be torn down and another instance booted in the same process.
VOID SmmGlueTeardown(VarDriver* d);
