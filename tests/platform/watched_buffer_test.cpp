/*
 * Checks a buffer that logs the loads and stores made to it while it is armed, with offset and
 * direction. The recording tests arm the buffer, touch it, and disarm it before they look at the
 * log or the contents, because the checks' own reads would otherwise be logged too. Tests that arm
 * a buffer skip themselves where watching isn't supported.
 */
#include "platform/watched_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Reads through volatile pointers so that each access is one instruction the compiler keeps.
uint64_t Load64(const uint8_t* p) { return *reinterpret_cast<const volatile uint64_t*>(p); }
void Store32(uint8_t* p, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(p) = v; }

TEST(WatchedBuffer, RecordsEachInstructionWithOffsetAndDirection) {
  if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "needs x86-64 Linux";
  sim::WatchedBuffer buffer(64);
  std::memset(buffer.data(), 0x11, 64);
  buffer.Arm();
  const uint64_t first = Load64(buffer.data() + 8);
  Store32(buffer.data() + 24, 0xAABBCCDD);
  const uint64_t again = Load64(buffer.data() + 8);
  buffer.Disarm();
  EXPECT_EQ(first, 0x1111111111111111ull);
  EXPECT_EQ(again, first);
  const auto accesses = buffer.Accesses();
  ASSERT_EQ(accesses.size(), 3u);
  EXPECT_EQ(accesses[0].offset, 8u);
  EXPECT_FALSE(accesses[0].write);
  EXPECT_EQ(accesses[1].offset, 24u);
  EXPECT_TRUE(accesses[1].write);
  // Offset 8 was loaded twice. Offset 24 isn't listed, as it was touched once, by a store.
  EXPECT_EQ(buffer.OffsetsReadTwice(), (std::vector<size_t>{8}));
  // The low byte of 0xAABBCCDD comes first on x86-64, hence 0xDD at offset 24.
  EXPECT_EQ(buffer.data()[24], 0xDD) << "the write landed";
}

TEST(WatchedBuffer, ByteCopyAcrossPagesReadsEachOffsetOnce) {
  if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "needs x86-64 Linux";
  sim::WatchedBuffer buffer(4096 + 100);  // spans two pages
  for (size_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> copy(buffer.size());
  // The volatile source keeps the compiler from merging the loop into wide loads or a memcpy. The
  // counts below need one load for each of the 4196 bytes.
  const volatile uint8_t* source = buffer.data();
  buffer.Arm();
  for (size_t i = 0; i < copy.size(); ++i) copy[i] = source[i];
  buffer.Disarm();
  EXPECT_EQ(std::memcmp(copy.data(), buffer.data(), copy.size()), 0);
  EXPECT_EQ(buffer.Accesses().size(), buffer.size());
  EXPECT_TRUE(buffer.OffsetsReadTwice().empty());
  EXPECT_EQ(buffer.ReadsAt(4095, 2), 2u) << "one read on each side of the page boundary";
  EXPECT_FALSE(buffer.Overflowed());
}

TEST(WatchedBuffer, LibraryCopyIsSeenToo) {
  if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "needs x86-64 Linux";
  sim::WatchedBuffer buffer(256);
  std::vector<uint8_t> copy(256);
  buffer.Arm();
  std::memcpy(copy.data(), buffer.data(), copy.size());
  buffer.Disarm();
  // The library picks the width and number of its loads, so just a lower bound can be checked.
  EXPECT_GE(buffer.ReadsAt(0, 256), 1u);
}

TEST(WatchedBuffer, DisarmedBufferIsPlainMemory) {
  // No support check is needed, because this buffer isn't armed.
  sim::WatchedBuffer buffer(16);
  buffer.data()[3] = 7;
  EXPECT_EQ(buffer.data()[3], 7);
  EXPECT_TRUE(buffer.Accesses().empty());
  EXPECT_FALSE(buffer.Armed());
}

TEST(WatchedBuffer, OnlyOneArmedAtATime) {
  if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "needs x86-64 Linux";
  sim::WatchedBuffer a(16), b(16);
  a.Arm();
  EXPECT_THROW(b.Arm(), std::runtime_error);
  a.Disarm();
  b.Arm();
  b.Disarm();
}

}  // namespace
