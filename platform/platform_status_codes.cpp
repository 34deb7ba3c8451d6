// The SMM and boot-time status-code protocols: every report is recorded in order.
#include "platform/platform.h"

namespace sim {

EFI_STATUS Platform::ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance) {
  statusCodes_.push_back({type, value, instance, false});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::ReportSmmStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                              EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID*,
                                              const EFI_STATUS_CODE_DATA*) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Platform* p = reinterpret_cast<const SmmStatusCodeWithOwner*>(self)->owner;
  p->statusCodes_.push_back({type, value, instance, true});
  return EFI_SUCCESS;
}

}  // namespace sim
