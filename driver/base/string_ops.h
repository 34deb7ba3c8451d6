// Bounded string operations on UTF-16 (arrays of 16-bit units ending with a 0 unit) and ASCII text.
// No operation scans more than STRING_SCAN_LIMIT characters.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr UINTN STRING_SCAN_LIMIT = 1000000;

// Compares at most n units; the difference of the units where the strings first differ or either
// ends, 0 when n is 0 or they agree over n units.
INTN StrnCmp(const CHAR16* a, const CHAR16* b, UINTN n);
// True when a and b hold the same units up to and including their 0 unit (within STRING_SCAN_LIMIT
// units): the comparison of variable names.
bool StrEqual(const CHAR16* a, const CHAR16* b);
// True when a variable's name and GUID are the wanted ones; false for a null name or GUID.
bool IsVariable(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wantedName, const EFI_GUID& wantedGuid);
// Index of the first 0 unit, or max when none lies in the first max units; 0 for null or max 0.
UINTN StrnLenS(const CHAR16* s, UINTN max);
// Copies src with its 0 unit into dest, which holds destMax units.
EFI_STATUS StrCpyS(CHAR16* dest, UINTN destMax, const CHAR16* src);
// 0 for null; STRING_SCAN_LIMIT + 1 when no 0 byte lies within STRING_SCAN_LIMIT characters.
UINTN AsciiStrLen(const CHAR8* s);
// Decimal text after leading blanks, tabs and zeros, up to the first non-digit. end is not written.
// 64-bit overflow: all ones and EFI_UNSUPPORTED.
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, CHAR8** end, UINT64* value);
