// State of the access rules inside VarDriver: the variable-check layer (properties and the chain of
// check handlers) and the variable-policy engine with its SMI handler.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

// A variable's property: read-only flag, the exact attributes and the size bounds of every write.
struct VAR_CHECK_VARIABLE_PROPERTY {
  UINT16 Revision;
  UINT16 Property;
  UINT32 Attributes;
  UINT64 MinSize;
  UINT64 MaxSize;
};
static_assert(sizeof(VAR_CHECK_VARIABLE_PROPERTY) == 24);

inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_REVISION = 1;
inline constexpr UINT16 VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY = 0x0001;

// A check handler of the chain; the variable-check protocol hands out no context.
typedef EFI_STATUS (EFIAPI* VAR_CHECK_SET_VARIABLE_HANDLER)(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                                     UINTN dataSize, const VOID* data);

// The SMM variable-check protocol, in its slot order.
struct VAR_CHECK_PROTOCOL {
  EFI_STATUS (EFIAPI* RegisterSetVariableCheckHandler)(VAR_CHECK_SET_VARIABLE_HANDLER handler);
  EFI_STATUS (EFIAPI* VariablePropertySet)(const CHAR16* name, const EFI_GUID* guid,
                                    const VAR_CHECK_VARIABLE_PROPERTY* property);
  EFI_STATUS (EFIAPI* VariablePropertyGet)(const CHAR16* name, const EFI_GUID* guid, VAR_CHECK_VARIABLE_PROPERTY* property);
};

// The variable-policy protocol, in its slot order.
struct VARIABLE_POLICY_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS (EFIAPI* DisableVariablePolicy)(VOID);
  EFI_STATUS (EFIAPI* IsVariablePolicyEnabled)(BOOLEAN* state);
  EFI_STATUS (EFIAPI* RegisterVariablePolicy)(const VOID* entry);
  EFI_STATUS (EFIAPI* DumpVariablePolicy)(UINT8* policy, UINT32* size);
  EFI_STATUS (EFIAPI* LockVariablePolicy)(VOID);
};

inline constexpr UINTN kWildcardPropertyRows = 6;

struct PropertyEntry;  // one SMRAM block: GUID, property, name (variable_check.cpp)

struct VarCheckState {
  PropertyEntry** PropertyList;
  UINTN propertyCount;
  UINTN propertyCapacity;
  // The properties of the built-in wildcard patterns (Boot####, ...); revision 0 until set.
  VAR_CHECK_VARIABLE_PROPERTY wildcardProperties[kWildcardPropertyRows];
  VAR_CHECK_SET_VARIABLE_HANDLER* CheckHandlerList;
  UINTN handlerCount;
  UINTN handlerCapacity;
  // Set once at SMM ready-to-lock; from then on writes are checked and nothing can be registered.
  bool VarCheckLocked;
  VAR_CHECK_PROTOCOL protocol;
};

struct VarDriver;
typedef EFI_STATUS (*POLICY_GET_VARIABLE)(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                          UINTN* dataSize, VOID* data);

struct PolicyState {
  POLICY_GET_VARIABLE PolicyGetVariable;  // null: the engine is not initialised
  bool InterfaceLocked;
  UINT8* PolicyTable;  // the entries, packed in registration order
  UINT32 TableSize;
  UINT32 TableUsage;
  UINT32 TableCount;
  // The SMI handler: every request is copied here before a field is read.
  UINT8* PolicyRequestCopy;
  // Dump pagination: a snapshot of the table taken at page 0.
  UINT8* dumpCache;
  UINT64 dumpCacheSize;
  UINT32 dumpCacheCommand;
  EFI_HANDLE mmiHandle;
  VARIABLE_POLICY_PROTOCOL protocol;
};

struct AccessState {
  VarCheckState varCheck;
  PolicyState policy;
};
