// The interface between the board's setting-override hooks and the platform's setting-override
// service: the SMM configuration-table entry under which the service is published, the row layout
// the service receives a pointer to, and the service's two operations in their slot order.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

// {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}
inline constexpr EFI_GUID gSettingOverrideServiceGuid = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// One setup-variable field the service may substitute or be shown. 48 bytes; the service reads the
// row through the pointer it is given, so the layout is fixed.
struct SettingOverrideRow {
  UINT64 ItemId;         // the service's identifier of the setting
  EFI_GUID VendorGuid;   // the variable's vendor GUID
  const CHAR16* Name;    // the variable's name
  UINT64 Offset;         // the field's offset in the variable's data
  UINT64 Size;           // the field's size in bytes
};
static_assert(sizeof(SettingOverrideRow) == 48);
static_assert(__builtin_offsetof(SettingOverrideRow, VendorGuid) == 8);
static_assert(__builtin_offsetof(SettingOverrideRow, Name) == 24);
static_assert(__builtin_offsetof(SettingOverrideRow, Offset) == 32);
static_assert(__builtin_offsetof(SettingOverrideRow, Size) == 40);

// A value for the row's field: on success *value and *valueSize describe it (the hooks preset them to
// null and 0); EFI_NOT_FOUND or any other error means no value.
typedef EFI_STATUS (EFIAPI* SETTING_OVERRIDE_GET_OVERRIDE)(const SettingOverrideRow* row, VOID** value, UINT64* valueSize);
// Shows the service the written bytes of the row's field. EFI_WRITE_PROTECTED makes the hook ask
// GetOverride for the row; other answers are ignored.
typedef EFI_STATUS (EFIAPI* SETTING_OVERRIDE_CHECK_WRITE)(const SettingOverrideRow* row, const VOID* field, UINT64 fieldSize);

struct SettingOverrideService {
  SETTING_OVERRIDE_GET_OVERRIDE GetOverride;  // slot 0
  SETTING_OVERRIDE_CHECK_WRITE CheckWrite;    // slot 1
};
