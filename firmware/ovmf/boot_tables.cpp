// What the driver is handed besides OVMF's own tables. Its tables in driver/common have their full
// UEFI and PI layouts, so the driver gets OVMF's system table, boot services, runtime services and
// DXE services as they are; this platform adds only what OVMF (built without SMM) lacks: the SMM base
// and access protocols in OVMF's protocol database, the SMM runtime-services table, and the HOBs a
// board's boot phase would leave (the NVRAM area and the timer-ready mark) in the HOB list.
#include "firmware/ovmf/ovmf_platform.h"

#include "common/bytes.h"

namespace ovmf {

namespace {

UINTN HobListBytes(const UINT8* list) {
  const UINT8* at = list;
  for (;;) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return static_cast<UINTN>(at - list);
    }
    at += h->HobLength;
  }
}

VOID PutGuidHob(UINT8** at, const EFI_GUID& name, const VOID* data, UINT16 dataSize) {
  EFI_HOB_GUID_TYPE hob = {
      {EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + dataSize), 0}, name};
  CopyMem(*at, &hob, sizeof hob);
  if (dataSize != 0) CopyMem(*at + sizeof hob, data, dataSize);
  *at += sizeof hob + dataSize;
}

// OVMF's HOB list with the NVRAM area and the timer-ready HOB appended, in runtime pool, installed in
// place of OVMF's list: every HOB the firmware had stays, and the driver finds its own as a board's
// boot phase would leave them.
EFI_STATUS ExtendHobList() {
  Platform& p = P();
  const UINT8* original = static_cast<const UINT8*>(SystemTableEntry(&gEfiHobListGuid));
  const UINTN kept = original != nullptr ? HobListBytes(original) : 0;
  const UINTN added = 2 * sizeof(EFI_HOB_GUID_TYPE) + sizeof(NvramAreaHobData) + sizeof(EFI_HOB_GENERIC_HEADER);
  const UINTN head = kept != 0 ? kept : sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  VOID* buffer = nullptr;
  const EFI_STATUS s = p.bs->AllocatePool(EfiRuntimeServicesData, head + added, &buffer);
  if (EFI_ERROR(s)) return s;
  UINT8* at = static_cast<UINT8*>(buffer);
  if (kept != 0) {
    CopyMem(at, original, kept);
  } else {
    // No list to extend: open one with the hand-off header.
    EFI_HOB_HANDOFF_INFO_TABLE handoff;
    ZeroMem(&handoff, sizeof handoff);
    handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof handoff, 0};
    handoff.Version = 9;
    CopyMem(at, &handoff, sizeof handoff);
  }
  at += head;
  NvramAreaHobData area;
  ZeroMem(&area, sizeof area);
  area.MainAddress = p.flash.address;
  area.BackupAddress = p.layout.banks > 1 ? p.flash.address + p.layout.storeSize : 0;
  area.NvStoreSize = static_cast<UINT32>(p.layout.storeSize);
  PutGuidHob(&at, gNvramAreaHobGuid, &area, sizeof area);
  PutGuidHob(&at, gPmTimerReadyHobGuid, nullptr, 0);
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  CopyMem(at, &end, sizeof end);
  return p.bs->InstallConfigurationTable(&gEfiHobListGuid, buffer);
}

}  // namespace

EFI_STATUS DriverTablesSetUp() {
  Platform& p = P();
  // The SMM base and access protocols, found through OVMF's LocateProtocol as an SMM core's are.
  EFI_HANDLE handle = nullptr;
  EFI_STATUS s = p.bs->InstallProtocolInterface(&handle, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, &p.smmBase);
  if (!EFI_ERROR(s)) {
    s = p.bs->InstallProtocolInterface(&handle, &gEfiSmmAccess2ProtocolGuid, EFI_NATIVE_INTERFACE, &p.smmAccess);
  }
  if (EFI_ERROR(s)) return s;

  // The SMM runtime-services table, whose variable slots the driver fills for SMM callers; its other
  // slots stay null as no SMM caller here uses them.
  EFI_RUNTIME_SERVICES& r = p.smmRuntimeServices;
  ZeroMem(&r, sizeof r);
  r.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, p.rt->Hdr.Revision, sizeof r, 0, 0};
  r.ConvertPointer = p.rt->ConvertPointer;
  s = p.smst.SmmInstallConfigurationTable(&p.smst, &gEfiSmmRuntimeServicesTableGuid, &r, sizeof r);
  if (EFI_ERROR(s)) return s;
  return ExtendHobList();
}

}  // namespace ovmf
