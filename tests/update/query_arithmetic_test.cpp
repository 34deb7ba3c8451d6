// The attribute rules and the size arithmetic of QueryVariableInfo.
#include <gtest/gtest.h>

#include "update/query_variable_info.h"

namespace {

TEST(QueryAttributes, RefusesWhatTheServiceCannotAnswer) {
  struct Case {
    UINT32 attributes;
    bool valid;
  } cases[] = {
      {0x00, false}, {0x01, false}, {0x04, false}, {0x05, false}, {0x80, false}, {0x83, false},
      {0x100, false}, {0x02, true}, {0x03, true}, {0x06, true},  {0x07, true},  {0x0F, true},
      {0x27, true},  {0x47, true},  {0x7F, true},
  };
  // A set needs bit 0x02 and must not hold 0x80: 0x05 fails for want of 0x02, while 0x83 fails
  // although 0x03 alone passes.
  for (const Case& c : cases) EXPECT_EQ(QueryAttributesValid(c.attributes), c.valid) << std::hex << c.attributes;
}

TEST(QuerySizes, RemainingLeavesRoomForOneMoreGuidEntry) {
  // 0x10000-byte store, records end at 0x1000, two GUID entries: 0x10000 - 0x1000 - 16 * 3.
  EXPECT_EQ(QueryRemainingSize(0x10000, 0x1000, 2), 0x10000u - 0x1000u - 48u);
  // Exactly 16 bytes are left and the reserved entry takes them all: 16 - 16 * (0 + 1) = 0.
  EXPECT_EQ(QueryRemainingSize(0x10000, 0x10000 - 16, 0), 0u);
  EXPECT_EQ(QueryRemainingSize(0x10000, 0x10000 - 15, 0), 0u);  // never wraps below zero
}

TEST(QuerySizes, MaximumVariableSizeIsCappedAndNeverNegative) {
  // Sizes above 0xFFFF count as 0xFFFF before 26 is taken off, so 100000 and 65535 both give
  // 65509.
  EXPECT_EQ(QueryMaximumVariableSize(100000), 0xFFFFu - 26u);
  EXPECT_EQ(QueryMaximumVariableSize(0xFFFF), 65509u);
  EXPECT_EQ(QueryMaximumVariableSize(1000), 974u);
  EXPECT_EQ(QueryMaximumVariableSize(27), 1u);
  EXPECT_EQ(QueryMaximumVariableSize(26), 0u);
  // In unsigned arithmetic 20 - 26 would wrap to a huge size.
  EXPECT_EQ(QueryMaximumVariableSize(20), 0u);
  EXPECT_EQ(QueryMaximumVariableSize(0), 0u);
}

}  // namespace
