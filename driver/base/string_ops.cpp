/*
 * Compares, measures, copies and parses text under one scan limit, so that a missing terminator
 * cannot make a loop run on without end. StrEqual and IsVariable rest on StrnCmp, StrCpyS on
 * StrnLenS, and the decimal parser checks its input with AsciiStrLen first.
 */
#include "base/string_ops.h"

INTN StrnCmp(const CHAR16* a, const CHAR16* b, UINTN n) {
  if (n == 0 || a == b) return 0;
  // A missing string compares as an empty one.
  const CHAR16 empty = 0;
  if (a == nullptr) a = &empty;
  if (b == nullptr) b = &empty;
  if (n > STRING_SCAN_LIMIT) n = STRING_SCAN_LIMIT;
  UINTN i = 0;
  while (i + 1 < n && a[i] != 0 && b[i] != 0 && a[i] == b[i]) ++i;
  // The loop stops at index n - 1 at the latest, so this reads within n units; equal strings end
  // with a zero difference.
  return static_cast<INTN>(a[i]) - static_cast<INTN>(b[i]);
}

bool StrEqual(const CHAR16* a, const CHAR16* b) { return StrnCmp(a, b, STRING_SCAN_LIMIT) == 0; }

bool IsVariable(const CHAR16* name, const EFI_GUID* guid, const CHAR16* wantedName, const EFI_GUID& wantedGuid) {
  return name != nullptr && guid != nullptr && CompareGuid(guid, &wantedGuid) && StrEqual(name, wantedName);
}

UINTN StrnLenS(const CHAR16* s, UINTN max) {
  if (s == nullptr || max == 0) return 0;
  const UINTN limit = max < STRING_SCAN_LIMIT ? max : STRING_SCAN_LIMIT;
  UINTN n = 0;
  while (n < limit && s[n] != 0) ++n;
  // Reaching the limit answers max, even when max is larger than the scan limit, so callers test
  // for max alone.
  return n == limit ? max : n;
}

EFI_STATUS StrCpyS(CHAR16* dest, UINTN destMax, const CHAR16* src) {
  if (dest == nullptr || src == nullptr || destMax == 0 || destMax > STRING_SCAN_LIMIT) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN length = StrnLenS(src, destMax);
  if (length >= destMax) return EFI_BUFFER_TOO_SMALL;
  const UINT64 d0 = reinterpret_cast<UINT64>(dest);
  const UINT64 d1 = d0 + destMax * sizeof(CHAR16);
  const UINT64 s0 = reinterpret_cast<UINT64>(src);
  const UINT64 s1 = s0 + (length + 1) * sizeof(CHAR16);
  // Both ranges are half open and the source range includes its 0 unit; buffers that merely touch
  // are accepted.
  if (d0 < s1 && s0 < d1) return EFI_ACCESS_DENIED;
  for (UINTN i = 0; i < length; ++i) dest[i] = src[i];
  dest[length] = 0;
  return EFI_SUCCESS;
}

UINTN AsciiStrLen(const CHAR8* s) {
  if (s == nullptr) return 0;
  UINTN n = 0;
  while (n < STRING_SCAN_LIMIT && s[n] != 0) ++n;
  return n == STRING_SCAN_LIMIT ? STRING_SCAN_LIMIT + 1 : n;
}

EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, CHAR8**, UINT64* value) {
  if (s == nullptr || value == nullptr || AsciiStrLen(s) > STRING_SCAN_LIMIT) return EFI_INVALID_PARAMETER;
  while (*s == ' ' || *s == '\t') ++s;
  while (*s == '0') ++s;
  UINT64 result = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    const UINT64 digit = static_cast<UINT64>(*s - '0');
    // Tests before multiplying: after 1844674407370955161 a digit 5 still fits in 64 bits, while 6
    // is refused.
    if (result > (~0ull - digit) / 10) {
      *value = ~0ull;
      return EFI_UNSUPPORTED;
    }
    result = result * 10 + digit;
  }
  *value = result;
  return EFI_SUCCESS;
}
