/*
 * Answers override requests from two maps keyed by item identifier, one per operation, and appends
 * each accepted call to a shared log with the status it returned. Calls refused for a null
 * argument are neither looked up nor logged. Clearing the answers leaves the log as it is.
 */
#include "platform/setting_overrides.h"

#include <utility>

namespace sim {

void SettingOverrides::SetValue(uint64_t itemId, std::vector<uint8_t> value) {
  values_[itemId] = Answer{EFI_SUCCESS, std::move(value)};
}

// Shares its map with SetValue, so the later of the two calls for an item wins.
void SettingOverrides::SetGetStatus(uint64_t itemId, EFI_STATUS status) { values_[itemId] = Answer{status, {}}; }

void SettingOverrides::SetCheckWriteStatus(uint64_t itemId, EFI_STATUS status) { checkWrite_[itemId] = status; }

void SettingOverrides::ClearAnswers() {
  values_.clear();
  checkWrite_.clear();
}

EFI_STATUS SettingOverrides::GetOverride(const SettingOverrideRow* row, VOID** value, UINT64* valueSize) {
  if (row == nullptr || value == nullptr || valueSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = EFI_NOT_FOUND;
  auto it = values_.find(row->ItemId);
  if (it != values_.end()) {
    status = it->second.status;
    // The caller gets a pointer into the map's own vector, valid until that item's answer is
    // replaced or cleared. On an error both outputs stay untouched.
    if (!EFI_ERROR(status)) {
      *value = it->second.value.data();
      *valueSize = it->second.value.size();
    }
  }
  calls_.push_back({OverrideOperation::GetOverride, row->ItemId, row, {}, status});
  return status;
}

EFI_STATUS SettingOverrides::CheckWrite(const SettingOverrideRow* row, const VOID* field, UINT64 fieldSize) {
  if (row == nullptr || (field == nullptr && fieldSize != 0)) return EFI_INVALID_PARAMETER;
  auto it = checkWrite_.find(row->ItemId);
  const EFI_STATUS status = it != checkWrite_.end() ? it->second : EFI_SUCCESS;
  const auto* bytes = static_cast<const uint8_t*>(field);
  calls_.push_back({OverrideOperation::CheckWrite, row->ItemId, row, std::vector<uint8_t>(bytes, bytes + fieldSize),
                    status});
  return status;
}

}  // namespace sim
