// The two read operations of the variable service, GetVariable and GetNextVariableName, each with a
// hook point in front of its core.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/hooks.h"

struct VarDriver;

// Board read hooks, called in order while they answer EFI_UNSUPPORTED; null-terminated. Defined with
// the hooks in auth/board_hooks.cpp.
extern const GetVariableHook GetVariableHooks[];
// Providers of extra names for GetNextVariableName; null-terminated (empty).
extern const GetNextNameProvider GetNextNameProviders[];

// Runtime-only mode: RuntimeAccessCheck on and the runtime phase begun. Variables without
// NVAR_RUNTIME are then invisible to both read operations.
bool RuntimeOnlyMode(VarDriver* d);

EFI_STATUS GetVariable(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                       VOID* data);
// GetVariable without the board hooks, for the service's own reads.
EFI_STATUS GetVariableCore(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                           UINTN* dataSize, VOID* data);
// GetVariableCore without the runtime visibility rule: what the stores hold, whoever may see it (the
// policy engine's reads, which must not lapse when the runtime phase hides boot-service variables).
EFI_STATUS GetVariableAsStored(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                               UINTN* dataSize, VOID* data);
EFI_STATUS GetNextVariableName(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid);

// The same operations over a given hook table / provider list (the entries above use the fixed ones).
EFI_STATUS GetVariableWithHooks(VarDriver* d, const GetVariableHook* hooks, CHAR16* name, const EFI_GUID* guid,
                                UINT32* attributes, UINTN* dataSize, VOID* data);
EFI_STATUS GetNextVariableNameWithProviders(VarDriver* d, const GetNextNameProvider* providers, UINTN* nameSize,
                                            CHAR16* name, EFI_GUID* guid);
// The enumeration across the StoreList, without providers.
EFI_STATUS StoreListGetNextName(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid, bool runtimeOnly);
