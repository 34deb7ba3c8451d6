// The communication handler: decodes the peer's request, copies what it tests and uses into SMRAM,
// calls the variable operation and writes the reply.
#include "smm/variable_comm_handler.h"

#include "base/outside_copy.h"
#include "base/smm_pool.h"
#include "common/bytes.h"
#include "core/name_index.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "smm/setup_lock.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "update/query_variable_info.h"

namespace {

// One request in the caller's buffer: its aligned start, its length from there and its function code
// (already fetched, so that no head copy reads it again).
struct Request {
  UINT8* base;
  UINTN size;
  UINT64 function;
};

// Fetches the fixed head of a request into head: everything after the function code, which was
// fetched before the dispatch.
template <typename Head>
void FetchHead(const Request& r, Head* head, UINTN bytes = sizeof(Head)) {
  head->FunctionCode = r.function;
  CopyFromOutside(reinterpret_cast<UINT8*>(head) + VAR_COMM_STATUS_SIZE, r.base + VAR_COMM_STATUS_SIZE,
                  bytes - VAR_COMM_STATUS_SIZE);
}

template <typename T>
void Store(const Request& r, UINTN offset, const T& value) {
  CopyToOutside(r.base + offset, &value, sizeof value);
}

// The name check: at least the NUL and whole UTF-16 units.
bool NameSizeValid(UINT64 nameSize) { return nameSize >= sizeof(CHAR16) && nameSize % sizeof(CHAR16) == 0; }

// Copies a name of nameSize bytes (nameSize passed the name check) into a fresh SMRAM block and checks
// that its last unit is the NUL. On success *name is the copy, for the caller to release.
EFI_STATUS CopyName(VarDriver* d, const UINT8* from, UINT64 nameSize, CHAR16** name) {
  CHAR16* copy = static_cast<CHAR16*>(AllocateCopyFromOutside(d, nameSize, from));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  if (copy[nameSize / sizeof(CHAR16) - 1] != 0) {
    FreePool(d, copy);
    return EFI_INVALID_PARAMETER;
  }
  *name = copy;
  return EFI_SUCCESS;
}

// The checks GetVariable and SetVariable share: the head, the name and the exact length. On success
// the head and the name copy are filled.
EFI_STATUS FetchAccessRequest(VarDriver* d, const Request& r, VAR_COMM_ACCESS_VARIABLE* head, CHAR16** name) {
  constexpr UINTN kHead = sizeof(VAR_COMM_ACCESS_VARIABLE);
  if (r.size <= kHead) return EFI_INVALID_PARAMETER;
  FetchHead(r, head);
  if (!NameSizeValid(head->NameSize) || head->NameSize > r.size - kHead) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = CopyName(d, r.base + kHead, head->NameSize, name);
  if (EFI_ERROR(s)) return s;
  // The name fits, so the data must take exactly the rest; no sum that could wrap is formed.
  if (head->DataSize != r.size - kHead - head->NameSize) {
    FreePool(d, *name);
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// A read whose answer must be blanked before the OS sees it: read into SMRAM, blank, copy out.
EFI_STATUS GetShieldedVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                               UINT8* out) {
  const UINTN room = *dataSize;
  UINT8* copy = static_cast<UINT8*>(AllocatePool(d, room));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS s = GetVariable(d, name, guid, attributes, dataSize, copy);
  if (s == EFI_SUCCESS) {
    SetupLockBlankPasswords(name, guid, copy, *dataSize);
    CopyMem(out, copy, *dataSize);
  }
  ZeroMem(copy, room);
  FreePool(d, copy);
  return s;
}

EFI_STATUS CommGetVariable(VarDriver* d, const Request& r) {
  VAR_COMM_ACCESS_VARIABLE head;
  CHAR16* name = nullptr;
  EFI_STATUS s = FetchAccessRequest(d, r, &head, &name);
  if (EFI_ERROR(s)) return s;
  UINTN dataSize = head.DataSize;
  UINT8* data = dataSize != 0 ? r.base + sizeof head + head.NameSize : nullptr;
  EFI_GUID guid = head.VendorGuid;
  // The attributes and the data go straight into the caller's buffer; GetVariable only writes them.
  UINT32* attributes = reinterpret_cast<UINT32*>(r.base + offsetof(VAR_COMM_ACCESS_VARIABLE, Attributes));
  if (data != nullptr && SetupLockShieldsRead(d, name, &guid)) {
    s = GetShieldedVariable(d, name, &guid, attributes, &dataSize, data);
  } else {
    s = GetVariable(d, name, &guid, attributes, &dataSize, data);
  }
  FreePool(d, name);
  Store(r, offsetof(VAR_COMM_ACCESS_VARIABLE, DataSize), static_cast<UINT64>(dataSize));
  return s;
}

EFI_STATUS CommSetVariable(VarDriver* d, const Request& r) {
  if (d->update.ReadyToLock && !d->comm.VarCheckLockSeen) {
    d->comm.VarCheckLockSeen = true;
    VarCheckLock(d);
  }
  VAR_COMM_ACCESS_VARIABLE head;
  CHAR16* name = nullptr;
  EFI_STATUS s = FetchAccessRequest(d, r, &head, &name);
  if (EFI_ERROR(s)) return s;
  VOID* data = nullptr;
  if (head.DataSize != 0) {
    data = AllocateCopyFromOutside(d, head.DataSize, r.base + sizeof head + head.NameSize);
    if (data == nullptr) {
      FreePool(d, name);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  EFI_GUID guid = head.VendorGuid;
  d->comm.InCommRequest = true;
  s = d->comm.SetVariable != nullptr ? d->comm.SetVariable(d, name, &guid, head.Attributes, head.DataSize, data)
                                     : EFI_NOT_READY;
  d->comm.InCommRequest = false;
  FreePool(d, data);
  FreePool(d, name);
  return s;
}

// The head of a GetNextVariableName or lock request: the request is exactly head + NameSize long and
// the name area holds at least one unit.
EFI_STATUS FetchNameRequest(const Request& r, VAR_COMM_VARIABLE_NAME* head) {
  constexpr UINTN kHead = sizeof(VAR_COMM_VARIABLE_NAME);
  if (r.size <= kHead) return EFI_INVALID_PARAMETER;
  FetchHead(r, head);
  if (head->NameSize != r.size - kHead || head->NameSize < sizeof(CHAR16)) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS CommGetNextVariableName(VarDriver* d, const Request& r) {
  VAR_COMM_VARIABLE_NAME head;
  EFI_STATUS s = FetchNameRequest(r, &head);
  if (EFI_ERROR(s)) return s;
  UINT8* area = r.base + sizeof head;
  CHAR16* name = static_cast<CHAR16*>(AllocateCopyFromOutside(d, head.NameSize, area));
  if (name == nullptr) return EFI_OUT_OF_RESOURCES;
  // The previous name must end within the area, counting whole units only (the area may be odd).
  bool terminated = false;
  for (UINTN i = 0; (i + 1) * sizeof(CHAR16) <= head.NameSize && !terminated; ++i) terminated = name[i] == 0;
  if (!terminated) {
    FreePool(d, name);
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameSize = head.NameSize;
  EFI_GUID guid = head.VendorGuid;
  s = GetNextVariableName(d, &nameSize, name, &guid);
  if (!EFI_ERROR(s)) {
    CopyToOutside(area, name, nameSize < head.NameSize ? nameSize : head.NameSize);
    Store(r, offsetof(VAR_COMM_VARIABLE_NAME, VendorGuid), guid);
  }
  FreePool(d, name);
  Store(r, offsetof(VAR_COMM_VARIABLE_NAME, NameSize), static_cast<UINT64>(nameSize));
  return s;
}

EFI_STATUS CommQueryVariableInfo(VarDriver* d, const Request& r) {
  if (r.size != sizeof(VAR_COMM_QUERY_INFO)) return EFI_INVALID_PARAMETER;
  UINT32 attributes = 0;
  CopyFromOutside(&attributes, r.base + offsetof(VAR_COMM_QUERY_INFO, Attributes), sizeof attributes);
  // The sizes are answered into SMRAM first: only the reply is written to the caller's buffer.
  UINT64 maximum = 0, remaining = 0, maximumVariable = 0;
  EFI_STATUS s = QueryVariableInfo(d, attributes, &maximum, &remaining, &maximumVariable);
  if (!EFI_ERROR(s)) {
    Store(r, offsetof(VAR_COMM_QUERY_INFO, MaximumVariableStorageSize), maximum);
    Store(r, offsetof(VAR_COMM_QUERY_INFO, RemainingVariableStorageSize), remaining);
    Store(r, offsetof(VAR_COMM_QUERY_INFO, MaximumVariableSize), maximumVariable);
  }
  return s;
}

EFI_STATUS CommRequestToLock(VarDriver* d, const Request& r) {
  VAR_COMM_VARIABLE_NAME head;
  EFI_STATUS s = FetchNameRequest(r, &head);
  if (EFI_ERROR(s)) return s;
  if (!NameSizeValid(head.NameSize)) return EFI_INVALID_PARAMETER;
  CHAR16* name = nullptr;
  s = CopyName(d, r.base + sizeof head, head.NameSize, &name);
  if (EFI_ERROR(s)) return s;
  EFI_GUID guid = head.VendorGuid;
  s = d->update.ReadyToLock ? EFI_ACCESS_DENIED : RequestToLock(d, name, &guid);
  FreePool(d, name);
  return s;
}

EFI_STATUS CommEnterRuntime(VarDriver* d, const Request& r) {
  if (r.size != VAR_COMM_STATUS_SIZE) return EFI_INVALID_PARAMETER;
  d->smm.AtRuntime = true;
  IndexDetach(d);
  return EFI_SUCCESS;
}

EFI_STATUS CommEnforceSetupLock(VarDriver* d, const Request& r) {
  if (r.size != VAR_COMM_STATUS_SIZE) return EFI_INVALID_PARAMETER;
  if (d->comm.SetupLockEnforced) return EFI_ALREADY_STARTED;
  d->comm.SetupLockEnforced = true;
  return EFI_SUCCESS;
}

// The head and name of a property request (the property bytes only when `withProperty`).
EFI_STATUS FetchPropertyRequest(VarDriver* d, const Request& r, bool withProperty, VAR_COMM_PROPERTY* head,
                                CHAR16** name) {
  constexpr UINTN kHead = sizeof(VAR_COMM_PROPERTY);
  if (r.size <= kHead) return EFI_INVALID_PARAMETER;
  FetchHead(r, head, withProperty ? kHead : offsetof(VAR_COMM_PROPERTY, Property));
  if (!NameSizeValid(head->NameSize) || head->NameSize > r.size - kHead) return EFI_INVALID_PARAMETER;
  return CopyName(d, r.base + kHead, head->NameSize, name);
}

EFI_STATUS CommVariablePropertySet(VarDriver* d, const Request& r) {
  if (d->update.ReadyToLock) return EFI_ACCESS_DENIED;
  VAR_COMM_PROPERTY head;
  CHAR16* name = nullptr;
  EFI_STATUS s = FetchPropertyRequest(d, r, true, &head, &name);
  if (EFI_ERROR(s)) return s;
  EFI_GUID guid = head.VendorGuid;
  VAR_CHECK_VARIABLE_PROPERTY property = head.Property;
  s = VariablePropertySet(d, name, &guid, &property);
  FreePool(d, name);
  return s;
}

EFI_STATUS CommVariablePropertyGet(VarDriver* d, const Request& r) {
  VAR_COMM_PROPERTY head;
  CHAR16* name = nullptr;
  EFI_STATUS s = FetchPropertyRequest(d, r, false, &head, &name);
  if (EFI_ERROR(s)) return s;
  EFI_GUID guid = head.VendorGuid;
  VAR_CHECK_VARIABLE_PROPERTY property = {};
  s = VariablePropertyGet(d, name, &guid, &property);
  FreePool(d, name);
  if (!EFI_ERROR(s)) Store(r, offsetof(VAR_COMM_PROPERTY, Property), property);
  return s;
}

EFI_STATUS Dispatch(VarDriver* d, const Request& r) {
  switch (r.function) {
    case VAR_COMM_GET_VARIABLE: return CommGetVariable(d, r);
    case VAR_COMM_GET_NEXT_VARIABLE_NAME: return CommGetNextVariableName(d, r);
    case VAR_COMM_SET_VARIABLE: return CommSetVariable(d, r);
    case VAR_COMM_QUERY_VARIABLE_INFO: return CommQueryVariableInfo(d, r);
    case VAR_COMM_REQUEST_TO_LOCK: return CommRequestToLock(d, r);
    case VAR_COMM_ENTER_RUNTIME: return CommEnterRuntime(d, r);
    case VAR_COMM_ENFORCE_SETUP_LOCK: return CommEnforceSetupLock(d, r);
    case VAR_COMM_VARIABLE_PROPERTY_SET: return CommVariablePropertySet(d, r);
    case VAR_COMM_VARIABLE_PROPERTY_GET: return CommVariablePropertyGet(d, r);
    default: return EFI_INVALID_PARAMETER;
  }
}

}  // namespace

EFI_STATUS VariableCommHandler(VarDriver* d, EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  // Without a buffer, its size or an instance there is nothing to answer in.
  if (d == nullptr || commBuffer == nullptr || commBufferSize == nullptr) return EFI_SUCCESS;
  const UINTN length = *commBufferSize;
  BUFFER_VALIDATION_PROTOCOL* validation = d->smm.bufferValidation;
  if (validation == nullptr || validation->ValidateBuffer == nullptr ||
      EFI_ERROR(validation->ValidateBuffer(commBuffer, length))) {
    return EFI_SUCCESS;
  }
  if (length < VAR_COMM_STATUS_SIZE) return EFI_SUCCESS;
  const UINTN skipped = (0 - reinterpret_cast<UINTN>(commBuffer)) & (VAR_COMM_ALIGNMENT - 1);
  Request r = {static_cast<UINT8*>(commBuffer) + skipped, length - skipped, 0};
  if (r.size < VAR_COMM_STATUS_SIZE) return EFI_SUCCESS;
  CopyFromOutside(&r.function, r.base, sizeof r.function);
  const EFI_STATUS status = Dispatch(d, r);
  Store(r, 0, status);
  return EFI_SUCCESS;
}
