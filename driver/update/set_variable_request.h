// The checks every SetVariable request passes before anything is looked up or written: parameter
// rules, runtime rules, the attributes the UEFI global, security-database and hardware-error
// variables must carry, and the variable-check layer.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// Largest data size a SetVariable may carry.
inline constexpr UINT64 MaxVariableDataSize = 0xFFFF;
// Attribute bits at or above this one are refused.
inline constexpr UINT32 FirstUndefinedAttribute = 0x80;

// Request sources handed to the variable-check layer.
inline constexpr UINT32 VarCheckSourceTrusted = 2;
inline constexpr UINT32 VarCheckSourceUntrusted = 3;

// A name and the only attributes (APPEND removed) under which it may be written.
struct VariableAttributeRule {
  const CHAR16* name;
  UINT32 attributes;
};

// Names under gEfiGlobalVariableGuid; null-terminated.
extern const VariableAttributeRule GlobalVariableAttributeTable[];
// Patterns under gEfiGlobalVariableGuid whose trailing "****" stands for four hexadecimal digits.
extern const VariableAttributeRule GlobalVariableWildcardTable[];
// Names under gEfiImageSecurityDatabaseGuid.
extern const VariableAttributeRule SecurityDatabaseAttributeTable[];

// The variable-check layer is handed what the store will hold: a delete in its one form (attributes
// 0, no data) and an append as the whole value after it (update/write_result.h).
EFI_STATUS CheckSetVariableRequest(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                   UINTN dataSize, const VOID* data);
// True for the platform's requests: before SMM ready-to-lock, and through the SMM variable protocol.
bool RequestIsTrusted(const VarDriver* d);
