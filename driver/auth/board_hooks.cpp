// The board's variable hooks and the GetVariable hook table they fill.
#include "auth/board_hooks.h"

#include "base/string_ops.h"
#include "base/table_lookup.h"
#include "common/bytes.h"
#include "core/variable_read.h"
#include "update/write_result.h"

// The GetVariable hook table of the read path. It is defined here rather than beside the read
// operations because its hooks belong to this layer, which the read path's layer may not include.
const GetVariableHook GetVariableHooks[] = {
    SettingOverrideReadHook,
    BoardItemControlReadHook,
    SetupStateReadHook,
    nullptr,
};

const SettingOverrideRow SettingOverrideTable[SETTING_OVERRIDE_ROWS] = {
    {0x8000000000007015, gOcmrSettingsGuid, OcmrSettingsName, 0x219, 1},
    {0x8000000000007016, gOcmrSettingsGuid, OcmrSettingsName, 0x218, 1},
    {0x8000000000007001, gSaSetupGuid, SaSetupName, 0x0FA, 1},
    {0x8000000000007002, gSaSetupGuid, SaSetupName, 0x3E9, 1},
    {0x8000000000007003, gSaSetupGuid, SaSetupName, 0x0FB, 31},
    {0x8000000000007004, gSaSetupGuid, SaSetupName, 0x11A, 31},
    {0x8000000000007005, gSaSetupGuid, SaSetupName, 0x139, 31},
    {0x8000000100007006, gSetupVariableGuid, SetupVariableName, 0xCC6, 1},
    {0x8000000100007007, gSetupVariableGuid, SetupVariableName, 0xC98, 1},
    {0x8000000000007011, gSetupVariableGuid, SetupVariableName, 0xCE5, 1},
    {0x8000000000007012, gSetupVariableGuid, SetupVariableName, 0xCE6, 1},
    {0x8000000000007013, gSetupVariableGuid, SetupVariableName, 0xCE7, 1},
    {0x8000000000007014, gSetupVariableGuid, SetupVariableName, 0xCE8, 1},
    {0x8000000000007019, gSetupVariableGuid, SetupVariableName, 0xCE9, 1},
    {0x8000000000007017, gSetupVariableGuid, SetupVariableName, 0xCEB, 1},
    {0x8000000000007018, gSetupVariableGuid, SetupVariableName, 0xAFC, 1},
};

namespace {

// Reads a flag variable into buffer (capacity bytes) without the read hooks. False when it cannot be
// read whole into the buffer, or holds fewer than `needed` bytes: the bytes the hook goes on to use
// would then not come from the variable.
bool ReadBoardVariable(VarDriver* d, const CHAR16* name, const EFI_GUID& guid, UINT8* buffer, UINTN capacity,
                       UINTN needed, UINT32* attributes = nullptr) {
  UINTN size = capacity;
  if (EFI_ERROR(GetVariableCore(d, name, &guid, attributes, &size, buffer))) return false;
  return size >= needed;
}

SettingOverrideService* FindSettingOverrideService(VarDriver* d) {
  auto* service = static_cast<SettingOverrideService*>(GetSmmConfigurationTable(d, &gSettingOverrideServiceGuid));
  return service != nullptr && service->GetOverride != nullptr ? service : nullptr;
}

// Answers a read with `size` bytes the hook has at hand: the size and attributes always, as
// GetVariable sets them, and EFI_BUFFER_TOO_SMALL for a smaller buffer (a size probe included).
EFI_STATUS AnswerRead(const UINT8* bytes, UINTN size, UINT32 variableAttributes, UINT32* attributes, UINTN* dataSize,
                      VOID* data) {
  const UINTN capacity = *dataSize;
  *dataSize = size;
  if (attributes != nullptr) *attributes = variableAttributes;
  if (capacity < size || data == nullptr) return EFI_BUFFER_TOO_SMALL;
  CopyMem(data, bytes, size);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SettingOverrideReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                   UINTN* dataSize, VOID* data) {
  SettingOverrideService* service = FindSettingOverrideService(d);
  if (service == nullptr || dataSize == nullptr) return EFI_UNSUPPORTED;
  bool overridden = false;
  bool read = false;
  UINTN variableSize = 0;
  for (const SettingOverrideRow& row : SettingOverrideTable) {
    if (!IsVariable(name, guid, row.Name, row.VendorGuid)) continue;
    if (!read) {
      // A failed read (a buffer too small among them) is left to the normal read further down the
      // chain, which gives the caller its answer; the service is not asked. The caller's size stays
      // as given until the read succeeds: the needed size a failed read reports must not become the
      // capacity the next read copies into.
      variableSize = *dataSize;
      if (EFI_ERROR(GetVariableCore(d, name, guid, attributes, &variableSize, data))) return EFI_UNSUPPORTED;
      *dataSize = variableSize;
      read = true;
    }
    VOID* value = nullptr;
    UINT64 valueSize = 0;
    if (EFI_ERROR(service->GetOverride(&row, &value, &valueSize))) continue;
    // The field lies inside the variable as read, and so inside the caller's buffer.
    if (value == nullptr || valueSize != row.Size || row.Offset > variableSize || row.Size > variableSize - row.Offset) {
      continue;
    }
    CopyMem(static_cast<UINT8*>(data) + row.Offset, value, row.Size);
    overridden = true;
  }
  return overridden ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS SettingOverrideWriteHook(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                    VOID* data, EFI_STATUS result) {
  // A delete in any form wrote no value: the service is shown nothing.
  if (EFI_ERROR(result) || data == nullptr || RequestDeletes(attributes, dataSize)) return EFI_SUCCESS;
  SettingOverrideService* service = FindSettingOverrideService(d);
  if (service == nullptr || service->CheckWrite == nullptr) return EFI_SUCCESS;
  for (const SettingOverrideRow& row : SettingOverrideTable) {
    if (!IsVariable(name, guid, row.Name, row.VendorGuid)) continue;
    if (row.Offset > dataSize || row.Size > dataSize - row.Offset) continue;
    if (service->CheckWrite(&row, static_cast<const UINT8*>(data) + row.Offset, row.Size) == EFI_WRITE_PROTECTED) {
      VOID* value = nullptr;
      UINT64 valueSize = 0;
      service->GetOverride(&row, &value, &valueSize);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS BoardItemControlReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                    UINTN* dataSize, VOID* data) {
  if (dataSize == nullptr || !IsVariable(name, guid, SiBoardItemControlName, gSiBoardItemControlGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 table[BOARD_FLAG_TABLE_SIZE];
  UINT32 tableAttributes = 0;
  if (!ReadBoardVariable(d, SiBoardFlagTableName, gSiBoardFlagTableGuid, table, sizeof table, sizeof table,
                         &tableAttributes) ||
      table[BOARD_FLAG_TABLE_SWITCH] == 0) {
    return EFI_UNSUPPORTED;
  }
  // The bytes come from the flag table, so its attributes describe them.
  return AnswerRead(table + BOARD_FLAG_TABLE_ITEMS, BOARD_ITEM_CONTROL_SIZE, tableAttributes, attributes, dataSize,
                    data);
}

EFI_STATUS SetupStateReadHook(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              VOID* data) {
  if (dataSize == nullptr || !IsVariable(name, guid, SetupStateName, gSetupStateGuid)) return EFI_UNSUPPORTED;
  UINT8 flags[PASSWORD_FLAG_TABLE_SIZE];
  if (!ReadBoardVariable(d, KrelPswFlagTableName, gKrelPswFlagTableGuid, flags, sizeof flags, 1) || flags[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  UINT8 saved[SAVED_SETUP_STATE_SIZE];
  if (!ReadBoardVariable(d, SavedSetupStateName, gSavedSetupStateGuid, saved, sizeof saved,
                         SAVED_SETUP_STATE_OFFSET + SETUP_STATE_SIZE)) {
    return EFI_UNSUPPORTED;
  }
  return AnswerRead(saved + SAVED_SETUP_STATE_OFFSET, SETUP_STATE_SIZE, SETUP_STATE_ATTRIBUTES, attributes, dataSize,
                    data);
}

EFI_STATUS BootFlowWriteFilter(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data) {
  // Only a write of the value is dropped; a delete in any form (data without boot-service access
  // among them) is a delete and goes on to the store.
  if (data == nullptr || RequestDeletes(attributes, dataSize) || !IsVariable(name, guid, BootFlowName, gBootFlowGuid)) {
    return EFI_UNSUPPORTED;
  }
  UINT8 control[BOARD_ITEM_CONTROL_SIZE];
  if (!ReadBoardVariable(d, SiBoardItemControlName, gSiBoardItemControlGuid, control, sizeof control, 2) ||
      control[0] != 1 || control[1] != 0) {
    return EFI_UNSUPPORTED;
  }
  // Dropped and reported as done.
  if (dataSize >= sizeof(UINT32) && ReadLe32(data) == BOOT_FLOW_DROPPED_VALUE) return EFI_SUCCESS;
  return EFI_UNSUPPORTED;
}
