// Lookups in the EFI configuration table, the HOB list and the SMM configuration table.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

EFI_STATUS GetSystemConfigurationTable(VarDriver* d, const EFI_GUID* guid, VOID** table);
// The HOB list from the EFI configuration table, looked up on first use; null when there is none.
VOID* GetHobList(VarDriver* d);
// From *hob on, the next GUID-extension HOB with this name; EFI_NOT_FOUND at the end of the list.
EFI_STATUS GetNextGuidHob(VarDriver* d, const EFI_GUID* guid, VOID** hob);
VOID* GetSmmConfigurationTable(VarDriver* d, const EFI_GUID* guid);
