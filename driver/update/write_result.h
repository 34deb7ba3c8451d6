// What a SetVariable leaves behind, so that a rule judges the value the store will hold rather than
// the bytes of the request: whether the request deletes, and for an append the current value
// followed by the appended bytes.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// True when SetVariableCore executes the request as a delete: no attributes, no data without the
// append bit, or no boot-service access. payloadSize is the data without an authentication descriptor.
bool RequestDeletes(UINT32 attributes, UINTN payloadSize);

// The value after a write. data points at the request's own payload, or, for an append onto an
// existing value, at a pool block (owned) holding the current value followed by the payload.
struct WriteResult {
  const UINT8* data;
  UINTN size;
  UINT8* owned;
};

// The value the variable holds after a write of payload with attributes: for an append, the current
// value (its copy outside the default views, else its default) followed by payload; otherwise payload.
// EFI_OUT_OF_RESOURCES when the pool cannot hold an appended value. Release with ReleaseWriteResult.
EFI_STATUS FormWriteResult(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                           const VOID* payload, UINTN payloadSize, WriteResult* result);
// The same from a current value the caller has found itself (none: existing null, size 0).
EFI_STATUS FormWriteResultOver(VarDriver* d, const UINT8* existing, UINTN existingSize, UINT32 attributes,
                               const VOID* payload, UINTN payloadSize, WriteResult* result);
VOID ReleaseWriteResult(VarDriver* d, WriteResult* result);
