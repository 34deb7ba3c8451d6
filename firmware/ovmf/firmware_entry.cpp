// The image's entry: OVMF starts smmvar.efi as a runtime driver (from the Shell's "load"). It sets the
// platform up around the driver, runs the driver's module entry as the SMM core would, replaces the
// variable services of the runtime table, and raises the platform's signals: SMM ready-to-lock right
// after the entry, ready-to-boot, exit boot services and the end-of-boot request.
#include "firmware/ovmf/ovmf_platform.h"

#include "common/bytes.h"
#include "common/variable_interfaces.h"
#include "entry/driver_entry.h"

namespace ovmf {

namespace {

Platform gPlatform;

// SMRAM for the stores (NV, volatile, the scratch slots) and the pools.
constexpr UINT64 kSmramReserve = 8ull << 20;

VOID SignalSmmReadyToBoot() {
  Platform& p = P();
  if (p.readyToBootSignalled) return;
  p.readyToBootSignalled = true;
  SmmInstallProtocol(&gEfiSmmReadyToBootProtocolGuid, &p.signalToken);
}

VOID OnReadyToBoot(EFI_EVENT, VOID*) { SignalSmmReadyToBoot(); }

// FOR THE TEST ONLY, no product would do this: OVMF's memory attributes table marks the runtime code
// of a driver loaded after the table was made (from the Shell) as not executable, so the OS's first
// runtime call would fault on an instruction fetch. The entries that hold this image lose the
// no-execute bit. A firmware image that carries the driver has it in the table as runtime code.
VOID LetThisImageExecute() {
  Platform& p = P();
  auto* table = static_cast<UEFI_MEMORY_ATTRIBUTES_TABLE*>(SystemTableEntry(&gUefiMemoryAttributesTableGuid));
  if (table == nullptr || p.loadedImage == nullptr) return;
  const UINT64 start = reinterpret_cast<UINT64>(p.loadedImage->ImageBase);
  const UINT64 end = start + p.loadedImage->ImageSize;
  UINT8* at = reinterpret_cast<UINT8*>(table + 1);
  for (UINT32 i = 0; i < table->NumberOfEntries; ++i, at += table->DescriptorSize) {
    auto* d = reinterpret_cast<UEFI_MEMORY_DESCRIPTOR*>(at);
    const UINT64 dEnd = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
    if (d->PhysicalStart < end && dEnd > start) {
      d->Attribute &= ~EFI_MEMORY_XP;
      d->Type = UEFI_RUNTIME_SERVICES_CODE;
    }
  }
}

// Exit boot services: from here on no boot service is called. The SMM side learns it through its
// notification and the peer's end-of-boot request, as on a board. The driver holds OVMF's boot
// services itself; its copy of the pointer is cleared here, as the system table's is once the exit
// succeeds, so that the driver (which checks it before every boot-service call) calls none after it.
VOID OnExitBootServices(EFI_EVENT, VOID*) {
  Platform& p = P();
  p.bootServicesGone = true;
  p.driver.smm.bootServices = nullptr;
  SignalSmmReadyToBoot();
  SmmInstallProtocol(&gEfiSmmExitBootServicesProtocolGuid, &p.signalToken);
  const EFI_STATUS s = SendEndOfBoot();
  if (EFI_ERROR(s)) DebugHex("smmvar: end-of-boot request: ", s);
  p.runtimeEntered = true;
  LetThisImageExecute();
  DebugText("smmvar: exit boot services: the service is at OS runtime\n");
}

EFI_STATUS Fail(const CHAR16* what, EFI_STATUS s) {
  Print(u"smmvar: ");
  Print(what);
  Print(u"\r\n");
  DebugText("smmvar: start failed\n");
  DebugHex("smmvar: status ", s);
  return s;
}

}  // namespace

Platform& P() { return gPlatform; }

VOID* SystemTableEntry(const EFI_GUID* guid) {
  EFI_SYSTEM_TABLE* st = P().st;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (CompareGuid(&st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS Start(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  Platform& p = P();
  p.image = image;
  p.st = st;
  p.bs = st->BootServices;
  p.rt = st->RuntimeServices;
  p.dxe = static_cast<DXE_SERVICES*>(SystemTableEntry(&gEfiDxeServicesTableGuid));
  VOID* loaded = nullptr;
  if (!EFI_ERROR(p.bs->HandleProtocol(image, &gUefiLoadedImageProtocolGuid, &loaded))) {
    p.loadedImage = static_cast<UEFI_LOADED_IMAGE_PROTOCOL*>(loaded);
  }
  DebugText("smmvar: start\n");

  EFI_STATUS s = ReadHostLayout(&p.layout);
  if (EFI_ERROR(s)) return Fail(u"no layout from the host (fw_cfg opt/smmvar/layout)", s);
  SmmServicesSetUp();
  s = FlashSetUp();
  if (EFI_ERROR(s)) return Fail(u"no flash device (ivshmem-plain)", s);
  if (EFI_ERROR(CryptoSetUp())) DebugText("smmvar: no crypto bridge: authenticated writes are refused\n");
  s = SmramSetUp(kSmramReserve + 8 * p.layout.storeSize);
  if (EFI_ERROR(s)) return Fail(u"no memory for SMRAM", s);
  s = PeerSetUp();
  if (EFI_ERROR(s)) return Fail(u"no memory for the peer", s);
  s = DriverTablesSetUp();
  if (EFI_ERROR(s)) return Fail(u"no SMM protocols or HOB list for the driver", s);

  s = ModuleEntry(&p.driver, image, p.st);
  DebugHex("smmvar: module entry ", s);
  if (EFI_ERROR(s)) return Fail(u"the driver's entry failed", s);

  s = RuntimeVariablesSetUp();
  if (EFI_ERROR(s)) return Fail(u"no communication buffer", s);
  s = PublishSecureBootState();
  if (EFI_ERROR(s)) DebugHex("smmvar: Secure Boot flags: ", s);
  SmmInstallProtocol(&gEfiSmmReadyToLockProtocolGuid, &p.signalToken);

  EFI_EVENT event = nullptr;
  p.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gUefiEventReadyToBootGuid, &event);
  p.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServices, nullptr, &gEfiEventExitBootServicesGuid,
                      &event);
  Print(u"smmvar: the variable service runs; the runtime variable services are its own\r\n");
  DebugText("smmvar: started\n");
  return EFI_SUCCESS;
}

}  // namespace ovmf

extern "C" EFI_STATUS EfiMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) { return ovmf::Start(image, st); }
