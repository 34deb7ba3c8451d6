// The NOR flash model: bit-clearing programs, block erases, write-enable, range checks, injected
// faults, power cuts with torn programs and erases, counters, modeled time and image files.
#include "platform/flash_part.h"
#include "support/test_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr uint64_t kBase = 0xFF000000;
constexpr size_t kBlocks = 4;
// Four 4 KiB blocks, 16 KiB in all: enough for a range with untouched blocks beside it.
constexpr size_t kSize = kBlocks * kFlashBlockSize;

// Gives each test its own small part, erased and write-disabled. The helpers set up and inspect
// the array directly, so they work with the power off and leave the call counters alone; what is
// under test goes through Read, Write, Erase and the enable calls.
class FlashPartTest : public ::testing::Test {
 protected:
  // Every byte programmed to 0x00, so an erase shows as 0xFF.
  void ProgramAllZero() {
    // Writes the array itself, so it needs no write enable and uses up no armed fault.
    std::fill(part.Contents().begin(), part.Contents().end(), uint8_t{0});
  }
  // The ASSERT ends this helper, not the calling test. If enabling fails, the test is marked
  // failed but carries on with its next statement.
  void Enable() { ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS); }
  // Copies the bytes out, so the result stays as it was when later calls change the part.
  std::vector<uint8_t> Bytes(uint64_t address, size_t size) {
    auto span = part.At(address, size);
    return {span.begin(), span.end()};
  }
  // True when the whole block holds the one value; a half-erased block fails for 0xFF and for 0x00
  // alike.
  bool BlockReads(size_t block, uint8_t value) {
    for (uint8_t b : part.At(kBase + block * kFlashBlockSize, kFlashBlockSize))
      if (b != value) return false;
    return true;
  }

  FlashPart part{kBase, kSize};
};

TEST_F(FlashPartTest, StartsErasedAndWriteDisabled) {
  EXPECT_EQ(part.Base(), kBase);
  EXPECT_EQ(part.Size(), kSize);
  EXPECT_EQ(part.BlockCount(), kBlocks);
  EXPECT_FALSE(part.WriteEnabled());
  for (size_t b = 0; b < kBlocks; ++b) EXPECT_TRUE(BlockReads(b, 0xFF));
}

// A program can turn ones into zeros but not back, so the result is old AND data. For 0x3C and
// 0xF5, 0011 1100 AND 1111 0101 is 0011 0100, which is 0x34.
TEST_F(FlashPartTest, ProgramOnlyClearsBits) {
  struct Case {
    uint8_t old, data, expected;
  };
  const Case cases[] = {
      {0xFF, 0xA5, 0xA5},  // erased byte takes the data
      {0xF0, 0x0F, 0x00},  // bits already cleared stay cleared
      {0x00, 0xFF, 0x00},  // programming ones changes nothing
      {0x5A, 0x5A, 0x5A},
      {0x3C, 0xF5, 0x34},
  };
  Enable();
  uint64_t address = kBase + 100;
  for (const Case& c : cases) {
    // Set directly, since a program could not raise bits that an earlier one had cleared.
    part.At(address, 1)[0] = c.old;
    ASSERT_EQ(part.Write(address, 1, &c.data), EFI_SUCCESS);
    EXPECT_EQ(part.At(address, 1)[0], c.expected) << std::hex << int(c.old) << " & " << int(c.data);
    ++address;
  }
}

// An erase is widened to whole blocks at both ends. Offset 100 with a size of two blocks ends at
// byte 8291, inside block 2, so three blocks are erased.
TEST_F(FlashPartTest, EraseClearsEveryBlockTheRangeTouches) {
  struct Case {
    uint64_t offset;
    size_t size;
    std::set<size_t> blocks;
  };
  const Case cases[] = {
      {0, 1, {0}},
      {0, kFlashBlockSize, {0}},
      {kFlashBlockSize - 1, 2, {0, 1}},
      {kFlashBlockSize - 16, 32, {0, 1}},
      {kFlashBlockSize, kFlashBlockSize, {1}},
      {100, 2 * kFlashBlockSize, {0, 1, 2}},
      {kSize - 1, 1, {3}},
      {0, kSize, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
    // The previous case left blocks at 0xFF; without this reset an erase that missed its block
    // would go unnoticed.
    ProgramAllZero();
    part.ResetCounters();
    Enable();
    ASSERT_EQ(part.Erase(kBase + c.offset, c.size), EFI_SUCCESS);
    for (size_t b = 0; b < kBlocks; ++b) {
      const bool erased = c.blocks.count(b) != 0;
      EXPECT_TRUE(BlockReads(b, erased ? 0xFF : 0x00)) << "block " << b;
      EXPECT_EQ(part.Counters().erasesPerBlock[b], erased ? 1u : 0u) << "block " << b;
    }
    // One call counts as one erase operation however many blocks it covers; the blocks are counted
    // separately.
    EXPECT_EQ(part.Counters().eraseOperations, 1u);
    EXPECT_EQ(part.Counters().blocksErased, c.blocks.size());
  }
}

TEST_F(FlashPartTest, ProgramAndEraseNeedWriteEnable) {
  const uint8_t data[4] = {0, 0, 0, 0};
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_WRITE_PROTECTED);
  // The refused erase must have something to destroy: on a part still reading 0xFF a wrongly
  // performed erase would look the same as none.
  ProgramAllZero();
  EXPECT_EQ(part.Erase(kBase, 1), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(BlockReads(0, 0x00));

  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  EXPECT_TRUE(part.WriteEnabled());
  // One enable covers any number of programs and erases.
  EXPECT_EQ(part.Erase(kBase, 1), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_SUCCESS);
  EXPECT_EQ(part.Erase(kBase + kFlashBlockSize, 1), EFI_SUCCESS);

  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
  EXPECT_FALSE(part.WriteEnabled());
  EXPECT_EQ(part.Erase(kBase, 1), EFI_WRITE_PROTECTED);
  // These are the zeros written while the latch was on. Had the refused erase gone through, they
  // would read 0xFF.
  EXPECT_EQ(Bytes(kBase, 4), std::vector<uint8_t>(4, 0x00));
  uint8_t out[4];
  EXPECT_EQ(part.Read(kBase, 4, out), EFI_SUCCESS) << "reads need no write enable";
  // The three failures are the write and the erase before enabling and the erase after disabling.
  // None of them adds to the program or erase counts.
  EXPECT_EQ(part.Counters().failedCalls, 3u);
  EXPECT_EQ(part.Counters().programOperations, 1u);
  EXPECT_EQ(part.Counters().eraseOperations, 2u);
}

// Range checks must hold without computing an end that wraps. With address kBase + 1 and size
// SIZE_MAX, a 64-bit sum comes back to kBase, which a plain comparison of address plus size with
// the end would accept.
TEST_F(FlashPartTest, RefusesRangesOutsideThePartAndNullBuffers) {
  struct Case {
    const char* what;
    uint64_t address;
    size_t size;
  };
  const Case cases[] = {
      {"one byte below", kBase - 1, 1},
      {"straddles the start", kBase - 1, 2},
      {"at the end", kBase + kSize, 1},
      {"straddles the end", kBase + kSize - 1, 2},
      {"larger than the part", kBase, kSize + 1},
      {"size wraps the address space", kBase + 1, SIZE_MAX},
      {"address zero", 0, 1},
      {"far above", UINT64_MAX, 1},
  };
  Enable();
  ProgramAllZero();
  // The 0x11 filler shows that no refused read touched the destination. It is two bytes longer
  // than the part, which covers the largest size in the table that does not wrap.
  std::vector<uint8_t> buffer(kSize + 2, 0x11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(part.Read(c.address, c.size, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(part.Write(c.address, c.size, buffer.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(part.Erase(c.address, c.size), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSize + 2, 0x11));
  // The array was zeroed before the loop, so any erase that got through would show as 0xFF.
  for (size_t b = 0; b < kBlocks; ++b) EXPECT_TRUE(BlockReads(b, 0x00));

  // A null buffer is refused when there are bytes to move; with size 0, below, it is accepted.
  EXPECT_EQ(part.Read(kBase, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(part.Write(kBase, 1, nullptr), EFI_INVALID_PARAMETER);
  // The whole part and empty ranges at either end are inside it.
  EXPECT_EQ(part.Read(kBase, kSize, buffer.data()), EFI_SUCCESS);
  // The address just past the last byte is valid for an empty range, although one byte there is
  // refused above.
  EXPECT_EQ(part.Read(kBase + kSize, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(part.Erase(kBase + kSize, 0), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().eraseOperations, 0u) << "an empty erase touches no block";
  EXPECT_EQ(part.Counters().programOperations, 0u);
}

// A part needs a size that is a non-zero multiple of the 4 KiB block, a base on a block boundary
// and an end within the 64-bit address space. The four throws break these in turn: no size, 4097
// bytes, a base 512 bytes off, and 8 KiB starting 4 KiB below the top.
TEST(FlashPartGeometry, RejectsBadGeometry) {
  EXPECT_THROW(FlashPart(kBase, 0), std::invalid_argument);
  EXPECT_THROW(FlashPart(kBase, 4097), std::invalid_argument);
  EXPECT_THROW(FlashPart(kBase + 512, 4096), std::invalid_argument);
  EXPECT_THROW(FlashPart(0xFFFFFFFFFFFFF000ull, 8192), std::invalid_argument);
  // A part that ends exactly at the top of the address space is fine.
  FlashPart top(0xFFFFFFFFFFFFF000ull, 4096);
  uint8_t b = 0;
  // Base plus size is 2^64 here, which wraps to 0 in 64 bits. The last byte must still be
  // readable, and a two-byte read from it must be refused.
  EXPECT_EQ(top.Read(0xFFFFFFFFFFFFFFFFull, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(top.Read(0xFFFFFFFFFFFFFFFFull, 2, &b), EFI_INVALID_PARAMETER);
}

// The nth valid call of one kind fails; the calls before and after it work.
TEST_F(FlashPartTest, FailsTheChosenCallOfEachKind) {
  // All five kinds go through the same loop. The two latch calls have branches of their own,
  // because their effect shows in WriteEnabled() and not in the bytes.
  const FlashOp ops[] = {FlashOp::Read, FlashOp::Erase, FlashOp::Write, FlashOp::WriteEnable, FlashOp::WriteDisable};
  for (FlashOp op : ops) {
    SCOPED_TRACE(static_cast<int>(op));
    // All zeros, so that an erase shows. The write case has to put its target byte back to 0xFF
    // first.
    part.Load(std::vector<uint8_t>(kSize, 0x00));
    part.ResetCounters();
    // Armed before Enable(), so for WriteEnable that call already counts as the first and the next
    // one fails. For the other kinds Enable() does not count.
    part.FailCall(op, 2);
    Enable();
    uint8_t data[8] = {};
    // Makes one call of the kind under test at the given offset. The offset lets the three calls
    // hit different blocks, so the effect of the failed one can be told from its neighbours. The
    // latch calls ignore it.
    auto call = [&](uint64_t offset) -> EFI_STATUS {
      switch (op) {
        case FlashOp::Read:
          return part.Read(kBase + offset, sizeof data, data);
        case FlashOp::Erase:
          return part.Erase(kBase + offset, 1);
        // Sets the target byte to 0xFF directly, then programs 0x12. If the program fails without
        // effect the byte still reads 0xFF, which is what the check below looks for.
        case FlashOp::Write:
          part.At(kBase + offset, 8)[0] = 0xFF;
          data[0] = 0x12;
          return part.Write(kBase + offset, 1, data);
        case FlashOp::WriteEnable:
          return part.WriteEnable();
        case FlashOp::WriteDisable:
          return part.WriteDisable();
      }
      return EFI_UNSUPPORTED;
    };
    if (op == FlashOp::WriteEnable) {
      // The Enable() above was the first call; the second one fails and leaves the latch as it was.
      ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);
      // The latch was switched off just before, so a failed enable that still took effect would
      // show as enabled.
      EXPECT_EQ(call(0), EFI_DEVICE_ERROR);
      EXPECT_FALSE(part.WriteEnabled());
      EXPECT_EQ(call(0), EFI_SUCCESS);
      EXPECT_TRUE(part.WriteEnabled());
    } else if (op == FlashOp::WriteDisable) {
      EXPECT_EQ(call(0), EFI_SUCCESS);
      // The successful disable cleared the latch. It has to be on again for the failing disable to
      // show that it leaves the latch alone.
      Enable();
      EXPECT_EQ(call(0), EFI_DEVICE_ERROR);
      EXPECT_TRUE(part.WriteEnabled());
      EXPECT_EQ(call(0), EFI_SUCCESS);
    } else {
      EXPECT_EQ(call(0), EFI_SUCCESS);
      // Marks the read destination, which the first read filled with zeros. After the failed read
      // data[0] must still be 0x77.
      std::fill(std::begin(data), std::end(data), uint8_t{0x77});
      EXPECT_EQ(call(kFlashBlockSize), EFI_DEVICE_ERROR);
      // By default a failed call changes nothing, in the part or in the read destination.
      if (op == FlashOp::Erase) {
        EXPECT_TRUE(BlockReads(1, 0x00));
      } else if (op == FlashOp::Write) {
        EXPECT_EQ(part.At(kBase + kFlashBlockSize, 1)[0], 0xFF);
      } else {
        EXPECT_EQ(data[0], 0x77);
      }
      EXPECT_EQ(call(2 * kFlashBlockSize), EFI_SUCCESS) << "the fault fires once";
    }
    // The injected fault is the one failure in each round; Enable() and the calls around it
    // succeeded.
    EXPECT_EQ(part.Counters().failedCalls, 1u);
    EXPECT_TRUE(part.PoweredOn());
  }
}

// The fault is armed for the first write, yet three writes go by before it fires: one without
// write enable, one out of range and one of no bytes. A test that arms the nth call can thus count
// just the valid, non-empty ones.
TEST_F(FlashPartTest, RefusedCallsDoNotCountTowardsAFault) {
  part.FailCall(FlashOp::Write, 1);
  const uint8_t zero = 0;
  EXPECT_EQ(part.Write(kBase, 1, &zero), EFI_WRITE_PROTECTED);
  Enable();
  EXPECT_EQ(part.Write(kBase + kSize, 1, &zero), EFI_INVALID_PARAMETER);
  EXPECT_EQ(part.Write(kBase, 0, &zero), EFI_SUCCESS) << "an empty write is no call to the array";
  EXPECT_EQ(part.Write(kBase, 1, &zero), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Write(kBase, 1, &zero), EFI_SUCCESS);
}

TEST_F(FlashPartTest, FailedProgramAndEraseCanLeaveAPartialEffect) {
  Enable();
  const std::vector<uint8_t> data(10, 0x00);
  // For a write, completed counts bytes: the first 4 of 10 are programmed, then the call reports
  // an error.
  part.FailCall(FlashOp::Write, 1, {.completed = 4});
  EXPECT_EQ(part.Write(kBase + 10, data.size(), data.data()), EFI_DEVICE_ERROR);
  std::vector<uint8_t> expected(10, 0xFF);
  std::fill_n(expected.begin(), 4, 0x00);
  EXPECT_EQ(Bytes(kBase + 10, 10), expected);
  EXPECT_EQ(part.Counters().bytesProgrammed, 4u);
  // A program that did part of its work counts as an operation, along with the 4 bytes it stored.
  EXPECT_EQ(part.Counters().programOperations, 1u);

  ProgramAllZero();
  // For an erase, completed counts blocks. Block 0 is erased, tearNextBlock leaves block 1 erased
  // in its first half, and block 2 is not reached.
  part.FailCall(FlashOp::Erase, 1, {.completed = 1, .tearNextBlock = true});
  EXPECT_EQ(part.Erase(kBase, 3 * kFlashBlockSize), EFI_DEVICE_ERROR);
  EXPECT_TRUE(BlockReads(0, 0xFF));
  EXPECT_EQ(Bytes(kBase + kFlashBlockSize, kFlashBlockSize / 2), std::vector<uint8_t>(kFlashBlockSize / 2, 0xFF));
  EXPECT_EQ(Bytes(kBase + kFlashBlockSize * 3 / 2, kFlashBlockSize / 2), std::vector<uint8_t>(kFlashBlockSize / 2, 0x00));
  EXPECT_TRUE(BlockReads(2, 0x00));
  EXPECT_TRUE(part.PoweredOn()) << "a failed erase is no power cut";
  // The torn block went through an erase cycle as well, so the count is 2, not 1.
  EXPECT_EQ(part.Counters().blocksErased, 2u);
}

// Tries a cut before any byte, inside the program, at its last byte and far past it. With 8 and
// 100 all eight bytes are stored, but the power still goes and the call still reports an error.
TEST_F(FlashPartTest, PowerCutDuringAProgramTearsItAfterTheChosenByte) {
  for (size_t cutAfter : {size_t{0}, size_t{1}, size_t{5}, size_t{8}, size_t{100}}) {
    SCOPED_TRACE(cutAfter);
    part.Load(std::vector<uint8_t>(kSize, 0xFF));
    // The round before ended with the power off, so the part is switched on again before Enable().
    part.PowerUp();
    Enable();
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first argument picks the write, so the one at kBase completes and the one at kBase + 8
    // is torn.
    part.CutPowerDuringWrite(2, cutAfter);
    ASSERT_EQ(part.Write(kBase, 8, data), EFI_SUCCESS);
    EXPECT_EQ(part.Write(kBase + 8, 8, data), EFI_DEVICE_ERROR);
    EXPECT_FALSE(part.PoweredOn());
    std::vector<uint8_t> expected(data, data + 8);
    // Bytes before the cut hold the data and the rest stay erased. With cutAfter 5 the second half
    // reads 1 to 5, then three times 0xFF.
    for (size_t i = 0; i < 8; ++i) expected.push_back(i < cutAfter ? data[i] : 0xFF);
    EXPECT_EQ(Bytes(kBase, 16), expected);
  }
}

// Real flash does not promise what a block holds after its erase is interrupted, so the model
// offers several outcomes. Each is tried on a three-block erase cut in its middle block: the block
// before must be erased and the one after untouched, whatever the rule.
TEST_F(FlashPartTest, PowerCutDuringAnEraseLeavesTheBlockInProgressIndeterminate) {
  struct Case {
    InterruptedErase rule;
    uint8_t firstHalf, secondHalf;  // what the cut block reads, old contents 0x5A
    uint64_t blocksErased;          // erase cycles counted, the cut block included if it saw one
  };
  const Case cases[] = {
      {InterruptedErase::FirstHalfErased, 0xFF, 0x5A, 2},
      {InterruptedErase::Zeroed, 0x00, 0x00, 2},
      {InterruptedErase::Unchanged, 0x5A, 0x5A, 1},
      {InterruptedErase::Erased, 0xFF, 0xFF, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    part.PowerUp();
    part.ResetCounters();
    ProgramAllZero();
    auto cutBlock = part.At(kBase + kFlashBlockSize, kFlashBlockSize);
    // 0x5A differs from both 0x00 and 0xFF, so an unchanged block can be told from a zeroed and an
    // erased one.
    std::fill(cutBlock.begin(), cutBlock.end(), uint8_t{0x5A});
    part.SetInterruptedErase(c.rule);
    Enable();
    // Cuts the first erase at block index 1 of its range, counted from 0.
    part.CutPowerDuringErase(1, 1);
    // Bytes 10 to 12277 of the part: neither end is on a block boundary, yet all of blocks 0 to 2
    // are in the erase.
    EXPECT_EQ(part.Erase(kBase + 10, 3 * kFlashBlockSize - 20), EFI_DEVICE_ERROR);
    EXPECT_FALSE(part.PoweredOn());
    EXPECT_TRUE(BlockReads(0, 0xFF));
    EXPECT_EQ(Bytes(kBase + kFlashBlockSize, 2048), std::vector<uint8_t>(2048, c.firstHalf));
    EXPECT_EQ(Bytes(kBase + kFlashBlockSize + 2048, 2048), std::vector<uint8_t>(2048, c.secondHalf));
    EXPECT_TRUE(BlockReads(2, 0x00)) << "blocks after the cut stay as they were";
    EXPECT_EQ(part.Counters().blocksErased, c.blocksErased);
    // Block 0 accounts for one of the erased blocks, so what remains is the cut block's share: 2 -
    // 1 = 1, or 1 - 1 = 0 under the Unchanged rule.
    EXPECT_EQ(part.Counters().erasesPerBlock[1], c.blocksErased - 1);
  }
}

// Block erases: a part of 192 KiB, so that 32 and 64 KiB blocks fit in several places.
class FlashBlockEraseTest : public ::testing::Test {
 protected:
  // Three 64 KiB blocks, or 48 sectors of 4 KiB.
  static constexpr size_t kBig = 192 * 1024;
  void FillAll(uint8_t value) { std::fill(part.Contents().begin(), part.Contents().end(), value); }
  // Counts the bytes that hold the value in a range given as an offset into the part, not an
  // address. A count equal to size means the whole range reads that value.
  size_t BytesReading(uint8_t value, uint64_t offset, size_t size) {
    auto span = part.Contents().subspan(offset, size);
    return static_cast<size_t>(std::count(span.begin(), span.end(), value));
  }
  FlashPart part{kBase, kBig};
};

// A larger command is used where it starts on its own boundary and all its sectors are touched.
// For 64 KiB from offset 4 KiB this takes seven sectors up to 32 KiB, one 32 KiB block and one
// sector at 64 KiB: nine commands for 16 blocks. The plan is checked first, then the part must do
// the same work.
TEST_F(FlashBlockEraseTest, ErasesWithTheLargestCommandsThatFitTheBlocksTouched) {
  using C = EraseCommand;
  constexpr uint64_t K = 1024;
  struct Case {
    uint64_t offset;
    size_t size;
    std::vector<EraseStep> steps;
  };
  const Case cases[] = {
      {0, 1, {{C::Sector4K, 0}}},
      {0, 64 * K, {{C::Block64K, 0}}},
      {100, 64 * K - 200, {{C::Block64K, 0}}},  // a partial first and last block still touches all 16
      {0, 64 * K + 1, {{C::Block64K, 0}, {C::Sector4K, 64 * K}}},
      {4 * K, 64 * K, {{C::Sector4K, 4 * K}, {C::Sector4K, 8 * K}, {C::Sector4K, 12 * K},
                       {C::Sector4K, 16 * K}, {C::Sector4K, 20 * K}, {C::Sector4K, 24 * K},
                       {C::Sector4K, 28 * K}, {C::Block32K, 32 * K}, {C::Sector4K, 64 * K}}},
      {32 * K, 32 * K, {{C::Block32K, 32 * K}}},
      {32 * K, 96 * K, {{C::Block32K, 32 * K}, {C::Block64K, 64 * K}}},
      {0, kBig, {{C::Block64K, 0}, {C::Block64K, 64 * K}, {C::Block64K, 128 * K}}},
      {60 * K, 8 * K, {{C::Sector4K, 60 * K}, {C::Sector4K, 64 * K}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " size " + std::to_string(c.size));
    EXPECT_EQ(PlanErase(c.offset, c.size), c.steps);
    FillAll(0x00);
    part.ResetCounters();
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    ASSERT_EQ(part.Erase(kBase + c.offset, c.size), EFI_SUCCESS);
    // The expected counters are added up from the listed steps, so a new row needs no totals of
    // its own.
    uint64_t sectors = 0, block32 = 0, block64 = 0, blocks = 0;
    for (const EraseStep& step : c.steps) {
      EXPECT_EQ(BytesReading(0xFF, step.offset, step.Size()), step.Size());
      sectors += step.command == C::Sector4K;
      block32 += step.command == C::Block32K;
      block64 += step.command == C::Block64K;
      blocks += step.Size() / kFlashBlockSize;
    }
    // Together with the check of each step's range this is exact: the steps are fully erased, and
    // no other byte may read 0xFF.
    EXPECT_EQ(BytesReading(0xFF, 0, kBig), blocks * kFlashBlockSize) << "nothing outside the blocks touched";
    const FlashCounters& n = part.Counters();
    EXPECT_EQ(n.eraseOperations, 1u);
    EXPECT_EQ(n.sectorErases, sectors);
    EXPECT_EQ(n.block32KErases, block32);
    EXPECT_EQ(n.block64KErases, block64);
    EXPECT_EQ(n.EraseCommands(), c.steps.size());
    EXPECT_EQ(n.blocksErased, blocks) << "wear is still counted per 4 KiB block";
  }
  // A controller limited to sector erases takes one command per block.
  EXPECT_EQ(PlanErase(0, 64 * K, kSectorEraseOnly).size(), 16u);
  // Without the 64 KiB command the same range splits into two 32 KiB erases.
  EXPECT_EQ(PlanErase(0, 64 * K, kSectorEraseOnly | EraseCommandBit(C::Block32K)),
            (std::vector<EraseStep>{{C::Block32K, 0}, {C::Block32K, 32 * K}}));
  // An empty command set still leaves the sector erase, so the 64 KiB range below takes 16
  // commands.
  part.SetEraseCommands(0);
  EXPECT_EQ(part.EraseCommands(), kSectorEraseOnly) << "the sector erase is always there";
  part.ResetCounters();
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(part.Erase(kBase, 64 * K), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().sectorErases, 16u);
  EXPECT_EQ(part.Counters().block64KErases, 0u);
}

// A cut inside a block erase tears that whole block by the interrupted-erase rule; the commands before
// it are done, those after it never start.
TEST_F(FlashBlockEraseTest, ACutDuringABlockEraseTearsThatBlock) {
  struct Case {
    InterruptedErase rule;
    size_t firstHalfFF, secondHalfFF;  // bytes of the cut 64 KiB block reading 0xFF, per half
    size_t firstHalfZero;
    uint64_t block64KErases;           // the completed 32 KiB block is counted apart
  };
  constexpr size_t kHalf = 32 * 1024;
  const Case cases[] = {
      {InterruptedErase::FirstHalfErased, kHalf, 0, 0, 1},
      {InterruptedErase::Zeroed, 0, 0, kHalf, 1},
      {InterruptedErase::Unchanged, 0, 0, 0, 0},
      {InterruptedErase::Erased, kHalf, kHalf, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    part.PowerUp();
    part.ResetCounters();
    // As a value that no rule writes, 0x5A marks the bytes the erase did not reach.
    FillAll(0x5A);
    part.SetInterruptedErase(c.rule);
    ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
    // 32 KiB at 32 KiB, then 64 KiB at 64 KiB, then 64 KiB at 128 KiB; the cut lands in block 12 of
    // the range, which the 64 KiB erase at 64 KiB covers.
    part.CutPowerDuringErase(1, 12);
    // Block 12 of the range lies at 32 + 48 = 80 KiB. The tear does not follow that position:
    // FirstHalfErased leaves 64 to 96 KiB erased, half of the command's own block.
    EXPECT_EQ(part.Erase(kBase + 32 * 1024, 160 * 1024), EFI_DEVICE_ERROR);
    EXPECT_FALSE(part.PoweredOn());
    EXPECT_EQ(BytesReading(0xFF, 32 * 1024, kHalf), kHalf) << "the 32 KiB block before the cut is erased";
    EXPECT_EQ(BytesReading(0xFF, 64 * 1024, kHalf), c.firstHalfFF);
    EXPECT_EQ(BytesReading(0x00, 64 * 1024, kHalf), c.firstHalfZero);
    EXPECT_EQ(BytesReading(0xFF, 96 * 1024, kHalf), c.secondHalfFF);
    EXPECT_EQ(BytesReading(0x5A, 128 * 1024, 64 * 1024), 64 * 1024u) << "the block after the cut is untouched";
    // The first 32 KiB lie before the range, so they must keep their filler too.
    EXPECT_EQ(BytesReading(0x5A, 0, 32 * 1024), 32 * 1024u);
    const FlashCounters& n = part.Counters();
    EXPECT_EQ(n.block32KErases, 1u);
    EXPECT_EQ(n.block64KErases, c.block64KErases);
    // Eight sectors come from the completed 32 KiB block. The torn block adds 16 if its rule
    // counts a cycle, giving 24, or 8 for Unchanged.
    EXPECT_EQ(n.blocksErased, 8 + 16 * c.block64KErases);
    // Index 16 is the sector at 64 KiB, where the torn block starts; index 32 is the sector at 128
    // KiB, which the erase did not get to.
    EXPECT_EQ(n.erasesPerBlock[16], c.block64KErases) << "every sector of the torn block saw the cycle";
    EXPECT_EQ(n.erasesPerBlock[32], 0u);
  }
}

TEST_F(FlashBlockEraseTest, AFailedEraseStopsAtTheCommandThatCoversTheNamedBlock) {
  FillAll(0x00);
  ASSERT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // Block 3 of a 128 KiB range lies in its first 64 KiB erase: nothing completes.
  part.FailCall(FlashOp::Erase, 1, {.completed = 3});
  EXPECT_EQ(part.Erase(kBase, 128 * 1024), EFI_DEVICE_ERROR);
  // Although completed is 3, no sectors are erased: the 64 KiB command covering them is done as a
  // whole or not at all.
  EXPECT_EQ(BytesReading(0x00, 0, kBig), kBig);
  // No command completed, so the call does not count as an erase operation.
  EXPECT_EQ(part.Counters().eraseOperations, 0u);
  // Block 16 starts the second one: the first completes.
  part.FailCall(FlashOp::Erase, 1, {.completed = 16});
  EXPECT_EQ(part.Erase(kBase, 128 * 1024), EFI_DEVICE_ERROR);
  // The first attempt changed nothing, so these 64 KiB are the work of the second one, whose first
  // command finished before the failure.
  EXPECT_EQ(BytesReading(0xFF, 0, kBig), 64 * 1024u);
  EXPECT_EQ(part.Counters().block64KErases, 1u);
  EXPECT_TRUE(part.PoweredOn());
}

TEST(FlashTimingTest, BlockErasesAndTheMaximumFigures) {
  FlashCounters c;
  c.sectorErases = 2;
  c.block32KErases = 1;
  c.block64KErases = 3;
  c.pagePrograms = 1;
  c.bytesProgrammed = 256;
  const FlashTime typical = FlashTiming::Typical().Model(c);
  EXPECT_NEAR(typical.erase, 2 * 45e-3 + 120e-3 + 3 * 150e-3, 1e-12);
  EXPECT_NEAR(typical.program, 0.7e-3, 1e-12);
  const FlashTime maximum = FlashTiming::Maximum().Model(c);
  EXPECT_NEAR(maximum.erase, 2 * 0.4 + 1.6 + 3 * 2.0, 1e-12);
  EXPECT_NEAR(maximum.program, 3e-3, 1e-12);
  // A single programmed byte has a cost of its own, 50 us here against 3 ms for a full page, so
  // the model must not charge a whole page for it.
  FlashCounters oneByte;
  oneByte.pagePrograms = 1;
  oneByte.bytesProgrammed = 1;
  EXPECT_NEAR(FlashTiming::Maximum().Model(oneByte).program, 50e-6, 1e-12);
  // Typical and maximum figures differ in program and erase times but share the read rate.
  EXPECT_EQ(FlashTiming::Maximum().readBytesPerSecond, FlashTiming::Typical().readBytesPerSecond);
  // One 64 KiB block erase instead of sixteen sector erases.
  EXPECT_LT(FlashTiming::Typical().EraseSeconds(EraseCommand::Block64K),
            16 * FlashTiming::Typical().EraseSeconds(EraseCommand::Sector4K));
}

TEST_F(FlashPartTest, NoCallWorksWhilePowerIsOffAndARebootKeepsTheBytes) {
  Enable();
  const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(part.Write(kBase + 64, 4, data), EFI_SUCCESS);
  part.CutPower();
  EXPECT_EQ(part.PowerCuts(), 1u);
  // The write-enable latch is lost with the power, while the programmed bytes survive, as the read
  // after PowerUp() shows.
  EXPECT_FALSE(part.WriteEnabled());
  uint8_t out[4] = {};
  EXPECT_EQ(part.Read(kBase + 64, 4, out), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Erase(kBase, 4), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.WriteDisable(), EFI_DEVICE_ERROR);
  // All five kinds of call were tried and refused. They count as failed calls, but no read is
  // recorded as done.
  EXPECT_EQ(part.Counters().failedCalls, 5u);
  EXPECT_EQ(part.Counters().readOperations, 0u);

  part.PowerUp();
  EXPECT_FALSE(part.WriteEnabled()) << "the latch starts off after power-up";
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_WRITE_PROTECTED);
  ASSERT_EQ(part.Read(kBase + 64, 4, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(data, data + 4));
}

// The cut comes after the chosen call has finished, so that call still reports its own result and
// the next one meets the missing power.
TEST_F(FlashPartTest, PowerCutAfterTheChosenNumberOfCalls) {
  const uint8_t zero[2] = {0, 0};
  uint8_t out = 0;
  // Counting every kind: the third call completes, the fourth finds the power gone.
  part.CutPowerAfterCalls(3);
  EXPECT_EQ(part.Read(kBase, 1, &out), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase, 1, zero), EFI_WRITE_PROTECTED) << "a refused call still counts";
  EXPECT_EQ(part.WriteEnable(), EFI_SUCCESS);
  // The enable was the third call after the read and the refused write. It returned success, and
  // then the power went.
  EXPECT_FALSE(part.PoweredOn());
  EXPECT_EQ(part.Write(kBase, 1, zero), EFI_DEVICE_ERROR);

  // Counting only programs and erases: reads and the write-enable bracket pass freely.
  part.PowerUp();
  Enable();
  // With the mask, the two writes are the calls that count. The reads between them do not bring
  // the cut nearer.
  part.CutPowerAfterCalls(2, kMutatingFlashOps);
  EXPECT_EQ(part.Read(kBase, 1, &out), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase + 1, 1, zero), EFI_SUCCESS);
  EXPECT_EQ(part.Read(kBase, 1, &out), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase + 2, 1, zero), EFI_SUCCESS) << "the counted call itself completes";
  EXPECT_FALSE(part.PoweredOn());
  EXPECT_EQ(part.Write(kBase + 3, 1, zero), EFI_DEVICE_ERROR);
  part.PowerUp();
  // Offsets 1 and 2 hold the two writes that completed. Offsets 0 and 3 were aimed at by refused
  // writes and remain erased.
  EXPECT_EQ(Bytes(kBase, 4), (std::vector<uint8_t>{0xFF, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(part.PowerCuts(), 2u);

  // Zero cuts at once; ClearFaults disarms a pending cut.
  part.CutPowerAfterCalls(0);
  EXPECT_FALSE(part.PoweredOn());
  part.PowerUp();
  part.CutPowerAfterCalls(1);
  // Without this the read below would be the one call allowed, and the part would be off
  // afterwards.
  part.ClearFaults();
  EXPECT_EQ(part.Read(kBase, 1, &out), EFI_SUCCESS);
  EXPECT_TRUE(part.PoweredOn());
}

// Runs a known set of operations, checks the counters, then feeds them to the timing model. The
// model works from counts alone, so the same counters serve several timings, and differences or
// sums of counters can be timed as well.
TEST_F(FlashPartTest, CountsTheWorkAndModelsItsTime) {
  Enable();
  std::vector<uint8_t> page(kFlashPageSize, 0x00);
  ASSERT_EQ(part.Write(kBase, kFlashPageSize, page.data()), EFI_SUCCESS);           // one full page
  // Starts at byte 511, the last of the second 256-byte page, so its two bytes fall into two pages
  // and take two program cycles.
  ASSERT_EQ(part.Write(kBase + 2 * kFlashPageSize - 1, 2, page.data()), EFI_SUCCESS);  // crosses a page: 2 cycles
  ASSERT_EQ(part.Write(kBase + 3000, 1, page.data()), EFI_SUCCESS);                 // one byte
  ASSERT_EQ(part.Erase(kBase + kFlashBlockSize - 1, 2), EFI_SUCCESS);              // two blocks
  ASSERT_EQ(part.Erase(kBase, kFlashBlockSize), EFI_SUCCESS);
  std::vector<uint8_t> out(5000);
  ASSERT_EQ(part.Read(kBase, 5000, out.data()), EFI_SUCCESS);
  ASSERT_EQ(part.Read(kBase, 1, out.data()), EFI_SUCCESS);
  ASSERT_EQ(part.WriteDisable(), EFI_SUCCESS);

  const FlashCounters& c = part.Counters();
  EXPECT_EQ(c.programOperations, 3u);
  EXPECT_EQ(c.bytesProgrammed, kFlashPageSize + 3);
  // One cycle for the full page, two for the write across the boundary and one for the single
  // byte.
  EXPECT_EQ(c.pagePrograms, 4u);
  EXPECT_EQ(c.eraseOperations, 2u);
  EXPECT_EQ(c.blocksErased, 3u);
  // The two-byte erase touches blocks 0 and 1 and the next one repeats block 0, so the three
  // erased blocks split as 2 and 1.
  EXPECT_EQ(c.erasesPerBlock, (std::vector<uint64_t>{2, 1, 0, 0}));
  EXPECT_EQ(c.readOperations, 2u);
  EXPECT_EQ(c.bytesRead, 5001u);
  EXPECT_EQ(c.writeEnables, 1u);
  EXPECT_EQ(c.writeDisables, 1u);
  EXPECT_EQ(c.failedCalls, 0u);

  const FlashTiming timing;  // defaults: tPP 0.7 ms, tBP1 30 us, tSE 45 ms, 50 MB/s
  // The model runs a straight line from the first byte at 30 us to 256 bytes at 0.7 ms, so the
  // other 255 bytes share the difference.
  const double perExtraByte = (0.7e-3 - 30e-6) / 255;
  const FlashTime t = timing.Model(c);
  // Full page = tPP; two one-byte cycles and one single byte = 3 * tBP1.
  EXPECT_NEAR(t.program, 0.7e-3 + 3 * 30e-6, 1e-12);
  EXPECT_NEAR(t.erase, 3 * 45e-3, 1e-12);
  EXPECT_NEAR(t.read, 5001 / 50e6, 1e-12);
  EXPECT_EQ(t.writeEnable, 0);
  EXPECT_NEAR(t.Total(), t.program + t.erase + t.read, 1e-15);
  // A half page lies between one byte and a full page.
  FlashCounters half;
  half.pagePrograms = 1;
  half.bytesProgrammed = 128;
  // 128 bytes are the first one plus 127 at the extra rate, about 0.36 ms.
  EXPECT_NEAR(timing.Model(half).program, 30e-6 + 127 * perExtraByte, 1e-12);
  // Other datasheet figures scale the same counts.
  FlashTiming slow{.pageProgramSeconds = 3e-3, .firstByteProgramSeconds = 3e-3, .sectorEraseSeconds = 0.4,
                   .readBytesPerSecond = 1e6, .writeEnableSeconds = 1e-6};
  const FlashTime s = slow.Model(c);
  // With equal times for the first byte and the whole page, further bytes cost nothing, so the
  // result is four cycles of 3 ms whatever their length.
  EXPECT_NEAR(s.program, 4 * 3e-3, 1e-12);
  EXPECT_NEAR(s.erase, 1.2, 1e-12);
  EXPECT_NEAR(s.read, 5001e-6, 1e-12);
  EXPECT_NEAR(s.writeEnable, 1e-6, 1e-15);

  // The difference of two snapshots is the work in between.
  const FlashCounters before = part.Counters();
  Enable();
  ASSERT_EQ(part.Erase(kBase + kFlashBlockSize, 1), EFI_SUCCESS);
  ASSERT_EQ(part.Write(kBase + 8, 1, page.data()), EFI_SUCCESS);
  // The snapshot is a copy, so it keeps the old values while the part goes on counting.
  // Subtraction works on the per-block counts too.
  const FlashCounters delta = part.Counters() - before;
  EXPECT_EQ(delta.blocksErased, 1u);
  EXPECT_EQ(delta.erasesPerBlock, (std::vector<uint64_t>{0, 1, 0, 0}));
  EXPECT_EQ(delta.bytesProgrammed, 1u);
  EXPECT_EQ(delta.readOperations, 0u);
  // One sector erase and one single-byte program. The Enable() in between adds nothing, since the
  // default timing sets no cost for it.
  EXPECT_NEAR(timing.Model(delta).Total(), 45e-3 + 30e-6, 1e-12);

  // Adding the work of two runs gives their total, block by block.
  FlashCounters sum = before;
  // Adding the difference back to the snapshot must give the present counters, per-block counts
  // included.
  sum += delta;
  EXPECT_EQ(sum.blocksErased, part.Counters().blocksErased);
  EXPECT_EQ(sum.bytesProgrammed, part.Counters().bytesProgrammed);
  EXPECT_EQ(sum.erasesPerBlock, part.Counters().erasesPerBlock);

  part.ResetCounters();
  EXPECT_EQ(part.Counters().bytesProgrammed, 0u);
  // The per-block list keeps one entry for each block after a reset, so it can still be indexed.
  EXPECT_EQ(part.Counters().erasesPerBlock, std::vector<uint64_t>(kBlocks, 0));
  EXPECT_EQ(timing.Model(part.Counters()).Total(), 0);
}

TEST_F(FlashPartTest, TornAndFailedCallsCountOnlyTheWorkDone) {
  Enable();
  std::vector<uint8_t> data(300, 0x00);
  // Cuts after 257 of 300 bytes: one full page and one byte of the next, hence two page programs.
  part.CutPowerDuringWrite(1, 257);
  EXPECT_EQ(part.Write(kBase, data.size(), data.data()), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Counters().bytesProgrammed, 257u);
  EXPECT_EQ(part.Counters().pagePrograms, 2u);
  part.PowerUp();
  Enable();
  part.FailCall(FlashOp::Write, 1);
  EXPECT_EQ(part.Write(kBase, data.size(), data.data()), EFI_DEVICE_ERROR);
  // The one operation is the torn write from before the power cut; counters carry on across
  // PowerUp().
  EXPECT_EQ(part.Counters().programOperations, 1u) << "a write that failed before starting did no work";
  part.FailCall(FlashOp::Erase, 1);
  EXPECT_EQ(part.Erase(kBase, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Counters().eraseOperations, 0u);
  // The torn write, the failed write and the failed erase. Enabling twice succeeded.
  EXPECT_EQ(part.Counters().failedCalls, 3u);
}

// A loop over every byte of a sequence of programs: each cut tears exactly one program at that byte.
TEST_F(FlashPartTest, PowerCutAfterAnyProgrammedByteTearsTheProgramInProgress) {
  const std::vector<uint8_t> first = {0x01, 0x02, 0x03};
  const std::vector<uint8_t> second = {0x10, 0x20, 0x30, 0x40, 0x50};
  // Runs from 0 to 8 for the 3 + 5 bytes. Both ends matter: at 0 nothing is stored, and at 8 all
  // bytes are stored but the second write still fails.
  for (uint64_t cut = 0; cut <= first.size() + second.size(); ++cut) {
    SCOPED_TRACE(cut);
    part.Load(std::vector<uint8_t>(kSize, 0xFF));
    part.PowerUp();
    part.ResetCounters();
    // Counts programmed bytes across calls, so one number can place the cut in either write. Even
    // with 0 the power lasts through Enable() and goes at the first program.
    part.CutPowerAfterProgrammedBytes(cut);
    Enable();
    const EFI_STATUS s1 = part.Write(kBase, first.size(), first.data());
    const EFI_STATUS s2 = part.Write(kBase + 8, second.size(), second.data());
    // At cut 3 the first program has stored all its bytes but still reports an error, because the
    // power goes on its last byte. It succeeds from 4 on.
    EXPECT_EQ(s1, cut <= first.size() ? EFI_DEVICE_ERROR : EFI_SUCCESS);
    EXPECT_EQ(s2, EFI_DEVICE_ERROR) << "either torn or after the cut";
    EXPECT_FALSE(part.PoweredOn());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(part.Contents()[i], i < cut ? first[i] : 0xFF);
    // The second program starts after 3 counted bytes, so its byte i is stored when 3 + i is below
    // the cut. With cut 5 it keeps 0x10 and 0x20.
    for (size_t i = 0; i < second.size(); ++i)
      EXPECT_EQ(part.Contents()[8 + i], first.size() + i < cut ? second[i] : 0xFF);
    // The two terms are the bytes stored by the first and the second program. With cut 5 they are
    // 3 + 2.
    EXPECT_EQ(part.Counters().bytesProgrammed, std::min<uint64_t>(cut, first.size()) +
                                                   (cut > first.size() ? cut - first.size() : 0));
  }
  // A cut beyond the bytes programmed never fires.
  part.PowerUp();
  part.CutPowerAfterProgrammedBytes(100);
  Enable();
  EXPECT_EQ(part.Write(kBase + 64, second.size(), second.data()), EFI_SUCCESS);
  EXPECT_TRUE(part.PoweredOn());
}

// The counter rises for a byte whose data needs a one where the array already holds a zero. The
// program itself still succeeds, so this count is what reveals that an erase was needed.
TEST_F(FlashPartTest, CountsBytesThatAProgramCannotStore) {
  Enable();
  part.At(kBase, 4)[0] = 0x0F;
  part.At(kBase, 4)[1] = 0x0F;
  const uint8_t data[3] = {0x0F, 0x03, 0xF0};  // fits, fits (clears more), needs ones where zeros are
  ASSERT_EQ(part.Write(kBase, 3, data), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().bytesNeedingErase, 0u) << "byte 2 was erased";
  // Each byte already equals its data, and a value ANDed with itself does not change.
  ASSERT_EQ(part.Write(kBase, 3, data), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().bytesNeedingErase, 0u) << "programming the same bytes again needs nothing";
  // Over 0x0F and 0x03 the results are 0x0F and 0x03 again: the ones in 0xFF and 0x1F cannot be
  // stored, so both bytes count.
  const uint8_t ones[2] = {0xFF, 0x1F};
  ASSERT_EQ(part.Write(kBase, 2, ones), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().bytesNeedingErase, 2u) << "both bytes end up different from the data";
  EXPECT_EQ(part.At(kBase, 2)[0], 0x0F);
  EXPECT_EQ(part.At(kBase, 2)[1], 0x03);
}

TEST_F(FlashPartTest, RecordsCallsInOrderWhenAsked) {
  uint8_t buffer[16] = {};
  ASSERT_EQ(part.Read(kBase, 4, buffer), EFI_SUCCESS);
  EXPECT_TRUE(part.Calls().empty()) << "off by default";
  part.RecordCalls(true);
  // The return values are ignored here on purpose of the test: the log holds the status of each
  // call and is compared below.
  part.Read(kBase + 4080, 16, buffer);
  part.WriteEnable();
  part.Erase(kBase + 4080, 32);
  part.Write(kBase + 4080, 16, buffer);
  part.Write(kBase + kSize, 1, buffer);
  part.WriteDisable();
  // A refused call is logged with its address and status like the others, and the latch calls
  // carry zero for address and size. The read made before recording began must be absent.
  const std::vector<FlashPart::Call> expected = {
      {FlashOp::Read, kBase + 4080, 16, EFI_SUCCESS},
      {FlashOp::WriteEnable, 0, 0, EFI_SUCCESS},
      {FlashOp::Erase, kBase + 4080, 32, EFI_SUCCESS},
      {FlashOp::Write, kBase + 4080, 16, EFI_SUCCESS},
      {FlashOp::Write, kBase + kSize, 1, EFI_INVALID_PARAMETER},
      {FlashOp::WriteDisable, 0, 0, EFI_SUCCESS},
  };
  EXPECT_EQ(part.Calls(), expected);
  // The address is printed in hexadecimal and the size in decimal: offset 4080 is 0xFF0, followed
  // by +32.
  EXPECT_EQ(FormatCall(expected[2]), "Erase 0xFF000FF0+32 -> 0x0");
  EXPECT_EQ(FormatCall(expected[1]), "WriteEnable -> 0x0");
  part.ClearCalls();
  EXPECT_TRUE(part.Calls().empty());
}

// Gives each image test a directory of its own, created before the test and removed with its
// contents afterwards, so files from one test cannot affect another.
class FlashImageTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = simtest::FreshTestDirectory("flash_image_test"); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Makes a file of the exact size given, since size is what the refusal tests vary. Binary mode
  // keeps the bytes from being translated on the way.
  void WriteFile(const std::filesystem::path& p, size_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string bytes(size, '\x42');
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::path dir;
};

TEST_F(FlashImageTest, SaveAndLoadRoundTrip) {
  FlashPart part(kBase, kSize);
  // i * 7 alone repeats every 256 bytes, so all blocks would look alike. Adding the block number
  // makes them differ, and a swapped or shifted block would show.
  for (size_t i = 0; i < kSize; ++i) part.Contents()[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const auto image = dir / "nvram.bin";
  part.SaveFile(image);
  EXPECT_EQ(std::filesystem::file_size(image), kSize);
  // No temporary file may be left beside the image once saving is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "nvram.bin.tmp"));

  FlashPart copy = FlashPart::FromFile(kBase, image);
  EXPECT_EQ(copy.Save(), part.Save());

  // An image holds the contents without their address, so it can be loaded into a part of the same
  // size at another base.
  FlashPart other(0xFFF00000, kSize);
  other.LoadFile(image);
  EXPECT_EQ(other.Save(), part.Save());
  uint8_t b = 0;
  // Offset 4097 is the second byte of block 1, read through the new base address.
  ASSERT_EQ(other.Read(0xFFF00000 + 4097, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, part.Contents()[4097]);

  // Saving again replaces the file.
  part.Contents()[0] = 0x00;
  part.SaveFile(image);
  EXPECT_EQ(FlashPart::ReadImageFile(image), part.Save());

  FlashPart fromBytes(kBase, part.Save());
  EXPECT_EQ(fromBytes.Save(), part.Save());
}

// Two kinds of refusal are told apart. A file that is missing, empty or not a whole number of
// blocks gives runtime_error, while contents of the wrong size for an existing part give
// invalid_argument.
TEST_F(FlashImageTest, RefusesImagesThatCannotBeThePart) {
  FlashPart part(kBase, kSize);
  EXPECT_THROW(FlashPart::FromFile(kBase, dir / "missing.bin"), std::runtime_error);
  WriteFile(dir / "empty.bin", 0);
  EXPECT_THROW(FlashPart::FromFile(kBase, dir / "empty.bin"), std::runtime_error);
  // 5000 is not a multiple of 4096, so no part could have this size.
  WriteFile(dir / "odd.bin", 5000);
  EXPECT_THROW(FlashPart::FromFile(kBase, dir / "odd.bin"), std::runtime_error);
  // One whole block is a valid size for an image, but not for this part of four blocks.
  WriteFile(dir / "small.bin", kFlashBlockSize);
  EXPECT_THROW(part.LoadFile(dir / "small.bin"), std::invalid_argument);
  EXPECT_THROW(part.Load(std::vector<uint8_t>(kSize + kFlashBlockSize)), std::invalid_argument);
  EXPECT_EQ(part.Save(), std::vector<uint8_t>(kSize, 0xFF)) << "a refused load changes nothing";
  // Saving does not create missing directories; it reports the failure by throwing.
  EXPECT_THROW(part.SaveFile(dir / "no_such_dir" / "x.bin"), std::runtime_error);
}

// A copy that takes every range the change observer names follows the part through plain, failed and
// torn programs and erases, and hears nothing of refused calls or reads.
TEST_F(FlashPartTest, ChangeObserverNamesEveryRangeAnOperationMayHaveChanged) {
  std::vector<uint8_t> copy(part.Contents().begin(), part.Contents().end());
  std::vector<std::pair<uint64_t, size_t>> heard;
  // The observer gets offsets from the start of the part, not addresses. It must be called once
  // the bytes have changed, because it copies them from the part at that moment.
  part.SetChangeObserver([&](uint64_t offset, size_t size) {
    heard.emplace_back(offset, size);
    std::copy_n(part.Contents().begin() + static_cast<std::ptrdiff_t>(offset), size,
                copy.begin() + static_cast<std::ptrdiff_t>(offset));
  });
  const std::vector<uint8_t> zeros(600, 0);
  EXPECT_EQ(part.Write(kBase + 10, 4, zeros.data()), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(heard.empty()) << "a refused call changes nothing";
  Enable();
  EXPECT_EQ(part.Write(kBase + 100, 600, zeros.data()), EFI_SUCCESS);
  part.FailCall(FlashOp::Write, 1, {.completed = 7});
  // Seven bytes are programmed before the failure, yet the whole requested range of 300 is
  // announced: the range says what may have changed, not what did.
  EXPECT_EQ(part.Write(kBase + kFlashBlockSize + 5, 300, zeros.data()), EFI_DEVICE_ERROR);
  // The ten bytes asked for widen to the whole of block 0, so the observer hears {0, 4096}.
  EXPECT_EQ(part.Erase(kBase + 50, 10), EFI_SUCCESS);
  ProgramAllZero();
  // ProgramAllZero() writes the array behind the observer's back, so the copy has to be brought
  // level by hand.
  copy.assign(part.Contents().begin(), part.Contents().end());
  // The count starts when the cut is armed: an erase has already succeeded above, and the next one
  // is still number 1. Its block index 1 is block 2 of the part.
  part.CutPowerDuringErase(1, 1);
  EXPECT_EQ(part.Erase(kBase + kFlashBlockSize, 2 * kFlashBlockSize), EFI_DEVICE_ERROR);
  uint8_t byte = 0;
  EXPECT_EQ(part.Read(kBase, 1, &byte), EFI_DEVICE_ERROR);
  // Four entries for four operations that reached the array. The write without enable and the read
  // without power add none.
  EXPECT_EQ(heard, (std::vector<std::pair<uint64_t, size_t>>{
                       {100, 600}, {kFlashBlockSize + 5, 300}, {0, kFlashBlockSize}, {kFlashBlockSize, 2 * kFlashBlockSize}}));
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), part.Contents().begin()));
}

}  // namespace
}  // namespace sim
