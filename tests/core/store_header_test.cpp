// Length of the firmware-volume header in front of a store's records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "harness/store_builder.h"
#include "update/store_header.h"

namespace {

std::vector<uint8_t> Header(uint16_t headerLength, uint16_t extOffset, uint32_t extSize) {
  std::vector<uint8_t> h(0x400, 0xFF);
  std::memcpy(&h[40], "_FVH", 4);
  WriteLe16(&h[48], headerLength);
  WriteLe16(&h[52], extOffset);
  if (extOffset != 0 && extOffset + 20u <= h.size()) WriteLe32(&h[extOffset + 16], extSize);
  return h;
}

struct HeaderCase {
  uint16_t headerLength, extOffset;
  uint32_t extSize, expected;
};

class HeaderLength : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderLength, FollowsTheVolumeHeader) {
  const HeaderCase& c = GetParam();
  std::vector<uint8_t> h = Header(c.headerLength, c.extOffset, c.extSize);
  EXPECT_EQ(StoreHeaderLength(h.data()), c.expected);
  EXPECT_EQ(StoreHeaderLengthBounded(h.data(), h.size()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, HeaderLength,
    testing::Values(HeaderCase{72, 0, 0, 72}, HeaderCase{80, 0, 0, 0}, HeaderCase{72, 72, 20, 96},
                    HeaderCase{72, 72, 21, 96}, HeaderCase{72, 72, 25, 104}, HeaderCase{72, 212, 160, 376},
                    HeaderCase{72, 213, 20, 0}, HeaderCase{72, 71, 20, 0}, HeaderCase{72, 72, 19, 0},
                    HeaderCase{72, 72, 161, 0}));

TEST(HeaderLength, SignatureAndBounds) {
  std::vector<uint8_t> h = Header(72, 0, 0);
  h[41] = 'X';
  EXPECT_EQ(StoreHeaderLength(h.data()), 0u);
  std::vector<uint8_t> erased(0x400, 0xFF);
  EXPECT_EQ(StoreHeaderLength(erased.data()), 0u);
  // A short buffer is never read beyond its end.
  std::vector<uint8_t> ext = Header(72, 200, 40);
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 219), 0u);
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 220), 240u);
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 10), 0u);
  EXPECT_EQ(StoreHeaderLengthBounded(nullptr, 0x400), 0u);
}

TEST(HeaderLength, TheImageBuilderHeadersAgree) {
  simtest::StoreBuilder plain(0x1000), extended(0x1000);
  plain.WithFvHeader();
  extended.WithFvHeader(0, 0x2C);
  EXPECT_EQ(StoreHeaderLength(plain.Image().data()) + FFS_FILE_HEADER_SIZE, plain.FirstRecordOffset());
  EXPECT_EQ(StoreHeaderLength(extended.Image().data()) + FFS_FILE_HEADER_SIZE, extended.FirstRecordOffset());
  EXPECT_EQ(extended.FirstRecordOffset(), 120u + FFS_FILE_HEADER_SIZE);
}

}  // namespace
