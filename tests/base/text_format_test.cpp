/*
 * Checks the formatter, the status names and the bounded string helpers, mostly with plain buffers
 * and no simulated driver. Formatter sizes are in bytes, while the wide-string helpers count
 * characters, and results are narrowed to ordinary strings for comparison. Shared themes are exact
 * room for the terminator, untouched memory after a refusal and a common upper limit on scanned
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/efi_time.h"
#include "common/guid.h"
#include "platform/status_name.h"
#include "base/text_format.h"

namespace {

std::string Narrow(const CHAR16* s) { return sim::NarrowText(s); }

// Formats into 256 characters and checks, on every call, that the returned count equals the text
// length without the terminator. Expected texts must therefore stay shorter than the buffer.
template <typename... A>
std::string Print(const CHAR16* format, A... args) {
  CHAR16 buffer[256];
  const UINTN n = UnicodeSPrint(buffer, sizeof(buffer), format, args...);
  EXPECT_EQ(n, std::u16string(buffer).size());
  return Narrow(buffer);
}

// The size is in bytes: 18 hold nine characters, which is the eight of the name plus the
// terminator. With 16 bytes only seven remain, so the last digit is lost but the text is still
// terminated. The filler characters reveal a write beyond the given size.
TEST(UnicodeSPrint, BootOptionNameFitsOrIsCut) {
  CHAR16 buffer[16];
  for (auto& c : buffer) c = u'#';
  EXPECT_EQ(UnicodeSPrint(buffer, 18, u"Boot%04X", 0x1A), 8u);
  EXPECT_EQ(Narrow(buffer), "Boot001A");
  EXPECT_EQ(buffer[9], u'#') << "nothing written past the 18 bytes";

  for (auto& c : buffer) c = u'#';
  EXPECT_EQ(UnicodeSPrint(buffer, 16, u"Boot%04X", 0x1A), 7u);
  EXPECT_EQ(Narrow(buffer), "Boot001");
  EXPECT_EQ(buffer[8], u'#');
}

// A null pointer, a size below one character or a size above the limit is refused before anything
// is written. A size of 2 is valid: the terminator is stored and the count is 0.
TEST(UnicodeSPrint, RefusesUnusableArguments) {
  CHAR16 buffer[8] = {u'#', u'#'};
  EXPECT_EQ(UnicodeSPrint(nullptr, 16, u"x"), 0u);
  EXPECT_EQ(UnicodeSPrint(buffer, 16, nullptr), 0u);
  EXPECT_EQ(UnicodeSPrint(buffer, 0, u"x"), 0u);
  EXPECT_EQ(UnicodeSPrint(buffer, 1, u"x"), 0u);
  EXPECT_EQ(UnicodeSPrint(buffer, (STRING_SCAN_LIMIT + 1) * 2, u"x"), 0u);
  EXPECT_EQ(buffer[0], u'#');
  EXPECT_EQ(UnicodeSPrint(buffer, 2, u"abc"), 0u);
  EXPECT_EQ(buffer[0], 0) << "room for the terminator only";
}

// Owns both strings, since the rows are built from temporary results.
struct Case {
  std::string expected;
  std::string got;
};

// Every row formats its text while the array is being built, and the loop at the end only
// compares. A null string, GUID or time prints a placeholder instead of being followed, and an
// unknown conversion letter such as q prints itself.
TEST(UnicodeSPrint, Conversions) {
  // Passed by address below, as is the time; the formatter receives pointers for both.
  const EFI_GUID guid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  EFI_TIME time{};
  time.Year = 2026;
  time.Month = 12;
  time.Day = 2;
  time.Hour = 7;
  time.Minute = 5;
  // Precision sets the least number of digits and width the least number of characters. For -7
  // with "%62.58d", 57 zeros and the 7 make 58 digits, the sign makes 59, and three blanks fill up
  // to 62. With "%,.7d", 1234 becomes 0001234 first and is then grouped as 0,001,234. Lower-case x
  // also gives capital digits but pads with blanks, where X pads with zeros. The smallest negative
  // values are included because their magnitude does not fit the signed type.
  const Case cases[] = {
      {"12345", Print(u"%04X", 0x12345)},  // the width is a minimum
      {"AB", Print(u"%X", 0xAB)},
      {"00AB", Print(u"%4X", 0xAB)},  // X pads with zeros without the 0 flag
      {"AB  ", Print(u"%-4X", 0xAB)},
      {"ab=  AB", "ab=" + Print(u"%4x", 0xAB)},
      {"-42|42   |0042|+7| 7", Print(u"%d|%-5d|%04d|%+d|% d", -42, 42, 42, 7, 7)},
      {"-2147483648", Print(u"%d", static_cast<int>(0x80000000u))},
      {"4294967295", Print(u"%u", 0xFFFFFFFFu)},
      {"18446744073709551615", Print(u"%lu", ~0ull)},
      {"-9223372036854775808", Print(u"%Ld", static_cast<INT64>(0x8000000000000000ull))},
      {"FFFFFFFF", Print(u"%x", 0xFFFFFFFFu)},
      {"123456789ABCDEF0", Print(u"%lX", 0x123456789ABCDEF0ull)},
      {"00042", Print(u"%.5d", 42)},
      {std::string(59, '0') + "1", Print(u"%.60d", 1)},  // the precision is a minimum, however large
      {"   -" + std::string(57, '0') + "7", Print(u"%62.58d", -7)},
      {std::string(49, '0') + "F", Print(u"%.50X", 0xFu)},
      {"0,001,234", Print(u"%,.7d", 1234)},
      {"1,234,567", Print(u"%,d", 1234567)},
      {"   12", Print(u"%*d", 5, 12)},
      {"A", Print(u"%c", u'A')},
      {"[  abc][abc  ][ab]", Print(u"[%5s][%-5s][%.2s]", u"abc", u"abc", u"abc")},
      {"wide", Print(u"%S", u"wide")},
      {"ascii", Print(u"%a", "ascii")},
      {"<null string>|<null string>", Print(u"%s|%a", static_cast<const CHAR16*>(nullptr),
                                             static_cast<const char*>(nullptr))},
      {"8BE4DF61-93CA-11D2-AA0D-00E098032B8C", Print(u"%g", &guid)},
      {"<null guid>", Print(u"%g", static_cast<const EFI_GUID*>(nullptr))},
      {"12/02/2026  07:05", Print(u"%t", &time)},
      {"<null time>", Print(u"%t", static_cast<const EFI_TIME*>(nullptr))},
      {"Not Found", Print(u"%r", EFI_NOT_FOUND)},
      {"800000000000005F", Print(u"%r", STATUS_PASSWORD_HANDLED)},
      {"00000006", Print(u"%r", static_cast<EFI_STATUS>(6))},
      {"100% sure", Print(u"100%% sure")},
      {"q", Print(u"%q")},
      {"0000000000001000", Print(u"%p", reinterpret_cast<void*>(0x1000))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Names are matched on the whole value, and anything without a name falls back to hexadecimal
// digits. Codes 29 and 30 have names of their own although they are reserved.
TEST(StatusNames, EveryNamedStatus) {
  const std::pair<EFI_STATUS, const char*> table[] = {
      {EFI_SUCCESS, "Success"},
      {EFI_WARN_UNKNOWN_GLYPH, "Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, "Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, "Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, "Warning Buffer Too Small"},
      {EFI_WARN_STALE_DATA, "Warning Stale Data"},
      {EFI_LOAD_ERROR, "Load Error"},
      {EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {EFI_UNSUPPORTED, "Unsupported"},
      {EFI_BAD_BUFFER_SIZE, "Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, "Buffer Too Small"},
      {EFI_NOT_READY, "Not Ready"},
      {EFI_DEVICE_ERROR, "Device Error"},
      {EFI_WRITE_PROTECTED, "Write Protected"},
      {EFI_OUT_OF_RESOURCES, "Out of Resources"},
      {EFI_VOLUME_CORRUPTED, "Volume Corrupt"},
      {EFI_VOLUME_FULL, "Volume Full"},
      {EFI_NO_MEDIA, "No Media"},
      {EFI_MEDIA_CHANGED, "Media changed"},
      {EFI_NOT_FOUND, "Not Found"},
      {EFI_ACCESS_DENIED, "Access Denied"},
      {EFI_NO_RESPONSE, "No Response"},
      {EFI_NO_MAPPING, "No mapping"},
      {EFI_TIMEOUT, "Time out"},
      {EFI_NOT_STARTED, "Not started"},
      {EFI_ALREADY_STARTED, "Already started"},
      {EFI_ABORTED, "Aborted"},
      {EFI_ICMP_ERROR, "ICMP Error"},
      {EFI_TFTP_ERROR, "TFTP Error"},
      {EFI_PROTOCOL_ERROR, "Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, "Incompatible Version"},
      {EFI_SECURITY_VIOLATION, "Security Violation"},
      {EFI_CRC_ERROR, "CRC Error"},
      {EFI_END_OF_MEDIA, "End of Media"},
      {EfiError(29), "Reserved (29)"},
      {EfiError(30), "Reserved (30)"},
      {EFI_END_OF_FILE, "End of File"},
      {EFI_INVALID_LANGUAGE, "Invalid Language"},
      {EFI_COMPROMISED_DATA, "Compromised Data"},
  };
  for (const auto& [status, name] : table) EXPECT_EQ(sim::StatusName(status), name) << std::hex << status;
  // The error bit is the top bit, so error 0 prints as 8 followed by zeros, and error 34 ends in
  // hexadecimal 22.
  EXPECT_EQ(sim::StatusName(EfiError(0)), "8000000000000000");
  EXPECT_EQ(sim::StatusName(EfiError(34)), "8000000000000022");
  // The low part is 1, the same as the first warning, so a lookup that ignored the high bits would
  // give the wrong name.
  EXPECT_EQ(sim::StatusName(StoreErasedInPlace), "4000000000000001");
}

// The result is the difference of the first unequal characters, with the terminator counting as 0.
// "ab" against "abc" gives 0 minus 'c', or -99, and the reverse gives 99. A count beyond the text
// is harmless because a shared terminator ends the comparison.
TEST(StrnCmp, StopsAtDifferenceEndOrCount) {
  EXPECT_EQ(StrnCmp(u"abc", u"abd", 3), u'c' - u'd');
  EXPECT_EQ(StrnCmp(u"abc", u"abd", 2), 0);
  EXPECT_EQ(StrnCmp(u"abc", u"abd", 0), 0);
  EXPECT_EQ(StrnCmp(u"ab", u"abc", 5), 0 - u'c');
  EXPECT_EQ(StrnCmp(u"abc", u"ab", 5), u'c');
  EXPECT_EQ(StrnCmp(u"same", u"same", 100), 0);
}

TEST(StrEqual, WholeNamesWithTheirTerminators) {
  EXPECT_TRUE(StrEqual(u"PlatformLang", u"PlatformLang"));
  EXPECT_TRUE(StrEqual(u"", u""));
  EXPECT_FALSE(StrEqual(u"Lang", u"PlatformLang"));
  EXPECT_FALSE(StrEqual(u"Lang", u"Langs")) << "a prefix is not the name";
  EXPECT_FALSE(StrEqual(u"Langs", u"Lang"));
  EXPECT_FALSE(StrEqual(u"lang", u"Lang"));
  // Both last characters have the low byte 0x01, so comparing only low bytes would call them
  // equal.
  EXPECT_FALSE(StrEqual(u"Wide\u0101", u"Wide\u0001"));
}

TEST(StrnLenS, Bounds) {
  EXPECT_EQ(StrnLenS(nullptr, 5), 0u);
  EXPECT_EQ(StrnLenS(u"", 5), 0u);
  EXPECT_EQ(StrnLenS(u"abc", 0), 0u);
  EXPECT_EQ(StrnLenS(u"abc", 10), 3u);
  // Without a terminator among the first four characters, the answer is the maximum itself.
  EXPECT_EQ(StrnLenS(u"abcdef", 4), 4u);
}

TEST(StrCpyS, CopiesWithinBounds) {
  CHAR16 dest[8];
  EXPECT_EQ(StrCpyS(dest, 8, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(dest), u"abc");
  // The capacity counts characters including the terminator, so "abc" needs 4 and is refused at 3.
  EXPECT_EQ(StrCpyS(dest, 4, u"abc"), EFI_SUCCESS) << "exactly room for the terminator";
  EXPECT_EQ(StrCpyS(dest, 3, u"abc"), EFI_BUFFER_TOO_SMALL) << "destMax equal to the length";
  EXPECT_EQ(StrCpyS(nullptr, 8, u"abc"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(dest, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(dest, 0, u"abc"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StrCpyS(dest, STRING_SCAN_LIMIT + 1, u"abc"), EFI_INVALID_PARAMETER);
}

// The text with its terminator fills indexes 0 to 6. A destination starting at 2 lies inside that
// range, and in the second call the source lies inside the destination. Indexes 8 to 15 are clear
// of it, so the last copy succeeds.
TEST(StrCpyS, RefusesOverlap) {
  CHAR16 buffer[16] = u"abcdef";
  EXPECT_EQ(StrCpyS(buffer + 2, 10, buffer), EFI_ACCESS_DENIED);
  EXPECT_EQ(StrCpyS(buffer, 10, buffer + 2), EFI_ACCESS_DENIED);
  EXPECT_EQ(std::u16string(buffer), u"abcdef") << "refused copies change nothing";
  EXPECT_EQ(StrCpyS(buffer + 8, 8, buffer), EFI_SUCCESS) << "adjacent ranges do not overlap";
}

TEST(AsciiStrLen, NullAndLimit) {
  EXPECT_EQ(AsciiStrLen(nullptr), 0u);
  EXPECT_EQ(AsciiStrLen(""), 0u);
  EXPECT_EQ(AsciiStrLen("hello"), 5u);
  std::string huge(STRING_SCAN_LIMIT + 10, 'x');
  // The scan gives up past the limit: ten characters too many still answer limit plus one, which
  // tells callers that the text is too long.
  EXPECT_EQ(AsciiStrLen(huge.c_str()), STRING_SCAN_LIMIT + 1);
  std::string exact(STRING_SCAN_LIMIT - 1, 'x');
  EXPECT_EQ(AsciiStrLen(exact.c_str()), STRING_SCAN_LIMIT - 1);
}

// Leading blanks and tabs are skipped, and parsing ends at the first character that is not a
// digit. Text without digits is a success with value 0. One more than the largest 64-bit value
// stores that largest value and answers unsupported. Overflow depends on the value and not on the
// digit count, so a long run of zeros before a 1 still gives 1.
TEST(AsciiStrDecimalToUint64S, ParsesAndSaturates) {
  struct Row {
    const char* text;
    EFI_STATUS status;
    UINT64 value;
  } rows[] = {
      {"  007a", EFI_SUCCESS, 7},
      {"\t 42", EFI_SUCCESS, 42},
      {"", EFI_SUCCESS, 0},
      {"abc", EFI_SUCCESS, 0},
      {"000", EFI_SUCCESS, 0},
      {"18446744073709551615", EFI_SUCCESS, ~0ull},
      {"18446744073709551616", EFI_UNSUPPORTED, ~0ull},
      {"99999999999999999999", EFI_UNSUPPORTED, ~0ull},
      {"00000000000000000000000000001", EFI_SUCCESS, 1},
  };
  for (const Row& r : rows) {
    // A starting value that no row expects shows that the result is stored in every case,
    // including zero and overflow.
    UINT64 value = 12345;
    EXPECT_EQ(AsciiStrDecimalToUint64S(r.text, nullptr, &value), r.status) << r.text;
    EXPECT_EQ(value, r.value) << r.text;
  }
  UINT64 value = 0;
  EXPECT_EQ(AsciiStrDecimalToUint64S(nullptr, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrDecimalToUint64S("1", nullptr, nullptr), EFI_INVALID_PARAMETER);
  std::string huge(STRING_SCAN_LIMIT + 1, '1');
  // Length is checked against the scan limit separately from overflow, hence the different error.
  EXPECT_EQ(AsciiStrDecimalToUint64S(huge.c_str(), nullptr, &value), EFI_INVALID_PARAMETER);
}

}  // namespace
