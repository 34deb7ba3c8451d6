// The driver entry: takes over the peer's hand-over, sets up the stores, runs the SMM-side start of the
// other subsystems and publishes the variable operations. The module entry runs the constructor list
// first. Both have a teardown, so that one process can boot and tear down many instances.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/pi_tables.h"

struct VarDriver;

// "HwErrRecSupport": the service supports hardware-error records (value 1).
inline constexpr CHAR16 HwErrRecSupportName[] = u"HwErrRecSupport";
inline constexpr UINT32 HW_ERR_REC_SUPPORT_ATTRIBUTES = 0x07;
inline constexpr UINT16 HW_ERR_REC_SUPPORT_VALUE = 1;

// The driver entry; d must be zero-filled and the constructor list must have run. The first failing
// step ends it with its status, and a failing entry leaves nothing registered or allocated.
EFI_STATUS DriverEntry(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);
// Removes everything the entry registered, installed and allocated.
VOID DriverTearDown(VarDriver* d);

// The module entry: the constructor list, then the driver entry. A failing entry also undoes the
// constructor list.
EFI_STATUS ModuleEntry(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable);
// Undoes the module entry.
VOID ModuleTearDown(VarDriver* d);

// The SetVariable of the communication handler and the SMM runtime-services table: the memory-overwrite
// filter, then SetVariableAndSync.
EFI_STATUS FilteredSetVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data);
// The SetVariable of the EFI SMM variable protocol: a trusted SMM caller.
EFI_STATUS SmmProtocolSetVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                  VOID* data);
// 0 turns RuntimeAccessCheck on, anything else off.
EFI_STATUS SetRuntimeAccessCheck(VarDriver* d, UINT8 off);
// SMM ready-to-lock: from now on requests are untrusted; the policy engines lock.
EFI_STATUS OnSmmReadyToLock(VarDriver* d);
