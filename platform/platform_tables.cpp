// The EFI and SMM configuration tables.
#include "platform/platform.h"

#include <algorithm>
#include <vector>

#include "platform/platform_internal.h"

namespace sim {

using detail::SameGuid;

namespace {

// Adds, replaces or removes depending on table: a null pointer removes the entry, any other adds
// or replaces it. Searching first keeps one entry for each GUID, and a replaced entry keeps its
// position.
EFI_STATUS UpdateTable(std::vector<EFI_CONFIGURATION_TABLE>& tables, const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (SameGuid(it->VendorGuid, *guid)) {
      if (table == nullptr) {
        tables.erase(it);
      } else {
        it->VendorTable = table;
      }
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  tables.push_back({*guid, table});
  return EFI_SUCCESS;
}

// UpdateTable stores no null pointer, so a null result means the GUID has no entry.
void* FindTable(const std::vector<EFI_CONFIGURATION_TABLE>& tables, const EFI_GUID& guid) {
  for (const auto& t : tables) {
    if (SameGuid(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

}  // namespace

void Platform::SyncConfigurationTables() {
  // The array is rebuilt at the exact size, with one element at least so that the published
  // pointer is valid for an empty table. The reset frees the previous array, so the system table's
  // pointer must be set again below.
  configTableArray_.reset(new EFI_CONFIGURATION_TABLE[std::max<size_t>(configTables_.size(), 1)]);
  std::copy(configTables_.begin(), configTables_.end(), configTableArray_.get());
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTableArray_.get();
}

void Platform::SyncSmmConfigurationTables() {
  smmConfigTableArray_.reset(new EFI_CONFIGURATION_TABLE[std::max<size_t>(smmConfigTables_.size(), 1)]);
  std::copy(smmConfigTables_.begin(), smmConfigTables_.end(), smmConfigTableArray_.get());
  smst_.NumberOfTableEntries = smmConfigTables_.size();
  smst_.SmmConfigurationTable = smmConfigTableArray_.get();
}

EFI_STATUS Platform::BsInstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  const EFI_STATUS status = UpdateTable(configTables_, guid, table);
  // A failed update leaves the vector unchanged, so the published array still matches it.
  if (!EFI_ERROR(status)) SyncConfigurationTables();
  return status;
}

EFI_STATUS Platform::InstallConfigurationTable(const EFI_GUID& guid, void* table) {
  return BsInstallConfigurationTable(&guid, table);
}

// The size argument is ignored: the table is kept by pointer and its bytes are not copied.
EFI_STATUS Platform::SmmInstallConfigurationTable(const EFI_GUID* guid, VOID* table, UINTN) {
  const EFI_STATUS status = UpdateTable(smmConfigTables_, guid, table);
  if (!EFI_ERROR(status)) SyncSmmConfigurationTables();
  return status;
}

void* Platform::FindConfigurationTable(const EFI_GUID& guid) const { return FindTable(configTables_, guid); }

void* Platform::FindSmmConfigurationTable(const EFI_GUID& guid) const { return FindTable(smmConfigTables_, guid); }

}  // namespace sim
