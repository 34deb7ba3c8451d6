// GUIDs and layouts of what the variable service publishes and of the events it listens to.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "common/pi_tables.h"

// gVariableCommGuid (common/pi_tables.h) names the peer's hand-over variable, the four-function
// interface and the communication SMI handler.
inline constexpr EFI_GUID gEfiSmmVariableProtocolGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr EFI_GUID gNvramUpdateProtocolGuid = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
inline constexpr EFI_GUID gVarCheckProtocolGuid = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
inline constexpr EFI_GUID gVariablePolicyProtocolGuid = {
    0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};
// Handler type of the variable-policy engine's SMI handler (the "VCPC" requests).
inline constexpr EFI_GUID gVarCheckPolicyMmiGuid = {
    0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};
// SMM configuration table holding the address of SetRuntimeAccessCheck.
inline constexpr EFI_GUID gRuntimeAccessControlGuid = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
inline constexpr EFI_GUID gEfiSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};
inline constexpr EFI_GUID gEfiSmmReadyToBootProtocolGuid = {
    0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};
// Namespace of "OrvPeiVarStr", the variables gathered from earlier boot phases.
inline constexpr EFI_GUID gPeiVariableStoreGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// The four variable operations in their slot order: the interface under gVariableCommGuid and the EFI
// SMM variable protocol share this layout.
struct VARIABLE_FUNCTIONS {
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};

// The NVRAM update protocol (under gNvramUpdateProtocolGuid): other SMM drivers carry the surviving
// variables into a new NVRAM image, or move the store to a new flash region. Each function receives
// the protocol first.
struct NVRAM_UPDATE_PROTOCOL;
// Merges the surviving variables into the image (size bytes, changed in place); with replace the image
// then becomes the NV store.
typedef EFI_STATUS (EFIAPI* NVRAM_MERGE_INTO_IMAGE)(NVRAM_UPDATE_PROTOCOL* self, VOID* image, UINT64 size, BOOLEAN replace);
// Moves the store to the NVRAM volume at mainBank (backupBank 0: one bank), size bytes per bank.
typedef EFI_STATUS (EFIAPI* NVRAM_SWITCH_REGION)(NVRAM_UPDATE_PROTOCOL* self, UINT64 mainBank, UINT64 backupBank, UINT64 size);
struct NVRAM_UPDATE_PROTOCOL {
  NVRAM_MERGE_INTO_IMAGE MergeIntoImage;    // slot 0
  NVRAM_SWITCH_REGION SwitchNvramRegion;  // slot 1
};

// The bytes of the peer's context the service reads (up to the two addresses of pi_tables.h).
inline constexpr UINT64 PEER_CONTEXT_SIZE = 0x2F0;

// SyncFlags: byte 0 nonzero = the copies are no longer kept in step; byte 1 = which images the
// service has refreshed.
inline constexpr UINT8 SYNC_REFRESHED_NV = 0x01;
inline constexpr UINT8 SYNC_REFRESHED_VOLATILE = 0x02;

typedef EFI_STATUS (EFIAPI* SET_RUNTIME_ACCESS_CHECK)(UINT8 off);
