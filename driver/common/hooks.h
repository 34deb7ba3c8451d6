// Signatures of the hook chains. A hook answers EFI_UNSUPPORTED to pass a call on; any other status
// ends the chain and becomes the answer. Chains are constant arrays ended by a null entry.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// GetVariable hook: GetVariable's own arguments.
typedef EFI_STATUS (*GetVariableHook)(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                      UINTN* dataSize, VOID* data);
// GetNextVariableName provider: GetNextVariableName's own arguments.
typedef EFI_STATUS (*GetNextNameProvider)(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid);
// Pre-write hook (name, GUID, attributes, data size, data). The name buffer may be changed in place.
typedef EFI_STATUS (*SetVariableHook)(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                      UINTN dataSize, VOID* data);
// Post-write hook: the request and the final result of the write.
typedef EFI_STATUS (*PostSetVariableHook)(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                          UINTN dataSize, VOID* data, EFI_STATUS result);
