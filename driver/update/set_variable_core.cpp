#include "update/set_variable_core.h"

#include "base/string_ops.h"
#include "auth/authenticated_write.h"
#include "common/bytes.h"
#include "core/name_index.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/record_writers.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "base/mem_compare.h"
#include "common/guid.h"
#include "update/core_access.h"
#include "update/default_stores.h"
#include "update/image_changes.h"
#include "update/runtime_phase.h"
#include "update/set_variable_request.h"
#include "core/store_access.h"
#include "update/banks.h"
#include "update/reclaim.h"
#include "update/query_variable_info.h"

namespace {

constexpr UINT32 MaxLookupPasses = 2;

// What the lookup found, and what the write works on.
struct WriteTarget {
  VariableCopy visible;
  VariableCopy writable;
  bool hasWritable;
  bool hasVisible;
  VarStoreInfo* target;
  // Current bytes, from the writable copy if there is one, else from the visible default; null for
  // a new name.
  const UINT8* existingData;
  UINTN existingSize;
  bool existingFromDefault;
  NvarAuthInfo auth;
};

VarStoreInfo* StoreSelectedBy(VarDriver* d, UINT32 attributes) {
  return (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? NvStoreOf(d) : VolatileStoreOf(d);
}

// Three cases set the target: a writable copy fixes it to its own store, while a default-only copy
// or an unknown name leaves the choice to the NON_VOLATILE bit.
EFI_STATUS LookUp(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, WriteTarget* w) {
  ZeroMem(w, sizeof(*w));
  UINTN visibleNameLength = 0;
  w->hasVisible = FindVariable(d, name, guid, &visibleNameLength, &w->visible, &w->writable);
  w->hasWritable = w->hasVisible && w->writable.head != nullptr;
  if (w->hasWritable) {
    VarStoreInfo* store = w->writable.store;
    if (RuntimeAccessCheckOn(d) && InRuntimePhase(d) && (NvarFlagsOf(w->writable.head) & NVAR_RUNTIME) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // An existing variable cannot move between stores through a write with another NON_VOLATILE
    // bit. Without BOOTSERVICE_ACCESS the request is a delete, so attributes of 0 pass for a
    // variable in either store.
    if ((attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 && store != StoreSelectedBy(d, attributes)) {
      return EFI_INVALID_PARAMETER;
    }
    NvarReadAuthInfo(w->writable.head, store, &w->auth);
    w->existingData = NvarDataOf(w->writable.newest, w->writable.nameLength, store, &w->existingSize);
    w->target = store;
  } else if (w->hasVisible) {
    // A volatile write may not cover a default; attributes of 0 get past this and can end as
    // EFI_NOT_FOUND in DeleteVariable.
    if ((attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS)) ==
        EFI_VARIABLE_BOOTSERVICE_ACCESS) {
      return EFI_INVALID_PARAMETER;
    }
    NvarReadAuthInfo(w->visible.head, w->visible.store, &w->auth);
    w->existingData = NvarDataOf(w->visible.newest, w->visible.nameLength, w->visible.store, &w->existingSize);
    w->existingFromDefault = true;
    w->target = StoreSelectedBy(d, attributes);
  } else {
    w->target = StoreSelectedBy(d, attributes);
  }
  if (w->target == nullptr) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Bytes of the name with its terminator, when it fits the store; 0 otherwise.
UINT64 NameBytesWithin(const CHAR16* name, UINT64 storeSize) {
  // The bound keeps the scan within storeSize bytes: "Boot" needs 10 bytes, so with storeSize 8
  // the loop stops after four characters and the result is 0.
  for (UINT64 chars = 0; (chars + 1) * sizeof(CHAR16) <= storeSize; ++chars) {
    if (name[chars] == 0) return (chars + 1) * sizeof(CHAR16);
  }
  return 0;
}

// A reclaim rewrites the store as a whole, which the query totals cannot follow record by record.
EFI_STATUS ReclaimWhole(VarDriver* d, VarStoreInfo* target, UINT8* writableHead, const CHAR16* name,
                        const EFI_GUID* guid, UINT32 attributes, UINTN dataSize, const VOID* data,
                        const VOID* existingData, UINTN existingSize, const NvarAuthInfo* auth,
                        EFI_STATUS cause) {
  QueryTotalsAfterWrite(d, target, QueryShare{}, nullptr, nullptr, false);
  return Reclaim(d, target, writableHead, name, guid, attributes, dataSize, data, existingData, existingSize, auth,
                 cause);
}

EFI_STATUS DeleteVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, const WriteTarget& w,
                          bool isDefaultStore) {
  if (!w.hasWritable) return EFI_NOT_FOUND;
  VarStoreInfo* target = w.target;
  if (InRuntimePhase(d) && target != NvStoreOf(d)) return EFI_INVALID_PARAMETER;
  if (isDefaultStore) return EFI_WRITE_PROTECTED;
  const StoreAccess* ops = target->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  QueryShare before;
  QueryShareOf(target, w.writable.head, w.writable.newest, &before);
  UINT8* flags = NvarBytes(w.writable.head) + NVAR_FLAGS_OFFSET;
  if (!ops->BeginWrite(d, ops, flags, 1)) return EFI_DEVICE_ERROR;
  UINT8 deleted = static_cast<UINT8>(*flags & ~NVAR_LIVE);
  bool ok = ops->Program(d, ops, flags, 1, &deleted);
  ops->EndWrite(d, ops, flags, 1);
  QueryTotalsAfterWrite(d, target, before, nullptr, nullptr, ok);
  if (!ok) return EFI_DEVICE_ERROR;
  if (w.visible.store == target) IndexDropDeleted(d, name, guid, StorePositionOf(d, target));
  return EFI_SUCCESS;
}

}  // namespace

bool IsDefaultStoreVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (!CompareGuid(guid, &DefaultsStoreGuid)) return false;
  const CHAR16* names[] = {StdDefaultsName, MfgDefaultsName};
  for (const CHAR16* candidate : names) {
    if (StrEqual(candidate, name)) return true;
  }
  return false;
}

namespace {

EFI_STATUS WriteVariable(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                         VOID* data) {
  if (dataSize > MaxVariableDataSize) return EFI_OUT_OF_RESOURCES;
  EFI_STATUS status = CheckSetVariableRequest(d, name, guid, attributes, dataSize, data);
  if (EFI_ERROR(status)) return status;

  WriteTarget w;
  for (UINT32 pass = 1;; ++pass) {
    status = LookUp(d, name, guid, attributes, &w);
    if (EFI_ERROR(status)) return status;
    EFI_STATUS check = CheckStore(d, w.target);
    if (EFI_ERROR(check)) return check;
    if (check == EFI_SUCCESS) break;
    if (pass == MaxLookupPasses) return EFI_DEVICE_ERROR;
  }
  VarStoreInfo* target = w.target;
  bool clean = StoreReadyForAppend(d, target);

  UINT64 nameBytes = NameBytesWithin(name, target->size);
  if (nameBytes == 0) return EFI_OUT_OF_RESOURCES;

  UINT32 writeAttributes = attributes;
  VOID* writeData = data;
  UINTN writeSize = dataSize;
  status = VerifyAuthenticatedWrite(d, name, guid, &writeAttributes, &writeData, &writeSize, w.existingData,
                                    w.existingSize, &w.auth);
  if (status == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (EFI_ERROR(status)) return status;

  UINTN effectiveSize = attributes != 0 ? writeSize : 0;
  bool isDefaultStore = IsDefaultStoreVariable(name, guid);
  bool writes = ((writeAttributes & EFI_VARIABLE_APPEND_WRITE) != 0 || effectiveSize != 0) &&
                (writeAttributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  if (!writes) return DeleteVariable(d, name, guid, w, isDefaultStore);

  UINT8* writableHead = w.hasWritable ? NvarBytes(w.writable.head) : nullptr;
  EFI_STATUS result;
  if (!w.hasWritable) {
    // An authenticated write is stored even when it repeats the default: its stamp must be kept.
    const bool authenticated = (writeAttributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
    if (w.existingFromDefault && !authenticated && (writeAttributes & EFI_VARIABLE_APPEND_WRITE) == 0 &&
        w.existingSize == effectiveSize &&
        (effectiveSize == 0 || CompareMem(w.existingData, writeData, effectiveSize) == 0)) {
      return EFI_SUCCESS;
    }
    if (!clean) {
      return ReclaimWhole(d, target, writableHead, name, guid, writeAttributes, effectiveSize, writeData,
                     w.existingData, w.existingSize, &w.auth, EFI_SUCCESS);
    }
    // An append extends the value read now, which is the default's, as it does when the write
    // goes through a reclaim.
    bool appendToDefault = w.existingFromDefault && (writeAttributes & EFI_VARIABLE_APPEND_WRITE) != 0;
    NvarRecord* newHead = NvarAt(target->freePtr);
    result = NvarCreateRecord(d, target, name, guid, writeAttributes, effectiveSize, writeData, nullptr, &w.auth,
                              appendToDefault ? w.existingData : nullptr, appendToDefault ? w.existingSize : 0);
    // A flash part can report a failed program after it has programmed every byte: the record is
    // then committed, and lookups must find it like any written one, or the next write of the
    // variable would add a second head record that a fresh start never reads.
    bool created = result == EFI_SUCCESS || (result == EFI_DEVICE_ERROR && NvarIsLiveVariable(newHead, target));
    QueryTotalsAfterWrite(d, target, QueryShare{}, created ? newHead : nullptr, nullptr, result == EFI_SUCCESS);
    if (created) {
      if (isDefaultStore) {
        RelocateDefaultStores(d);
        IndexRebuild(d);
      } else if (w.existingFromDefault) {
        // The new copy becomes the visible one when its store comes before the default view that
        // held the visible copy ("StdDefaults" behind the NV store, also while "MfgDefaults" leads).
        UINT32 targetPosition = StorePositionOf(d, target);
        if (targetPosition < StorePositionOf(d, w.visible.store)) IndexReplace(d, newHead, targetPosition);
      } else {
        IndexInsert(d, newHead, StorePositionOf(d, target));
      }
    }
  } else {
    if (isDefaultStore) {
      status = CheckDefaultStoreImage(d, name, writeAttributes, w.existingData, w.existingSize, writeData,
                                      effectiveSize);
      if (EFI_ERROR(status)) return status;
    }
    // Judged before the path is chosen: a reclaim rewrites the variable from the request, and would
    // otherwise store attributes that an update in place refuses.
    if (!NvarUpdateAttributesMatch(w.writable.head, target, writeAttributes)) return EFI_INVALID_PARAMETER;
    if (!clean) {
      return ReclaimWhole(d, target, writableHead, name, guid, writeAttributes, effectiveSize, writeData,
                     w.existingData, w.existingSize, &w.auth, EFI_SUCCESS);
    }
    if (target->ops == nullptr) return EFI_UNSUPPORTED;
    QueryShare before;
    QueryShareOf(target, w.writable.head, w.writable.newest, &before);
    result = NvarAppendUpdate(d, target, w.writable.head, w.writable.nameLength, writeAttributes, effectiveSize,
                              writeData, w.writable.newest, &w.auth);
    // A reported failure whose link was programmed all the same leaves the new image current: the
    // views must show it as after a success.
    bool landed = result == EFI_SUCCESS ||
                  (result == EFI_DEVICE_ERROR && NvarNewest(w.writable.head, target) != w.writable.newest);
    QueryTotalsAfterUpdate(d, target, before, w.writable.newest, result == EFI_SUCCESS);
    if (landed && isDefaultStore) {
      RelocateDefaultStores(d);
      IndexRebuild(d);
    }
  }

  if ((result == EFI_DEVICE_ERROR && !StoreFreeSpaceClean(target)) || result == EFI_OUT_OF_RESOURCES) {
    return ReclaimWhole(d, target, writableHead, name, guid, writeAttributes, effectiveSize, writeData,
                   w.existingData, w.existingSize, &w.auth, result);
  }
  return result;
}

}  // namespace

EFI_STATUS SetVariableCore(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                           VOID* data) {
  // A write that rewrote a store as a whole (a reclaim, a default-store change) or failed part-way
  // leaves the store's query totals out of step; one walk now brings them back, so that queries stay
  // constant-time. Stores the totals could not follow before are left to the next query.
  VarStoreInfo* stores[] = {NvStoreOf(d), VolatileStoreOf(d)};
  bool inStep[] = {QueryTotalsInStep(d, stores[0]), QueryTotalsInStep(d, stores[1])};
  EFI_STATUS status = WriteVariable(d, name, guid, attributes, dataSize, data);
  for (UINT32 i = 0; i < 2; ++i) {
    VarStoreInfo* store = i == 0 ? NvStoreOf(d) : VolatileStoreOf(d);
    if (inStep[i] && store != nullptr && !QueryTotalsInStep(d, store)) QueryTotalsRefresh(d, store);
  }
  return status;
}
