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
struct NvarAuthInfo;

// Authenticated writes: may strip the descriptor (data, dataSize) and update auth.
EFI_STATUS VerifyAuthenticatedWrite(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                    const UINT32* attributes, VOID** data, UINTN* dataSize,
                                    const VOID* existingData, UINTN existingSize, NvarAuthInfo* auth);

// Secure Boot state. Until it is built nothing is loaded, and start-up neither looks for the crypto
// service nor waits for ready-to-boot.
EFI_STATUS LoadSecureBootState(VarDriver* d);

