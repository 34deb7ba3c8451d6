// The OS-facing half of the service: GetVariable, GetNextVariableName, SetVariable and
// QueryVariableInfo of the firmware's runtime services table build their requests in the
// communication buffer (runtime pages outside the emulated SMRAM), in the wire layouts of the
// communication handler, and hand them to the registered SMI handler. The end-of-boot request and
// the Secure Boot flags the platform publishes take the same way.
#include "firmware/ovmf/ovmf_platform.h"

#include "auth/secure_boot.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "smm/variable_comm_handler.h"

namespace ovmf {

namespace {

constexpr UINTN kHeader = sizeof(EFI_SMM_COMMUNICATE_HEADER);

UINT8* Request() { return P().commBuffer + kHeader; }
UINT64 RequestRoom() { return P().commBufferSize - kHeader; }

UINTN NameBytes(const CHAR16* name) {
  UINTN n = 0;
  while (name[n] != 0) ++n;
  return (n + 1) * sizeof(CHAR16);
}

// Sends the request of `length` bytes at Request(); the status the handler wrote over the function code.
EFI_STATUS Send(UINT64 length) {
  Platform& p = P();
  EFI_SMM_COMMUNICATE_HEADER head = {gVariableCommGuid, length};
  CopyMem(p.commBuffer, &head, sizeof head);
  UINTN size = length;
  const EFI_STATUS transport = SmiManage(&gVariableCommGuid, nullptr, Request(), &size);
  if (EFI_ERROR(transport)) return transport;
  EFI_STATUS status;
  CopyMem(&status, Request(), sizeof status);
  return status;
}

EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (data == nullptr && *dataSize != 0) return EFI_INVALID_PARAMETER;
  const UINT64 nameSize = NameBytes(name);
  const UINT64 head = sizeof(VAR_COMM_ACCESS_VARIABLE);
  if (head + nameSize > RequestRoom()) return EFI_INVALID_PARAMETER;
  UINT64 room = *dataSize;
  if (room > RequestRoom() - head - nameSize) room = RequestRoom() - head - nameSize;
  VAR_COMM_ACCESS_VARIABLE r = {VAR_COMM_GET_VARIABLE, *guid, 0, 0, nameSize, room};
  CopyMem(Request(), &r, sizeof r);
  CopyMem(Request() + head, name, nameSize);
  const EFI_STATUS s = Send(head + nameSize + room);
  CopyMem(&r, Request(), sizeof r);
  if (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) {
    if (attributes != nullptr) *attributes = r.Attributes;
    if (s == EFI_SUCCESS && r.DataSize <= room) CopyMem(data, Request() + head + nameSize, r.DataSize);
    *dataSize = r.DataSize;
  }
  return s;
}

EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The name given must end within the buffer given.
  UINTN units = *nameSize / sizeof(CHAR16);
  UINTN length = 0;
  while (length < units && name[length] != 0) ++length;
  if (length == units) return EFI_INVALID_PARAMETER;
  const UINT64 head = sizeof(VAR_COMM_VARIABLE_NAME);
  UINT64 area = *nameSize;
  if (area > RequestRoom() - head) area = RequestRoom() - head;
  if ((length + 1) * sizeof(CHAR16) > area) return EFI_INVALID_PARAMETER;
  VAR_COMM_VARIABLE_NAME r = {VAR_COMM_GET_NEXT_VARIABLE_NAME, area, *guid};
  CopyMem(Request(), &r, sizeof r);
  ZeroMem(Request() + head, area);
  CopyMem(Request() + head, name, (length + 1) * sizeof(CHAR16));
  const EFI_STATUS s = Send(head + area);
  CopyMem(&r, Request(), sizeof r);
  if (s == EFI_SUCCESS) {
    if (r.NameSize > area) return EFI_DEVICE_ERROR;
    CopyMem(name, Request() + head, r.NameSize);
    *guid = r.VendorGuid;
  }
  if (s == EFI_SUCCESS || s == EFI_BUFFER_TOO_SMALL) *nameSize = r.NameSize;
  return s;
}

EFI_STATUS SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || (data == nullptr && dataSize != 0)) return EFI_INVALID_PARAMETER;
  const UINT64 nameSize = NameBytes(name);
  const UINT64 head = sizeof(VAR_COMM_ACCESS_VARIABLE);
  if (head + nameSize > RequestRoom() || dataSize > RequestRoom() - head - nameSize) return EFI_OUT_OF_RESOURCES;
  VAR_COMM_ACCESS_VARIABLE r = {VAR_COMM_SET_VARIABLE, *guid, attributes, 0, nameSize, dataSize};
  CopyMem(Request(), &r, sizeof r);
  CopyMem(Request() + head, name, nameSize);
  if (dataSize != 0) CopyMem(Request() + head + nameSize, data, dataSize);
  return Send(head + nameSize + dataSize);
}

EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximum, UINT64* remaining, UINT64* maximumVariable) {
  if (maximum == nullptr || remaining == nullptr || maximumVariable == nullptr) return EFI_INVALID_PARAMETER;
  VAR_COMM_QUERY_INFO r = {VAR_COMM_QUERY_VARIABLE_INFO, attributes, 0, 0, 0, 0};
  CopyMem(Request(), &r, sizeof r);
  const EFI_STATUS s = Send(sizeof r);
  CopyMem(&r, Request(), sizeof r);
  if (s == EFI_SUCCESS) {
    *maximum = r.MaximumVariableStorageSize;
    *remaining = r.RemainingVariableStorageSize;
    *maximumVariable = r.MaximumVariableSize;
  }
  return s;
}

}  // namespace

EFI_STATUS RuntimeVariablesSetUp() {
  Platform& p = P();
  p.commBufferSize = p.layout.storeSize + 4 * EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS at = 0;
  EFI_STATUS s = p.bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(p.commBufferSize), &at);
  if (EFI_ERROR(s)) return s;
  p.commBuffer = reinterpret_cast<UINT8*>(at);
  EFI_RUNTIME_SERVICES* rt = p.rt;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->QueryVariableInfo = QueryVariableInfo;
  rt->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  p.bs->CalculateCrc32(rt, rt->Hdr.HeaderSize, &crc);
  rt->Hdr.CRC32 = crc;
  return EFI_SUCCESS;
}

EFI_STATUS SendEndOfBoot() {
  const UINT64 code = VAR_COMM_ENTER_RUNTIME;
  CopyMem(Request(), &code, sizeof code);
  return Send(sizeof code);
}

// What the platform's boot-time Secure Boot code publishes once the service runs: "SetupMode",
// "SecureBoot", "AuditMode" and "DeployedMode" from the Platform Key and the deployment mode.
EFI_STATUS PublishSecureBootState() {
  constexpr UINT32 kAuthenticated =
      EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  constexpr UINT8 kAuditMode = 2;
  constexpr UINT8 kDeployedMode = 3;
  EFI_GUID global = gEfiGlobalVariableGuid;
  EFI_GUID deployment = gDeploymentModeNvGuid;
  UINT8 first = 0;
  UINT32 attributes = 0;
  UINTN size = 0;
  CHAR16 pk[] = u"PK";
  bool pkEnrolled = false;
  if (GetVariable(pk, &global, &attributes, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
    pkEnrolled = (attributes & kAuthenticated) != 0;
  }
  CHAR16 modeName[] = u"DeploymentModeNv";
  UINT8 mode = 0;
  size = 1;
  if (GetVariable(modeName, &deployment, &attributes, &size, &first) == EFI_SUCCESS && size >= 1) mode = first;
  struct Flag {
    CHAR16 name[16];
    UINT8 value;
  } flags[] = {{u"SetupMode", static_cast<UINT8>(pkEnrolled ? 0 : 1)},
               {u"SecureBoot", static_cast<UINT8>(pkEnrolled && mode != kAuditMode ? 1 : 0)},
               {u"AuditMode", static_cast<UINT8>(mode == kAuditMode ? 1 : 0)},
               {u"DeployedMode", static_cast<UINT8>(mode == kDeployedMode ? 1 : 0)}};
  EFI_STATUS result = EFI_SUCCESS;
  for (Flag& f : flags) {
    const EFI_STATUS s = SetVariable(f.name, &global, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1,
                                     &f.value);
    if (EFI_ERROR(s) && !EFI_ERROR(result)) result = s;
  }
  return result;
}

}  // namespace ovmf
