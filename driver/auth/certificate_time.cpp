/*
 * Converts the text of a certificate time into seconds since 1970. The tag selects how many year
 * digits to expect, after which both forms share the same two-digit fields at fixed offsets.
 * Calendar checks and the arithmetic are left to SecondsSince1970, whose refusal is reported
 * separately from a malformed text.
 */
#include "auth/certificate_time.h"

#include "auth/calendar.h"
#include "auth/der_reader.h"
#include "base/string_ops.h"

namespace {

// YYMMDDHHMMSSZ is 13 characters; with a four-digit year it is 15, and a fraction can make a
// GeneralizedTime longer.
constexpr UINT32 kUtcTimeLength = 13;
constexpr UINT32 kGeneralizedTimeMinLength = 15;
constexpr UINT8 kZuluMark = 'Z';
constexpr UINTN kUtcYearDigits = 2;
constexpr UINTN kGeneralizedYearDigits = 4;
constexpr UINTN kFieldDigits = 2;
constexpr UINT64 kUtcCenturyPivot = 50;
constexpr UINT64 kUtcLowCentury = 2000;
constexpr UINT64 kUtcHighCentury = 1900;

constexpr UINT64 kEpochYear = 1970;

// One field of `digits` characters through the firmware's decimal parser (leading blanks and zeros
// skipped, digits up to the first non-digit, 0 when there are none).
UINT64 ReadField(const UINT8* text, UINTN digits) {
  // Sized for the longest field plus its terminator, so digits must not exceed four.
  CHAR8 field[kGeneralizedYearDigits + 1];
  for (UINTN i = 0; i < digits; ++i) field[i] = static_cast<CHAR8>(text[i]);
  field[digits] = 0;
  UINT64 value = 0;
  if (AsciiStrDecimalToUint64S(field, nullptr, &value) != EFI_SUCCESS) return 0;
  return value;
}

}  // namespace

bool ParseTime(const UINT8* contents, UINT32 length, UINT32 tag, UINT32* seconds, bool* outOfRange) {
  if (outOfRange != nullptr) *outOfRange = false;
  UINT64 year;
  const UINT8* fields;
  if (tag == DER_TAG_UTC_TIME) {
    if (length != kUtcTimeLength || contents[kUtcTimeLength - 1] != kZuluMark) return false;
    year = ReadField(contents, kUtcYearDigits);
    // Two-digit years below 50 belong to 2000 and the rest to 1900: 49 becomes 2049 and 50 becomes
    // 1950.
    year += year < kUtcCenturyPivot ? kUtcLowCentury : kUtcHighCentury;
    fields = contents + kUtcYearDigits;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    if (length < kGeneralizedTimeMinLength || contents[length - 1] != kZuluMark) return false;
    year = ReadField(contents, kGeneralizedYearDigits);
    fields = contents + kGeneralizedYearDigits;
  } else {
    return false;
  }
  const UINT64 month = ReadField(fields, kFieldDigits);
  const UINT64 day = ReadField(fields + kFieldDigits, kFieldDigits);
  const UINT64 hour = ReadField(fields + 2 * kFieldDigits, kFieldDigits);
  const UINT64 minute = ReadField(fields + 3 * kFieldDigits, kFieldDigits);
  // Nothing after the seconds is read, so 20240102030405.5Z gives second 5.
  const UINT64 second = ReadField(fields + 4 * kFieldDigits, kFieldDigits);

  // Answered before the calendar check, so the other fields of such a date are not validated.
  if (year < kEpochYear) {
    *seconds = 0;
    return true;
  }
  UINT64 total = 0;
  if (!SecondsSince1970(year, month, day, hour, minute, second, &total)) {
    if (outOfRange != nullptr) *outOfRange = true;
    return false;
  }
  *seconds = static_cast<UINT32>(total);
  return true;
}
