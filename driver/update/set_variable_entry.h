// The one entry every SetVariable passes: the Super I/O sequences around it, the request check, the
// pre-write hooks that may claim the request, SetVariableCore, and the post-write hooks.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/hooks.h"

struct VarDriver;

// Pre-write hooks in the order they are asked; ended by a null entry. The hooks of the setup lock,
// the Secure Boot mode variables and the board are filled in where the comments stand as they are
// built, so the chain keeps its order.
extern const SetVariableHook PreWriteHooks[];
// Post-write hooks; ended by a null entry.
extern const PostSetVariableHook PostWriteHooks[];

EFI_STATUS SetVariableEntry(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                            VOID* data);
// The same entry over explicit hook chains (tests, and instances with another board's hooks).
EFI_STATUS SetVariableEntryWithHooks(VarDriver* d, const SetVariableHook* preHooks,
                                     const PostSetVariableHook* postHooks, CHAR16* name, EFI_GUID* guid,
                                     UINT32 attributes, UINTN dataSize, VOID* data);
