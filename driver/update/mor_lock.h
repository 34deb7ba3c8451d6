// The TCG memory-overwrite request (MOR) and its lock. From SMM ready-to-lock on, the filter in front
// of every caller's SetVariable keeps MOR unchangeable while locked and enforces the lock states:
// locked without key until the next start, or locked with an 8-byte key that one write may present.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

inline constexpr CHAR16 MorName[] = u"MemoryOverwriteRequestControl";
inline constexpr EFI_GUID gMorGuid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr CHAR16 MorLockName[] = u"MemoryOverwriteRequestControlLock";
inline constexpr EFI_GUID gMorLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
inline constexpr UINT32 MOR_ATTRIBUTES = 0x07;
inline constexpr UINTN MOR_LOCK_KEY_SIZE = 8;

// Stored values of the MOR lock variable.
enum : UINT8 { MOR_LOCK_UNLOCKED = 0, MOR_LOCK_WITHOUT_KEY = 1, MOR_LOCK_WITH_KEY = 2 };
enum : UINT8 { MOR_CLEAR_MEMORY = 0x01, MOR_DISABLE_AUTO_DETECT = 0x10 };

// The write the filter stores its own values through (the normal SetVariable with the peer copy).
typedef EFI_STATUS (*MOR_WRITE)(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                                VOID* data);

// EFI_UNSUPPORTED: not a request the filter handles; the normal write follows. Any other status is the
// request's answer; a lock change is made only once write has stored it.
EFI_STATUS MorFilter(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data,
                     MOR_WRITE write);
// Writes one byte to a MOR variable with MOR_ATTRIBUTES through write.
EFI_STATUS MorWriteByte(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8 value, MOR_WRITE write);
// The same; a variable of other attributes that refuses the write is deleted first.
EFI_STATUS MorReplaceByte(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINT8 value, MOR_WRITE write);
