// The firmware defaults file, read through the boot phase's firmware-volume services: every handle that
// carries the firmware-volume protocol, in order, until one yields the file's raw section.
#include "common/pi_tables.h"
#include "driver_state.h"
#include "update/default_stores.h"

// EFI_NOT_FOUND doubles as the loop's signal to keep looking: a volume that fails is skipped, and
// the first non-empty section ends the search. Both outputs are cleared up front, so every failure
// leaves a null buffer and size 0.
EFI_STATUS ReadFirmwareDefaults(VarDriver* d, VOID** buffer, UINTN* size) {
  *buffer = nullptr;
  *size = 0;
  EFI_BOOT_SERVICES* bs = d->smm.bootServices;
  if (bs == nullptr || bs->LocateHandleBuffer == nullptr || bs->HandleProtocol == nullptr) return EFI_NOT_FOUND;
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count, &handles)) ||
      handles == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_STATUS result = EFI_NOT_FOUND;
  for (UINTN i = 0; i < count && result == EFI_NOT_FOUND; ++i) {
    VOID* iface = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handles[i], &gEfiFirmwareVolume2ProtocolGuid, &iface)) || iface == nullptr) {
      continue;
    }
    const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL*>(iface);
    VOID* section = nullptr;
    UINTN sectionSize = 0;
    UINT32 authentication = 0;
    // A null section pointer on entry makes ReadSection allocate the buffer from pool, so whoever
    // receives it must release it.
    if (fv->ReadSection == nullptr ||
        EFI_ERROR(fv->ReadSection(fv, &gFirmwareDefaultsFileGuid, EFI_SECTION_RAW, 0, &section, &sectionSize,
                                  &authentication)) ||
        section == nullptr) {
      continue;
    }
    // An empty section may still come with a pool buffer, which would leak if the search simply
    // moved on.
    if (sectionSize == 0) {
      bs->FreePool(section);
      continue;
    }
    *buffer = section;
    *size = sectionSize;
    result = EFI_SUCCESS;
  }
  // The handle array belongs to this call and is released on both outcomes.
  bs->FreePool(handles);
  return result;
}

VOID FreeFirmwareDefaults(VarDriver* d, VOID* buffer) {
  if (buffer != nullptr && d->smm.bootServices != nullptr) d->smm.bootServices->FreePool(buffer);
}
