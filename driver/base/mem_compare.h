// Byte comparison for the driver (no C library beyond the memory primitives).
#pragma once

#include "common/efi_types.h"

// 0 when equal, else the difference of the first differing bytes.
INTN CompareMem(const VOID* a, const VOID* b, UINTN n);
