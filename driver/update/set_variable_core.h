// SetVariable without hooks: finds the variable, lets the authenticated-write step rework the
// payload, then deletes it, creates it or appends an update record, handing over to reclaim when
// the store has no room or its free space is not clean.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

EFI_STATUS SetVariableCore(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                           VOID* data);

// True for "StdDefaults" and "MfgDefaults" under DefaultsStoreGuid, whose data is a whole store image.
bool IsDefaultStoreVariable(const CHAR16* name, const EFI_GUID* guid);

// An update of a default-store variable may only change what a default image may change: every
// variable of the new image must exist in the current one with the same attributes, write-protected
// and signed ones with the same bytes, and only "PlatformLang" may change its size, by the image's
// growth; for any writer but the platform, every variable of the current image must remain. The image is judged as the store will hold it: for an append (attributes with
// EFI_VARIABLE_APPEND_WRITE), the current image followed by the appended bytes.
EFI_STATUS CheckDefaultStoreImage(VarDriver* d, const CHAR16* name, UINT32 attributes, const UINT8* current,
                                  UINTN currentSize, const VOID* image, UINTN imageSize);
