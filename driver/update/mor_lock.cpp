#include "update/mor_lock.h"

#include "base/string_ops.h"
#include "common/bytes.h"
#include "driver_state.h"

namespace {

// Compares every byte whatever the first difference, so the answer's timing says nothing of the key.
bool KeyEquals(const UINT8* a, const UINT8* b) {
  UINT8 difference = 0;
  for (UINTN i = 0; i < MOR_LOCK_KEY_SIZE; ++i) difference |= static_cast<UINT8>(a[i] ^ b[i]);
  return difference == 0;
}

// A MOR lock request that would delete the variable: no attributes, no data (an empty append aside),
// or data without boot-service access (which SetVariable executes as a delete).
bool IsDeleteForm(UINT32 attributes, UINTN dataSize) {
  return attributes == 0 || (dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0) ||
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
}

// A keyed lock whose key is gone can never open again: it is locked without key, and the stored
// variable says so. The state changes whether or not the store takes the byte.
VOID LockWithoutKey(VarDriver* d, MOR_WRITE write) {
  UpdateState& u = d->update;
  ZeroMem(u.morKey, sizeof u.morKey);
  u.MorLockState = MOR_LOCK_WITHOUT_KEY;
  MorWriteByte(d, MorLockName, &gMorLockGuid, MOR_LOCK_WITHOUT_KEY, write);
}

EFI_STATUS FilterMorLock(VarDriver* d, UINT32 attributes, UINTN dataSize, const UINT8* data, MOR_WRITE write) {
  UpdateState& u = d->update;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (IsDeleteForm(attributes, dataSize)) return EFI_WRITE_PROTECTED;
  if (attributes != MOR_ATTRIBUTES || (dataSize != 1 && dataSize != MOR_LOCK_KEY_SIZE)) return EFI_INVALID_PARAMETER;

  if (u.MorLockState == MOR_LOCK_WITHOUT_KEY) return EFI_ACCESS_DENIED;
  if (u.MorLockState == MOR_LOCK_WITH_KEY) {
    if (dataSize != MOR_LOCK_KEY_SIZE) return EFI_ACCESS_DENIED;
    // One attempt per key: it is gone whatever the outcome.
    bool equal = KeyEquals(data, u.morKey);
    ZeroMem(u.morKey, sizeof u.morKey);
    if (!equal) {
      LockWithoutKey(d, write);
      return EFI_ACCESS_DENIED;
    }
    EFI_STATUS s = MorWriteByte(d, MorLockName, &gMorLockGuid, MOR_LOCK_UNLOCKED, write);
    if (EFI_ERROR(s)) {
      LockWithoutKey(d, write);
      return s;
    }
    u.MorLockState = MOR_LOCK_UNLOCKED;
    return s;
  }

  if (dataSize == 1) {
    if (data[0] == MOR_LOCK_UNLOCKED) return EFI_UNSUPPORTED;
    if (data[0] != MOR_LOCK_WITHOUT_KEY) return EFI_INVALID_PARAMETER;
    EFI_STATUS s = MorWriteByte(d, MorLockName, &gMorLockGuid, MOR_LOCK_WITHOUT_KEY, write);
    if (!EFI_ERROR(s)) u.MorLockState = MOR_LOCK_WITHOUT_KEY;
    return s;
  }
  // A keyed lock stores only that it is keyed; the key stays in SMRAM. Any 8 bytes are a key, zeros
  // included: the state, not the key cell, says whether a key is held.
  EFI_STATUS s = MorWriteByte(d, MorLockName, &gMorLockGuid, MOR_LOCK_WITH_KEY, write);
  if (!EFI_ERROR(s)) {
    CopyMem(u.morKey, data, MOR_LOCK_KEY_SIZE);
    u.MorLockState = MOR_LOCK_WITH_KEY;
  }
  return s;
}

EFI_STATUS FilterMor(VarDriver* d, UINT32 attributes, UINTN dataSize, const UINT8* data) {
  if (attributes != MOR_ATTRIBUTES || dataSize != 1 || data == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 value = data[0];
  if ((value & ~(MOR_CLEAR_MEMORY | MOR_DISABLE_AUTO_DETECT)) != 0 || value == MOR_DISABLE_AUTO_DETECT) {
    return EFI_INVALID_PARAMETER;
  }
  return d->update.MorLockState != MOR_LOCK_UNLOCKED ? EFI_ACCESS_DENIED : EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS MorWriteByte(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8 value, MOR_WRITE write) {
  // Sized for the longer of the two names with its terminator; write takes non-const pointers, so
  // it gets copies.
  CHAR16 n[sizeof MorLockName / sizeof(CHAR16)];
  if (StrCpyS(n, sizeof n / sizeof(CHAR16), name) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  EFI_GUID g = *guid;
  UINT8 byte = value;
  return write(d, n, &g, MOR_ATTRIBUTES, sizeof byte, &byte);
}

EFI_STATUS MorReplaceByte(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8 value, MOR_WRITE write) {
  EFI_STATUS s = MorWriteByte(d, name, guid, value, write);
  if (!EFI_ERROR(s)) return s;
  CHAR16 n[sizeof MorLockName / sizeof(CHAR16)];
  if (StrCpyS(n, sizeof n / sizeof(CHAR16), name) != EFI_SUCCESS) return EFI_INVALID_PARAMETER;
  EFI_GUID g = *guid;
  // Zero attributes and size ask for a delete. Its status is dropped because the second write
  // decides the result.
  write(d, n, &g, 0, 0, nullptr);
  return MorWriteByte(d, name, guid, value, write);
}

EFI_STATUS MorFilter(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data,
                     MOR_WRITE write) {
  if (!d->update.MorEnabled) return EFI_UNSUPPORTED;
  const UINT8* bytes = static_cast<const UINT8*>(data);
  if (IsVariable(name, guid, MorLockName, gMorLockGuid)) return FilterMorLock(d, attributes, dataSize, bytes, write);
  if (IsVariable(name, guid, MorName, gMorGuid)) return FilterMor(d, attributes, dataSize, bytes);
  return EFI_UNSUPPORTED;
}
