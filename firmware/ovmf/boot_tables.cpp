// The tables the driver is handed: its own cut-down system table, boot services, runtime services and
// DXE services (driver/common/pi_tables.h), filled from the firmware's full ones. The SMM base and
// access protocols are answered here, everything else the driver asks of boot services goes to
// OVMF's. After ExitBootServices no call reaches OVMF's boot services: each slot answers an error.
#include "firmware/ovmf/ovmf_platform.h"

#include "common/bytes.h"
#include "update/store_header.h"

namespace ovmf {

namespace {

bool Gone() { return P().bootServicesGone; }

EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Gone() ? EFI_OUT_OF_RESOURCES : P().bs->AllocatePool(type, size, buffer);
}

EFI_STATUS FreePool(VOID* buffer) {
  if (OverlapsSmram(buffer, 1)) return SmramFreePool(buffer);
  return Gone() ? EFI_UNSUPPORTED : P().bs->FreePool(buffer);
}

EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                         EFI_PHYSICAL_ADDRESS* memory) {
  return Gone() ? EFI_OUT_OF_RESOURCES : P().bs->AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->FreePages(memory, pages);
}

EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                    VOID* interface) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->InstallProtocolInterface(handle, protocol, type, interface);
}

EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->HandleProtocol(handle, protocol, interface);
}

EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE searchType, const EFI_GUID* protocol, VOID* searchKey,
                              UINTN* noHandles, EFI_HANDLE** buffer) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->LocateHandleBuffer(searchType, protocol, searchKey, noHandles, buffer);
}

EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  Platform& p = P();
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  if (CompareGuid(protocol, &gEfiSmmBase2ProtocolGuid)) {
    *interface = &p.smmBase;
    return EFI_SUCCESS;
  }
  if (CompareGuid(protocol, &gEfiSmmAccess2ProtocolGuid)) {
    *interface = &p.smmAccess;
    return EFI_SUCCESS;
  }
  return Gone() ? EFI_NOT_FOUND : p.bs->LocateProtocol(protocol, registration, interface);
}

EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                         const EFI_GUID* eventGroup, EFI_EVENT* event) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->CreateEventEx(type, notifyTpl, notify, context, eventGroup, event);
}

EFI_STATUS CloseEvent(EFI_EVENT event) { return Gone() ? EFI_UNSUPPORTED : P().bs->CloseEvent(event); }

EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->InstallConfigurationTable(guid, table);
}

EFI_STATUS CreateEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->CreateEvent(type, notifyTpl, notify, context, event);
}

EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  return Gone() ? EFI_UNSUPPORTED : P().bs->RegisterProtocolNotify(protocol, event, registration);
}

EFI_STATUS ConvertPointer(UINTN debugDisposition, VOID** address) {
  return P().rt->ConvertPointer(debugDisposition, address);
}

EFI_STATUS NoVariable(UINTN*, CHAR16*, EFI_GUID*) { return EFI_NOT_FOUND; }
EFI_STATUS NoSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_NOT_READY; }
EFI_STATUS NoQuery(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS address, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* out) {
  return Gone() || P().dxe == nullptr ? EFI_UNSUPPORTED : P().dxe->GetMemorySpaceDescriptor(address, out);
}

// The HOB list of this boot: the hand-off header, the NVRAM area, the timer-ready mark, the end.
VOID BuildHobList() {
  Platform& p = P();
  UINT8* at = p.hobList;
  EFI_HOB_HANDOFF_INFO_TABLE handoff;
  ZeroMem(&handoff, sizeof handoff);
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof handoff, 0};
  handoff.Version = 9;
  CopyMem(at, &handoff, sizeof handoff);
  at += sizeof handoff;

  EFI_HOB_GUID_TYPE area = {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + sizeof(NvramAreaHobData), 0},
                            gNvramAreaHobGuid};
  CopyMem(at, &area, sizeof area);
  at += sizeof area;
  NvramAreaHobData data;
  ZeroMem(&data, sizeof data);
  data.MainAddress = p.flash.address;
  data.BackupAddress = p.layout.banks > 1 ? p.flash.address + p.layout.storeSize : 0;
  data.NvStoreSize = static_cast<UINT32>(p.layout.storeSize);
  CopyMem(at, &data, sizeof data);
  at += sizeof data;

  EFI_HOB_GUID_TYPE timer = {{EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE), 0}, gPmTimerReadyHobGuid};
  CopyMem(at, &timer, sizeof timer);
  at += sizeof timer;

  EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  CopyMem(at, &end, sizeof end);
}

}  // namespace

VOID DriverTablesSetUp() {
  Platform& p = P();
  EFI_BOOT_SERVICES& b = p.driverBootServices;
  b.AllocatePool = AllocatePool;
  b.FreePool = FreePool;
  b.AllocatePages = AllocatePages;
  b.FreePages = FreePages;
  b.InstallProtocolInterface = InstallProtocolInterface;
  b.HandleProtocol = HandleProtocol;
  b.LocateHandleBuffer = LocateHandleBuffer;
  b.LocateProtocol = LocateProtocol;
  b.CreateEventEx = CreateEventEx;
  b.CloseEvent = CloseEvent;
  b.InstallConfigurationTable = InstallConfigurationTable;
  b.CreateEvent = CreateEvent;
  b.RegisterProtocolNotify = RegisterProtocolNotify;

  EFI_RUNTIME_SERVICES& r = p.driverRuntimeServices;
  r.ConvertPointer = ConvertPointer;
  r.GetVariable = PeerGetVariable;  // the boot phase's variables: the peer's hand-over
  r.GetNextVariableName = NoVariable;
  r.SetVariable = NoSetVariable;
  r.QueryVariableInfo = NoQuery;

  p.driverDxeServices.GetMemorySpaceDescriptor = GetMemorySpaceDescriptor;
  BuildHobList();
  p.driverConfigTables[0] = {gEfiHobListGuid, p.hobList};
  p.driverConfigTables[1] = {gEfiDxeServicesTableGuid, &p.driverDxeServices};

  EFI_SYSTEM_TABLE& s = p.driverSystemTable;
  s.RuntimeServices = &p.driverRuntimeServices;
  s.BootServices = &p.driverBootServices;
  s.NumberOfTableEntries = 2;
  s.ConfigurationTable = p.driverConfigTables;
}

}  // namespace ovmf
