// The variable-check layer: per-variable properties (read-only, exact attributes, size bounds) found
// by exact name or by a built-in four-hex-digit pattern, and a chain of check handlers. Open for
// registration during the boot phase; from VarCheckLock on it checks every write and takes nothing new.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "smm/access_state.h"

struct VarDriver;

EFI_STATUS RegisterSetVariableCheckHandler(VarDriver* d, VAR_CHECK_SET_VARIABLE_HANDLER handler);
EFI_STATUS VariablePropertySet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               const VAR_CHECK_VARIABLE_PROPERTY* property);
EFI_STATUS VariablePropertyGet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               VAR_CHECK_VARIABLE_PROPERTY* property);
// The property that applies to (name, guid): an exact entry first, then the pattern rows (which a
// wildcardMatch lets match names with four upper-case hex digits in place of "####"). Null: none.
VAR_CHECK_VARIABLE_PROPERTY* PropertyLookup(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                            bool wildcardMatch);
// The check of one write; source is VarCheckSourceTrusted or VarCheckSourceUntrusted.
EFI_STATUS VarCheckSetVariableCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                    UINTN dataSize, const VOID* data, UINT32 source);
// Closes the layer for good; a second call changes nothing.
VOID VarCheckLock(VarDriver* d);
// After the end of boot (exit boot services or the peer's end-of-boot request, whichever comes first)
// the six setup variables are read-only (for untrusted writers, through the chain).
EFI_STATUS EndOfBootReadOnlyCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                  UINTN dataSize, const VOID* data);

// Start-up: hooks the layer into the write path. Appending EndOfBootReadOnlyCheck to the chain
// while the layer is open (false when it is closed or the chain cannot grow).
VOID VarCheckSetUp(VarDriver* d);
bool VarCheckAddEndOfBootReadOnlyCheck(VarDriver* d);
// The protocol table with this instance's functions; null when the instance has no callbacks.
VAR_CHECK_PROTOCOL* VarCheckProtocol(VarDriver* d);
// Releases the lists and unhooks the layer.
VOID VarCheckTearDown(VarDriver* d);
