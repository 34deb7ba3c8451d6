// ReadDerElement and ReadObjectId: length forms, tag forms, bounds and the BOOLEAN rule.
#include <gtest/gtest.h>

#include <vector>

#include "auth/der_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how short DER byte strings are decoded into elements and object identifiers, or refused.
// Each table row supplies the input and the expected result to one parameterised body per decoder.
// The object identifier cases go through ReadDerElement first and pass its element on to
// ReadObjectId, so their bytes must form a valid element even where the identifier is refused.
// Rows that expect a refusal leave the decoded columns at zero, because the bodies stop before
// comparing them.
struct ElementCase {
  const char* what;
  Bytes input;
  bool ok;
  uint8_t tagClass;
  uint8_t constructed;
  uint32_t tag;
  uint32_t length;
  size_t headerLength;
  DerFault fault;
};

class ReadDerElementTest : public testing::TestWithParam<ElementCase> {};

TEST_P(ReadDerElementTest, ReadsOrRefuses) {
  const ElementCase& c = GetParam();
  // Copy into an exactly-sized heap block so that AddressSanitizer sees any read past the input.
  std::vector<uint8_t> input(c.input);
  DerElement e{};
  DerFault fault = DER_FAULT_NONE;
  // Empty input is passed as a null pointer with size 0, so truncation has to be found from the
  // size alone.
  const bool ok = ReadDerElement(input.empty() ? nullptr : input.data(), input.size(), &e, &fault);
  ASSERT_EQ(ok, c.ok) << c.what;
  if (!ok) {
    EXPECT_EQ(fault, c.fault) << c.what;
    return;
  }
  EXPECT_EQ(e.tagClass, c.tagClass) << c.what;
  EXPECT_EQ(e.constructed, c.constructed) << c.what;
  EXPECT_EQ(e.tag, c.tag) << c.what;
  EXPECT_EQ(e.length, c.length) << c.what;
  // The value must point into the caller's buffer, just past the header. For 04 84 00 00 00 01 AA
  // the header takes 6 bytes, so value is the address of the AA byte.
  EXPECT_EQ(e.value, input.data() + c.headerLength) << c.what;
  EXPECT_EQ(e.identifier, input[0]) << c.what;
}

// Worked row: in 9F 81 02 00 the top two bits of 9F give class 2, and its low five bits, all set,
// move the tag number into the next bytes. 81 contributes 1 and continues, 02 ends it: 1 * 128 + 2
// = 130. The length byte 00 completes a 4-byte header.
const ElementCase kElementCases[] = {
    {"empty input", {}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"identifier only", {0x02}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"short length", {0x02, 0x01, 0x05}, true, 0, 0, 2, 1, 2, DER_FAULT_NONE},
    {"SEQUENCE is constructed", {0x30, 0x00}, true, 0, 1, 16, 0, 2, DER_FAULT_NONE},
    {"context class", {0xA3, 0x00}, true, 2, 1, 3, 0, 2, DER_FAULT_NONE},
    {"application class", {0x41, 0x00}, true, 1, 0, 1, 0, 2, DER_FAULT_NONE},
    {"private class", {0xC2, 0x00}, true, 3, 0, 2, 0, 2, DER_FAULT_NONE},
    {"0x80 reads as empty", {0x04, 0x80, 0x00, 0x00}, true, 0, 0, 4, 0, 2, DER_FAULT_NONE},
    {"0xFF refuses", {0x04, 0xFF, 0x00}, false, 0, 0, 0, 0, 0, DER_FAULT_LENGTH_FORM},
    {"one length byte", {0x04, 0x81, 0x01, 0xAA}, true, 0, 0, 4, 1, 3, DER_FAULT_NONE},
    {"four length bytes", {0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true, 0, 0, 4, 1, 6, DER_FAULT_NONE},
    {"five length bytes refuse", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, 0, 0, 0, 0, 0, DER_FAULT_LENGTH_FORM},
    {"length bytes cut off", {0x04, 0x82, 0x00}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"contents longer than input", {0x04, 0x03, 0xAA, 0xBB}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"huge long length", {0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"contents exactly fit", {0x04, 0x02, 0xAA, 0xBB}, true, 0, 0, 4, 2, 2, DER_FAULT_NONE},
    {"high tag number", {0x9F, 0x81, 0x02, 0x00}, true, 2, 0, 130, 0, 4, DER_FAULT_NONE},
    {"high tag cut off", {0x1F, 0x81}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"high tag without length", {0x1F, 0x05}, false, 0, 0, 0, 0, 0, DER_FAULT_TRUNCATED},
    {"BOOLEAN TRUE", {0x01, 0x01, 0xFF}, true, 0, 0, 1, 1, 2, DER_FAULT_NONE},
    {"BOOLEAN FALSE", {0x01, 0x01, 0x00}, true, 0, 0, 1, 1, 2, DER_FAULT_NONE},
    {"BOOLEAN 0x01 refuses", {0x01, 0x01, 0x01}, false, 0, 0, 0, 0, 0, DER_FAULT_BOOLEAN},
    {"BOOLEAN of length 2 refuses", {0x01, 0x02, 0xFF, 0xFF}, false, 0, 0, 0, 0, 0, DER_FAULT_BOOLEAN},
    {"empty BOOLEAN refuses", {0x01, 0x00}, false, 0, 0, 0, 0, 0, DER_FAULT_BOOLEAN},
    {"constructed BOOLEAN is still a BOOLEAN", {0x21, 0x01, 0x01}, false, 0, 0, 0, 0, 0, DER_FAULT_BOOLEAN},
    {"context tag 1 is no BOOLEAN", {0x81, 0x01, 0x01}, true, 2, 0, 1, 1, 2, DER_FAULT_NONE},
    {"universal tag 1 in the high-tag form is a BOOLEAN", {0x1F, 0x01, 0x01, 0x01}, false, 0, 0, 0, 0, 0, DER_FAULT_BOOLEAN},
    {"high-tag BOOLEAN TRUE", {0x1F, 0x01, 0x01, 0xFF}, true, 0, 0, 1, 1, 3, DER_FAULT_NONE},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadDerElementTest, testing::ValuesIn(kElementCases));

TEST(ReadDerElement, RemainingBoundsTheElementNotTheBuffer) {
  const uint8_t buffer[] = {0x04, 0x02, 0xAA, 0xBB};
  DerElement e{};
  // The element needs 2 header bytes plus 2 content bytes. With 3 remaining it is refused,
  // although the fourth byte exists in the array.
  EXPECT_FALSE(ReadDerElement(buffer, 3, &e));
  EXPECT_TRUE(ReadDerElement(buffer, 4, &e));
}

struct OidCase {
  const char* what;
  Bytes element;
  bool ok;
  std::vector<uint32_t> components;
};

class ReadObjectIdTest : public testing::TestWithParam<OidCase> {};

TEST_P(ReadObjectIdTest, Decodes) {
  const OidCase& c = GetParam();
  DerElement e{};
  ASSERT_TRUE(ReadDerElement(c.element.data(), c.element.size(), &e)) << c.what;
  ObjectId oid{};
  ASSERT_EQ(ReadObjectId(e, &oid), c.ok) << c.what;
  if (!c.ok) return;
  // The count is asserted before the loop, so a short result ends the test instead of comparing
  // components that were not decoded.
  ASSERT_EQ(oid.count, c.components.size()) << c.what;
  for (size_t i = 0; i < c.components.size(); ++i) EXPECT_EQ(oid.components[i], c.components[i]) << c.what;
}

// Builds an identifier of n components, not just twenty. 0x2A is 42 = 1 * 40 + 2 and holds the
// first two, so n components take n - 1 content bytes: 19 for n = 20. n must be from 2 to 128 to
// keep the single length byte correct.
Bytes TwentyComponents(size_t n) {
  Bytes e{0x06, static_cast<uint8_t>(n - 1), 0x2A};  // 1.2, then n - 2 more
  for (size_t i = 2; i < n; ++i) e.push_back(0x01);
  return e;
}

// Worked rows: 86 F7 0D gives 6 * 16384 + 119 * 128 + 13 = 113549. 81 34 gives 128 + 52 = 180, and
// since arcs 0 and 1 end at 79, this is arc 2 with 180 - 80 = 100.
const OidCase kOidCases[] = {
    {"sha256WithRSAEncryption", {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}, true,
     {1, 2, 840, 113549, 1, 1, 11}},
    {"2.5.4.3", {0x06, 0x03, 0x55, 0x04, 0x03}, true, {2, 5, 4, 3}},
    {"first value above 80 stays under arc 2", {0x06, 0x02, 0x81, 0x34}, true, {2, 100}},
    {"0.9", {0x06, 0x01, 0x09}, true, {0, 9}},
    {"empty refuses", {0x06, 0x00}, false, {}},
    {"last component cut off", {0x06, 0x02, 0x55, 0x84}, false, {}},
    {"not an OBJECT IDENTIFIER", {0x04, 0x01, 0x55}, false, {}},
    {"context tag 6 is not one", {0x86, 0x01, 0x55}, false, {}},
    {"20 components", TwentyComponents(20), true,
     {1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    {"21 components refuse", TwentyComponents(21), false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ReadObjectIdTest, testing::ValuesIn(kOidCases));

}  // namespace
