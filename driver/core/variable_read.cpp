// GetVariable and GetNextVariableName over the StoreList.
#include "core/variable_read.h"

#include "core/core_state.h"
#include "core/record_walk.h"
#include "driver_state.h"

bool RuntimeOnlyMode(VarDriver* d) { return d->core.RuntimeAccessCheck && d->smm.AtRuntime; }

namespace {

// The visible copy's data and attributes; runtimeVisibility applies the runtime-only rule.
EFI_STATUS ReadVisibleCopy(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                           VOID* data, bool runtimeVisibility) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN nameLength = 0;
  VariableCopy visible;
  if (!FindVariable(d, name, guid, &nameLength, &visible, nullptr)) return EFI_NOT_FOUND;
  if (runtimeVisibility && RuntimeOnlyMode(d) && !(NvarFlagsOf(visible.head) & NVAR_RUNTIME)) return EFI_NOT_FOUND;
  EFI_STATUS status = NvarReadData(visible.newest, nameLength, nullptr, dataSize, data, visible.store);
  if ((EFI_ERROR(status) && status != EFI_BUFFER_TOO_SMALL) || attributes == nullptr) return status;
  NvarAttributesOf(visible.head, visible.store, attributes);
  return status;
}

}  // namespace

EFI_STATUS GetVariableCore(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                           UINTN* dataSize, VOID* data) {
  return ReadVisibleCopy(d, name, guid, attributes, dataSize, data, true);
}

EFI_STATUS GetVariableAsStored(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                               UINTN* dataSize, VOID* data) {
  return ReadVisibleCopy(d, name, guid, attributes, dataSize, data, false);
}

EFI_STATUS GetVariableWithHooks(VarDriver* d, const GetVariableHook* hooks, CHAR16* name, const EFI_GUID* guid,
                                UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const GetVariableHook* hook = hooks; hook != nullptr && *hook != nullptr; ++hook) {
    EFI_STATUS status = (*hook)(d, name, guid, attributes, dataSize, data);
    if (status != EFI_UNSUPPORTED) return status;
  }
  return GetVariableCore(d, name, guid, attributes, dataSize, data);
}

EFI_STATUS GetVariable(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                       VOID* data) {
  return GetVariableWithHooks(d, GetVariableHooks, name, guid, attributes, dataSize, data);
}

namespace {

// True when a store before position `before` in the list holds the same variable as candidate.
bool ShadowedByEarlierStore(VarDriver* d, UINT32 before, const NvarRecord* candidate, const VarStoreInfo* store) {
  StoreList* list = &d->core.storeList;
  for (UINT32 j = 0; j < before; ++j) {
    const VarStoreInfo* earlier = &list->stores[j];
    for (NvarRecord* r = StoreFirstLive(earlier); r != nullptr; r = StoreNextLive(r, earlier)) {
      if (SameVariable(r, earlier, candidate, store)) return true;
    }
  }
  return false;
}

}  // namespace

EFI_STATUS StoreListGetNextName(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid, bool runtimeOnly) {
  StoreList* list = &d->core.storeList;
  UINT32 count = list->count < STORE_LIST_CAPACITY ? list->count : STORE_LIST_CAPACITY;
  CHAR16 first = name[0];
  if (name[0] == 0 || list->EnumStoreIndex >= count) list->EnumStoreIndex = 0;
  UINT32 i = list->EnumStoreIndex;
  // Position of the store where the caller's name was found. A call that fails (a name buffer too
  // small) leaves the caller's name as it was, so the next call must look for it there: the store
  // that reported the failure may hold a copy of the same variable at another place.
  UINT32 nameStore = 0;
  EFI_STATUS status = EFI_INVALID_PARAMETER;
  while (i < count) {
    VarStoreInfo* store = &list->stores[i];
    NvarRecord* candidate = nullptr;
    bool searchingName = name[0] != 0;
    status = StoreNextVariable(name, guid, store, runtimeOnly, &candidate);
    if (searchingName && status != EFI_INVALID_PARAMETER) nameStore = i;
    if (!EFI_ERROR(status) && (store->flags & STORE_SKIP_SHADOWED)) {
      // A record NvarCopyName would pass over is passed over here, so that the record it hands out has
      // been through the shadow test too.
      while (candidate != nullptr &&
             (!NvarNameCopyable(candidate, store) || ShadowedByEarlierStore(d, i, candidate, store))) {
        candidate = StoreNextLive(candidate, store);
        while (runtimeOnly && candidate != nullptr && !(NvarFlagsOf(candidate) & NVAR_RUNTIME)) {
          candidate = StoreNextLive(candidate, store);
        }
      }
      if (candidate == nullptr) {
        store->cursor = nullptr;
        status = EFI_NOT_FOUND;
      }
    }
    if (!EFI_ERROR(status)) {
      status = NvarCopyName(candidate, nameSize, name, guid, store, runtimeOnly);
      if (status != EFI_NOT_FOUND) {
        if (EFI_ERROR(status)) name[0] = first;
        list->EnumStoreIndex = EFI_ERROR(status) ? nameStore : i;
        return status;
      }
      store->cursor = nullptr;
    }
    if (status == EFI_NOT_FOUND) {
      name[0] = 0;  // the next store is searched from its first variable
      ++i;
    } else if (i != 0 && i == list->EnumStoreIndex) {
      i = 0;  // the name is not in the store that answered last: search it from the first store
      list->EnumStoreIndex = 0;
    } else {
      ++i;
    }
  }
  list->EnumStoreIndex = 0;
  return status;
}

EFI_STATUS GetNextVariableNameWithProviders(VarDriver* d, const GetNextNameProvider* providers, UINTN* nameSize,
                                            CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The given name must be terminated within the caller's size.
  bool terminated = false;
  for (UINTN i = 0; (i + 1) * sizeof(CHAR16) <= *nameSize; ++i) {
    if (name[i] == 0) {
      terminated = true;
      break;
    }
  }
  if (!terminated) return EFI_INVALID_PARAMETER;

  CHAR16 first = name[0];
  EFI_STATUS status = EFI_UNSUPPORTED;
  for (const GetNextNameProvider* provider = providers; provider != nullptr && *provider != nullptr; ++provider) {
    status = (*provider)(d, nameSize, name, guid);
    if (status == EFI_NOT_FOUND) {
      name[0] = 0;  // the provider's last name: the next one starts from its beginning
      status = EFI_UNSUPPORTED;
    }
    if (status != EFI_UNSUPPORTED) break;
  }
  if (status != EFI_UNSUPPORTED) {
    if (EFI_ERROR(status)) name[0] = first;
    return status;
  }
  return StoreListGetNextName(d, nameSize, name, guid, RuntimeOnlyMode(d));
}

EFI_STATUS GetNextVariableName(VarDriver* d, UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  return GetNextVariableNameWithProviders(d, GetNextNameProviders, nameSize, name, guid);
}
