// Operations of parts of the driver that are built later, called from the write path at the place
// they belong. Until a part is built its stand-in (pending_parts.cpp) answers only what is true
// without it; whoever builds the part removes its stand-in there.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;
struct VarStoreInfo;
struct StoreAccess;
struct NvarAuthInfo;

// Variable-check layer. Before the layer is locked no rule applies.
EFI_STATUS VarCheckSetVariableCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                    UINTN dataSize, const VOID* data, UINT32 source);

// Authenticated writes: may strip the descriptor (data, dataSize) and update auth.
EFI_STATUS VerifyAuthenticatedWrite(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                    const UINT32* attributes, VOID** data, UINTN* dataSize,
                                    const VOID* existingData, UINTN existingSize, NvarAuthInfo* auth);

// Bank check before a write: 0, EFI_WARN_WRITE_FAILURE or EFI_WARN_STALE_DATA after a reload, or an error.
EFI_STATUS CheckStore(VarDriver* d, VarStoreInfo* store);

// Rebuilds target from its live variables with the pending write in it.
EFI_STATUS Reclaim(VarDriver* d, VarStoreInfo* target, UINT8* writableHead, const CHAR16* name,
                   const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data,
                   const VOID* existingData, UINTN existingSize, const NvarAuthInfo* auth,
                   EFI_STATUS statusSoFar);

// Re-points the default views after the NV store changed.
VOID RelocateDefaultStores(VarDriver* d);

// The bank slots (4, 5, 7, 8) of the flash store access.
EFI_STATUS FlashResetStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size);
EFI_STATUS FlashFinishReset(VarDriver* d, const StoreAccess* self, UINT8 resetFailed, UINT8* image);
EFI_STATUS FlashCheckBanks(VarDriver* d, const StoreAccess* self, UINT8* image);
EFI_STATUS FlashLoadStore(VarDriver* d, const StoreAccess* self, UINT8* image, UINTN size, bool readOnly,
                          UINT32* firstRecordOffset);
