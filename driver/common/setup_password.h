// What the setup lock shares with the platform's setup program: the reserved variable names and their
// GUIDs, the stored form of the passwords in "ORVPMXSetup", the lock mailbox, the three protocols the
// setup program installs, and the two settings both sides must agree on (the password encoding
// constant and the entry that stands for "no password"). The settings reach the driver through a GUID
// HOB; without it both sides use the defaults below.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

// Vendor GUID of "$SETUPPASSWD", "$SETUPPASSWDANY", "$SETADMINPASSWD", "$SETUSERPASSWD".
inline constexpr EFI_GUID gSetupPasswordGuid = {0x5855CE1B, 0xFB8E, 0x47E4, {0xBC, 0x1A, 0x39, 0xEC, 0xAA, 0x0C, 0x96, 0xCF}};
// Vendor GUID of "NvLockMailbox".
inline constexpr EFI_GUID gNvLockMailboxGuid = {0x504AF431, 0x3025, 0x4D32, {0x9F, 0xBF, 0xE9, 0xF3, 0x18, 0x55, 0x55, 0x1D}};
// Vendor GUID of "Setup".
inline constexpr EFI_GUID gSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// Vendor GUID of "ORVPMXSetup", the setup program's state.
inline constexpr EFI_GUID gSetupStateGuid = {0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
// Vendor GUID of "SaveORVPMXSetup", the setup program's saved copy of its state.
inline constexpr EFI_GUID gSavedSetupStateGuid = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
// SMM configuration table: one 64-bit cell, the address of SetupLockControl(BOOLEAN Enable).
inline constexpr EFI_GUID gSetupLockControlGuid = {0x1BD378D6, 0xD2D6, 0x417F, {0x87, 0xF6, 0x9E, 0x52, 0xF2, 0x8D, 0xCB, 0x2F}};
// SMM configuration table: one byte, LockFilterSwitch (0 switches the locked-write filter off).
inline constexpr EFI_GUID gLockFilterSwitchGuid = {0x2441822E, 0x7E0C, 0x4D66, {0x8F, 0x32, 0xC9, 0xB2, 0xEA, 0xCE, 0x40, 0x03}};

// The protocols whose installation the boot-time instance waits for.
inline constexpr EFI_GUID gSetupLockOnProtocolGuid = {0x3677770F, 0xEFB2, 0x43B2, {0xB8, 0xAE, 0xB3, 0x02, 0xE9, 0x60, 0x48, 0x82}};
inline constexpr EFI_GUID gSetupUnlockIfNoPasswordProtocolGuid = {
    0x8C12A959, 0x70BC, 0x4362, {0xB4, 0x37, 0xB8, 0x05, 0x14, 0xA1, 0x91, 0x6E}};
inline constexpr EFI_GUID gSetupUnlockProtocolGuid = {0x71202EEE, 0x5F53, 0x40D9, {0xAB, 0x3D, 0x9E, 0x0C, 0x26, 0xD9, 0x66, 0x57}};

// GUID HOB carrying a SetupPasswordSettings (the platform's choice of the shared settings).
inline constexpr EFI_GUID gSetupPasswordSettingsHobGuid = {
    0x3B1E6C52, 0x8F0D, 0x4A7E, {0x9C, 0x21, 0x5D, 0x64, 0xE8, 0x0B, 0x7A, 0x19}};

inline constexpr CHAR16 SetupPasswordName[] = u"$SETUPPASSWD";
inline constexpr CHAR16 SetupPasswordAnyName[] = u"$SETUPPASSWDANY";
inline constexpr CHAR16 SetAdminPasswordName[] = u"$SETADMINPASSWD";
inline constexpr CHAR16 SetUserPasswordName[] = u"$SETUSERPASSWD";
inline constexpr CHAR16 NvLockMailboxName[] = u"NvLockMailbox";
inline constexpr CHAR16 SetupVariableName[] = u"Setup";
inline constexpr CHAR16 SetupStateName[] = u"ORVPMXSetup";
inline constexpr CHAR16 SavedSetupStateName[] = u"SaveORVPMXSetup";

// "NvLockMailbox": 8 bytes, little-endian, boot-service access only.
inline constexpr UINT32 NV_LOCK_MAILBOX_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINTN NV_LOCK_MAILBOX_SIZE = 8;
inline constexpr UINT64 NV_LOCK_MAILBOX_LOCKED = 1;
inline constexpr UINT64 NV_LOCK_MAILBOX_UNLOCKED = 0;

// "Setup": the lock feature switch lies at this offset of its data (0 = off), read through a buffer
// of SETUP_READ_SIZE bytes.
inline constexpr UINTN SETUP_LOCK_SWITCH_OFFSET = 3208;
inline constexpr UINTN SETUP_READ_SIZE = 3379;

// "ORVPMXSetup": user password at 0..39, administrator password at 40..79, one byte more.
inline constexpr UINTN PASSWORD_FIELD_SIZE = 40;
inline constexpr UINTN USER_PASSWORD_OFFSET = 0;
inline constexpr UINTN ADMIN_PASSWORD_OFFSET = 40;
inline constexpr UINTN PASSWORD_FIELDS_END = 80;
inline constexpr UINTN SETUP_STATE_SIZE = 81;
// An entered password: 6 to 40 bytes of UTF-16 (after one trailing NUL unit is dropped).
inline constexpr UINTN PASSWORD_MIN_SIZE = 6;
inline constexpr UINTN PASSWORD_MAX_SIZE = 40;
inline constexpr UINTN NO_PASSWORD_ENTRY_SIZE = 6;

// STATUS_PASSWORD_HANDLED (common/efi_types.h) answers a verification or store that succeeded.

struct SetupPasswordSettings {
  // Unit i (1..20) of the 40-byte password buffer is XORed with the low 16 bits of i * EncodingConstant.
  UINT16 EncodingConstant;
  // What the setup program sends to verify while no password is set.
  UINT8 NoPasswordEntry[NO_PASSWORD_ENTRY_SIZE];
};
static_assert(sizeof(SetupPasswordSettings) == 8);

// Three UTF-16 units no keyboard produces, so no typed password equals it.
inline constexpr SetupPasswordSettings DefaultSetupPasswordSettings = {
    0x6B2D, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

// The stored form of an entered password (size bytes, at most PASSWORD_MAX_SIZE): copied into a
// zero-filled 40-byte field, then each 16-bit unit XORed with its mask.
inline VOID EncodeSetupPassword(const SetupPasswordSettings& settings, const UINT8* entry, UINTN size,
                                UINT8 field[PASSWORD_FIELD_SIZE]) {
  for (UINTN i = 0; i < PASSWORD_FIELD_SIZE; ++i) field[i] = i < size ? entry[i] : 0;
  for (UINTN unit = 0; unit < PASSWORD_FIELD_SIZE / 2; ++unit) {
    const UINT16 mask = static_cast<UINT16>((unit + 1) * settings.EncodingConstant);
    field[2 * unit] = static_cast<UINT8>(field[2 * unit] ^ (mask & 0xFF));
    field[2 * unit + 1] = static_cast<UINT8>(field[2 * unit + 1] ^ (mask >> 8));
  }
}
