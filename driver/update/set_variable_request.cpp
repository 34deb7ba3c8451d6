#include "update/set_variable_request.h"

#include "base/string_ops.h"
#include "common/bytes.h"
#include "common/variable_guids.h"
#include "driver_state.h"
#include "common/guid.h"
#include "update/runtime_phase.h"
#include "update/banks.h"
#include "update/reclaim.h"
#include "update/core_access.h"
#include "update/set_variable_core.h"
#include "update/write_result.h"

// Values are whole attribute sets, matched exactly: 0x06 is boot-service plus runtime access, 0x07
// adds non-volatile, and 0x27 adds time-based authentication to that. The append bit is absent
// because it is stripped before the search. The null name ends the table.
const VariableAttributeRule GlobalVariableAttributeTable[] = {
    {u"LangCodes", 0x06},
    {u"Lang", 0x07},
    {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06},
    {u"PlatformLang", 0x07},
    {u"ConIn", 0x07},
    {u"ConOut", 0x07},
    {u"ErrOut", 0x07},
    {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},
    {u"ErrOutDev", 0x06},
    {u"BootOrder", 0x07},
    {u"BootNext", 0x07},
    {u"BootCurrent", 0x06},
    {u"dbxDefault", 0x06},
    {u"VendorKeys", 0x06},
    {u"OsRecoveryOrder", 0x27},
    {u"DeployedMode", 0x06},
    {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},
    {u"SysPrepOrder", 0x07},
    {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06},
    {u"OsIndications", 0x07},
    {u"SetupMode", 0x06},
    {u"KEK", 0x27},
    {u"PK", 0x27},
    {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},
    {u"KEKDefault", 0x06},
    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},
    {u"dbtDefault", 0x06},
    {u"dbrDefault", 0x06},
    {u"AuditMode", 0x06},
    {nullptr, 0},
};

// The four asterisks only hold the places of hex digits; the text before them and the total length
// are what is compared.
const VariableAttributeRule GlobalVariableWildcardTable[] = {
    {u"Boot****", 0x07},   {u"Driver****", 0x07},           {u"Key****", 0x07},
    {u"SysPrep****", 0x07}, {u"PlatformRecovery****", 0x06}, {nullptr, 0},
};

const VariableAttributeRule SecurityDatabaseAttributeTable[] = {
    {u"db", 0x27}, {u"dbx", 0x27}, {u"dbt", 0x27}, {u"dbr", 0x27}, {nullptr, 0},
};

namespace {

constexpr UINTN WildcardDigits = 4;
constexpr const CHAR16* HardwareErrorNamePrefix = u"HwErrRec";
// The eight characters of the prefix plus four hex digits, as in HwErrRec0001.
constexpr UINTN HardwareErrorNameLength = 12;
// Offset of AuthInfo.Hdr.dwLength in an authentication descriptor, and the bytes before AuthInfo.
constexpr UINTN AuthDescriptorLengthOffset = 16;
constexpr UINTN AuthDescriptorTimeStampSize = 16;

UINTN NameLength(const CHAR16* name) {
  UINTN n = 0;
  while (name[n] != 0) ++n;
  return n;
}

bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The length must be at least WildcardDigits, or the unsigned start index wraps; both callers make
// sure of that first.
bool LastDigitsAreHex(const CHAR16* name, UINTN length) {
  for (UINTN i = length - WildcardDigits; i < length; ++i) {
    if (!IsHexDigit(name[i])) return false;
  }
  return true;
}

bool MatchesExactRule(const VariableAttributeRule* table, const CHAR16* name, UINT32 attributes) {
  for (const VariableAttributeRule* rule = table; rule->name != nullptr; ++rule) {
    if (rule->attributes == attributes && StrEqual(rule->name, name)) return true;
  }
  return false;
}

bool MatchesWildcardRule(const CHAR16* name, UINT32 attributes) {
  UINTN length = NameLength(name);
  // Leaves at least one character of prefix and keeps the subtraction below from wrapping.
  if (length <= WildcardDigits) return false;
  for (const VariableAttributeRule* rule = GlobalVariableWildcardTable; rule->name != nullptr; ++rule) {
    if (NameLength(rule->name) != length || rule->attributes != attributes) continue;
    // Boot001F matches Boot**** by its prefix Boot and its digits 001F; BootNext has the right
    // length but fails at the N, and passes only through the exact table.
    if (StrnCmp(rule->name, name, length - WildcardDigits) == 0 && LastDigitsAreHex(name, length)) return true;
  }
  return false;
}

bool IsHardwareErrorRecordName(const CHAR16* name) {
  if (NameLength(name) != HardwareErrorNameLength) return false;
  return StrnCmp(name, HardwareErrorNamePrefix, HardwareErrorNameLength - WildcardDigits) == 0 &&
         LastDigitsAreHex(name, HardwareErrorNameLength);
}

// Who may write a default store besides the platform: the setup program before the OS starts,
// within what the image check allows. The OS may not (a default it wrote would become what a
// variable reads as once its record is gone, and what a return to defaults brings back), and
// nobody but the platform makes a default store exist that the platform did not provide.
EFI_STATUS CheckDefaultStoreWriter(VarDriver* d, const CHAR16* name) {
  if (InRuntimePhase(d) || d->smm.BootEndSeen) return EFI_WRITE_PROTECTED;
  VarStoreInfo view;
  VarStoreInfo* nv = NvStoreOf(d);
  if (nv == nullptr || FindDefaultStore(name, nv, &view) == nullptr) return EFI_WRITE_PROTECTED;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS CheckSetVariableRequest(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                   UINTN dataSize, const VOID* data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes >= FirstUndefinedAttribute) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;

  if (InRuntimePhase(d) && attributes != 0) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if (RuntimeAccessCheckOn(d) && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  }

  UINT32 checked = attributes;
  bool writes = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || dataSize != 0;
  if (writes && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0) {
    checked = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    if (CompareGuid(guid, &gEfiGlobalVariableGuid)) {
      if (!MatchesExactRule(GlobalVariableAttributeTable, name, checked) && !MatchesWildcardRule(name, checked)) {
        return EFI_INVALID_PARAMETER;
      }
    } else if (CompareGuid(guid, &gEfiImageSecurityDatabaseGuid)) {
      if (!MatchesExactRule(SecurityDatabaseAttributeTable, name, checked)) return EFI_INVALID_PARAMETER;
    } else if ((checked & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
      if (!CompareGuid(guid, &gEfiHardwareErrorVariableGuid) || !IsHardwareErrorRecordName(name)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }

  UINTN payloadSize = dataSize;
  const UINT8* payload = static_cast<const UINT8*>(data);
  // A time-based write carries its authentication descriptor (a 16-byte time, then a certificate whose
  // length lies at offset 16) in front of the value: the rules judge the value, not the descriptor.
  if ((attributes & (EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    // A descriptor that does not fit the data leaves no payload; the authenticated-write step
    // refuses the request later with its own status.
    UINT64 descriptorSize = ~0ull;
    if (dataSize >= AuthDescriptorLengthOffset + sizeof(UINT32)) {
      descriptorSize = static_cast<UINT64>(ReadLe32(payload + AuthDescriptorLengthOffset)) +
                       AuthDescriptorTimeStampSize;
    }
    if (descriptorSize > dataSize) descriptorSize = dataSize;
    payloadSize = dataSize - descriptorSize;
    payload += descriptorSize;
  }

  if (!RequestDeletes(attributes, payloadSize) && IsDefaultStoreVariable(name, guid) && !RequestIsTrusted(d)) {
    EFI_STATUS s = CheckDefaultStoreWriter(d, name);
    if (EFI_ERROR(s)) return s;
  }

  if (d->update.setVariableCheck == nullptr) return EFI_SUCCESS;
  const UINT32 source = RequestIsTrusted(d) ? VarCheckSourceTrusted : VarCheckSourceUntrusted;
  // The check layer judges what the store will hold. Every form of delete reaches it in one form
  // (attributes 0, no data), so no rule mistakes a delete for a write of odd attributes; an append
  // reaches it as the whole value it leaves, with the attributes as asked (an empty append is not a
  // delete to it).
  EFI_STATUS status;
  if (RequestDeletes(attributes, payloadSize)) {
    status = d->update.setVariableCheck(d, name, guid, 0, 0, nullptr, source);
  } else {
    WriteResult result;
    status = FormWriteResult(d, name, guid, attributes, payload, payloadSize, &result);
    if (EFI_ERROR(status)) return status;
    status = d->update.setVariableCheck(d, name, guid, attributes, result.size, result.data, source);
    ReleaseWriteResult(d, &result);
  }
  if (EFI_ERROR(status) && status != EFI_NOT_READY) return status;
  return EFI_SUCCESS;
}

bool RequestIsTrusted(const VarDriver* d) { return !d->update.ReadyToLock || d->update.ViaSmmProtocol; }
