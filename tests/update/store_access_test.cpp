// The flash access layer: memory and flash store access, the page-preserving erase and the status
// codes of flash failures. Every flash operation goes through the NOR part model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "harness/sim_driver.h"
#include "update/flash_status_codes.h"
#include "update/scratch_area.h"
#include "core/store_access.h"
#include "update/banks.h"
#include "update/store_header.h"
#include "harness/flash_nv_rig.h"

namespace {

constexpr uint64_t kFlashBase = 0xFF800000;
// The size is 16 pages of 4 KiB. Tests give positions as pointers into the image, and the access
// layer turns offset x of the image into flash address kFlashBase + x.
constexpr size_t kStoreSize = 0x10000;

// The fixture puts the same bytes in a NOR part model and in a memory image, so a test can call
// one flash store operation and then compare both sides. Operations take pointers into the image,
// and the part's counters and fault injection show what reached the flash.
class FlashStoreAccessTest : public ::testing::Test {
 protected:
  // The order matters: the image is copied once the pattern is in the flash, and the counters are
  // reset last so that a test counts its own calls only. The factor 7 is odd, so every 256 bytes
  // run through all byte values; offset 0 holds 0x03 and offset 1 holds 0x0A.
  FlashStoreAccessTest() : part_(kFlashBase, kStoreSize), provider_(part_), image_(kStoreSize) {
    // A pattern in flash and the same bytes in the image: the image mirrors the flash.
    for (size_t i = 0; i < kStoreSize; ++i) part_.Contents()[i] = static_cast<uint8_t>(i * 7 + 3);
    std::copy(part_.Contents().begin(), part_.Contents().end(), image_.begin());
    EXPECT_EQ(ScratchAreaSetUp(d(), kStoreSize), EFI_SUCCESS);
    FlashStoreAccessSetUp(d(), provider_.Interface(), kFlashBase, 0, image_.data());
    part_.ResetCounters();
  }
  // The body runs before the members are destroyed, so the driver inside sim_ still exists when
  // its scratch area is released.
  ~FlashStoreAccessTest() override { ScratchAreaRelease(d()); }

  VarDriver* d() { return sim_.d(); }
  const StoreAccess* ops() { return &d()->update.flashStoreAccess.operations; }
  // The three-iterator form of std::equal needs the flash to be at least as long as the image;
  // both are kStoreSize bytes.
  bool ImageEqualsFlash() { return std::equal(image_.begin(), image_.end(), part_.Contents().begin()); }
  size_t FailureReports() {
    return std::count_if(sim_.platform().StatusCodes().begin(), sim_.platform().StatusCodes().end(),
                         [](const sim::StatusCodeRecord& r) {
                           return r.type == StatusTypeMajorError && r.value == FlashUpdateFailCode;
                         });
  }
  // Program and Erase must run between Begin and End, which enable and disable writing on the
  // part. End is called only after a Begin that succeeded.
  bool Begin() { return ops()->BeginWrite(d(), ops(), image_.data(), kStoreSize); }
  void End() { ops()->EndWrite(d(), ops(), image_.data(), kStoreSize); }

  simtest::SimDriver sim_;
  sim::FlashPart part_;
  sim::FlashProvider provider_;
  std::vector<UINT8> image_;
};

TEST_F(FlashStoreAccessTest, ZeroSizeOperationsTouchNothing) {
  ASSERT_TRUE(Begin());
  UINT8 byte = 0;
  EXPECT_TRUE(ops()->Program(d(), ops(), image_.data() + 5, 0, &byte));
  EXPECT_TRUE(ops()->Erase(d(), ops(), image_.data() + 5, 0));
  End();
  const sim::FlashCounters& c = part_.Counters();
  // The counters are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(c.programOperations + c.eraseOperations + c.readOperations, 0u);
}

TEST_F(FlashStoreAccessTest, ProgramWritesFlashAndImage) {
  // NOR programming can only clear bits. The pattern holds 0x76 at 0x1235, which could not become
  // 0x0F, so the area is set to 0xFF first, in the flash and in the image alike.
  std::fill(part_.Contents().begin() + 0x1200, part_.Contents().begin() + 0x1300, 0xFF);
  std::fill(image_.begin() + 0x1200, image_.begin() + 0x1300, 0xFF);
  ASSERT_TRUE(Begin());
  UINT8 bytes[3] = {0x00, 0x0F, 0xF0};
  EXPECT_TRUE(ops()->Program(d(), ops(), image_.data() + 0x1234, sizeof(bytes), bytes));
  End();
  EXPECT_TRUE(ImageEqualsFlash());
  EXPECT_EQ(part_.Counters().programOperations, 1u);
  EXPECT_EQ(part_.Counters().bytesProgrammed, 3u);
  EXPECT_EQ(image_[0x1234], 0x00);
}

TEST_F(FlashStoreAccessTest, EraseOfARangeThatReadsErasedInMemoryCallsNoFlash) {
  std::fill(image_.begin() + 0x100, image_.begin() + 0x180, 0xFF);  // flash still holds the pattern
  ASSERT_TRUE(Begin());
  // The range 0x101 to 0x17F lies inside the filled 0x100 to 0x17F. The erase looks at the image
  // alone and succeeds at once, so image and flash still differ here and ImageEqualsFlash would
  // fail.
  EXPECT_TRUE(ops()->Erase(d(), ops(), image_.data() + 0x101, 0x7F));
  End();
  EXPECT_EQ(part_.Counters().eraseOperations, 0u);
  EXPECT_EQ(part_.Counters().readOperations, 0u);
}

TEST_F(FlashStoreAccessTest, EraseKeepsTheBytesAroundTheRangeInBothPages) {
  // 32 bytes starting 16 bytes before the 4 KiB boundary: 4080 head and 4080 tail bytes are saved.
  UINT8* start = image_.data() + 0x2000 - 16;
  std::vector<UINT8> before(image_);
  ASSERT_TRUE(Begin());
  EXPECT_TRUE(ops()->Erase(d(), ops(), start, 32));
  End();
  EXPECT_TRUE(ImageEqualsFlash());
  for (size_t i = 0; i < kStoreSize; ++i) {
    bool inRange = i >= 0x2000 - 16 && i < 0x2000 + 16;
    ASSERT_EQ(image_[i], inRange ? 0xFF : before[i]) << i;
  }
  const sim::FlashCounters& c = part_.Counters();
  // One erase call covers both pages touched by the range. The two programs then put back the head
  // of the first page and the tail of the second, 0x1000 - 16 = 4080 bytes each.
  EXPECT_EQ(c.eraseOperations, 1u);
  EXPECT_EQ(c.blocksErased, 2u);
  EXPECT_EQ(c.programOperations, 2u);
  EXPECT_EQ(c.bytesProgrammed, 2u * 4080);
  // The buffers for the saved bytes must be given back, or later partial erases would run out of
  // slots.
  EXPECT_EQ(d()->update.scratchBusy, 0);
}

TEST_F(FlashStoreAccessTest, EraseOfOneAlignedPageNeedsNoScratchSlot) {
  // Taking all three slots makes any further scratch request fail. The erase still succeeds
  // because a range that starts and ends on page boundaries has no neighbouring bytes to save.
  void* slots[3] = {AllocScratch(d(), 1), AllocScratch(d(), 1), AllocScratch(d(), 1)};
  ASSERT_TRUE(Begin());
  EXPECT_TRUE(ops()->Erase(d(), ops(), image_.data() + 0x3000, 0x1000));
  End();
  EXPECT_TRUE(ImageEqualsFlash());
  EXPECT_EQ(part_.Counters().programOperations, 0u);
  EXPECT_EQ(part_.Counters().blocksErased, 1u);
  for (void* s : slots) FreeScratch(d(), s);
}

TEST_F(FlashStoreAccessTest, PartialEraseWithoutAFreeSlotFailsBeforeErasing) {
  void* slots[3] = {AllocScratch(d(), 1), AllocScratch(d(), 1), AllocScratch(d(), 1)};
  ASSERT_TRUE(Begin());
  // The range 0x3010 to 0x301F would need 0x10 head bytes and 0xFE0 tail bytes saved. The slot has
  // to be obtained before the erase, since afterwards those bytes would already be gone from the
  // flash.
  EXPECT_FALSE(ops()->Erase(d(), ops(), image_.data() + 0x3010, 0x10));
  End();
  EXPECT_EQ(part_.Counters().eraseOperations, 0u);
  EXPECT_TRUE(ImageEqualsFlash());
  for (void* s : slots) FreeScratch(d(), s);
}

TEST_F(FlashStoreAccessTest, FailedProgramLeavesTheImageEqualToTheFlash) {
  // The first write call programs 5 bytes and then fails, so the flash ends up with zeros at 0x400
  // to 0x404 and the old pattern after them. The image must take over this mixture: byte 39 keeps
  // 39 * 7 + 3 = 276, which is 0x14 in a byte.
  part_.FailCall(sim::FlashOp::Write, 1, {.completed = 5});
  std::vector<UINT8> source(40, 0x00);
  ASSERT_TRUE(Begin());
  EXPECT_FALSE(ops()->Program(d(), ops(), image_.data() + 0x400, source.size(), source.data()));
  End();
  EXPECT_TRUE(ImageEqualsFlash());
  EXPECT_EQ(image_[0x400 + 4], 0x00);            // programmed before the failure
  EXPECT_NE(image_[0x400 + 39], source[39]);     // not the source: what the flash holds
  EXPECT_EQ(FailureReports(), 1u);
}

TEST_F(FlashStoreAccessTest, FailedEraseRereadsTheRangeAndReportsAlways) {
  // Runtime is set on purpose: a failed program is silent in this phase, while a failed erase
  // still has to be reported.
  d()->smm.AtRuntime = true;
  part_.FailCall(sim::FlashOp::Erase, 1, {.completed = 1});
  ASSERT_TRUE(Begin());
  EXPECT_FALSE(ops()->Erase(d(), ops(), image_.data() + 0x5000, 0x2000));
  End();
  EXPECT_TRUE(ImageEqualsFlash());
  EXPECT_EQ(FailureReports(), 1u);  // the page-preserving erase reports whatever the phase
}

TEST_F(FlashStoreAccessTest, AfterTheBootPhaseFailedProgramsReportNothing) {
  d()->smm.AtRuntime = true;
  part_.FailCall(sim::FlashOp::Write, 1);
  UINT8 zero = 0;
  ASSERT_TRUE(Begin());
  // The caller still learns of the failure from the return value, and the image is still brought
  // in line with the flash; only the status code is left out.
  EXPECT_FALSE(ops()->Program(d(), ops(), image_.data() + 1, 1, &zero));
  End();
  EXPECT_EQ(FailureReports(), 0u);
  EXPECT_TRUE(ImageEqualsFlash());
}

TEST_F(FlashStoreAccessTest, FailedWriteEnableIsReportedDuringBoot) {
  part_.FailCall(sim::FlashOp::WriteEnable, 1);
  // There is no End here, because the write bracket was never opened.
  EXPECT_FALSE(Begin());
  EXPECT_EQ(FailureReports(), 1u);
}

TEST_F(FlashStoreAccessTest, ProgramOutsideTheBracketIsRefusedByThePart) {
  UINT8 zero = 0;
  // Without Begin the part is not write-enabled. The image must not keep the new byte when the
  // part refuses it.
  EXPECT_FALSE(ops()->Program(d(), ops(), image_.data() + 9, 1, &zero));
  EXPECT_TRUE(ImageEqualsFlash());
}

TEST(FlashWrite, ZeroBytesCallNothing) {
  simtest::SimDriver sim;
  sim::FlashPart part(kFlashBase, 0x1000);
  sim::FlashProvider provider(part);
  // With a size of zero the source is not read, so a null pointer is accepted.
  EXPECT_TRUE(FlashWrite(sim.d(), provider.Interface(), kFlashBase, 0, nullptr));
  EXPECT_EQ(part.Counters().failedCalls + part.Counters().programOperations, 0u);
}

class MemoryStoreAccessTest : public ::testing::Test {
 protected:
  VarDriver* d() { return sim_.d(); }
  simtest::SimDriver sim_;
};

// The memory operations work on the image alone. The first program gives 1, 2, 3, 4 at offsets 2
// to 5; moving these up by one must give 1, 1, 2, 3, 4 at offsets 2 to 6. A plain forward byte
// copy would leave 1 at offset 6 instead of 4. The erase covers offsets 10 to 14, so 15 keeps
// 0x11.
TEST_F(MemoryStoreAccessTest, ProgramAndEraseChangeTheImage) {
  std::vector<UINT8> image(64, 0x11);
  const StoreAccess* ops = &MemoryStoreAccess;
  UINT8 bytes[4] = {1, 2, 3, 4};
  EXPECT_TRUE(ops->BeginWrite(d(), ops, image.data(), image.size()));
  EXPECT_TRUE(ops->Program(d(), ops, image.data() + 2, 4, bytes));
  EXPECT_TRUE(ops->Program(d(), ops, image.data() + 3, 4, image.data() + 2));  // overlapping move
  EXPECT_TRUE(ops->Erase(d(), ops, image.data() + 10, 5));
  EXPECT_TRUE(ops->EndWrite(d(), ops, image.data(), image.size()));
  EXPECT_EQ(image[2], 1);
  EXPECT_EQ(image[3], 1);
  EXPECT_EQ(image[6], 4);
  EXPECT_EQ(image[10], 0xFF);
  EXPECT_EQ(image[15], 0x11);
  // The bank check succeeds even though this image has no store header.
  EXPECT_EQ(ops->CheckBanks(d(), ops, image.data()), EFI_SUCCESS);
}

TEST_F(FlashStoreAccessTest, PageSavingEraseReadsBothEndsBeforeErasingAndWritesThemBack) {
  // Recording starts before Begin so that the write enable is part of the expected list.
  part_.RecordCalls(true);
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(ops()->Erase(d(), ops(), image_.data() + 0x4100, 0x1000));  // 0x100 head, 0xF00 tail
  End();
  using Op = sim::FlashOp;
  // Both reads must come before the erase, which wipes pages 0x4000 and 0x5000 whole. The head is
  // 0x4000 to 0x40FF and the tail 0x5100 to 0x5FFF; each is written back to the address it was
  // read from.
  std::vector<sim::FlashPart::Call> expected = {
      {Op::WriteEnable, 0, 0, EFI_SUCCESS},
      {Op::Read, kFlashBase + 0x4000, 0x100, EFI_SUCCESS},
      {Op::Read, kFlashBase + 0x5100, 0xF00, EFI_SUCCESS},
      {Op::Erase, kFlashBase + 0x4100, 0x1000, EFI_SUCCESS},
      {Op::Write, kFlashBase + 0x4000, 0x100, EFI_SUCCESS},
      {Op::Write, kFlashBase + 0x5100, 0xF00, EFI_SUCCESS},
      {Op::WriteDisable, 0, 0, EFI_SUCCESS},
  };
  EXPECT_EQ(part_.Calls(), expected);
  EXPECT_TRUE(ImageEqualsFlash());
}

class MemoryResetStoreTest : public MemoryStoreAccessTest {
 protected:
  size_t ProgressReports() {
    return std::count_if(sim_.platform().StatusCodes().begin(), sim_.platform().StatusCodes().end(),
                         [](const sim::StatusCodeRecord& r) {
                           return r.type == StatusTypeProgress && r.value == StoreResetProgressCode;
                         });
  }
};

TEST_F(MemoryResetStoreTest, KeepsTheHeadersAndErasesTheRest) {
  std::vector<UINT8> image = updatetest::EmptyBankImage(0x2000);
  std::fill(image.begin() + 96, image.end(), 0x00);  // records and GUID table in use
  std::vector<UINT8> headers(image.begin(), image.begin() + 96);
  // The first 96 bytes are the headers of a valid empty bank, so the reset starts erasing right
  // after them.
  EXPECT_EQ(MemoryStoreAccess.ResetStore(d(), &MemoryStoreAccess, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::equal(headers.begin(), headers.end(), image.begin()));
  EXPECT_TRUE(std::all_of(image.begin() + 96, image.end(), [](UINT8 b) { return b == 0xFF; }));
  EXPECT_EQ(ProgressReports(), 1u);
}

TEST_F(MemoryResetStoreTest, WithoutAValidHeaderErasesEverythingAndReportsNothingAtRuntime) {
  std::vector<UINT8> image(0x1000, 0x00);
  d()->smm.AtRuntime = true;
  // An all-zero image has no valid header to keep, so the erase starts at offset 0. The call still
  // returns success.
  EXPECT_EQ(MemoryStoreAccess.ResetStore(d(), &MemoryStoreAccess, image.data(), image.size()), EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](UINT8 b) { return b == 0xFF; }));
  EXPECT_EQ(ProgressReports(), 0u);
}

TEST(BankCheckBeforeWrite, StoreWhoseBankStateChangedInFlashIsReloadedBeforeTheWrite) {
  updatetest::FlashNvRig rig;
  const EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  ASSERT_EQ(rig.Set(u"A", guid, 0x07, {1}), EFI_SUCCESS);
  // Someone else marked the bank deleted behind the driver's back: the store check reloads the store
  // from the flash (still the only usable bank) before the write goes in.
  rig.part().Contents()[FV_HEADER_LENGTH + FFS_STATE_OFFSET] = BANK_STORED_DELETED;
  EXPECT_EQ(rig.Set(u"A", guid, 0x07, {2}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"A", guid), (std::optional<std::vector<UINT8>>{{2}}));
  // Besides the new value this covers the state byte, which was changed in the flash only.
  EXPECT_TRUE(rig.ImageEqualsFlash());
  EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
}

}  // namespace
