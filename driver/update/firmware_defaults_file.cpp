// The firmware defaults file, read through the boot phase's firmware-volume services.
#include "driver_state.h"
#include "update/default_stores.h"

// The boot phase's firmware-volume services are not reached yet: no volume yields the file.
EFI_STATUS ReadFirmwareDefaults(VarDriver*, VOID** buffer, UINTN* size) {
  *buffer = nullptr;
  *size = 0;
  return EFI_NOT_FOUND;
}

VOID FreeFirmwareDefaults(VarDriver* d, VOID* buffer) {
  if (buffer != nullptr && d->smm.bootServices != nullptr) d->smm.bootServices->FreePool(buffer);
}
