// ParseTime: the UTCTime and GeneralizedTime forms, the century rule, bounds and the epoch count.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "auth/certificate_time.h"
#include "auth/der_reader.h"

namespace {

struct TimeCase {
  const char* text;
  uint32_t tag;
  bool ok;
  bool outOfRange;
  uint32_t seconds;
};

// Seconds since the epoch of a proleptic Gregorian UTC date, computed by the C library.
uint32_t Epoch(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<uint32_t>(timegm(&t));
}

class ParseTimeTest : public testing::TestWithParam<TimeCase> {};

TEST_P(ParseTimeTest, Converts) {
  const TimeCase& c = GetParam();
  const std::string text = c.text;
  // An exactly-sized copy, so that a read past the contents shows under AddressSanitizer.
  std::vector<uint8_t> contents(text.begin(), text.end());
  uint32_t seconds = 0xDEADBEEF;
  bool outOfRange = false;
  ASSERT_EQ(ParseTime(contents.data(), static_cast<uint32_t>(contents.size()), c.tag, &seconds, &outOfRange), c.ok)
      << c.text;
  EXPECT_EQ(outOfRange, c.outOfRange) << c.text;
  if (c.ok) {
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
}

constexpr uint32_t U = DER_TAG_UTC_TIME;
constexpr uint32_t G = DER_TAG_GENERALIZED_TIME;

const TimeCase kTimeCases[] = {
    {"700101000000Z", U, true, false, 0},
    {"200101000000Z", U, true, false, Epoch(2020, 1, 1)},
    {"491231235959Z", U, true, false, Epoch(2049, 12, 31, 23, 59, 59)},
    {"500101000000Z", U, true, false, 0},  // 1950: before the epoch
    {"691231235959Z", U, true, false, 0},
    {"240229120000Z", U, true, false, Epoch(2024, 2, 29, 12)},
    {"000301000000Z", U, true, false, Epoch(2000, 3, 1)},  // 2000 is a leap year
    {"991231235960Z", U, true, false, Epoch(1999, 12, 31, 23, 59, 59) + 1},  // leap second
    {"200101000000", U, false, false, 0},    // no Z
    {"2001010000Z", U, false, false, 0},     // 11 characters
    {"2001010000000Z", U, false, false, 0},  // 14 characters
    {"200101000000+", U, false, false, 0},
    {"201301000000Z", U, false, true, 0},  // month 13
    {"200001000000Z", U, false, true, 0},  // month 0
    {"200100000000Z", U, false, true, 0},  // day 0
    {"200132000000Z", U, false, true, 0},  // day 32
    {"200231000000Z", U, true, false, Epoch(2020, 3, 2)},  // day 31 accepted in every month
    {"200101240000Z", U, false, true, 0},
    {"200101006000Z", U, false, true, 0},
    {"200101000061Z", U, false, true, 0},
    {"601301000000Z", U, true, false, 0},  // month 13 in 1960: before the epoch, time 0
    {"2A0101000000Z", U, true, false, Epoch(2002, 1, 1)},  // a field ends at its first non-digit
    {" 50101000000Z", U, true, false, Epoch(2005, 1, 1)},  // leading blank skipped
    {"20201231235959Z", G, true, false, Epoch(2020, 12, 31, 23, 59, 59)},
    {"19691231235959Z", G, true, false, 0},
    {"19001301000000Z", G, true, false, 0},
    {"20201231235959.123Z", G, true, false, Epoch(2020, 12, 31, 23, 59, 59)},  // fraction ignored
    {"20201231235959", G, false, false, 0},
    {"202012312359Z", G, false, false, 0},  // 13 characters
    {"20201231235959.1", G, false, false, 0},
    {"20201331235959Z", G, false, true, 0},
    {"21060207062816Z", G, true, false, 0},  // 2^32 seconds after the epoch wraps to 0 in 32 bits
    {"200101000000Z", 4, false, false, 0},    // not a time tag
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseTimeTest, testing::ValuesIn(kTimeCases));

}  // namespace
