// The SMM and boot-time status-code protocols: every report is recorded in order.
#include "platform/platform.h"

namespace sim {

namespace {

StatusCodeRecord Record(uint32_t type, uint32_t value, uint32_t instance, bool fromSmm, const EFI_STATUS_CODE_DATA* data) {
  StatusCodeRecord r;
  r.type = type;
  r.value = value;
  r.instance = instance;
  r.fromSmm = fromSmm;
  if (data != nullptr) {
    r.dataType = data->Type;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data) + data->HeaderSize;
    r.data.assign(bytes, bytes + data->Size);
  }
  return r;
}

}  // namespace

EFI_STATUS Platform::ReportBootStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32 instance,
                                          const EFI_STATUS_CODE_DATA* data) {
  statusCodes_.push_back(Record(type, value, instance, false, data));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::ReportSmmStatusCodeEntry(const EFI_SMM_STATUS_CODE_PROTOCOL* self, EFI_STATUS_CODE_TYPE type,
                                              EFI_STATUS_CODE_VALUE value, UINT32 instance, const EFI_GUID*,
                                              const EFI_STATUS_CODE_DATA* data) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Platform* p = reinterpret_cast<const SmmStatusCodeWithOwner*>(self)->owner;
  p->statusCodes_.push_back(Record(type, value, instance, true, data));
  return EFI_SUCCESS;
}

}  // namespace sim
