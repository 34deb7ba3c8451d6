/*
 * Converts GUID text to its fields and back, and checks that text deviating from the 36-character
 * form is refused. Parsing accepts mixed case; formatting writes lower case unless asked for
 * capitals.
 */
#include "common/guid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Guid, ParsesAndFormatsCanonicalText) {
  EFI_GUID g{};
  ASSERT_TRUE(GuidFromText("8BE4DF61-93CA-11d2-AA0D-00E098032B8C", 36, &g));
  EXPECT_EQ(g.Data1, 0x8BE4DF61u);
  EXPECT_EQ(g.Data2, 0x93CA);
  EXPECT_EQ(g.Data3, 0x11D2);
  EXPECT_EQ(g.Data4[0], 0xAA);
  EXPECT_EQ(g.Data4[7], 0x8C);
  // 36 characters plus the terminator.
  char text[37];
  GuidToText(&g, text);
  EXPECT_STREQ(text, "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  GuidToText(&g, text, true);
  EXPECT_STREQ(text, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
}

TEST(Guid, RefusesMalformedText) {
  const char* bad[] = {
      "8BE4DF61-93CA-11d2-AA0D-00E098032B8",    // short
      "8BE4DF61-93CA-11d2-AA0D-00E098032B8CC",  // long
      "8BE4DF61+93CA-11d2-AA0D-00E098032B8C",   // wrong separator
      "8BE4DF6G-93CA-11d2-AA0D-00E098032B8C",   // not hexadecimal
      "{BE4DF61-93CA-11d2-AA0D-00E098032B8C",
  };
  for (const char* t : bad) {
    EFI_GUID g{};
    // The length is passed explicitly, so short and long texts are judged by it.
    EXPECT_FALSE(GuidFromText(t, std::string(t).size(), &g)) << t;
  }
}

}  // namespace
