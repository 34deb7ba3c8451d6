// The start-up constructor list that runs before the driver entry, and its undo for teardown.
#include "driver_state.h"
#include "base/cert_arena.h"
#include "base/instance_slots.h"
#include "base/port_io.h"
#include "base/smm_pool.h"
#include "base/table_lookup.h"
#include "entry/constructor_list.h"
#include "smm/constructor_later_steps.h"

namespace {

// Ticks of the power-management timer (3.579545 MHz, so about 100 us) the start-up waits for when
// no earlier phase has left the timer-ready HOB.
constexpr UINT32 kStartUpSettleTicks = 363;

EFI_SMM_BASE2_PROTOCOL* LocateSmmBase(VarDriver* d) {
  VOID* iface = nullptr;
  if (d->smm.bootServices == nullptr ||
      EFI_ERROR(d->smm.bootServices->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr, &iface))) {
    return nullptr;
  }
  return static_cast<EFI_SMM_BASE2_PROTOCOL*>(iface);
}

EFI_SMM_SYSTEM_TABLE2* SmstFrom(EFI_SMM_BASE2_PROTOCOL* base) {
  if (base == nullptr) return nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  if (EFI_ERROR(base->GetSmstLocation(base, &smst))) return nullptr;
  return smst;
}

VOID LoadSmramMap(VarDriver* d) {
  VOID* iface = nullptr;
  if (EFI_ERROR(d->smm.bootServices->LocateProtocol(&gEfiSmmAccess2ProtocolGuid, nullptr, &iface)) ||
      iface == nullptr) {
    return;
  }
  const EFI_SMM_ACCESS2_PROTOCOL* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(iface);
  UINTN size = 0;
  if (access->GetCapabilities(access, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0) return;
  EFI_SMRAM_DESCRIPTOR* map = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocatePool(d, size));
  if (map == nullptr) return;
  if (EFI_ERROR(access->GetCapabilities(access, &size, map))) {
    // The map is not yet in place, so FreePool cannot tell SMRAM from boot memory; use the SMM release.
    d->smm.smst->SmmFreePool(map);
    return;
  }
  d->smm.smramMap = map;
  d->smm.smramMapCount = size / sizeof(EFI_SMRAM_DESCRIPTOR);
}

VOID SettleTimer(VarDriver* d) {
  VOID* hob = GetHobList(d);
  if (hob != nullptr && !EFI_ERROR(GetNextGuidHob(d, &gPmTimerReadyHobGuid, &hob))) return;
  PmTimerWait(d, kStartUpSettleTicks);
}

EFI_STATUS OnSmmExitBootServices(VarDriver* d, const EFI_GUID*, VOID*, EFI_HANDLE) {
  if (d != nullptr) d->smm.BootEndSeen = 1;
  return EFI_SUCCESS;
}

VOID EFIAPI OnExitBootServicesEvent(EFI_EVENT, VOID* context) {
  static_cast<VarDriver*>(context)->smm.BootEndSeen = 1;
}

VOID RegisterExitBootServices(VarDriver* d) {
  BOOLEAN inSmm = 0;
  if (d->smm.smmBase == nullptr || EFI_ERROR(d->smm.smmBase->InSmm(d->smm.smmBase, &inSmm))) inSmm = 0;
  if (inSmm) {
    auto notify = InstanceThunk<OnSmmExitBootServices>(d);
    if (d->smm.smst == nullptr || notify == nullptr) return;
    VOID* registration = nullptr;
    if (!EFI_ERROR(d->smm.smst->SmmRegisterProtocolNotify(&gEfiSmmExitBootServicesProtocolGuid, notify,
                                                           &registration))) {
      d->smm.exitBootServicesRegistration = registration;
    }
    return;
  }
  if (d->smm.bootServices == nullptr) return;
  EFI_EVENT event = nullptr;
  if (!EFI_ERROR(d->smm.bootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, OnExitBootServicesEvent, d,
                                                    &gEfiEventExitBootServicesGuid, &event))) {
    d->smm.exitBootServicesEvent = event;
  }
}

}  // namespace

EFI_STATUS SmmGlueConstructor(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable) {
  if (d == nullptr || systemTable == nullptr) return EFI_SUCCESS;
  InstanceSlotAcquire(d);

  // 1. System table and boot services.
  d->smm.imageHandle = image;
  d->smm.systemTable = systemTable;
  d->smm.bootServices = systemTable->BootServices;
  if (d->smm.bootServices == nullptr) return EFI_SUCCESS;

  // 2. SMM system table through the SMM base protocol.
  d->smm.smmBase = LocateSmmBase(d);
  d->smm.smst = SmstFrom(d->smm.smmBase);

  // 3. SMRAM map.
  if (d->smm.smst != nullptr) LoadSmramMap(d);

  // 4. Timer settling wait.
  SettleTimer(d);

  // 5. Certificate arena.
  CertArenaSetUp(d);

  // 6. SMM system table for handler registration, buffer-validation service.
  EFI_SMM_BASE2_PROTOCOL* base = LocateSmmBase(d);
  if (base != nullptr) {
    d->smm.smmBase = base;
    EFI_SMM_SYSTEM_TABLE2* smst = SmstFrom(base);
    if (smst != nullptr) d->smm.smst = smst;
  }
  if (d->smm.smst != nullptr) {
    VOID* iface = nullptr;
    if (!EFI_ERROR(d->smm.smst->SmmLocateProtocol(&gBufferValidationProtocolGuid, nullptr, &iface))) {
      d->smm.bufferValidation = static_cast<BUFFER_VALIDATION_PROTOCOL*>(iface);
    }
  }

  // 7. DXE services table.
  VOID* dxe = nullptr;
  if (!EFI_ERROR(GetSystemConfigurationTable(d, &gEfiDxeServicesTableGuid, &dxe))) {
    d->smm.dxeServices = static_cast<DXE_SERVICES*>(dxe);
  }

  // 8 and 9. Policy engine and the end-of-boot read-only check.
  ConstructorInitPolicyEngine(d);
  ConstructorAddEndOfBootReadOnlyCheck(d);

  // 10. Exit-boot-services notification.
  RegisterExitBootServices(d);
  return EFI_SUCCESS;
}

VOID SmmGlueReleaseSmramMap(VarDriver* d) {
  if (d == nullptr || d->smm.smramMap == nullptr) return;
  EFI_SMRAM_DESCRIPTOR* map = d->smm.smramMap;
  FreePool(d, map);
  d->smm.smramMap = nullptr;
  d->smm.smramMapCount = 0;
}

VOID SmmGlueTeardown(VarDriver* d) {
  if (d == nullptr) return;
  ConstructorTeardownLaterSteps(d);
  if (d->smm.exitBootServicesRegistration != nullptr && d->smm.smst != nullptr) {
    // PI: a null notify function with the registration cancels the notification.
    VOID* registration = d->smm.exitBootServicesRegistration;
    d->smm.smst->SmmRegisterProtocolNotify(&gEfiSmmExitBootServicesProtocolGuid, nullptr, &registration);
    d->smm.exitBootServicesRegistration = nullptr;
  }
  if (d->smm.exitBootServicesEvent != nullptr && d->smm.bootServices != nullptr) {
    d->smm.bootServices->CloseEvent(d->smm.exitBootServicesEvent);
    d->smm.exitBootServicesEvent = nullptr;
  }
  CertArenaRelease(d);
  SmmGlueReleaseSmramMap(d);
  InstanceSlotRelease(d);
}
