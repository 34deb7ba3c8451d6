#include "smm/variable_check.h"

#include "base/instance_slots.h"
#include "base/smm_pool.h"
#include "common/setup_password.h"
#include "base/string_ops.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "driver_state.h"
#include "update/set_variable_request.h"

// One pool block per variable: this fixed head, then the name at offset 40. "Boot0001" has 8 units
// plus the terminator, 18 bytes, so its block takes 58.
struct PropertyEntry {
  EFI_GUID guid;
  VAR_CHECK_VARIABLE_PROPERTY property;
  // the name, UTF-16 with its 0 unit, follows
};
static_assert(sizeof(PropertyEntry) == 40);

namespace {

constexpr UINTN kListGrowth = 8;
constexpr UINTN kWildcardDigits = 4;

// Row i pairs with wildcardProperties[i] in the driver state, so the order here decides which
// property slot a name reaches.
struct WildcardRow {
  const EFI_GUID* guid;
  const CHAR16* pattern;
};
constexpr WildcardRow kWildcardRows[kWildcardPropertyRows] = {
    {&gEfiGlobalVariableGuid, u"Boot####"},          {&gEfiGlobalVariableGuid, u"Driver####"},
    {&gEfiGlobalVariableGuid, u"SysPrep####"},       {&gEfiGlobalVariableGuid, u"Key####"},
    {&gEfiGlobalVariableGuid, u"PlatformRecovery####"}, {&gEfiHardwareErrorVariableGuid, u"HwErrRec####"},
};

constexpr EFI_GUID kBoardInfoGuid = {0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
constexpr EFI_GUID kCpuSetupGuid = {0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
constexpr EFI_GUID kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};

struct NamedVariable {
  const EFI_GUID* guid;
  const CHAR16* name;
};
// Names that stay writable until the end of boot and are read-only afterwards. They are compared
// whole, without wildcards.
constexpr NamedVariable kReadOnlyAfterBootEnd[] = {
    {&gSetupVariableGuid, u"SetupVolatileData"},    {&gSetupVariableGuid, u"InitSetupVariable"},
    {&gSetupVariableGuid, u"SetupCpuFeatures"},     {&kBoardInfoGuid, u"BoardInfoSetup"},
    {&kCpuSetupGuid, u"CpuSetupVolatileData"}, {&kSecureBootEnableGuid, u"SecureBootEnable"},
};

CHAR16* EntryName(PropertyEntry* entry) {
  return reinterpret_cast<CHAR16*>(reinterpret_cast<UINT8*>(entry) + sizeof(PropertyEntry));
}

// Lower case is refused: "Boot000A" fits "Boot####", "Boot000a" does not.
bool IsUpperHexDigit(CHAR16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// Scanning at most length + 1 units rejects both shorter and longer names without running on
// through an overlong one. For "Boot####" the length is 8: the first 4 units must equal "Boot" and
// units 4 to 7 must be hex digits.
bool MatchesPattern(const CHAR16* name, const CHAR16* pattern) {
  UINTN length = StrnLenS(pattern, STRING_SCAN_LIMIT);
  if (StrnLenS(name, length + 1) != length) return false;
  if (StrnCmp(name, pattern, length - kWildcardDigits) != 0) return false;
  for (UINTN i = length - kWildcardDigits; i < length; ++i) {
    if (!IsUpperHexDigit(name[i])) return false;
  }
  return true;
}

// Makes room for one more pointer-sized element; false (the array unchanged) when the pool is exhausted.
template <typename T>
bool GrowFor(VarDriver* d, T** array, UINTN count, UINTN* capacity) {
  if (count < *capacity) return true;
  UINTN newCapacity = *capacity + kListGrowth;
  // Sizes are in bytes: with 8-byte pointers, a full list of 8 grows from 64 to 128. The caller's
  // pointer and capacity change only after success, so a failed growth leaves the old list usable.
  VOID* grown = ReallocatePool(d, *capacity * sizeof(T), newCapacity * sizeof(T), *array);
  if (grown == nullptr) return false;
  *array = static_cast<T*>(grown);
  *capacity = newCapacity;
  return true;
}

// Does not look at the lock; both callers test it before they come here.
EFI_STATUS AppendHandler(VarDriver* d, VAR_CHECK_SET_VARIABLE_HANDLER handler) {
  VarCheckState& v = d->access.varCheck;
  if (!GrowFor(d, &v.CheckHandlerList, v.handlerCount, &v.handlerCapacity)) return EFI_OUT_OF_RESOURCES;
  v.CheckHandlerList[v.handlerCount++] = handler;
  return EFI_SUCCESS;
}

// An empty write with the append bit set is not a delete, so the attribute and size rules still
// apply to it.
bool IsDelete(UINT32 attributes, UINTN dataSize) {
  return attributes == 0 || (dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0);
}

// Protocol members: the published table carries no instance pointer.
EFI_STATUS ProtocolRegisterHandler(VarDriver* d, VAR_CHECK_SET_VARIABLE_HANDLER handler) {
  return RegisterSetVariableCheckHandler(d, handler);
}
EFI_STATUS ProtocolPropertySet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               const VAR_CHECK_VARIABLE_PROPERTY* property) {
  return VariablePropertySet(d, name, guid, property);
}
EFI_STATUS ProtocolPropertyGet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               VAR_CHECK_VARIABLE_PROPERTY* property) {
  return VariablePropertyGet(d, name, guid, property);
}

}  // namespace

// Exact entries are searched before the wildcard rows, so a property set for "Boot0001" overrides
// the one for "Boot####". The result points into the entry or the driver state, not into the list
// array, so it survives list growth.
VAR_CHECK_VARIABLE_PROPERTY* PropertyLookup(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                                            bool wildcardMatch) {
  VarCheckState& v = d->access.varCheck;
  for (UINTN i = 0; i < v.propertyCount; ++i) {
    PropertyEntry* entry = v.PropertyList[i];
    if (CompareGuid(&entry->guid, guid) && StrEqual(EntryName(entry), name)) return &entry->property;
  }
  for (UINTN row = 0; row < kWildcardPropertyRows; ++row) {
    if (!CompareGuid(kWildcardRows[row].guid, guid)) continue;
    if ((wildcardMatch && MatchesPattern(name, kWildcardRows[row].pattern)) ||
        StrEqual(name, kWildcardRows[row].pattern)) {
      return &v.wildcardProperties[row];
    }
  }
  return nullptr;
}

EFI_STATUS VariablePropertySet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               const VAR_CHECK_VARIABLE_PROPERTY* property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr ||
      property->Revision != VAR_CHECK_VARIABLE_PROPERTY_REVISION) {
    return EFI_INVALID_PARAMETER;
  }
  VarCheckState& v = d->access.varCheck;
  if (v.VarCheckLocked) return EFI_ACCESS_DENIED;
  // Without wildcard matching, setting "Boot0001" creates its own entry instead of overwriting the
  // rule shared by all boot options. The literal name "Boot####" still finds the shared row.
  VAR_CHECK_VARIABLE_PROPERTY* known = PropertyLookup(d, name, guid, false);
  if (known != nullptr) {
    CopyMem(known, property, sizeof *known);
    return EFI_SUCCESS;
  }
  UINTN nameLength = StrnLenS(name, STRING_SCAN_LIMIT);
  // Reaching the limit means no terminator was found, so the name's size is unknown and it cannot
  // be copied.
  if (nameLength == STRING_SCAN_LIMIT) return EFI_INVALID_PARAMETER;
  UINTN nameBytes = (nameLength + 1) * sizeof(CHAR16);
  auto* entry = static_cast<PropertyEntry*>(AllocateZeroPool(d, sizeof(PropertyEntry) + nameBytes));
  if (entry == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(&entry->guid, guid, sizeof(EFI_GUID));
  CopyMem(&entry->property, property, sizeof entry->property);
  CopyMem(EntryName(entry), name, nameBytes);
  // The entry joins the list only once there is room for it; on failure it is freed here because
  // nothing else points to it.
  if (!GrowFor(d, &v.PropertyList, v.propertyCount, &v.propertyCapacity)) {
    FreePool(d, entry);
    return EFI_OUT_OF_RESOURCES;
  }
  v.PropertyList[v.propertyCount++] = entry;
  return EFI_SUCCESS;
}

EFI_STATUS VariablePropertyGet(VarDriver* d, const CHAR16* name, const EFI_GUID* guid,
                               VAR_CHECK_VARIABLE_PROPERTY* property) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || property == nullptr) return EFI_INVALID_PARAMETER;
  const VAR_CHECK_VARIABLE_PROPERTY* found = PropertyLookup(d, name, guid, true);
  // Wildcard slots exist before anyone fills them, so being found is not enough; the revision
  // shows that a property was really set.
  if (found == nullptr || found->Revision != VAR_CHECK_VARIABLE_PROPERTY_REVISION) return EFI_NOT_FOUND;
  CopyMem(property, found, sizeof *property);
  return EFI_SUCCESS;
}

EFI_STATUS RegisterSetVariableCheckHandler(VarDriver* d, VAR_CHECK_SET_VARIABLE_HANDLER handler) {
  if (handler == nullptr) return EFI_INVALID_PARAMETER;
  if (d->access.varCheck.VarCheckLocked) return EFI_ACCESS_DENIED;
  return AppendHandler(d, handler);
}

// A trusted source is excused from read-only properties and from handlers that answer
// EFI_WRITE_PROTECTED. Attribute and size limits, and other handler errors, bind it too.
EFI_STATUS VarCheckSetVariableCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                    UINTN dataSize, const VOID* data, UINT32 source) {
  VarCheckState& v = d->access.varCheck;
  if (!v.VarCheckLocked) return EFI_SUCCESS;
  const bool trusted = source == VarCheckSourceTrusted;
  const VAR_CHECK_VARIABLE_PROPERTY* property = PropertyLookup(d, name, guid, true);
  if (property != nullptr && property->Revision == VAR_CHECK_VARIABLE_PROPERTY_REVISION) {
    if (!trusted && (property->Property & VAR_CHECK_VARIABLE_PROPERTY_READ_ONLY) != 0) return EFI_WRITE_PROTECTED;
    // Deletes skip these limits, since their zero attributes or size would fail them; the
    // read-only test above has already covered them.
    if (!IsDelete(attributes, dataSize)) {
      // Zero required attributes mean no demand. The append bit is masked out because it describes
      // the operation, not the stored variable: 0x47 meets a required 7.
      if (property->Attributes != 0 && (attributes & ~EFI_VARIABLE_APPEND_WRITE) != property->Attributes) {
        return EFI_INVALID_PARAMETER;
      }
      // An empty append can create an empty variable, so it meets the minimum like any write.
      if (dataSize < property->MinSize || dataSize > property->MaxSize) return EFI_INVALID_PARAMETER;
    }
  }
  for (UINTN i = 0; i < v.handlerCount; ++i) {
    EFI_STATUS s = v.CheckHandlerList[i](name, guid, attributes, dataSize, data);
    if (s == EFI_WRITE_PROTECTED && trusted) continue;
    // A handler with nothing set up to enforce answers EFI_NOT_READY; the handlers after it still run.
    if (s == EFI_NOT_READY) continue;
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

VOID VarCheckLock(VarDriver* d) {
  d->access.varCheck.VarCheckLocked = true;
  // A locked layer always checks, whatever became of the start-up that hooked it in.
  VarCheckSetUp(d);
}

EFI_STATUS EndOfBootReadOnlyCheck(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32, UINTN,
                                  const VOID*) {
  // The boot ends with whichever the platform reports first: exit boot services, or the peer's
  // end-of-boot request; the OS may run after either.
  if (!d->smm.BootEndSeen && !d->smm.AtRuntime) return EFI_SUCCESS;
  for (const NamedVariable& row : kReadOnlyAfterBootEnd) {
    if (CompareGuid(row.guid, guid) && StrEqual(row.name, name)) return EFI_WRITE_PROTECTED;
  }
  return EFI_SUCCESS;
}

VOID VarCheckSetUp(VarDriver* d) { d->update.setVariableCheck = VarCheckSetVariableCheck; }

// Must run before VarCheckLock. The thunk supplies d, which the handler's signature has no room
// for; false means the check was not added.
bool VarCheckAddEndOfBootReadOnlyCheck(VarDriver* d) {
  if (d->access.varCheck.VarCheckLocked) return false;
  VAR_CHECK_SET_VARIABLE_HANDLER handler = InstanceThunk<EndOfBootReadOnlyCheck>(d);
  return handler != nullptr && !EFI_ERROR(AppendHandler(d, handler));
}

// The table lies inside the driver state, so callers must not free it, and it is blanked at
// teardown.
VAR_CHECK_PROTOCOL* VarCheckProtocol(VarDriver* d) {
  VAR_CHECK_PROTOCOL& p = d->access.varCheck.protocol;
  p.RegisterSetVariableCheckHandler = InstanceThunk<ProtocolRegisterHandler>(d);
  p.VariablePropertySet = InstanceThunk<ProtocolPropertySet>(d);
  p.VariablePropertyGet = InstanceThunk<ProtocolPropertyGet>(d);
  if (p.RegisterSetVariableCheckHandler == nullptr) return nullptr;
  return &p;
}

VOID VarCheckTearDown(VarDriver* d) {
  VarCheckState& v = d->access.varCheck;
  // Entries go before the array, which holds the only pointers to them.
  for (UINTN i = 0; i < v.propertyCount; ++i) FreePool(d, v.PropertyList[i]);
  if (v.PropertyList != nullptr) FreePool(d, v.PropertyList);
  if (v.CheckHandlerList != nullptr) FreePool(d, v.CheckHandlerList);
  // Also clears the lock flag, so registration is open again afterwards.
  v = VarCheckState{};
  d->update.setVariableCheck = nullptr;
}
