// The driver entry, its undo, and the operations it publishes.
#include "entry/driver_entry.h"

#include "auth/authenticated_write.h"
#include "auth/secure_boot.h"
#include "base/instance_slots.h"
#include "base/status_code.h"
#include "base/table_lookup.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/name_index.h"
#include "core/pre_smm_import.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "entry/constructor_list.h"
#include "entry/nvram_update_service.h"
#include "entry/peer_sync.h"
#include "entry/store_setup.h"
#include "entry/variable_protection.h"
#include "smm/setup_lock.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "update/mor_lock.h"
#include "smm/variable_comm_handler.h"
#include "update/query_variable_info.h"
#include "update/set_variable_entry.h"
#include "update/banks.h"
#include "update/reclaim.h"

namespace {

// Bits of EntryState::protocolsInstalled, in install order on the one handle.
enum : UINT8 {
  kSmmVariableInstalled = 0x01,
  kNvramUpdateInstalled = 0x02,
  kVarCheckInstalled = 0x04,
  kVariablePolicyInstalled = 0x08,
};

// The published operations with the signatures of the tables they go into; thunks find the instance.
EFI_STATUS ServiceGetVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              VOID* data) {
  return GetVariable(d, name, guid, attributes, dataSize, data);
}
EFI_STATUS ServiceGetNextVariableName(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  return GetNextVariableName(d, nameSize, name, guid);
}
EFI_STATUS ServiceQueryVariableInfo(VarDriver* d, UINT32 attributes, UINT64* maximum, UINT64* remaining,
                                    UINT64* maximumVariable) {
  return QueryVariableInfo(d, attributes, maximum, remaining, maximumVariable);
}
EFI_STATUS OnReadyToLockNotify(VarDriver* d, const EFI_GUID*, VOID*, EFI_HANDLE) { return OnSmmReadyToLock(d); }
// Ready-to-boot writes "AuthVarPreBootPhase" into the volatile store, which the peer mirrors.
EFI_STATUS OnReadyToBootNotify(VarDriver* d, const EFI_GUID*, VOID*, EFI_HANDLE) {
  EFI_STATUS s = OnSmmReadyToBoot(d);
  SyncToPeer(d, false, true);
  return s;
}
EFI_STATUS OnCryptoServiceNotify(VarDriver* d, const EFI_GUID*, VOID*, EFI_HANDLE) { return LocateCryptoService(d); }

// Registers fn for the protocol; the registration, or null when it could not be made.
template <auto Fn>
VOID* Notify(VarDriver* d, const EFI_GUID* protocol) {
  VOID* registration = nullptr;
  auto thunk = InstanceThunk<Fn>(d);
  if (thunk == nullptr || EFI_ERROR(d->smm.smst->SmmRegisterProtocolNotify(protocol, thunk, &registration))) {
    return nullptr;
  }
  return registration;
}

VOID CancelNotify(EFI_SMM_SYSTEM_TABLE2* smst, const EFI_GUID* protocol, VOID** registration) {
  if (*registration == nullptr) return;
  // A null notify function with the registration cancels the notification.
  VOID* r = *registration;
  smst->SmmRegisterProtocolNotify(protocol, nullptr, &r);
  *registration = nullptr;
}

// Step 12.1: the Secure Boot state, the crypto service (now, or once it is installed) and the end of
// the pre-boot phase. Both are set up even when the state cannot be read in full ("SecureBootSetup"
// missing): the start values stand in for it, and a service that took no signed write and never left
// the pre-boot phase would be open for the whole boot.
VOID StartSecureBoot(VarDriver* d) {
  EntryState& e = d->entry;
  LoadSecureBootState(d);
  if (EFI_ERROR(LocateCryptoService(d))) {
    e.cryptoServiceRegistration = Notify<OnCryptoServiceNotify>(d, &gCryptoServiceProtocolGuid);
  }
  e.readyToBootRegistration = Notify<OnReadyToBootNotify>(d, &gEfiSmmReadyToBootProtocolGuid);
}

struct InterfaceSlot {
  const EFI_GUID* guid;
  UINT8 bit;
};
constexpr InterfaceSlot kHandleInterfaces[] = {
    {&gEfiSmmVariableProtocolGuid, kSmmVariableInstalled},
    {&gNvramUpdateProtocolGuid, kNvramUpdateInstalled},
    {&gVarCheckProtocolGuid, kVarCheckInstalled},
    {&gVariablePolicyProtocolGuid, kVariablePolicyInstalled},
};

VOID* InterfaceFor(VarDriver* d, UINT8 bit) {
  switch (bit) {
    case kSmmVariableInstalled: return &d->entry.smmVariableInterface;
    case kNvramUpdateInstalled: return &d->entry.nvramUpdateInterface;
    case kVarCheckInstalled: return &d->access.varCheck.protocol;
    default: return &d->access.policy.protocol;
  }
}

bool FillFunctions(VarDriver* d, VARIABLE_FUNCTIONS* functions, EFI_SET_VARIABLE setVariable) {
  functions->GetVariable = InstanceThunk<ServiceGetVariable>(d);
  functions->GetNextVariableName = InstanceThunk<ServiceGetNextVariableName>(d);
  functions->SetVariable = setVariable;
  functions->QueryVariableInfo = InstanceThunk<ServiceQueryVariableInfo>(d);
  return functions->GetVariable != nullptr && functions->SetVariable != nullptr;
}

// Step 12: the SMM side of the other subsystems, the communication handler and the protocols.
EFI_STATUS StartSmmSide(VarDriver* d) {
  EntryState& e = d->entry;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (smst == nullptr) return EFI_NOT_READY;

  StartSecureBoot(d);

  CHAR16 hwErr[sizeof HwErrRecSupportName / sizeof(CHAR16)];
  CopyMem(hwErr, HwErrRecSupportName, sizeof hwErr);
  EFI_GUID global = gEfiGlobalVariableGuid;
  UINT8 value[2];
  WriteLe16(value, HW_ERR_REC_SUPPORT_VALUE);
  SetVariableEntry(d, hwErr, &global, HW_ERR_REC_SUPPORT_ATTRIBUTES, sizeof value, value);

  if (!d->update.ReadyToLock) RequestToLock(d, HwErrRecSupportName, &gEfiGlobalVariableGuid);
  if (!d->update.ReadyToLock) RequestToLock(d, PeiVariableStoreName, &gPeiVariableStoreGuid);

  // The handler's writes take the same road as the SMM runtime-services table's SetVariable.
  d->comm.SetVariable = FilteredSetVariable;
  auto handler = InstanceThunk<VariableCommHandler>(d);
  if (handler == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = smst->SmiHandlerRegister(handler, &gVariableCommGuid, &e.commHandlerHandle);
  if (EFI_ERROR(s)) {
    e.commHandlerHandle = nullptr;
    return s;
  }

  e.readyToLockRegistration = Notify<OnReadyToLockNotify>(d, &gEfiSmmReadyToLockProtocolGuid);

  if (!FillFunctions(d, &e.smmVariableInterface, InstanceThunk<SmmProtocolSetVariable>(d))) return EFI_OUT_OF_RESOURCES;
  if (VarCheckProtocol(d) == nullptr || VariablePolicyProtocol(d) == nullptr) return EFI_OUT_OF_RESOURCES;
  if (!FillNvramUpdateProtocol(d, &e.nvramUpdateInterface)) return EFI_OUT_OF_RESOURCES;
  s = EFI_SUCCESS;
  for (const InterfaceSlot& slot : kHandleInterfaces) {
    s = smst->SmmInstallProtocolInterface(&e.protocolHandle, slot.guid, EFI_NATIVE_INTERFACE, InterfaceFor(d, slot.bit));
    if (!EFI_ERROR(s)) e.protocolsInstalled |= slot.bit;
  }
  return s;
}

// Steps 16 and 17: the runtime-services slots, the four-function protocol and the configuration table.
EFI_STATUS Publish(VarDriver* d) {
  EntryState& e = d->entry;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (!FillFunctions(d, &e.commInterface, InstanceThunk<FilteredSetVariable>(d))) return EFI_OUT_OF_RESOURCES;
  EFI_RUNTIME_SERVICES* rt = e.runtimeServices;
  if (rt != nullptr) {
    e.savedRuntimeSlots = {rt->GetVariable, rt->GetNextVariableName, rt->SetVariable, rt->QueryVariableInfo};
    rt->GetVariable = e.commInterface.GetVariable;
    rt->GetNextVariableName = e.commInterface.GetNextVariableName;
    rt->SetVariable = e.commInterface.SetVariable;
    rt->QueryVariableInfo = e.commInterface.QueryVariableInfo;
    e.runtimeSlotsFilled = true;
  }
  // The protocol must be in place: a service no other driver can find is not a started service.
  EFI_STATUS s = smst->SmmInstallProtocolInterface(&e.commProtocolHandle, &gVariableCommGuid, EFI_NATIVE_INTERFACE,
                                                   &e.commInterface);
  if (EFI_ERROR(s)) return s;
  e.commProtocolInstalled = true;
  auto setRuntimeAccessCheck = InstanceThunk<SetRuntimeAccessCheck>(d);
  e.runtimeAccessControl = reinterpret_cast<UINT64>(setRuntimeAccessCheck);
  s = smst->SmmInstallConfigurationTable(smst, &gRuntimeAccessControlGuid, &e.runtimeAccessControl,
                                         sizeof e.runtimeAccessControl);
  if (!EFI_ERROR(s)) e.runtimeAccessTableInstalled = true;
  return s;
}

EFI_STATUS CallPeerCompletion(VarDriver* d) {
  const UINT64 function = d->entry.mailBox.CompletionFunction;
  // The peer's code lies outside SMRAM like the rest of its hand-over; nothing else is called.
  if (!PeerRangeValid(d, function, 1)) return EFI_SECURITY_VIOLATION;
  return reinterpret_cast<PEER_COMPLETION_FUNCTION>(static_cast<UINTN>(function))();
}

// Outside SMM the image is the boot-time instance: its stores are memory-only copies of the peer's
// images (the flash belongs to the SMM instance), its first write sets the setup lock's boot-time side
// up, and it publishes nothing.
EFI_STATUS EnterOutsideSmm(VarDriver* d) {
  EntryState& e = d->entry;
  EFI_STATUS s = ReadHandOver(d);
  if (EFI_ERROR(s)) return s;
  s = ReadPeerStores(d);
  if (EFI_ERROR(s)) return s;
  const NvImageSource peerImage = {reinterpret_cast<const UINT8*>(static_cast<UINTN>(e.peerNvImage)), e.peerNvSize,
                                   e.peerNvFirstRecordOffset, 0};
  e.indexAfterPeerImages = true;
  s = StoreSetUp(d, &peerImage);
  if (EFI_ERROR(s)) return s;
  s = AdoptPeerImages(d);
  if (EFI_ERROR(s)) return s;
  IndexAttach(d);
  IndexRebuild(d);
  QueryTotalsRefreshAll(d);
  SetupLockAttach(d, e.runtimeServices);
  d->update.variableProtected = VariableUnderRule;
  CHAR16 mailBox[sizeof NvramMailBoxName / sizeof(CHAR16)];
  CopyMem(mailBox, NvramMailBoxName, sizeof mailBox);
  EFI_GUID commGuid = gVariableCommGuid;
  SetVariableEntry(d, mailBox, &commGuid, 0, 0, nullptr);
  // Nothing of the SMM instance's is mirrored back: the peer's images are not this instance's to write.
  e.SyncStopped = true;
  return EFI_SUCCESS;
}

EFI_STATUS Enter(VarDriver* d, EFI_SYSTEM_TABLE* systemTable) {
  EntryState& e = d->entry;
  // 1. The tables given to the entry.
  if (!e.entered) {
    e.entered = true;
    e.systemTable = systemTable;
    e.bootRuntimeServices = systemTable != nullptr ? systemTable->RuntimeServices : nullptr;
  }
  // 2. In SMM: the SMM runtime-services table when the SMM core publishes one, the library set-up.
  e.runtimeServices = e.bootRuntimeServices;
  BOOLEAN inSmm = 0;
  EFI_SMM_BASE2_PROTOCOL* base = d->smm.smmBase;
  if (base != nullptr && !EFI_ERROR(base->InSmm(base, &inSmm)) && inSmm && d->smm.smst != nullptr) {
    VOID* smmRuntime = GetSmmConfigurationTable(d, &gEfiSmmRuntimeServicesTableGuid);
    if (smmRuntime != nullptr) e.runtimeServices = static_cast<EFI_RUNTIME_SERVICES*>(smmRuntime);
    SmmLibrarySetUp(d);
  }
  if (!d->smm.libraryInSmm) return EnterOutsideSmm(d);
  SetupLockAttach(d, e.runtimeServices);
  d->update.variableProtected = VariableUnderRule;
  // 3. The flash-region check of the store set-up.
  ArmFlashRegionCheck(d);
  // 4. The peer's hand-over.
  EFI_STATUS s = ReadHandOver(d);
  if (EFI_ERROR(s)) return s;
  // 5. The stores; the name index is filed once, at 10, over the stores as they end up.
  e.indexAfterPeerImages = true;
  s = StoreSetUp(d);
  if (EFI_ERROR(s)) return s;
  // 6 and 7. The peer's images, every range they name checked before the first use.
  s = ReadPeerStores(d);
  if (EFI_ERROR(s)) return s;
  if (e.mailBox.RewriteNvStore != 0) RewriteNvStoreFromPeer(d);
  // 8 and 9.
  s = AdoptPeerImages(d);
  if (EFI_ERROR(s)) return s;
  // 10 and 11.
  IndexAttach(d);
  IndexRebuild(d);
  QueryTotalsRefreshAll(d);
  CHAR16 mailBox[sizeof NvramMailBoxName / sizeof(CHAR16)];
  CopyMem(mailBox, NvramMailBoxName, sizeof mailBox);
  EFI_GUID commGuid = gVariableCommGuid;
  SetVariableEntry(d, mailBox, &commGuid, 0, 0, nullptr);
  // 12.
  s = StartSmmSide(d);
  if (EFI_ERROR(s)) return s;
  // 13 to 15.
  ImportPreSmmVariables(d, SetVariableEntry);
  SyncToPeer(d, true, true);
  s = CallPeerCompletion(d);
  if (EFI_ERROR(s)) return s;
  // 16 and 17.
  return Publish(d);
}

}  // namespace

EFI_STATUS DriverEntry(VarDriver* d, EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  if (d == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = Enter(d, systemTable);
  if (EFI_ERROR(s)) DriverTearDown(d);
  return s;
}

VOID DriverTearDown(VarDriver* d) {
  if (d == nullptr) return;
  EntryState& e = d->entry;
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  SetupLockTearDown(d);
  d->update.variableProtected = nullptr;
  if (e.runtimeSlotsFilled && e.runtimeServices != nullptr) {
    e.runtimeServices->GetVariable = e.savedRuntimeSlots.GetVariable;
    e.runtimeServices->GetNextVariableName = e.savedRuntimeSlots.GetNextVariableName;
    e.runtimeServices->SetVariable = e.savedRuntimeSlots.SetVariable;
    e.runtimeServices->QueryVariableInfo = e.savedRuntimeSlots.QueryVariableInfo;
    e.runtimeSlotsFilled = false;
  }
  if (smst != nullptr) {
    if (e.runtimeAccessTableInstalled) smst->SmmInstallConfigurationTable(smst, &gRuntimeAccessControlGuid, nullptr, 0);
    if (e.commProtocolInstalled) smst->SmmUninstallProtocolInterface(e.commProtocolHandle, &gVariableCommGuid, &e.commInterface);
    for (const InterfaceSlot& slot : kHandleInterfaces) {
      if ((e.protocolsInstalled & slot.bit) != 0) {
        smst->SmmUninstallProtocolInterface(e.protocolHandle, slot.guid, InterfaceFor(d, slot.bit));
      }
    }
    CancelNotify(smst, &gEfiSmmReadyToLockProtocolGuid, &e.readyToLockRegistration);
    CancelNotify(smst, &gEfiSmmReadyToBootProtocolGuid, &e.readyToBootRegistration);
    CancelNotify(smst, &gCryptoServiceProtocolGuid, &e.cryptoServiceRegistration);
    if (e.commHandlerHandle != nullptr) smst->SmiHandlerUnRegister(e.commHandlerHandle);
  }
  e.runtimeAccessTableInstalled = false;
  e.commProtocolInstalled = false;
  e.protocolsInstalled = 0;
  e.readyToLockRegistration = nullptr;
  e.readyToBootRegistration = nullptr;
  e.cryptoServiceRegistration = nullptr;
  d->auth.CryptoService = nullptr;
  e.commHandlerHandle = nullptr;
  e.protocolHandle = nullptr;
  e.commProtocolHandle = nullptr;
  StoreTearDown(d);
}

EFI_STATUS ModuleEntry(VarDriver* d, EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable) {
  SmmGlueConstructor(d, image, systemTable);
  EFI_STATUS s = DriverEntry(d, image, systemTable);
  // A module that did not start leaves nothing that could run later, the constructor list's
  // notification and arena included.
  if (EFI_ERROR(s)) SmmGlueTeardown(d);
  return s;
}

VOID ModuleTearDown(VarDriver* d) {
  DriverTearDown(d);
  SmmGlueTeardown(d);
}

EFI_STATUS FilteredSetVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                               VOID* data) {
  EFI_STATUS s = MorFilter(d, name, guid, attributes, dataSize, data, SetVariableAndSync);
  if (s == EFI_UNSUPPORTED) s = SetVariableAndSync(d, name, guid, attributes, dataSize, data);
  return s;
}

EFI_STATUS SmmProtocolSetVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                  VOID* data) {
  d->update.ViaSmmProtocol = true;
  EFI_STATUS s = FilteredSetVariable(d, name, guid, attributes, dataSize, data);
  d->update.ViaSmmProtocol = false;
  return s;
}

EFI_STATUS SetRuntimeAccessCheck(VarDriver* d, UINT8 off) {
  d->core.RuntimeAccessCheck = off == 0;
  return EFI_SUCCESS;
}

EFI_STATUS OnSmmReadyToLock(VarDriver* d) {
  // Once only: a second run would store "unlocked" over a lock the OS has set since.
  if (d->update.MorEnabled) return EFI_SUCCESS;
  d->update.ReadyToLock = true;
  // The stored lock agrees with the lock state, which every start begins unlocked; the writes pass
  // the filter, which is not on yet.
  MorReplaceByte(d, MorLockName, &gMorLockGuid, MOR_LOCK_UNLOCKED, SetVariableAndSync);
  UINT32 attributes = 0;
  UINT8 value = 0;
  UINTN size = sizeof value;
  CHAR16 mor[sizeof MorName / sizeof(CHAR16)];
  CopyMem(mor, MorName, sizeof mor);
  EFI_STATUS s = GetVariable(d, mor, &gMorGuid, &attributes, &size, &value);
  // A request of another shape could never be rewritten through the filter: it is reset as a missing one.
  if (s == EFI_NOT_FOUND || s == EFI_BUFFER_TOO_SMALL || (s == EFI_SUCCESS && (attributes != MOR_ATTRIBUTES || size != 1))) {
    MorReplaceByte(d, MorName, &gMorGuid, 0, SetVariableAndSync);
  }
  d->update.MorEnabled = true;
  LockVariablePolicy(d);
  VarCheckLock(d);
  return EFI_SUCCESS;
}
