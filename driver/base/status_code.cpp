// Status-code reports. The SMM instance finds the SMM status-code protocol only during its one-time
// set-up window and never searches again; an instance outside SMM looks up the boot-time protocol
// whenever it does not know it yet.
#include "driver_state.h"
#include "base/status_code.h"

VOID SmmLibrarySetUp(VarDriver* d) {
  if (d == nullptr) return;
  d->smm.libraryInSmm = 1;
  d->smm.statusCodeWindowOpen = 1;
  LocateStatusCode(d);
  d->smm.statusCodeWindowOpen = 0;
}

EFI_STATUS LocateStatusCode(VarDriver* d) {
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (d->smm.libraryInSmm) {
    if (d->smm.smmStatusCode != nullptr) return EFI_SUCCESS;
    if (d->smm.statusCodeWindowOpen && d->smm.smst != nullptr) {
      VOID* iface = nullptr;
      if (!EFI_ERROR(d->smm.smst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, nullptr, &iface)) &&
          iface != nullptr) {
        d->smm.smmStatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(iface);
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;
  }
  if (d->smm.statusCode != nullptr) return EFI_SUCCESS;
  if (d->smm.bootServices != nullptr) {
    VOID* iface = nullptr;
    if (!EFI_ERROR(d->smm.bootServices->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &iface)) &&
        iface != nullptr) {
      d->smm.statusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(iface);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS ReportStatusCode(VarDriver* d, UINT32 type, UINT32 value) {
  return ReportStatusCodeWithData(d, type, value, nullptr);
}

EFI_STATUS ReportStatusCodeWithData(VarDriver* d, UINT32 type, UINT32 value, const EFI_STATUS_CODE_DATA* data) {
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  if (d->smm.libraryInSmm) {
    const EFI_SMM_STATUS_CODE_PROTOCOL* p = d->smm.smmStatusCode;
    if (p == nullptr) return EFI_NOT_FOUND;
    return p->ReportStatusCode(p, type, value, 0, nullptr, data);
  }
  EFI_STATUS status = LocateStatusCode(d);
  if (EFI_ERROR(status)) return status;
  return d->smm.statusCode->ReportStatusCode(type, value, 0, nullptr, data);
}
