// Single-fetch copies from memory outside SMRAM.
#include "base/outside_copy.h"

#include "base/smm_pool.h"
#include "common/bytes.h"

VOID CopyFromOutside(VOID* dst, const VOID* src, UINTN n) {
  // Volatile loads keep the compiler from merging, repeating or widening them into a library call.
  const volatile UINT8* from = static_cast<const volatile UINT8*>(src);
  UINT8* to = static_cast<UINT8*>(dst);
  UINTN i = 0;
  // Single bytes are read until the source is 8-byte aligned: a source address ending in 5 takes
  // three of them.
  while (i < n && (reinterpret_cast<UINTN>(from + i) & 7) != 0) {
    to[i] = from[i];
    ++i;
  }
  // i never exceeds n here, so n - i cannot wrap.
  for (; n - i >= 8; i += 8) {
    const UINT64 word = *reinterpret_cast<const volatile UINT64*>(from + i);
    // The destination may be unaligned, so the word goes through a local; CopyMem then reads that
    // local and not the outside memory.
    CopyMem(to + i, &word, 8);
  }
  for (; i < n; ++i) to[i] = from[i];
}

VOID CopyToOutside(VOID* dst, const VOID* src, UINTN n) {
  volatile UINT8* to = static_cast<volatile UINT8*>(dst);
  const UINT8* from = static_cast<const UINT8*>(src);
  UINTN i = 0;
  // Here the destination is aligned, because the volatile 8-byte access is the store.
  while (i < n && (reinterpret_cast<UINTN>(to + i) & 7) != 0) {
    to[i] = from[i];
    ++i;
  }
  for (; n - i >= 8; i += 8) {
    UINT64 word;
    CopyMem(&word, from + i, 8);
    *reinterpret_cast<volatile UINT64*>(to + i) = word;
  }
  for (; i < n; ++i) to[i] = from[i];
}

VOID* AllocateCopyFromOutside(VarDriver* d, UINTN n, const VOID* src) {
  VOID* copy = AllocatePool(d, n);
  if (copy != nullptr) CopyFromOutside(copy, src, n);
  return copy;
}
