// Copies out of memory that code outside SMM can change while SMM reads it (a communication buffer):
// every source byte is fetched exactly once, so a check made on the copy holds for the copy. A library
// memmove may load some bytes twice (overlapping loads at the ends of a block), and a second load can
// see another value than the first.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Copies n bytes from outside into dst; each byte of [src, src + n) is read by one load only.
VOID CopyFromOutside(VOID* dst, const VOID* src, UINTN n);
// Copies n bytes from SMRAM to outside with volatile stores, so that they stay in program order with the
// loads above.
VOID CopyToOutside(VOID* dst, const VOID* src, UINTN n);
// A fresh SMM pool block holding a copy of n bytes from outside (fetched as above); null when the pool
// has no room.
VOID* AllocateCopyFromOutside(VarDriver* d, UINTN n, const VOID* src);
