// Operations of parts of the driver that are built later, called from the write path at the place
// they belong. Until a part is built its stand-in (pending_parts.cpp) answers only what is true
// without it; whoever builds the part removes its stand-in there.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "update/banks.h"
#include "update/reclaim.h"

struct VarDriver;
struct VarStoreInfo;
struct StoreAccess;

// Variable-check layer. Before the layer is locked no rule applies.
EFI_STATUS VarCheckSetVariableCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                    UINTN dataSize, const VOID* data, UINT32 source);

// The memory-overwrite filter in front of every SetVariable of the OS and of other SMM drivers. Until it
// is built no request is claimed.
EFI_STATUS MorFilter(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data);

// Variables that earlier boot phases left in the HOB list. Until the import is built none are taken.
EFI_STATUS ImportPreSmmVariables(VarDriver* d);
