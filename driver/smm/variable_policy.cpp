/*
 * Keeps variable policies as a flat table of variable-length entries in one pool block and judges
 * writes against the closest match. InitPolicyEngine has to run first: it hooks
 * ValidateSetVariable into the check chain and then sets PolicyGetVariable, whose presence marks
 * the engine as ready. Registration checks an entry's structure before appending it, and the later
 * table walks and field reads rely on that check. On a write, the best match supplies the size and
 * attribute rules, and then its lock type decides, for some types after reading a variable back
 * from the stores.
 */
#include "smm/variable_policy.h"

#include "base/instance_slots.h"
#include "base/smm_pool.h"
#include "base/string_ops.h"
#include "common/bytes.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "driver_state.h"
#include "smm/variable_check.h"

namespace {

constexpr UINT32 kTableGrain = 4096;
constexpr UINTN kMaxWildcards = 255;
// Bounds the scan for the NUL in RequestToLock; the tighter limit there is the 16-bit size field
// of an entry.
constexpr UINTN kLockNowNameLimit = 0xFFFF;

UINT16 EntrySize(const UINT8* entry) { return ReadLe16(entry + kPolicySizeOffset); }
UINT16 OffsetToName(const UINT8* entry) { return ReadLe16(entry + kPolicyOffsetToNameOffset); }
// An entry whose name offset equals its size ends where a name would start, so it covers its whole
// namespace.
bool HasName(const UINT8* entry) { return EntrySize(entry) != OffsetToName(entry); }

EFI_GUID GuidAt(const UINT8* p) {
  EFI_GUID g;
  CopyMem(&g, p, sizeof g);
  return g;
}

bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Scans UTF-16 units from offset to the 0 unit inside the first size bytes; the offset after the 0
// unit, or 0 when no 0 unit lies inside. Counts the '#' units on the way.
UINTN EndOfName(const UINT8* entry, UINTN offset, UINTN size, UINTN* wildcards) {
  // Testing the end of the unit keeps an odd last byte from being read past size. With offset 10
  // and size 15, the units at 10 and 12 are read and the one at 14 is not, since it would end at
  // 16.
  for (UINTN p = offset; p + sizeof(CHAR16) <= size; p += sizeof(CHAR16)) {
    CHAR16 unit = ReadLe16(entry + p);
    if (unit == 0) return p + sizeof(CHAR16);
    if (wildcards != nullptr && unit == u'#') ++*wildcards;
  }
  return 0;
}

// The policy name (read unit by unit, it may lie unaligned) against a variable name.
bool NameMatch(const UINT8* policyName, const CHAR16* name, UINT8* priority) {
  // The priority is the number of '#' units used, so lower is closer: "Boot0001" matches itself
  // with 0 and "Boot####" with 4. The count stops at the namespace priority, so a pattern does not
  // rank behind an entry that has no name at all.
  UINT8 reached = 0;
  for (UINTN i = 0;; ++i) {
    CHAR16 p = ReadLe16(policyName + i * sizeof(CHAR16));
    CHAR16 v = name[i];
    if (p == u'#') {
      // This also stops at the end of the variable name: its NUL is no hex digit, so a longer
      // pattern fails here before anything past the NUL is read.
      if (!IsHexDigit(v)) return false;
      if (reached < kPolicyPriorityNamespace) ++reached;
      continue;
    }
    if (p != v) return false;
    // Both units are equal at this point, so both strings end together.
    if (p == 0) break;
  }
  *priority = reached;
  return true;
}

bool Initialised(VarDriver* d) { return d->access.policy.PolicyGetVariable != nullptr; }

// Asks the service whether a variable exists, and for its first byte when value is given.
EFI_STATUS ReadPolicyVariable(VarDriver* d, const UINT8* name, const EFI_GUID* guid, UINTN* size, UINT8* value) {
  // Names inside the table lie at even offsets of a pool block, so they are CHAR16-aligned.
  CHAR16* n = const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(name));
  return d->access.policy.PolicyGetVariable(d, n, guid, nullptr, size, value);
}

// Probes for existence with no room and no buffer: a variable that holds data answers
// EFI_BUFFER_TOO_SMALL.
EFI_STATUS LockOnCreate(VarDriver* d, const CHAR16* name, const EFI_GUID* guid) {
  UINTN size = 0;
  EFI_STATUS s = d->access.policy.PolicyGetVariable(d, const_cast<CHAR16*>(name), guid, nullptr, &size, nullptr);
  // An empty variable answers EFI_SUCCESS and exists all the same.
  if (s == EFI_BUFFER_TOO_SMALL || s == EFI_SUCCESS) return EFI_WRITE_PROTECTED;
  if (s == EFI_NOT_FOUND) return EFI_SUCCESS;
  // Existence could not be determined, so the write is refused instead of being let through.
  return EFI_ABORTED;
}

// The lock applies while the state variable is exactly one byte long and equals the value in the
// entry. With a wanted value of 1, a stored 1 locks, while a stored 0, a missing variable or a
// two-byte one (too large for the one-byte buffer) does not.
EFI_STATUS LockOnState(VarDriver* d, const UINT8* entry) {
  const UINT8* lock = entry + kPolicyHeadSize;
  EFI_GUID stateGuid = GuidAt(lock);
  UINT8 value = 0;
  UINTN size = sizeof value;
  EFI_STATUS s = ReadPolicyVariable(d, lock + kLockStateNameOffset, &stateGuid, &size, &value);
  if (s == EFI_SUCCESS) {
    // An empty state variable holds no value that could match.
    return size == sizeof value && value == lock[kLockStateValueOffset] ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  }
  if (s == EFI_NOT_FOUND || s == EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  return EFI_ABORTED;
}

// Protocol members.
EFI_STATUS ProtocolDisable(VarDriver* d) { return DisableVariablePolicy(d); }
EFI_STATUS ProtocolIsEnabled(VarDriver* d, BOOLEAN* state) { return IsVariablePolicyEnabled(d, state); }
EFI_STATUS ProtocolRegister(VarDriver* d, const VOID* entry) {
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  return RegisterVariablePolicy(d, static_cast<const UINT8*>(entry));
}
EFI_STATUS ProtocolDump(VarDriver* d, UINT8* policy, UINT32* size) { return DumpVariablePolicy(d, policy, size); }
EFI_STATUS ProtocolLock(VarDriver* d) { return LockVariablePolicy(d); }

EFI_STATUS MmiEntry(VarDriver* d, EFI_HANDLE dispatchHandle, const VOID* context, VOID* commBuffer,
                    UINTN* commBufferSize) {
  return VariablePolicyMmiHandler(d, dispatchHandle, context, commBuffer, commBufferSize);
}

// What the stores hold, whoever may see it: a lock must not lapse when the runtime phase hides a
// boot-service variable from the OS's reads.
EFI_STATUS PolicyGetVariableOfService(VarDriver* d, CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                      UINTN* dataSize, VOID* data) {
  return GetVariableAsStored(d, name, guid, attributes, dataSize, data);
}

}  // namespace

// Resets the pointer together with its size and command, so a repeated call finds nothing to free.
VOID PolicyDropDumpCache(VarDriver* d) {
  PolicyState& p = d->access.policy;
  if (p.dumpCache != nullptr) FreePool(d, p.dumpCache);
  p.dumpCache = nullptr;
  p.dumpCacheSize = 0;
  p.dumpCacheCommand = 0;
}

// The caller must make the entry readable for its stated size. Accepted entries are at least a
// head long, which guarantees that the walk in BestPolicyMatch moves forward at each step.
bool PolicyStructureIsValid(const UINT8* entry) {
  const UINT16 size = EntrySize(entry);
  if (size < kPolicyHeadSize || ReadLe32(entry + kPolicyVersionOffset) != VARIABLE_POLICY_ENTRY_REVISION) return false;
  // An entry whose end would wrap round the address space is refused before its names are scanned.
  if (reinterpret_cast<UINTN>(entry) + size < reinterpret_cast<UINTN>(entry)) return false;
  // Zero is not accepted as "no maximum"; RequestToLock uses kPolicyNoMaxSize for that.
  if (ReadLe32(entry + kPolicyMaxSizeOffset) == 0) return false;
  const UINT8 type = entry[kPolicyLockTypeOffset];
  if (type > VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) return false;
  const UINT16 offsetToName = OffsetToName(entry);
  if (type == VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE) {
    UINTN stateName = kPolicyHeadSize + kLockStateNameOffset;
    // The state name has to start inside the entry before the scan may begin.
    if (stateName >= size) return false;
    UINTN after = EndOfName(entry, stateName, size, nullptr);
    // The policy name must start right after the state name's NUL, leaving no gap or overlap
    // between the two.
    if (after == 0 || after != offsetToName) return false;
  } else if (offsetToName != kPolicyHeadSize) {
    return false;
  }
  if (size != offsetToName) {
    if (offsetToName > size) return false;
    UINTN wildcards = 0;
    UINTN after = EndOfName(entry, offsetToName, size, &wildcards);
    // The name's NUL must be the last unit of the entry. NameMatch has no length to go by, and it
    // relies on this NUL to stay inside the entry.
    if (after == 0 || after != size || wildcards > kMaxWildcards) return false;
  }
  return true;
}

// The entry must have passed PolicyStructureIsValid. The priority is written on a match and left
// alone otherwise.
bool PolicyMatch(const UINT8* entry, const CHAR16* name, const EFI_GUID* guid, UINT8* priority) {
  EFI_GUID ns = GuidAt(entry + kPolicyNamespaceOffset);
  if (!CompareGuid(&ns, guid)) return false;
  if (!HasName(entry)) {
    *priority = kPolicyPriorityNamespace;
    return true;
  }
  return NameMatch(entry + OffsetToName(entry), name, priority);
}

// The lowest priority wins, and on a tie the entry registered first stays. A priority of 0 also
// comes back when nothing matches, so callers must test the pointer first. The result points into
// the table and goes stale when a registration moves the table to a larger block.
const UINT8* BestPolicyMatch(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8* priority) {
  const PolicyState& p = d->access.policy;
  const UINT8* best = nullptr;
  UINT8 bestPriority = 0;
  for (UINT32 offset = 0; offset < p.TableUsage; offset += EntrySize(p.PolicyTable + offset)) {
    const UINT8* entry = p.PolicyTable + offset;
    UINT8 found = 0;
    if (!PolicyMatch(entry, name, guid, &found)) continue;
    if (best == nullptr || found < bestPriority) {
      best = entry;
      bestPriority = found;
      // Nothing can rank closer than a match without wildcards, so the walk may end.
      if (bestPriority == 0) break;
    }
  }
  *priority = best != nullptr ? bestPriority : 0;
  return best;
}

VOID InitPolicyEngine(VarDriver* d) {
  PolicyState& p = d->access.policy;
  // A repeated call must not reset a running engine, since the next line would drop its table and
  // its handler handle.
  if (p.PolicyGetVariable != nullptr) return;
  p = PolicyState{};
  // An engine whose check is not in the chain would take policies it never enforces: it stays
  // uninitialised, and every operation says so.
  VAR_CHECK_SET_VARIABLE_HANDLER handler = InstanceThunk<ValidateSetVariable>(d);
  if (handler != nullptr && !EFI_ERROR(RegisterSetVariableCheckHandler(d, handler))) {
    p.PolicyGetVariable = PolicyGetVariableOfService;
  }
  p.PolicyRequestCopy = static_cast<UINT8*>(AllocatePool(d, kPolicyCommBufferLimit));
  EFI_SMM_SYSTEM_TABLE2* smst = d->smm.smst;
  auto mmi = InstanceThunk<MmiEntry>(d);
  // Only the instance in SMM answers SMIs; a boot-time instance of the image registers no handler.
  BOOLEAN inSmm = 0;
  EFI_SMM_BASE2_PROTOCOL* base = d->smm.smmBase;
  if (base == nullptr || EFI_ERROR(base->InSmm(base, &inSmm))) inSmm = 0;
  if (smst != nullptr && mmi != nullptr && inSmm) {
    EFI_HANDLE handle = nullptr;
    // The handle is kept only on success, so tear-down unregisters just what was registered.
    if (!EFI_ERROR(smst->SmiHandlerRegister(mmi, &gVarCheckPolicyMmiGuid, &handle))) p.mmiHandle = handle;
  }
}

VOID PolicyEngineTearDown(VarDriver* d) {
  PolicyState& p = d->access.policy;
  // The SMI handler goes first, so that no request reaches the blocks released below.
  if (p.mmiHandle != nullptr && d->smm.smst != nullptr) d->smm.smst->SmiHandlerUnRegister(p.mmiHandle);
  PolicyDropDumpCache(d);
  if (p.PolicyTable != nullptr) FreePool(d, p.PolicyTable);
  if (p.PolicyRequestCopy != nullptr) FreePool(d, p.PolicyRequestCopy);
  p = PolicyState{};
}

EFI_STATUS RegisterVariablePolicy(VarDriver* d, const UINT8* entry) {
  PolicyState& p = d->access.policy;
  if (!Initialised(d)) return EFI_NOT_READY;
  if (p.InterfaceLocked) return EFI_WRITE_PROTECTED;
  if (entry == nullptr || !PolicyStructureIsValid(entry)) return EFI_INVALID_PARAMETER;

  // Only an exact duplicate is refused. The name is copied out: the entry may lie unaligned.
  const UINT16 size = EntrySize(entry);
  // A namespace entry has no name, so a single NUL stands in and the lookup still gets a
  // terminated string.
  const UINTN nameBytes = HasName(entry) ? size - OffsetToName(entry) : sizeof(CHAR16);
  CHAR16* ownName = static_cast<CHAR16*>(AllocateZeroPool(d, nameBytes));
  if (ownName == nullptr) return EFI_OUT_OF_RESOURCES;
  if (HasName(entry)) CopyMem(ownName, entry + OffsetToName(entry), nameBytes);
  EFI_GUID ns = GuidAt(entry + kPolicyNamespaceOffset);
  UINT8 priority = 0;
  const UINT8* existing = BestPolicyMatch(d, ownName, &ns, &priority);
  FreePool(d, ownName);
  // A looser match does not block a closer policy: "Boot0001" can be registered although
  // "Boot####" already matches it, because that match has priority 4.
  if (existing != nullptr && priority == 0) return EFI_ALREADY_STARTED;

  // The sum is formed in 64 bits so that it cannot wrap before it is compared with the 32-bit
  // limit.
  const UINT64 newUsage = static_cast<UINT64>(p.TableUsage) + size;
  if (newUsage > 0xFFFFFFFFull) return EFI_ABORTED;
  if (newUsage > p.TableSize) {
    // Rounds up to whole grains: a usage of 4140 gives (4140 + 4095) / 4096 = 2 grains, or 8192
    // bytes.
    const UINT64 newSize = (newUsage + kTableGrain - 1) / kTableGrain * kTableGrain;
    if (newSize > 0xFFFFFFFFull) return EFI_ABORTED;
    UINT8* table = static_cast<UINT8*>(AllocatePool(d, static_cast<UINTN>(newSize)));
    // The old table is still in place and unchanged here, so a failed allocation loses no policy.
    if (table == nullptr) return EFI_OUT_OF_RESOURCES;
    if (p.PolicyTable != nullptr) {
      CopyMem(table, p.PolicyTable, p.TableUsage);
      FreePool(d, p.PolicyTable);
    }
    p.PolicyTable = table;
    p.TableSize = static_cast<UINT32>(newSize);
  }
  CopyMem(p.PolicyTable + p.TableUsage, entry, size);
  p.TableUsage = static_cast<UINT32>(newUsage);
  p.TableCount += 1;
  return EFI_SUCCESS;
}

EFI_STATUS DisableVariablePolicy(VarDriver* d) {
  // The engine cannot be disabled on this platform.
  return Initialised(d) ? EFI_WRITE_PROTECTED : EFI_NOT_READY;
}

// Answers before initialisation too, with state 0, where the other operations return
// EFI_NOT_READY.
EFI_STATUS IsVariablePolicyEnabled(VarDriver* d, BOOLEAN* state) {
  if (state == nullptr) return EFI_INVALID_PARAMETER;
  *state = Initialised(d) ? 1 : 0;
  return EFI_SUCCESS;
}

// Copies the raw entries back to back, without a count or header. A size of 0 with a null buffer
// asks for the needed size; with an empty table that call succeeds and reports 0.
EFI_STATUS DumpVariablePolicy(VarDriver* d, UINT8* buffer, UINT32* size) {
  const PolicyState& p = d->access.policy;
  if (!Initialised(d)) return EFI_NOT_READY;
  if (size == nullptr || (*size > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (*size < p.TableUsage) {
    *size = p.TableUsage;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (p.TableUsage != 0) CopyMem(buffer, p.PolicyTable, p.TableUsage);
  *size = p.TableUsage;
  return EFI_SUCCESS;
}

// Closes registration, including the entries RequestToLock builds; ValidateSetVariable goes on
// enforcing the table.
EFI_STATUS LockVariablePolicy(VarDriver* d) {
  PolicyState& p = d->access.policy;
  if (!Initialised(d)) return EFI_NOT_READY;
  if (p.InterfaceLocked) return EFI_WRITE_PROTECTED;
  p.InterfaceLocked = true;
  return EFI_SUCCESS;
}

EFI_STATUS ValidateSetVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                               UINTN dataSize, const VOID*) {
  if (!Initialised(d)) return EFI_NOT_READY;
  // A deletion skips the size and attribute rules but still faces the lock. An append of zero
  // bytes is no deletion and must meet the minimum size.
  const bool isDelete = dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0;
  UINT8 priority = 0;
  const UINT8* policy = BestPolicyMatch(d, name, guid, &priority);
  if (policy == nullptr) return EFI_SUCCESS;
  if (!isDelete) {
    const UINT32 minSize = ReadLe32(policy + kPolicyMinSizeOffset);
    const UINT32 maxSize = ReadLe32(policy + kPolicyMaxSizeOffset);
    const UINT32 mustHave = ReadLe32(policy + kPolicyMustHaveOffset);
    const UINT32 cantHave = ReadLe32(policy + kPolicyCantHaveOffset);
    // These rules come before the lock, so a write that breaks both answers EFI_INVALID_PARAMETER,
    // not EFI_WRITE_PROTECTED.
    if (minSize > 0 && dataSize < minSize) return EFI_INVALID_PARAMETER;
    if (maxSize > 0 && dataSize > maxSize) return EFI_INVALID_PARAMETER;
    // All the required bits must be present: with mustHave 0x3, attributes 0x7 pass and 0x2 fail.
    if ((mustHave & attributes) != mustHave) return EFI_INVALID_PARAMETER;
    if ((cantHave & attributes) != 0) return EFI_INVALID_PARAMETER;
  }
  switch (policy[kPolicyLockTypeOffset]) {
    case VARIABLE_POLICY_TYPE_LOCK_NOW: return EFI_WRITE_PROTECTED;
    case VARIABLE_POLICY_TYPE_LOCK_ON_CREATE: return LockOnCreate(d, name, guid);
    case VARIABLE_POLICY_TYPE_LOCK_ON_VAR_STATE: return LockOnState(d, policy);
    default: return EFI_SUCCESS;
  }
}

EFI_STATUS RequestToLock(VarDriver* d, const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return EFI_INVALID_PARAMETER;
  const UINTN length = StrnLenS(name, kLockNowNameLimit);
  const UINTN size = kPolicyHeadSize + (length + 1) * sizeof(CHAR16);
  // The entry stores its size in 16 bits, so a longer name would be truncated by the cast below.
  if (size > 0xFFFF) return EFI_BUFFER_TOO_SMALL;
  UINT8* policy = static_cast<UINT8*>(AllocateZeroPool(d, size));
  if (policy == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteLe32(policy + kPolicyVersionOffset, VARIABLE_POLICY_ENTRY_REVISION);
  WriteLe16(policy + kPolicySizeOffset, static_cast<UINT16>(size));
  // A lock-now entry has no lock data between head and name, so the name starts right at the
  // head's end.
  WriteLe16(policy + kPolicyOffsetToNameOffset, static_cast<UINT16>(kPolicyHeadSize));
  CopyMem(policy + kPolicyNamespaceOffset, guid, sizeof(EFI_GUID));
  // A zero maximum would fail the structure check. The minimum and both attribute masks stay zero
  // from the pool block and so demand nothing.
  WriteLe32(policy + kPolicyMaxSizeOffset, kPolicyNoMaxSize);
  policy[kPolicyLockTypeOffset] = VARIABLE_POLICY_TYPE_LOCK_NOW;
  CopyMem(policy + kPolicyHeadSize, name, (length + 1) * sizeof(CHAR16));
  EFI_STATUS s = RegisterVariablePolicy(d, policy);
  if (s == EFI_ALREADY_STARTED) {
    // A policy for this exact name exists already, so what counts is whether it locks now. Zero
    // attributes and size make this a trial deletion, which skips the size and attribute rules and
    // leaves the answer to the lock. A lock-on-create policy thus gives success if the variable
    // exists and EFI_ACCESS_DENIED if it does not.
    s = ValidateSetVariable(d, name, guid, 0, 0, nullptr) == EFI_WRITE_PROTECTED ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  FreePool(d, policy);
  return s;
}

// Fills the table inside the instance's own state on each call, so the returned pointer is not for
// the caller to free.
VARIABLE_POLICY_PROTOCOL* VariablePolicyProtocol(VarDriver* d) {
  VARIABLE_POLICY_PROTOCOL& p = d->access.policy.protocol;
  p.Revision = 0x0000000000010000ull;
  p.DisableVariablePolicy = InstanceThunk<ProtocolDisable>(d);
  p.IsVariablePolicyEnabled = InstanceThunk<ProtocolIsEnabled>(d);
  p.RegisterVariablePolicy = InstanceThunk<ProtocolRegister>(d);
  p.DumpVariablePolicy = InstanceThunk<ProtocolDump>(d);
  p.LockVariablePolicy = InstanceThunk<ProtocolLock>(d);
  if (p.DisableVariablePolicy == nullptr) return nullptr;
  return &p;
}
