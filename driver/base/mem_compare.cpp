// Byte comparison for the driver.
#include "base/mem_compare.h"

INTN CompareMem(const VOID* a, const VOID* b, UINTN n) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (UINTN i = 0; i < n; ++i) {
    // The bytes are unsigned and widened before the subtraction, so 0x80 against 0x01 gives 127.
    if (x[i] != y[i]) return static_cast<INTN>(x[i]) - static_cast<INTN>(y[i]);
  }
  return 0;
}

