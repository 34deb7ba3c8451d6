// Length of the firmware-volume header in front of a store's records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "harness/store_builder.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace {

// A valid header whose length fields are then overwritten with the case's values.
std::vector<uint8_t> Header(uint16_t headerLength, uint16_t extOffset, uint32_t extSize) {
  // The buffer starts out as erased flash, so whatever the header writer leaves alone stays 0xFF.
  std::vector<uint8_t> h(0x400, 0xFF);
  WriteStoreHeaders(h.data(), h.size(), h.size(), BANK_STORED_IN_USE);
  // Nothing recomputes the volume checksum after these overwrites, so the expected lengths must
  // not depend on it.
  WriteLe16(&h[FV_HEADER_LENGTH_OFFSET], headerLength);
  WriteLe16(&h[FV_EXT_HEADER_OFFSET_OFFSET], extOffset);
  // Offset 0 stands for no extended header. The bound keeps the helper inside its own buffer for
  // offsets near the end.
  if (extOffset != 0 && extOffset + 20u <= h.size()) WriteLe32(&h[extOffset + FV_EXT_HEADER_SIZE_OFFSET], extSize);
  return h;
}

struct HeaderCase {
  uint16_t headerLength, extOffset;
  uint32_t extSize, expected;
};

class HeaderLength : public testing::TestWithParam<HeaderCase> {};

// With no buffer limit in play, the bounded and unbounded forms must agree on each case; 0 is the
// answer for a header that is refused.
TEST_P(HeaderLength, FollowsTheVolumeHeader) {
  const HeaderCase& c = GetParam();
  std::vector<uint8_t> h = Header(c.headerLength, c.extOffset, c.extSize);
  EXPECT_EQ(StoreHeaderLength(h.data()), c.expected);
  EXPECT_EQ(StoreHeaderLengthBounded(h.data(), h.size()), c.expected);
}

// An extended header ends at offset + size, rounded up to 8: 72 + 20 = 92 gives 96, 72 + 25 = 97
// gives 104, 212 + 160 = 372 gives 376. The refused cases sit just outside the accepted limits:
// offsets 71 and 213, sizes 19 and 161.
INSTANTIATE_TEST_SUITE_P(
    Volumes, HeaderLength,
    testing::Values(HeaderCase{72, 0, 0, 72}, HeaderCase{80, 0, 0, 0}, HeaderCase{72, 72, 20, 96},
                    HeaderCase{72, 72, 21, 96}, HeaderCase{72, 72, 25, 104}, HeaderCase{72, 212, 160, 376},
                    HeaderCase{72, 213, 20, 0}, HeaderCase{72, 71, 20, 0}, HeaderCase{72, 72, 19, 0},
                    HeaderCase{72, 72, 161, 0}));

TEST(HeaderLength, SignatureAndBounds) {
  std::vector<uint8_t> h = Header(72, 0, 0);
  h[FV_SIGNATURE_OFFSET + 1] = 'X';
  EXPECT_EQ(StoreHeaderLength(h.data()), 0u);
  std::vector<uint8_t> erased(0x400, 0xFF);
  EXPECT_EQ(StoreHeaderLength(erased.data()), 0u);
  // A short buffer is never read beyond its end.
  std::vector<uint8_t> ext = Header(72, 200, 40);
  // Offset 200 plus the 20-byte fixed part of the extended header makes 220 the smallest buffer
  // from which its size can be read. The result, 200 + 40 = 240, may lie beyond the buffer, since
  // only the header fields have to fit.
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 219), 0u);
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 220), 240u);
  EXPECT_EQ(StoreHeaderLengthBounded(ext.data(), 10), 0u);
  EXPECT_EQ(StoreHeaderLengthBounded(nullptr, 0x400), 0u);
}

TEST(HeaderLength, TheImageBuilderHeadersAgree) {
  simtest::StoreBuilder plain(0x1000), extended(0x1000);
  plain.WithFvHeader();
  // 72 + 0x2C = 116, which rounds up to the 120 expected below.
  extended.WithFvHeader(0, 0x2C);
  EXPECT_EQ(StoreHeaderLength(plain.Image().data()) + FFS_FILE_HEADER_SIZE, plain.FirstRecordOffset());
  EXPECT_EQ(StoreHeaderLength(extended.Image().data()) + FFS_FILE_HEADER_SIZE, extended.FirstRecordOffset());
  EXPECT_EQ(extended.FirstRecordOffset(), 120u + FFS_FILE_HEADER_SIZE);
}

// The headers of a new bank: both checksums hold, the lengths describe the volume, and the State byte
// is the one asked for, outside the file-header checksum.
TEST(StoreHeaders, AreAValidVolumeAndFileHeader) {
  // Covers no extended header, both size limits and one size between them that needs rounding.
  for (uint32_t extSize : {0u, FV_EXT_HEADER_MIN_SIZE, 0x2Cu, FV_EXT_HEADER_MAX_SIZE}) {
    std::vector<uint8_t> h(0x2000, 0xFF);
    const uint32_t first = WriteStoreHeaders(h.data(), h.size(), 0x2000, BANK_STORED_DATA_VALID, extSize);
    const uint32_t headerLength = StoreHeaderLength(h.data());
    ASSERT_NE(headerLength, 0u) << extSize;
    EXPECT_EQ(first, headerLength + FFS_FILE_HEADER_SIZE) << extSize;
    EXPECT_EQ(first, extSize == 0 ? STORE_HEADERS_SIZE : (FV_HEADER_LENGTH + extSize + 7) / 8 * 8 + FFS_FILE_HEADER_SIZE);
    EXPECT_EQ(ReadLe64(&h[FV_LENGTH_OFFSET]), 0x2000u);
    uint16_t fvSum = 0;
    // The header's 16-bit words, its checksum field included, must add up to 0 modulo 0x10000.
    for (uint32_t i = 0; i < FV_HEADER_LENGTH; i += 2) fvSum = static_cast<uint16_t>(fvSum + ReadLe16(&h[i]));
    EXPECT_EQ(fvSum, 0) << extSize;
    const uint8_t* file = &h[headerLength];
    uint8_t fileSum = 0;
    // The sum stops before the State byte, which can therefore change later without spoiling the
    // checksum. The fixed file checksum lies inside the summed range but does not belong to the
    // header sum, so it is subtracted below.
    for (uint32_t i = 0; i < FFS_STATE_OFFSET; ++i) fileSum = static_cast<uint8_t>(fileSum + file[i]);
    EXPECT_EQ(file[FFS_INTEGRITY_OFFSET + 1], FFS_FIXED_FILE_CHECKSUM);
    EXPECT_EQ(static_cast<uint8_t>(fileSum - FFS_FIXED_FILE_CHECKSUM), 0) << extSize;
    // The file fills the rest of the volume, its own header included.
    EXPECT_EQ(ReadLe24(file + FFS_SIZE_OFFSET), 0x2000u - headerLength);
    EXPECT_EQ(file[FFS_STATE_OFFSET], BANK_STORED_DATA_VALID);
    EXPECT_EQ(h[first], 0xFF) << "nothing is written behind the headers";
  }
}

TEST(StoreHeaders, RefusedWhenTheyCannotBeValid) {
  struct Case {
    const char* what;
    size_t capacity;
    uint64_t volumeLength;
    uint32_t extSize;
  };
  // Each case breaks one condition. In the last one the plain headers would fit with 8 bytes to
  // spare, but the extended header adds 32.
  for (const Case& c : {Case{"buffer too small", STORE_HEADERS_SIZE - 1, 0x2000, 0},
                        Case{"volume shorter than its headers", 0x2000, STORE_HEADERS_SIZE - 1, 0},
                        Case{"extended header too small", 0x2000, 0x2000, FV_EXT_HEADER_MIN_SIZE - 1},
                        Case{"extended header too large", 0x2000, 0x2000, FV_EXT_HEADER_MAX_SIZE + 1},
                        Case{"no room for the extended header", STORE_HEADERS_SIZE + 8, 0x2000, 0x20}}) {
    // The real buffer is larger than the capacity passed in, so a write past that capacity shows
    // up in the comparison instead of damaging memory.
    std::vector<uint8_t> h(0x2000, 0xFF);
    EXPECT_EQ(WriteStoreHeaders(h.data(), c.capacity, c.volumeLength, BANK_STORED_IN_USE, c.extSize), 0u) << c.what;
    EXPECT_EQ(h, std::vector<uint8_t>(0x2000, 0xFF)) << c.what << ": nothing written";
  }
}

}  // namespace
