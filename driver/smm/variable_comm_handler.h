// The SMI handler through which the non-SMM half of the variable service (the peer) reaches the
// stores. A request is the data area of an EFI_SMM_COMMUNICATE_HEADER whose HeaderGuid is
// gVariableCommGuid; it starts at the first 8-aligned address of that area (the bytes skipped count
// against its length) with a 64-bit function code, over which the handler writes the request's
// EFI_STATUS. The layouts below are a wire format: the peer builds exactly these, little-endian.
//
// The buffer lies outside SMRAM, and the peer may change it while the handler runs: every field is
// fetched once into SMRAM, and names and data are used only from their SMRAM copies.
#pragma once

#include <stddef.h>

#include "common/efi_types.h"
#include "common/guid.h"
#include "smm/access_state.h"

struct VarDriver;

// Function codes.
inline constexpr UINT64 VAR_COMM_GET_VARIABLE = 0xC000000000000000ull;
inline constexpr UINT64 VAR_COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ull;
inline constexpr UINT64 VAR_COMM_SET_VARIABLE = 0xC000000000000002ull;
inline constexpr UINT64 VAR_COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ull;
inline constexpr UINT64 VAR_COMM_REQUEST_TO_LOCK = 0xC000000000000004ull;
inline constexpr UINT64 VAR_COMM_ENTER_RUNTIME = 0xC000000000000005ull;
inline constexpr UINT64 VAR_COMM_ENFORCE_SETUP_LOCK = 0xC000000000000006ull;
inline constexpr UINT64 VAR_COMM_VARIABLE_PROPERTY_SET = 0xC000000000000007ull;
inline constexpr UINT64 VAR_COMM_VARIABLE_PROPERTY_GET = 0xC000000000000008ull;

// The requests start at this alignment inside the data area.
inline constexpr UINTN VAR_COMM_ALIGNMENT = 8;
// Every request: the function code in, the status out.
inline constexpr UINTN VAR_COMM_STATUS_SIZE = 8;

// GetVariable and SetVariable: the head, then Name (NameSize bytes, UTF-16 with its NUL), then Data
// (DataSize bytes). The request is exactly head + NameSize + DataSize long.
struct VAR_COMM_ACCESS_VARIABLE {
  UINT64 FunctionCode;
  EFI_GUID VendorGuid;
  UINT32 Attributes;  // GetVariable: out; SetVariable: in
  UINT32 Reserved;
  UINT64 NameSize;
  UINT64 DataSize;    // GetVariable: in the room in Data, out the size returned or needed
};
static_assert(offsetof(VAR_COMM_ACCESS_VARIABLE, VendorGuid) == 8);
static_assert(offsetof(VAR_COMM_ACCESS_VARIABLE, Attributes) == 24);
static_assert(offsetof(VAR_COMM_ACCESS_VARIABLE, NameSize) == 32);
static_assert(offsetof(VAR_COMM_ACCESS_VARIABLE, DataSize) == 40);
static_assert(sizeof(VAR_COMM_ACCESS_VARIABLE) == 48);

// GetNextVariableName and the lock request: the head, then the Name area (NameSize bytes). The request
// is exactly head + NameSize long.
struct VAR_COMM_VARIABLE_NAME {
  UINT64 FunctionCode;
  UINT64 NameSize;  // GetNextVariableName: in the area's size, out the size of the name returned or needed
  EFI_GUID VendorGuid;
};
static_assert(offsetof(VAR_COMM_VARIABLE_NAME, NameSize) == 8);
static_assert(offsetof(VAR_COMM_VARIABLE_NAME, VendorGuid) == 16);
static_assert(sizeof(VAR_COMM_VARIABLE_NAME) == 32);

// QueryVariableInfo: exactly this long.
struct VAR_COMM_QUERY_INFO {
  UINT64 FunctionCode;
  UINT32 Attributes;
  UINT32 Reserved;
  UINT64 MaximumVariableStorageSize;
  UINT64 RemainingVariableStorageSize;
  UINT64 MaximumVariableSize;
};
static_assert(offsetof(VAR_COMM_QUERY_INFO, Attributes) == 8);
static_assert(offsetof(VAR_COMM_QUERY_INFO, MaximumVariableStorageSize) == 16);
static_assert(offsetof(VAR_COMM_QUERY_INFO, RemainingVariableStorageSize) == 24);
static_assert(offsetof(VAR_COMM_QUERY_INFO, MaximumVariableSize) == 32);
static_assert(sizeof(VAR_COMM_QUERY_INFO) == 40);

// The two property requests: the head, then Name (NameSize bytes, UTF-16 with its NUL).
struct VAR_COMM_PROPERTY {
  UINT64 FunctionCode;
  EFI_GUID VendorGuid;
  UINT64 NameSize;
  VAR_CHECK_VARIABLE_PROPERTY Property;  // set: in; get: out
};
static_assert(offsetof(VAR_COMM_PROPERTY, VendorGuid) == 8);
static_assert(offsetof(VAR_COMM_PROPERTY, NameSize) == 24);
static_assert(offsetof(VAR_COMM_PROPERTY, Property) == 32);
static_assert(sizeof(VAR_COMM_PROPERTY) == 56);

// The PI SMI handler. Always answers EFI_SUCCESS to the SMM core: the outcome of a request is the status
// word in the buffer. A buffer the buffer-validation service refuses (or any buffer when there is no
// such service), a missing buffer or size, or fewer than 8 bytes from the aligned start are left
// untouched.
EFI_STATUS VariableCommHandler(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                               UINTN* commBufferSize);
