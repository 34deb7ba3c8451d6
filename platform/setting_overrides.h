// The platform's setting-override service, published as an SMM configuration-table entry: its
// answers are set per item identifier, and every call is logged (operation, item, row, the field
// bytes a CheckWrite is shown, the answer).
//   GetOverride: the value set for the item (EFI_SUCCESS), the error status set for it, or
//                EFI_NOT_FOUND for an item without an answer.
//   CheckWrite:  the status set for the item, EFI_SUCCESS by default.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "auth/setting_override_service.h"

namespace sim {

enum class OverrideOperation { GetOverride, CheckWrite };

struct OverrideCall {
  OverrideOperation operation;
  uint64_t itemId;
  const SettingOverrideRow* row;  // the row pointer the service was given
  std::vector<uint8_t> field;     // CheckWrite: the field bytes shown
  EFI_STATUS status;              // the service's answer
};

class SettingOverrides {
 public:
  // GetOverride for the item hands out these bytes.
  void SetValue(uint64_t itemId, std::vector<uint8_t> value);
  // GetOverride for the item answers this error, with no value.
  void SetGetStatus(uint64_t itemId, EFI_STATUS status);
  // CheckWrite for the item answers this status.
  void SetCheckWriteStatus(uint64_t itemId, EFI_STATUS status);
  // Forgets every answer set.
  void ClearAnswers();

  const std::vector<OverrideCall>& Calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // The operations behind the published interface.
  EFI_STATUS GetOverride(const SettingOverrideRow* row, VOID** value, UINT64* valueSize);
  EFI_STATUS CheckWrite(const SettingOverrideRow* row, const VOID* field, UINT64 fieldSize);

 private:
  struct Answer {
    EFI_STATUS status;
    std::vector<uint8_t> value;
  };
  std::map<uint64_t, Answer> values_;
  std::map<uint64_t, EFI_STATUS> checkWrite_;
  std::vector<OverrideCall> calls_;
};

}  // namespace sim
