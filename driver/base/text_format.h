// The UTF-16 formatter and the status names it writes for %r, with the bounded string operations.
#pragma once

#include <stdarg.h>

#include "common/efi_types.h"
#include "base/string_ops.h"

// Writes format with its arguments into buffer (bufferSize bytes): at most bufferSize / 2 units,
// the terminating 0 included, cut to fit. Answers the units written without the 0. Nothing is
// written and 0 is answered for a null buffer or format, size 0, or more than STRING_SCAN_LIMIT units.
//   %[-0+ ,][width|*][.precision|*][L|l]type, type one of d u x X p c s S a g t r %
UINTN UnicodeSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...);
UINTN UnicodeVSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, va_list args);

// The name %r writes for a status ("Success", "Not Found", ...), or null when it has none.
const CHAR8* StatusName(EFI_STATUS status);
// Writes what %r writes for status; answers the units written without the 0.
UINTN StatusToText(EFI_STATUS status, CHAR16* buffer, UINTN bufferSize);
