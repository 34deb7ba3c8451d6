// The "VCPC" SMI handler of the policy engine. The caller's buffer lies outside SMRAM and may change
// while the handler runs, so the whole request is copied into SMRAM first; every input is read from
// the copy and only outputs are written to the caller's buffer.
#include "base/outside_copy.h"
#include "base/smm_pool.h"
#include "common/bytes.h"
#include "driver_state.h"
#include "smm/variable_policy.h"

namespace {

// Answers policy requests sent through a communication buffer. VariablePolicyMmiHandler checks the
// buffer, copies it into SMRAM and lets Dispatch run the command on the copy, passing the caller's
// buffer along for outputs. A dump takes several calls: page 0 makes a snapshot in PolicyState,
// later pages are cut from it, and the last page or any other well-formed command drops it. The
// handler's return value covers the buffer itself, while a command's status goes into the result
// field.
constexpr UINTN kIsEnabledMinimumBuffer = kPolicyCommHeadSize + 1;

VOID WriteDumpParams(UINT8* out, UINT32 total, UINT32 pageSize, UINT8 hasMore) {
  WriteLe32(out + kPolicyDumpTotalSizeOffset, total);
  WriteLe32(out + kPolicyDumpPageSizeOffset, pageSize);
  out[kPolicyDumpHasMoreOffset] = hasMore;
}

// Asks for the size with a null buffer first, then fills a block of that size. Page 0 carries no
// policy data: the caller gets the total size and a has-more flag of 1, and fetches the data from
// page 1 on. For an empty table nothing is allocated, the three fields stay 0 and the first call's
// status is returned.
EFI_STATUS StartDump(VarDriver* d, UINT8* out) {
  PolicyState& p = d->access.policy;
  PolicyDropDumpCache(d);
  WriteDumpParams(out, 0, 0, 0);
  UINT32 n = 0;
  EFI_STATUS s = DumpVariablePolicy(d, nullptr, &n);
  if (s == EFI_BUFFER_TOO_SMALL && n > 0) {
    p.dumpCache = static_cast<UINT8*>(AllocatePool(d, n));
    if (p.dumpCache == nullptr) return EFI_OUT_OF_RESOURCES;
    p.dumpCacheCommand = VAR_CHECK_POLICY_COMMAND_DUMP;
    p.dumpCacheSize = n;
    WriteLe32(out + kPolicyDumpTotalSizeOffset, n);
  }
  if (p.dumpCache != nullptr) {
    s = DumpVariablePolicy(d, p.dumpCache, &n);
    if (EFI_ERROR(s)) {
      PolicyDropDumpCache(d);
    } else {
      out[kPolicyDumpHasMoreOffset] = 1;
    }
  }
  return s;
}

// The page must be 1 or more, or page - 1 would wrap; Dispatch sends 0 to StartDump. Without a
// snapshot the answer is EFI_TIMEOUT and the caller has to begin again at page 0.
EFI_STATUS DumpPage(VarDriver* d, UINT8* out, UINT32 page) {
  PolicyState& p = d->access.policy;
  if (p.dumpCache == nullptr) {
    WriteDumpParams(out, 0, 0, 0);
    return EFI_TIMEOUT;
  }
  // Rounds up. With a page size of P, a snapshot of 2P + 10 bytes has 3 pages and the third holds
  // 10 bytes; one of exactly 2P has 2 full pages.
  const UINT64 pages = (p.dumpCacheSize + kPolicyDumpPageSize - 1) / kPolicyDumpPageSize;
  WriteLe32(out + kPolicyDumpTotalSizeOffset, static_cast<UINT32>(p.dumpCacheSize));
  // The total size is already written and the snapshot stays, so the caller can go on with a page
  // in range.
  if (page > pages) return EFI_INVALID_PARAMETER;
  const UINT64 start = static_cast<UINT64>(page - 1) * kPolicyDumpPageSize;
  const UINT64 bytes = page == pages ? p.dumpCacheSize - start : kPolicyDumpPageSize;
  CopyMem(out + kPolicyDumpPageDataOffset, p.dumpCache + start, static_cast<UINTN>(bytes));
  WriteLe32(out + kPolicyDumpPageSizeOffset, static_cast<UINT32>(bytes));
  if (page == pages) {
    out[kPolicyDumpHasMoreOffset] = 0;
    // Reading the last page ends the dump, so asking for that page again gives EFI_TIMEOUT.
    PolicyDropDumpCache(d);
  } else {
    out[kPolicyDumpHasMoreOffset] = 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Dispatch(VarDriver* d, const UINT8* in, UINT8* out, UINTN size) {
  switch (ReadLe32(in + kPolicyCommCommandOffset)) {
    case VAR_CHECK_POLICY_COMMAND_DISABLE: return DisableVariablePolicy(d);
    case VAR_CHECK_POLICY_COMMAND_IS_ENABLED:
      // The answer takes one byte after the head, so a buffer holding just the head is too small
      // for it.
      if (size < kIsEnabledMinimumBuffer) return EFI_INVALID_PARAMETER;
      // Enabled means that the engine is initialised, which PolicyGetVariable being non-null
      // stands for.
      out[kPolicyCommHeadSize] = d->access.policy.PolicyGetVariable != nullptr ? 1 : 0;
      return EFI_SUCCESS;
    case VAR_CHECK_POLICY_COMMAND_REGISTER: {
      // The minimum is checked before the entry's own size and version are read; the full length
      // can be checked only once that size is known.
      if (size < kPolicyRegisterMinimumBuffer) return EFI_INVALID_PARAMETER;
      const UINT8* entry = in + kPolicyCommHeadSize;
      const UINT16 entrySize = ReadLe16(entry + kPolicySizeOffset);
      // The entry's claimed size must fit in the bytes really received, or registration would read
      // stale bytes of the request copy left by an earlier call.
      if (ReadLe32(entry + kPolicyVersionOffset) != VARIABLE_POLICY_ENTRY_REVISION || entrySize < kPolicyHeadSize ||
          size < kPolicyCommHeadSize + entrySize) {
        return EFI_INVALID_PARAMETER;
      }
      return RegisterVariablePolicy(d, entry);
    }
    case VAR_CHECK_POLICY_COMMAND_DUMP: {
      if (size < kPolicyDumpMinimumBuffer) return EFI_INVALID_PARAMETER;
      const UINT32 page = ReadLe32(in + kPolicyDumpPageRequestedOffset);
      return page == 0 ? StartDump(d, out) : DumpPage(d, out, page);
    }
    case VAR_CHECK_POLICY_COMMAND_LOCK: return LockVariablePolicy(d);
    default: return EFI_UNSUPPORTED;
  }
}

}  // namespace

EFI_STATUS VariablePolicyMmiHandler(VarDriver* d, EFI_HANDLE, const VOID*, VOID* commBuffer, UINTN* commBufferSize) {
  if (commBuffer == nullptr || commBufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // Read once, so that the size checked is also the size copied.
  const UINTN size = *commBufferSize;
  if (size > kPolicyCommBufferLimit) return EFI_INVALID_PARAMETER;
  BUFFER_VALIDATION_PROTOCOL* validation = d->smm.bufferValidation;
  if (validation == nullptr || EFI_ERROR(validation->ValidateBuffer(commBuffer, size))) return EFI_INVALID_PARAMETER;
  if (size < kPolicyCommHeadSize) return EFI_INVALID_PARAMETER;
  PolicyState& p = d->access.policy;
  // Without its SMRAM copy the handler could only read the caller's buffer in place.
  if (p.PolicyRequestCopy == nullptr) return EFI_OUT_OF_RESOURCES;
  UINT8* in = p.PolicyRequestCopy;
  UINT8* out = static_cast<UINT8*>(commBuffer);
  // One load per byte: a library copy may load bytes at the ends of a block twice.
  CopyFromOutside(in, commBuffer, size);

  EFI_STATUS result;
  if (ReadLe32(in) != VAR_CHECK_POLICY_COMM_SIG || ReadLe32(in + 4) != VAR_CHECK_POLICY_COMM_REVISION) {
    result = EFI_INVALID_PARAMETER;
  } else {
    // A snapshot lives only through an unbroken run of dump requests. After page 0, a register
    // request and then page 1, the last one gets EFI_TIMEOUT rather than a table that may be out
    // of date.
    if (p.dumpCache != nullptr && ReadLe32(in + kPolicyCommCommandOffset) != p.dumpCacheCommand) PolicyDropDumpCache(d);
    result = Dispatch(d, in, out, size);
  }
  // From here on the handler itself reports success even when the command failed; the caller must
  // read the result field.
  WriteLe64(out + kPolicyCommResultOffset, result);
  return EFI_SUCCESS;
}
