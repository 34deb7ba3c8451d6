// The SMM services table over the emulated SMRAM: pool and pages, the protocol database with its
// notifications, SMM configuration tables, SMI handler registration and SmiManage (a direct call into
// the handlers, as the SMM core's dispatch reaches them once the processor is in SMM), the CPU I/O
// service, the SMM base, access and status-code protocols and buffer validation.
#include "firmware/ovmf/ovmf_platform.h"

#include "base/port_io.h"
#include "common/bytes.h"

namespace ovmf {

namespace {

// Handles are small non-null numbers: nothing dereferences them.
EFI_HANDLE NewHandle() {
  Platform& p = P();
  return reinterpret_cast<EFI_HANDLE>(++p.nextHandle);
}

EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                    VOID* interface) {
  Platform& p = P();
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  if (*handle == nullptr) *handle = NewHandle();
  ProtocolEntry* slot = nullptr;
  for (ProtocolEntry& e : p.protocols) {
    if (e.used && e.handle == *handle && CompareGuid(&e.guid, protocol)) return EFI_INVALID_PARAMETER;
    if (!e.used && slot == nullptr) slot = &e;
  }
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  *slot = {*handle, *protocol, interface, true};
  // A notification may register or cancel others: run those present now, each once.
  EFI_SMM_NOTIFY_FN due[kMaxNotifications];
  UINTN count = 0;
  for (const NotifyEntry& n : p.notifications) {
    if (n.used && CompareGuid(&n.guid, protocol)) due[count++] = n.function;
  }
  for (UINTN i = 0; i < count; ++i) {
    bool present = false;
    for (const NotifyEntry& n : p.notifications) present = present || (n.used && n.function == due[i]);
    if (present) due[i](protocol, interface, *handle);
  }
  return EFI_SUCCESS;
}

EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (ProtocolEntry& e : P().protocols) {
    if (e.used && e.handle == handle && CompareGuid(&e.guid, protocol) && e.interface == interface) {
      e.used = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID*, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const ProtocolEntry& e : P().protocols) {
    if (e.used && CompareGuid(&e.guid, protocol)) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  Platform& p = P();
  if (function == nullptr) {
    for (NotifyEntry& n : p.notifications) {
      if (n.used && static_cast<VOID*>(&n) == *registration && CompareGuid(&n.guid, protocol)) {
        n.used = false;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  for (NotifyEntry& n : p.notifications) {
    if (!n.used) {
      n = {*protocol, function, true};
      *registration = &n;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS InstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* guid, VOID* table, UINTN) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  Platform& p = P();
  UINTN n = p.smst.NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i) {
    if (!CompareGuid(&p.smmConfigTables[i].VendorGuid, guid)) continue;
    if (table != nullptr) {
      p.smmConfigTables[i].VendorTable = table;
    } else {
      for (UINTN j = i; j + 1 < n; ++j) p.smmConfigTables[j] = p.smmConfigTables[j + 1];
      p.smst.NumberOfTableEntries = n - 1;
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  if (n == kMaxConfigTables) return EFI_OUT_OF_RESOURCES;
  p.smmConfigTables[n] = {*guid, table};
  p.smst.NumberOfTableEntries = n + 1;
  return EFI_SUCCESS;
}

EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                              EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || handlerType == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  for (SmiEntry& e : P().smiHandlers) {
    if (!e.used) {
      e = {*handlerType, handler, true};
      *dispatchHandle = &e;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  for (SmiEntry& e : P().smiHandlers) {
    if (e.used && static_cast<VOID*>(&e) == dispatchHandle) {
      e.used = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// CPU I/O: the devices the driver reaches by port are emulated here rather than touched on the
// board. The power-management timer advances on every read; Super I/O, CMOS and the delay port read
// as an absent device.
UINT32 gPmTimer;

EFI_STATUS IoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN unit = width == SMM_IO_UINT8 ? 1 : width == SMM_IO_UINT16 ? 2 : 4;
  UINT8* out = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    UINT32 value = 0xFFFFFFFFu;
    if (address == ACPI_PM_TIMER_PORT) {
      gPmTimer = (gPmTimer + 64) & ACPI_PM_TIMER_MASK;
      value = gPmTimer;
    }
    CopyMem(out + i * unit, &value, unit);
  }
  return EFI_SUCCESS;
}

EFI_STATUS IoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, const VOID* buffer) {
  return buffer == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS MemRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS MemWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH, UINT64, UINTN, const VOID*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS InSmm(const EFI_SMM_BASE2_PROTOCOL*, BOOLEAN* inSmram) {
  if (inSmram == nullptr) return EFI_INVALID_PARAMETER;
  *inSmram = 1;  // the driver is the SMM instance of the service
  return EFI_SUCCESS;
}

EFI_STATUS GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL*, EFI_SMM_SYSTEM_TABLE2** smst) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  *smst = &P().smst;
  return EFI_SUCCESS;
}

EFI_STATUS AccessOpen(EFI_SMM_ACCESS2_PROTOCOL*) { return EFI_UNSUPPORTED; }
EFI_STATUS AccessClose(EFI_SMM_ACCESS2_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS AccessLock(EFI_SMM_ACCESS2_PROTOCOL* self) {
  self->LockState = 1;
  return EFI_SUCCESS;
}
EFI_STATUS AccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL*, UINTN* size, EFI_SMRAM_DESCRIPTOR* map) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN need = sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*size < need || map == nullptr) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = need;
  *map = P().smramDescriptor;
  return EFI_SUCCESS;
}

EFI_STATUS ValidateBuffer(const VOID* buffer, UINTN size) {
  return OverlapsSmram(buffer, size) ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

// Status codes go to the debug port, where the host's log keeps them.
EFI_STATUS ReportStatusCode(const EFI_SMM_STATUS_CODE_PROTOCOL*, EFI_STATUS_CODE_TYPE type,
                            EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*, const EFI_STATUS_CODE_DATA*) {
  DebugHex("smmvar: status code type ", type);
  DebugHex("smmvar: status code value ", value);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS SmmInstallProtocol(const EFI_GUID* guid, VOID* interface) {
  EFI_HANDLE handle = nullptr;
  return InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface);
}

EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commBufferSize) {
  if (handlerType == nullptr) return EFI_NOT_FOUND;
  bool found = false;
  for (SmiEntry& e : P().smiHandlers) {
    if (!e.used || !CompareGuid(&e.type, handlerType)) continue;
    found = true;
    const EFI_STATUS s = e.handler(&e, context, commBuffer, commBufferSize);
    if (s == EFI_SUCCESS || s == EFI_INTERRUPT_PENDING) return s;
  }
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

VOID SmmServicesSetUp() {
  Platform& p = P();
  EFI_SMM_SYSTEM_TABLE2& s = p.smst;
  s.SmmIo.Io.Read = IoRead;
  s.SmmIo.Io.Write = IoWrite;
  s.SmmIo.Mem.Read = MemRead;
  s.SmmIo.Mem.Write = MemWrite;
  s.SmmAllocatePool = SmramAllocatePool;
  s.SmmFreePool = SmramFreePool;
  s.SmmAllocatePages = SmramAllocatePages;
  s.SmmFreePages = SmramFreePages;
  s.SmmInstallConfigurationTable = InstallConfigurationTable;
  s.NumberOfTableEntries = 0;
  s.SmmConfigurationTable = p.smmConfigTables;
  s.SmmInstallProtocolInterface = InstallProtocolInterface;
  s.SmmUninstallProtocolInterface = UninstallProtocolInterface;
  s.SmmLocateProtocol = LocateProtocol;
  s.SmmRegisterProtocolNotify = RegisterProtocolNotify;
  s.SmiManage = SmiManage;
  s.SmiHandlerRegister = SmiHandlerRegister;
  s.SmiHandlerUnRegister = SmiHandlerUnRegister;

  p.smmBase.InSmm = InSmm;
  p.smmBase.GetSmstLocation = GetSmstLocation;
  p.smmAccess.Open = AccessOpen;
  p.smmAccess.Close = AccessClose;
  p.smmAccess.Lock = AccessLock;
  p.smmAccess.GetCapabilities = AccessGetCapabilities;
  p.smmAccess.OpenState = 0;
  p.smmAccess.LockState = 0;
  p.bufferValidation.ValidateBuffer = ValidateBuffer;
  p.statusCode.ReportStatusCode = ReportStatusCode;
  SmmInstallProtocol(&gBufferValidationProtocolGuid, &p.bufferValidation);
  SmmInstallProtocol(&gEfiSmmStatusCodeProtocolGuid, &p.statusCode);
}

}  // namespace ovmf
