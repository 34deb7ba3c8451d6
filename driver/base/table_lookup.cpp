// Lookups in the EFI configuration table, the HOB list and the SMM configuration table.
#include "driver_state.h"
#include "base/table_lookup.h"
#include "common/guid.h"

EFI_STATUS GetSystemConfigurationTable(VarDriver* d, const EFI_GUID* guid, VOID** table) {
  if (d == nullptr || guid == nullptr || table == nullptr) return EFI_INVALID_PARAMETER;
  const EFI_SYSTEM_TABLE* st = d->smm.systemTable;
  if (st != nullptr && st->ConfigurationTable != nullptr) {
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (CompareGuid(&st->ConfigurationTable[i].VendorGuid, guid)) {
        *table = st->ConfigurationTable[i].VendorTable;
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

VOID* GetHobList(VarDriver* d) {
  if (d == nullptr) return nullptr;
  if (d->smm.hobList == nullptr) {
    VOID* list = nullptr;
    if (!EFI_ERROR(GetSystemConfigurationTable(d, &gEfiHobListGuid, &list))) d->smm.hobList = list;
  }
  return d->smm.hobList;
}

EFI_STATUS GetNextGuidHob(VarDriver* d, const EFI_GUID* guid, VOID** hob) {
  if (hob == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // A null start means the head of the list, which is the hand-off HOB and never a GUID HOB.
  const UINT8* at = static_cast<const UINT8*>(*hob != nullptr ? *hob : GetHobList(d));
  if (at == nullptr) return EFI_NOT_FOUND;
  for (;;) {
    const EFI_HOB_GENERIC_HEADER* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    // A zero or short length would never advance; treat it as the end of the list.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return EFI_NOT_FOUND;
    }
    at += header->HobLength;
    const EFI_HOB_GENERIC_HEADER* next = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(at);
    if (next->HobType == EFI_HOB_TYPE_GUID_EXTENSION && next->HobLength >= sizeof(EFI_HOB_GUID_TYPE) &&
        CompareGuid(&reinterpret_cast<const EFI_HOB_GUID_TYPE*>(at)->Name, guid)) {
      *hob = const_cast<UINT8*>(at);
      return EFI_SUCCESS;
    }
  }
}

VOID* GetSmmConfigurationTable(VarDriver* d, const EFI_GUID* guid) {
  if (d == nullptr || guid == nullptr || d->smm.smst == nullptr) return nullptr;
  const EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  if (smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (CompareGuid(&smst->SmmConfigurationTable[i].VendorGuid, guid)) {
      return smst->SmmConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}
