// The driver's layer over its SMM environment: pool and pages, the certificate arena, table and HOB
// lookups, status-code reports and port I/O. Every call takes the driver instance.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/pi_tables.h"

struct VarDriver;

// Start-up constructor list, run once before the driver entry; no step can fail the start (the
// answer is always EFI_SUCCESS). d must be zero-filled, as an image's data section is.
EFI_STATUS SmmGlueConstructor(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);
// Releases the SMRAM map array; the module entry calls it when the driver entry fails.
VOID SmmGlueReleaseSmramMap(VarDriver* d);
// Undoes the constructor list (notification, arena, SMRAM map, instance slot) so that the platform
// can be torn down and another instance booted in the same process.
VOID SmmGlueTeardown(VarDriver* d);

// SMM pool (EfiRuntimeServicesData, in SMRAM). Null on exhaustion.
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

// Certificate arena: 64 KiB in 128-byte units, zero-filled blocks, first fit, emptied by ArenaReset.
VOID* ArenaAllocate(VarDriver* d, UINTN size);
VOID ArenaFree(VarDriver* d, VOID* address);
VOID ArenaReset(VarDriver* d);

// 0 when equal, else the difference of the first differing bytes.
INTN CompareMem(const VOID* a, const VOID* b, UINTN n);
// True when the two GUIDs are equal.
bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b);

EFI_STATUS GetSystemConfigurationTable(VarDriver* d, const EFI_GUID* guid, VOID** table);
VOID* GetHobList(VarDriver* d);
EFI_STATUS GetNextGuidHob(VarDriver* d, const EFI_GUID* guid, VOID** hob);
VOID* GetSmmConfigurationTable(VarDriver* d, const EFI_GUID* guid);

// Called once by the driver entry when it runs in SMM: marks the instance as the SMM one and looks
// the SMM status-code protocol up while the one-time set-up window is open.
VOID SmmLibrarySetUp(VarDriver* d);
EFI_STATUS LocateStatusCode(VarDriver* d);
EFI_STATUS ReportStatusCode(VarDriver* d, UINT32 type, UINT32 value);

// Waits for the given number of ACPI power-management timer ticks (24-bit counter at port 0x1808)
// with interrupts disabled.
VOID PmTimerWait(VarDriver* d, UINT32 ticks);

// Port I/O through the SMM CPU I/O service.
UINT8 IoRead8(VarDriver* d, UINT16 port);
VOID IoWrite8(VarDriver* d, UINT16 port, UINT8 value);
UINT32 IoRead32(VarDriver* d, UINT16 port);

inline constexpr UINT16 ACPI_PM_TIMER_PORT = 0x1808;
inline constexpr UINT32 ACPI_PM_TIMER_MASK = 0x00FFFFFF;
