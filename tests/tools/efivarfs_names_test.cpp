// The efivarfs names and contents of smmvar mount: what a file name means to the service, and which
// names and variables have no file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "smmvar/efivarfs_names.h"

namespace {

using smmvar::DecodeEfivarfsContent;
using smmvar::EfivarfsFileName;
using smmvar::ParseEfivarfsFileName;

// The same GUID as kGuidText in its binary form. The first three fields are integers, so on a
// little-endian machine their bytes in memory run opposite to the text: 0x8BE4DF61 is stored as 61
// DF E4 8B.
constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Lower case and 36 characters long; the length limits tested below subtract that 36.
const std::string kGuidText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

TEST(EfivarfsNames, ValidNamesParseToTheirUtf16UnitsAndComeBackWithALowerCaseGuid) {
  struct Case {
    std::string file;
    std::u16string name;
  };
  // A name may itself hold dashes, as abc-abc does, so the GUID has to be found by its fixed
  // length at the end, not at the first dash. In the last case 2, 3 and 4 bytes of UTF-8 become 1,
  // 1 and 2 UTF-16 units: U+1F600 needs the surrogate pair D83D DE00.
  const Case cases[] = {
      {"Boot0000-" + kGuidText, u"Boot0000"},
      {"Boot0000-8BE4DF61-93CA-11D2-AA0D-00E098032B8C", u"Boot0000"},
      {"abc-abc-" + kGuidText, u"abc-abc"},
      {"a-" + kGuidText, u"a"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80-" + kGuidText, std::u16string{0xE9, 0x20AC, 0xD83D, 0xDE00}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseEfivarfsFileName(c.file);
    ASSERT_TRUE(parsed.has_value()) << c.file;
    EXPECT_EQ(parsed->name, c.name) << c.file;
    EXPECT_EQ(std::memcmp(&parsed->guid, &kGlobal, sizeof kGlobal), 0) << c.file;
    const auto back = EfivarfsFileName(parsed->name, parsed->guid);
    ASSERT_TRUE(back.has_value()) << c.file;
    // Only the last 36 characters are replaced, so the upper-case input must come back with its
    // name untouched and its GUID in lower case.
    EXPECT_EQ(*back, c.file.substr(0, c.file.size() - kGuidText.size()) + kGuidText);
  }
}

TEST(EfivarfsNames, MalformedNamesAreRefusedNeverCutOrMapped) {
  // The explicit length 4 keeps the NUL inside the string; without it the literal would end after
  // "a".
  const std::string cases[] = {
      "-" + kGuidText,                         // empty name
      kGuidText,                               // no name, no dash
      kGuidText + kGuidText,                   // no dash before the GUID
      "foo-" + kGuidText + "-123",             // text after the GUID
      "foo-" + kGuidText.substr(1),            // GUID one digit short
      "foo-" + kGuidText.substr(0, 35) + "g",  // not hexadecimal
      "foo_" + kGuidText,                      // no dash
      "a\xff-" + kGuidText,                    // not UTF-8
      "a\xc0\x80-" + kGuidText,                // overlong NUL
      "a\xed\xa0\x80-" + kGuidText,            // a surrogate code point
      "a\xe2\x82-" + kGuidText,                // a cut sequence
      std::string("a\0b-", 4) + kGuidText,     // NUL
      std::string(255 - 36, 'n') + "-" + kGuidText,  // 256 bytes
      "",
  };
  for (const std::string& c : cases) EXPECT_FALSE(ParseEfivarfsFileName(c).has_value()) << c;
  // The longest name that fits: 218 + 1 + 36 = 255 bytes, one less than the refused case above.
  EXPECT_TRUE(ParseEfivarfsFileName(std::string(254 - 36, 'n') + "-" + kGuidText).has_value());
}

TEST(EfivarfsNames, VariablesWithoutAnExactFileNameHaveNoFile) {
  // Unpaired surrogates have no valid UTF-8 form, and a slash cannot be part of a single file
  // name.
  const std::u16string cases[] = {
      u"",
      std::u16string{u'a', 0xD800},          // unpaired high surrogate
      std::u16string{0xDC00, u'a'},          // unpaired low surrogate
      std::u16string{u'a', u'/', u'b'},      // a path separator
      std::u16string(300, u'x'),             // beyond NAME_MAX
  };
  for (const std::u16string& c : cases) EXPECT_FALSE(EfivarfsFileName(c, kGlobal).has_value()) << c.size();
  EXPECT_EQ(EfivarfsFileName(u"SetupMode", kGlobal), "SetupMode-" + kGuidText);
}

TEST(EfivarfsContent, AttributesAreTheFirstFourBytesLittleEndian) {
  EXPECT_FALSE(DecodeEfivarfsContent(std::vector<uint8_t>{7, 0, 0}).has_value());
  // Four bytes with no data are still valid content. The 0x80 in the last byte sets bit 31, which
  // shows that the top byte is kept and the value stays unsigned.
  const auto attrsOnly = DecodeEfivarfsContent(std::vector<uint8_t>{0x27, 0, 0, 0x80});
  ASSERT_TRUE(attrsOnly.has_value());
  EXPECT_EQ(attrsOnly->attributes, 0x80000027u);
  EXPECT_TRUE(attrsOnly->data.empty());
  const std::vector<uint8_t> data = {1, 2, 3};
  const std::vector<uint8_t> file = smmvar::EncodeEfivarfsContent(0x47, data);
  EXPECT_EQ(file, (std::vector<uint8_t>{0x47, 0, 0, 0, 1, 2, 3}));
  const auto back = DecodeEfivarfsContent(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->attributes, 0x47u);
  EXPECT_EQ(back->data, data);
}

TEST(EfivarfsErrno, EachStatusHasTheErrnoTheToolsReport) {
  // Several statuses share one errno, such as EINVAL for three of them, so the status cannot be
  // recovered from the errno.
  const std::pair<EFI_STATUS, int> cases[] = {
      {EFI_INVALID_PARAMETER, EINVAL}, {EFI_OUT_OF_RESOURCES, ENOSPC}, {EFI_SECURITY_VIOLATION, EACCES},
      {EFI_ACCESS_DENIED, EACCES},     {EFI_WRITE_PROTECTED, EPERM},   {EFI_DEVICE_ERROR, EIO},
      {EFI_NOT_FOUND, ENOENT},         {EFI_UNSUPPORTED, EINVAL},      {EFI_BAD_BUFFER_SIZE, EINVAL},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(smmvar::ErrnoForStatus(status), expected) << status;
}

}  // namespace
