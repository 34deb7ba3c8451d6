/*
 * Turns a calendar date and time into a count of seconds by adding up whole years, then whole
 * months, then days, and scaling the total with the time of day. It works on its arguments alone
 * and keeps no state.
 */
#include "auth/calendar.h"

namespace {

constexpr UINT64 kEpochYear = 1970;
constexpr UINT64 kMaxMonth = 12;
constexpr UINT64 kMaxDay = 31;
constexpr UINT64 kMaxHour = 23;
constexpr UINT64 kMaxMinute = 59;
constexpr UINT64 kMaxSecond = 60;  // a leap second
constexpr UINT64 kSecondsPerDay = 86400;
constexpr UINT64 kSecondsPerHour = 3600;
constexpr UINT64 kSecondsPerMinute = 60;
constexpr UINT64 kDaysPerYear = 365;
constexpr UINT64 kDaysPerLeapYear = 366;
constexpr UINT64 kFebruary = 2;
constexpr UINT64 kFebruaryLeapDays = 29;
constexpr UINT8 kDaysInMonth[kMaxMonth] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeapYear(UINT64 year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

}  // namespace

bool SecondsSince1970(UINT64 year, UINT64 month, UINT64 day, UINT64 hour, UINT64 minute, UINT64 second,
                      UINT64* seconds) {
  *seconds = 0;
  // These bounds come before the loops because month also limits the index into kDaysInMonth. A
  // refused date leaves *seconds at 0.
  if (year < kEpochYear || month < 1 || month > kMaxMonth || day < 1 || day > kMaxDay || hour > kMaxHour ||
      minute > kMaxMinute || second > kMaxSecond) {
    return false;
  }
  UINT64 days = 0;
  // Only completed years count. For 2000-03-01, 1970 to 1999 give 10957 days, January and the leap
  // February add 60, and 11017 * 86400 is 951868800.
  for (UINT64 y = kEpochYear; y < year; ++y) days += IsLeapYear(y) ? kDaysPerLeapYear : kDaysPerYear;
  for (UINT64 m = 1; m < month; ++m) {
    days += (m == kFebruary && IsLeapYear(year)) ? kFebruaryLeapDays : kDaysInMonth[m - 1];
  }
  // Days count from 1, so the first of a month adds nothing.
  days += day - 1;
  *seconds = days * kSecondsPerDay + hour * kSecondsPerHour + minute * kSecondsPerMinute + second;
  return true;
}
