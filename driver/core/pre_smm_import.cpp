// Import of the variables that earlier boot phases left in the HOB list.
#include "core/pre_smm_import.h"

#include "base/mem_compare.h"
#include "base/smm_pool.h"
#include "base/table_lookup.h"
#include "common/bytes.h"
#include "common/pi_tables.h"
#include "common/variable_interfaces.h"
#include "driver_state.h"

namespace {

constexpr UINT32 kNameUnit = sizeof(CHAR16);

// The data of a GUID HOB and its length; false for a HOB too short for its own header.
bool GuidHobData(const VOID* hob, const UINT8** data, UINTN* size) {
  const EFI_HOB_GUID_TYPE* guidHob = static_cast<const EFI_HOB_GUID_TYPE*>(hob);
  if (guidHob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) return false;
  *data = static_cast<const UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE);
  *size = guidHob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  return true;
}

// Bytes of the name that starts at name, its terminator included, when a zero unit lies within the
// first `limit` bytes; 0 otherwise.
UINTN TerminatedNameBytes(const UINT8* name, UINTN limit) {
  for (UINTN at = 0; at + kNameUnit <= limit; at += kNameUnit) {
    if (ReadLe16(name + at) == 0) return at + kNameUnit;
  }
  return 0;
}

// Unit by unit up to the terminator; both names are known to be terminated.
bool SameName(const UINT8* a, const UINT8* b) {
  for (UINTN at = 0;; at += kNameUnit) {
    UINT16 unit = ReadLe16(a + at);
    if (unit != ReadLe16(b + at)) return false;
    if (unit == 0) return true;
  }
}

bool SameEntryKey(const UINT8* a, const UINT8* b) {
  return CompareMem(a + PEI_ENTRY_GUID_OFFSET, b + PEI_ENTRY_GUID_OFFSET, sizeof(EFI_GUID)) == 0 &&
         SameName(a + PEI_ENTRY_HEADER_SIZE, b + PEI_ENTRY_HEADER_SIZE);
}

UINT64 AlignUp(UINT64 offset) { return (offset + VARIABLE_RECORD_ALIGNMENT - 1) & ~static_cast<UINT64>(VARIABLE_RECORD_ALIGNMENT - 1); }

// Writes one variable of the store: name and data copied into SMRAM first, so that what is checked
// is what is written. A record without data or without attributes would be a delete to SetVariable;
// an import only adds, so such a record is refused instead of erasing what the store holds.
EFI_STATUS WriteStoreVariable(VarDriver* d, const UINT8* name, UINTN nameSize, const UINT8* guid, UINT32 attributes,
                              const UINT8* data, UINTN dataSize, PreSmmVariableWriter write) {
  if (nameSize % kNameUnit != 0 || TerminatedNameBytes(name, nameSize) == 0) return EFI_INVALID_PARAMETER;
  if (dataSize == 0 || attributes == 0) return EFI_INVALID_PARAMETER;
  UINT8* copy = static_cast<UINT8*>(AllocatePool(d, nameSize + dataSize));
  if (copy == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(copy, name, nameSize);
  if (dataSize != 0) CopyMem(copy + nameSize, data, dataSize);
  EFI_GUID vendor;
  CopyMem(&vendor, guid, sizeof vendor);
  EFI_STATUS s = write(d, reinterpret_cast<CHAR16*>(copy), &vendor, attributes, dataSize,
                       dataSize != 0 ? copy + nameSize : nullptr);
  FreePool(d, copy);
  return s;
}

}  // namespace

EFI_STATUS PeiEntryGather(PeiEntryGathering* gathering, const UINT8* entry, UINTN size) {
  if (size < PEI_ENTRY_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINTN length = ReadLe16(entry);
  const UINTN entrySize = PEI_ENTRY_HEADER_SIZE + length;
  if (entrySize > size || TerminatedNameBytes(entry + PEI_ENTRY_HEADER_SIZE, length) == 0) return EFI_INVALID_PARAMETER;
  // A duplicate is passed over before the limit is applied: an entry that would not be kept cannot
  // make the kept ones be dropped.
  for (UINT32 at = PEI_VARIABLE_STORE_COUNT_SIZE; at < gathering->used;
       at += PEI_ENTRY_HEADER_SIZE + ReadLe16(gathering->buffer + at)) {
    if (SameEntryKey(gathering->buffer + at, entry)) return EFI_ALREADY_STARTED;
  }
  if (gathering->used + entrySize > PEI_VARIABLE_STORE_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  CopyMem(gathering->buffer + gathering->used, entry, entrySize);
  gathering->used += static_cast<UINT32>(entrySize);
  gathering->count = static_cast<UINT16>(gathering->count + 1);
  return EFI_SUCCESS;
}

EFI_STATUS GatherPeiVariableEntries(VarDriver* d, PreSmmVariableWriter write) {
  EFI_BOOT_SERVICES* bs = d->smm.bootServices;
  if (GetHobList(d) == nullptr) return EFI_NOT_FOUND;
  PeiEntryGathering gathering = {nullptr, PEI_VARIABLE_STORE_COUNT_SIZE, 0};
  bool anyEntry = false;
  VOID* hob = nullptr;
  while (!EFI_ERROR(GetNextGuidHob(d, &gPeiVariableEntryHobGuid, &hob))) {
    if (!anyEntry) {
      anyEntry = true;
      VOID* buffer = nullptr;
      if (bs == nullptr || bs->AllocatePool == nullptr ||
          EFI_ERROR(bs->AllocatePool(EfiBootServicesData, PEI_VARIABLE_STORE_MAX_SIZE, &buffer)) || buffer == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      gathering.buffer = static_cast<UINT8*>(buffer);
    }
    const UINT8* data = nullptr;
    UINTN size = 0;
    if (!GuidHobData(hob, &data, &size)) continue;
    if (PeiEntryGather(&gathering, data, size) == EFI_OUT_OF_RESOURCES) {
      // One entry too many drops them all: a partial list would look complete to its readers.
      bs->FreePool(gathering.buffer);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  if (!anyEntry) return EFI_NOT_FOUND;
  WriteLe16(gathering.buffer, gathering.count);
  CHAR16 name[sizeof PeiVariableStoreName / sizeof(CHAR16)];
  CopyMem(name, PeiVariableStoreName, sizeof name);
  EFI_GUID guid = gPeiVariableStoreGuid;
  EFI_STATUS s = write(d, name, &guid, PEI_VARIABLE_STORE_ATTRIBUTES, gathering.used, gathering.buffer);
  bs->FreePool(gathering.buffer);
  return s;
}

VOID FindVariableStoreHob(VarDriver* d) {
  d->core.variableStoreHob = nullptr;
  if (GetHobList(d) == nullptr) return;
  VOID* hob = nullptr;
  if (!EFI_ERROR(GetNextGuidHob(d, &gEfiAuthenticatedVariableGuid, &hob))) {
    d->core.variableStoreHob = hob;
    return;
  }
  hob = nullptr;
  if (!EFI_ERROR(GetNextGuidHob(d, &gEfiVariableGuid, &hob))) d->core.variableStoreHob = hob;
}

UINT8 StoreHeaderState(const VOID* header) {
  const UINT8* h = static_cast<const UINT8*>(header);
  const UINT8 format = h[VARIABLE_STORE_FORMAT_OFFSET];
  const UINT8 state = h[VARIABLE_STORE_STATE_OFFSET];
  const bool knownSignature = CompareMem(h, &gEfiAuthenticatedVariableGuid, sizeof(EFI_GUID)) == 0 ||
                              CompareMem(h, &gEfiVariableGuid, sizeof(EFI_GUID)) == 0;
  if (knownSignature && format == VARIABLE_STORE_FORMATTED && state == VARIABLE_STORE_HEALTHY) return STORE_HEADER_VALID;
  bool erased = ReadLe32(h + VARIABLE_STORE_SIZE_OFFSET) == VARIABLE_FIELD_ERASED && format == 0xFF && state == 0xFF;
  for (UINT32 i = 0; i < sizeof(EFI_GUID) && erased; ++i) erased = h[i] == 0xFF;
  return erased ? STORE_HEADER_ERASED : STORE_HEADER_INVALID;
}

EFI_STATUS ImportVariableStore(VarDriver* d, const UINT8* store, UINTN size, const VariableHeaderForm* form,
                               PreSmmVariableWriter write) {
  if (size < VARIABLE_STORE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  if (StoreHeaderState(store) != STORE_HEADER_VALID) return EFI_INVALID_PARAMETER;
  // The store's own size may claim more than its holder carries (a HOB with the used part only).
  UINT64 end = AlignUp(ReadLe32(store + VARIABLE_STORE_SIZE_OFFSET));
  if (end > size) end = size;
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT64 at = AlignUp(VARIABLE_STORE_HEADER_SIZE); at < end;) {
    if (end - at < form->headerSize) {
      // Not even a start id fits: the records end here; a partial header is a cut record.
      if (end - at >= sizeof(UINT16) && ReadLe16(store + at) == VARIABLE_START_ID) result = EFI_VOLUME_CORRUPTED;
      break;
    }
    const UINT8* header = store + at;
    if (ReadLe16(header) != VARIABLE_START_ID) break;
    const UINT8 state = header[VARIABLE_STATE_OFFSET];
    const UINT32 attributes = ReadLe32(header + VARIABLE_ATTRIBUTES_OFFSET);
    const UINT32 nameSize = ReadLe32(header + form->nameSizeOffset);
    const UINT32 dataSize = ReadLe32(header + form->dataSizeOffset);
    const UINT64 nameStart = at + form->headerSize;
    // Where the data lies and how far the step goes, also for a record whose header was written only
    // in part: a field still erased gives no size.
    const bool sizesWritten = state != VAR_STATE_ERASED && dataSize != VARIABLE_FIELD_ERASED &&
                              nameSize != VARIABLE_FIELD_ERASED && attributes != VARIABLE_FIELD_ERASED;
    const UINT64 dataStart = sizesWritten ? nameStart + nameSize : nameStart;
    const UINT64 stepSize = sizesWritten ? dataSize : 0;
    if (dataStart > end || stepSize > end - dataStart) {
      result = EFI_VOLUME_CORRUPTED;
      break;
    }
    if (state == VAR_ADDED) {
      // An added record with an erased size field has no name or data that could be written.
      EFI_STATUS s = sizesWritten ? WriteStoreVariable(d, store + nameStart, nameSize, header + form->guidOffset,
                                                       attributes, store + dataStart, dataSize, write)
                                  : EFI_INVALID_PARAMETER;
      if (EFI_ERROR(s)) result = s;
    }
    at = AlignUp(dataStart + stepSize);
  }
  return result;
}

EFI_STATUS ImportVariableStoreHob(VarDriver* d, PreSmmVariableWriter write) {
  if (d->core.variableStoreHob == nullptr) FindVariableStoreHob(d);
  const VOID* hob = d->core.variableStoreHob;
  d->core.variableStoreHob = nullptr;
  if (hob == nullptr) return EFI_NOT_FOUND;
  const UINT8* data = nullptr;
  UINTN size = 0;
  if (!GuidHobData(hob, &data, &size)) return EFI_INVALID_PARAMETER;
  // The HOB's name, not the store's signature, says which variable header the records carry.
  const bool authenticated = CompareGuid(&static_cast<const EFI_HOB_GUID_TYPE*>(hob)->Name, &gEfiAuthenticatedVariableGuid);
  return ImportVariableStore(d, data, size, authenticated ? &AuthenticatedVariableHeader : &PlainVariableHeader, write);
}

EFI_STATUS ImportPreSmmVariables(VarDriver* d, PreSmmVariableWriter write) {
  GatherPeiVariableEntries(d, write);
  return ImportVariableStoreHob(d, write);
}
