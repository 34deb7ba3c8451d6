// The board's variable hooks: three GetVariable hooks (setting overrides, the board item control,
// the setup program's saved state), a pre-write hook that drops one "BootFlow" value, and the
// post-write hook that shows written setup fields to the setting-override service. All reads the
// hooks make go to GetVariableCore; none of them keeps state.
#pragma once

#include "auth/setting_override_service.h"
#include "common/efi_types.h"
#include "common/guid.h"
#include "common/setup_password.h"

struct VarDriver;

// Namespaces of the board variables (the setup program's own are in common/setup_password.h).
inline constexpr EFI_GUID gOcmrSettingsGuid = {
    0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
inline constexpr EFI_GUID gSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr EFI_GUID gKrelPswFlagTableGuid = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
inline constexpr EFI_GUID gBootFlowGuid = {0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
inline constexpr EFI_GUID gSiBoardItemControlGuid = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
inline constexpr EFI_GUID gSiBoardFlagTableGuid = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};

inline constexpr CHAR16 OcmrSettingsName[] = u"VARSTORE_OCMR_SETTINGS_NAME";
inline constexpr CHAR16 SaSetupName[] = u"SaSetup";
inline constexpr CHAR16 KrelPswFlagTableName[] = u"KRELPSWFlagTable";
inline constexpr CHAR16 BootFlowName[] = u"BootFlow";
inline constexpr CHAR16 SiBoardItemControlName[] = u"SIBoardItemControl";
inline constexpr CHAR16 SiBoardFlagTableName[] = u"SIBoardFlagTable";

// "SIBoardFlagTable": read with a buffer of this many bytes; byte 1 switches the substitution on,
// bytes 2 to 32 are the answer for "SIBoardItemControl".
inline constexpr UINTN BOARD_FLAG_TABLE_SIZE = 33;
inline constexpr UINTN BOARD_FLAG_TABLE_SWITCH = 1;
inline constexpr UINTN BOARD_FLAG_TABLE_ITEMS = 2;
inline constexpr UINTN BOARD_ITEM_CONTROL_SIZE = 31;
// "KRELPSWFlagTable": read with a buffer of this many bytes; byte 0 switches the saved copy on.
inline constexpr UINTN PASSWORD_FLAG_TABLE_SIZE = 2;
// "SaveORVPMXSetup": read with a buffer of this many bytes; bytes 1 to 81 answer "ORVPMXSetup".
inline constexpr UINTN SAVED_SETUP_STATE_SIZE = 163;
inline constexpr UINTN SAVED_SETUP_STATE_OFFSET = 1;
inline constexpr UINT32 SETUP_STATE_ATTRIBUTES = 0x07;  // NV, BS, RT
// "BootFlow" value whose writes are dropped while the board item control asks for it.
inline constexpr UINT32 BOOT_FLOW_DROPPED_VALUE = 6;

inline constexpr UINTN SETTING_OVERRIDE_ROWS = 16;
// The setup fields the setting-override service is asked about, always walked whole in this order.
extern const SettingOverrideRow SettingOverrideTable[SETTING_OVERRIDE_ROWS];

// GetVariable hooks (first, second and third of GetVariableHooks).
EFI_STATUS SettingOverrideReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                   UINTN* dataSize, VOID* data);
EFI_STATUS BoardItemControlReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                    UINTN* dataSize, VOID* data);
EFI_STATUS SetupStateReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              VOID* data);
// Pre-write hook (the fifth of PreWriteHooks).
EFI_STATUS BootFlowWriteFilter(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data);
// Post-write hook (the only one of PostWriteHooks); always EFI_SUCCESS.
EFI_STATUS SettingOverrideWriteHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                    VOID* data, EFI_STATUS result);
