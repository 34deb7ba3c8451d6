// The Secure Boot mode and the variables that publish it: the mode machine over "DeploymentModeNv" and
// "SetupMode", the guards of the variables only the firmware may set and of the setup program's Secure
// Boot settings, custom (hand-managed) key mode, and the end of the pre-boot phase.
//
// Reads go to GetVariableCore (no read hooks) or FindVariableData (data in place); every write goes to
// SetVariableCore, so the write hooks are not entered again while the authenticated-write step is.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// Namespaces of the variables this subsystem owns or reads.
inline constexpr EFI_GUID gDeploymentModeNvGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr EFI_GUID gVendorKeysNvGuid = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
// "SecureBootSetup", "KrelFtmSecureBootSetup" and "AuthVarPreBootPhase".
inline constexpr EFI_GUID gSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr EFI_GUID gOrvSecureBootAccessGuid = {
    0x40312829, 0x7891, 0x4ABD, {0xB2, 0x00, 0x0C, 0x54, 0x1B, 0x06, 0x19, 0x39}};
inline constexpr EFI_GUID gSystemAccessGuid = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};

inline constexpr CHAR16 DeploymentModeNvName[] = u"DeploymentModeNv";
inline constexpr CHAR16 VendorKeysNvName[] = u"VendorKeysNv";
inline constexpr CHAR16 VendorKeysName[] = u"VendorKeys";
inline constexpr CHAR16 SetupModeName[] = u"SetupMode";
inline constexpr CHAR16 SecureBootName[] = u"SecureBoot";
inline constexpr CHAR16 AuditModeName[] = u"AuditMode";
inline constexpr CHAR16 DeployedModeName[] = u"DeployedMode";
inline constexpr CHAR16 AuthVarPreBootPhaseName[] = u"AuthVarPreBootPhase";
inline constexpr CHAR16 SecureBootSetupName[] = u"SecureBootSetup";
inline constexpr CHAR16 KrelFtmSecureBootSetupName[] = u"KrelFtmSecureBootSetup";
inline constexpr CHAR16 OrvSecureBootAccessName[] = u"OrvSecureBootAccess";
inline constexpr CHAR16 SystemAccessName[] = u"SystemAccess";
inline constexpr CHAR16 PkName[] = u"PK";
inline constexpr CHAR16 KekName[] = u"KEK";
inline constexpr CHAR16 DbName[] = u"db";
inline constexpr CHAR16 DbxName[] = u"dbx";
inline constexpr CHAR16 DbtName[] = u"dbt";
inline constexpr CHAR16 DbrName[] = u"dbr";

inline constexpr UINT32 DEPLOYMENT_MODE_ATTRIBUTES = 0x07;
inline constexpr UINT32 VENDOR_KEYS_NV_ATTRIBUTES = 0x03;
inline constexpr UINT32 SECURE_BOOT_FLAG_ATTRIBUTES = 0x06;  // the volatile flags published for the OS
inline constexpr UINT32 ACCESS_GRANT_ATTRIBUTES = 0x02;       // what the access and setup variables must carry

// The CMOS byte whose bit 2 lets every write of "SecureBootSetup" through.
inline constexpr UINT16 CMOS_INDEX_PORT = 0x70;
inline constexpr UINT16 CMOS_DATA_PORT = 0x71;
inline constexpr UINT8 CMOS_SECURE_BOOT_SETUP_INDEX = 0x78;
inline constexpr UINT8 CMOS_SECURE_BOOT_SETUP_UNLOCK = 0x04;

// The value kept in "DeploymentModeNv".
enum SecureBootMode : UINT32 {
  SECURE_BOOT_USER_MODE = 0,
  SECURE_BOOT_SETUP_MODE = 1,
  SECURE_BOOT_AUDIT_MODE = 2,
  SECURE_BOOT_DEPLOYED_MODE = 3,
};

// The class of a variable for key handling.
enum KeyVarClass : UINT32 {
  KEY_VAR_PLATFORM_KEY = 0,
  KEY_VAR_KEY_EXCHANGE_KEY = 1,
  KEY_VAR_IMAGE_SECURITY_DATABASE = 2,
  KEY_VAR_OS_RECOVERY = 3,
  KEY_VAR_PRIVATE = 4,  // any other authenticated variable
};

// Exact, case-sensitive comparison of two NUL-terminated UTF-16 names.
bool NameEquals(const CHAR16* a, const CHAR16* b);
bool IsPkVariable(const CHAR16* name, const EFI_GUID* guid);
bool IsKekVariable(const CHAR16* name, const EFI_GUID* guid);
// "OsRecoveryOrder" under EFI_GLOBAL_VARIABLE, or "OsRecovery" and four upper-case hexadecimal digits
// under any GUID.
bool IsOsRecoveryVariable(const CHAR16* name, const EFI_GUID* guid);
// The key class (0 to 3) of a key variable; false for any other variable.
bool ClassifyKeyVariable(const CHAR16* name, const EFI_GUID* guid, KeyVarClass* keyClass);

// The visible copy of a variable: its attributes (optional), and where its current data lies in the
// store image, with its size. EFI_NOT_FOUND when there is none.
EFI_STATUS FindVariableData(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                            const UINT8** data, UINTN* dataSize);

// "PK" exists with an authentication attribute.
bool PkIsEnrolled(VarDriver* d);
// Keys may be managed by hand: the pre-boot phase runs, an access grant exists, and custom mode is
// selected.
bool CustomModeAllowed(VarDriver* d);
// Re-reads "SecureBootSetup" into the state while the pre-boot phase runs.
EFI_STATUS RefreshSecureBootSetup(VarDriver* d);

// Mode transitions (modes 0 and 1 only; EFI_INVALID_PARAMETER from any other current mode).
EFI_STATUS ChangeSecureBootMode(VarDriver* d, UINT32 newMode);
EFI_STATUS WriteDeploymentMode(VarDriver* d, UINT32 mode);
// Writes a one-byte flag under EFI_GLOBAL_VARIABLE: in place when the volatile store holds it with one
// byte of data, else through SetVariableCore with attributes 0x06.
EFI_STATUS SetVolatileByte(VarDriver* d, const CHAR16* name, const UINT8* value);

// The write hooks, in their slots of the pre-write hook table.
EFI_STATUS SecureBootSetupGuard(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                VOID* data);
EFI_STATUS KeyVariableWriteHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                VOID* data);
EFI_STATUS ReadOnlyVariableGuard(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                 VOID* data);

// Puts the state in its start values and loads "DeploymentModeNv", "VendorKeysNv" and
// "SecureBootSetup"; the status of the last read.
EFI_STATUS LoadSecureBootState(VarDriver* d);
// Ends the pre-boot phase for good and records it in "AuthVarPreBootPhase".
EFI_STATUS OnSmmReadyToBoot(VarDriver* d);
