// Time stamps of time-based authenticated writes: the calendar conversion and the rules that keep the
// stamp moving forward. The writes are made in Setup Mode, where key databases take a well-formed
// descriptor without a signature check, so that each case can set any stamp on an efitools file.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticated_write.h"
#include "secure_boot_fixture.h"

namespace sbtest {
namespace {

// The empty initialiser zeroes Nanosecond, TimeZone, Daylight and both pads, which a stamp needs
// to be accepted. Ranges are not checked, so the cases can build impossible dates.
EFI_TIME Time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  return t;
}

// A refused time is recorded as a test failure but does not stop the caller, which goes on with
// whatever value was written.
uint64_t Seconds(const EFI_TIME& t) {
  uint64_t s = 0;
  EXPECT_EQ(EfiTimeToSeconds(&t, &s), EFI_SUCCESS);
  return s;
}

TEST(EfiTimeToSeconds, CountsFrom1970WithEveryMonthUpTo31Days) {
  EXPECT_EQ(Seconds(Time(1970, 1, 1)), 0u);
  EXPECT_EQ(Seconds(Time(2024, 1, 1, 0, 0, 0)), 1704067200u);
  // Days up to 31 are taken in any month and run over into the next: February 2023 has 28 days, so
  // the 31st is three days later, March 3rd. In leap year 2024 it is March 2nd.
  EXPECT_EQ(Seconds(Time(2023, 2, 31)), Seconds(Time(2023, 3, 3)));
  EXPECT_EQ(Seconds(Time(2024, 2, 31)), Seconds(Time(2024, 3, 2)));
  // Second 60 is allowed and counts as the first second of the next minute, here of the next year.
  EXPECT_EQ(Seconds(Time(2000, 12, 31, 23, 59, 60)), Seconds(Time(2001, 1, 1)));
  // Each value lies just outside one limit: the year below 1970, month 0 and 13, day 0 and 32,
  // hour 24, minute 60, second 61.
  const EFI_TIME refused[] = {Time(1969, 12, 31, 23, 59, 59), Time(2024, 13, 1), Time(2024, 0, 1), Time(2024, 1, 32),
                              Time(2024, 1, 0), Time(2024, 1, 1, 24), Time(2024, 1, 1, 0, 60), Time(2024, 1, 1, 0, 0, 61)};
  for (const EFI_TIME& t : refused) {
    // Starts at 1 so that the zero checked below must have been written by the refusing call.
    uint64_t s = 1;
    EXPECT_EQ(EfiTimeToSeconds(&t, &s), EFI_INVALID_PARAMETER) << t.Year << "-" << +t.Month << "-" << +t.Day;
    EXPECT_EQ(s, 0u);
  }
}

struct StampCase {
  const char* what;
  std::optional<EFI_TIME> stored;  // a first write with this stamp
  EFI_TIME stamp;
  bool append;
  EFI_STATUS expected;
};

// Works on its own copy of the time, so kMay stays unchanged for the other cases. The plain
// function pointer accepts only lambdas without captures.
EFI_TIME With(EFI_TIME t, void (*change)(EFI_TIME&)) {
  change(t);
  return t;
}

// Both times are defined ahead of the table because it copies them while it is initialised, and
// objects in one file are initialised in order of definition.
const EFI_TIME kZero{};
const EFI_TIME kMay = Time(2024, 5, 1, 12);

// A plain write needs a well-formed stamp that is strictly newer than the stored one; an append
// passes even with an older or malformed stamp. The zero stamp is good for a new variable only.
// February 31st shows that converted times are compared: in 2023 it becomes March 3rd and beats a
// stored March 2nd, in 2024 it becomes March 2nd, equal to the stored stamp, and is refused.
const StampCase kStampCases[] = {
    {"zero_stamp_for_a_new_variable", std::nullopt, kZero, false, EFI_SUCCESS},
    {"zero_stamp_over_an_existing_one", kZero, kZero, false, EFI_SECURITY_VIOLATION},
    {"newer_stamp", kMay, Time(2024, 5, 1, 12, 0, 1), false, EFI_SUCCESS},
    {"equal_stamp", kMay, kMay, false, EFI_SECURITY_VIOLATION},
    {"older_stamp", kMay, Time(2024, 4, 30), false, EFI_SECURITY_VIOLATION},
    {"equal_stamp_as_append", kMay, kMay, true, EFI_SUCCESS},
    {"older_stamp_as_append", kMay, Time(2024, 4, 30), true, EFI_SUCCESS},
    {"year_before_1970", std::nullopt, Time(1969, 12, 31), false, EFI_SECURITY_VIOLATION},
    {"year_before_1970_as_append", std::nullopt, Time(1969, 12, 31), true, EFI_SUCCESS},
    {"month_13", std::nullopt, Time(2024, 13, 1), false, EFI_SECURITY_VIOLATION},
    {"february_31st_after_march_2nd", Time(2023, 3, 2), Time(2023, 2, 31), false, EFI_SUCCESS},
    {"february_31st_of_a_leap_year_is_march_2nd", Time(2024, 3, 2), Time(2024, 2, 31), false, EFI_SECURITY_VIOLATION},
    {"leap_second", Time(2024, 1, 1, 23, 59, 59), Time(2024, 1, 1, 23, 59, 60), false, EFI_SUCCESS},
    {"nanosecond", std::nullopt, With(kMay, [](EFI_TIME& t) { t.Nanosecond = 1; }), false, EFI_SECURITY_VIOLATION},
    {"time_zone", std::nullopt, With(kMay, [](EFI_TIME& t) { t.TimeZone = 60; }), false, EFI_SECURITY_VIOLATION},
    {"daylight", std::nullopt, With(kMay, [](EFI_TIME& t) { t.Daylight = 1; }), false, EFI_SECURITY_VIOLATION},
    {"pad1", std::nullopt, With(kMay, [](EFI_TIME& t) { t.Pad1 = 1; }), false, EFI_SECURITY_VIOLATION},
    {"pad2", std::nullopt, With(kMay, [](EFI_TIME& t) { t.Pad2 = 1; }), false, EFI_SECURITY_VIOLATION},
    {"nanosecond_as_append", std::nullopt, With(kMay, [](EFI_TIME& t) { t.Nanosecond = 1; }), true, EFI_SUCCESS},
};

class TimeStampRules : public SecureBootTest, public ::testing::WithParamInterface<StampCase> {
 public:
  // An efitools update of db (Setup Mode: not verified) with the stamp put in.
  std::filesystem::path Update(const EFI_TIME& stamp, bool append, const std::string& file) {
    harness::SignOptions o;
    o.append = append;
    Bytes auth = keys().Read(keys().Sign("db", keys().Esl(DbKey(), kOwner), DbKey(), o));
    // The file begins with the EFI_TIME of its descriptor, so this replaces the stamp and nothing
    // else. The signature was made over the former stamp and no longer fits, which is why these
    // cases depend on Setup Mode.
    std::memcpy(auth.data(), &stamp, sizeof stamp);
    return Save(file, auth);
  }
};

TEST_P(TimeStampRules, StampMovesForwardOnly) {
  const StampCase& c = GetParam();
  Boot();
  // Cases without a stored stamp skip this write, so their update creates the variable.
  if (c.stored) {
    ASSERT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, kKeyAttributes, Update(*c.stored, false, "first")),
              EFI_SUCCESS);
  }
  const std::filesystem::path update = Update(c.stamp, c.append, "second");
  // The attributes must agree with the append flag given to Update, since they are what makes the
  // write an append.
  const uint32_t attributes = c.append ? kAppendAttributes : kKeyAttributes;
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(WriteFile(u"db", gEfiImageSecurityDatabaseGuid, attributes, update), EFI_SUCCESS);
    // The expected content is one copy of the list for appends too: appending an entry that db
    // already holds does not add it twice.
    EXPECT_EQ(Get(u"db", gEfiImageSecurityDatabaseGuid), keys().Read(keys().Esl(DbKey(), kOwner)));
  } else {
    ExpectRefused(c.expected, u"db", gEfiImageSecurityDatabaseGuid, attributes, update);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeStampRules, ::testing::ValuesIn(kStampCases),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace sbtest
