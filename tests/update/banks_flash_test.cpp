// The bank operations of the flash store access on a simulated flash part: which bank a load takes and
// what it writes, the bank check before writes, and the reset/finish pair that switches banks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/bytes.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "base/smm_pool.h"
#include "harness/sim_driver.h"
#include "update/banks.h"
#include "update/scratch_area.h"
#include "update/store_header.h"
#include "core/store_access.h"

namespace {

// The main bank starts here and the backup bank directly behind it, at 0xFF004000.
constexpr uint64_t kFlashBase = 0xFF000000;
constexpr uint32_t kStoreSize = 0x4000;
constexpr uint32_t kStateOffset = FV_HEADER_LENGTH + FFS_STATE_OFFSET;
constexpr uint32_t kMarkerOffset = 200;     // a byte inside the record area that tells the banks apart

// Sets up the driver's flash access over a simulated part and lets a test put each bank into a
// chosen state, run one bank operation, then compare three things that must agree: the State bytes
// in flash, the image in SMRAM and the bank the driver holds as current.
class Banks {
 public:
  // The part has room for two banks even in the one-bank layout, which is told apart only by a
  // backup address of 0. imageSize is just the size that Load reports; the buffer is always a full
  // bank, so a refused small image never means a short buffer.
  explicit Banks(unsigned banks, uint32_t imageSize = kStoreSize) : banks_(banks) {
    part_ = std::make_unique<sim::FlashPart>(kFlashBase, static_cast<size_t>(kStoreSize) * 2);
    provider_ = std::make_unique<sim::FlashProvider>(*part_);
    EXPECT_EQ(ScratchAreaSetUp(d(), 0x10000), EFI_SUCCESS);
    image_ = static_cast<UINT8*>(AllocateSmramPages(d(), EFI_SIZE_TO_PAGES(kStoreSize)));
    imageSize_ = imageSize;
    FlashStoreAccessSetUp(d(), provider_->Interface(), kFlashBase, banks == 2 ? kFlashBase + kStoreSize : 0, image_);
  }

  VarDriver* d() { return sim_.d(); }
  sim::FlashPart& part() { return *part_; }
  UINT8* image() { return image_; }
  FlashStoreAccessData& access() { return d()->update.flashStoreAccess; }
  const StoreAccess* ops() { return &access().operations; }
  uint64_t BankAddress(int bank) const { return kFlashBase + static_cast<uint64_t>(bank) * kStoreSize; }

  // Writes a bank's headers straight into the part, with the State byte given.
  void FormatBank(int bank, UINT8 state, uint64_t fvLength = kStoreSize) {
    auto bytes = part_->At(BankAddress(bank), kStoreSize);
    // Starts from the erased value, so that whatever the headers do not cover reads as free space.
    std::memset(bytes.data(), 0xFF, kStoreSize);
    WriteStoreHeaders(bytes.data(), kStoreSize, fvLength, state);
    // 0xA0 for the main bank and 0xA1 for the backup. An erase turns it into 0xFF, so the same
    // byte also shows whether a bank was wiped.
    bytes[kMarkerOffset] = static_cast<UINT8>(0xA0 + bank);
  }
  UINT8 FlashState(int bank) { return part_->At(BankAddress(bank), kStoreSize)[kStateOffset]; }
  // A plain assignment to the part's bytes, so it can also set bits that a flash program could
  // not.
  void SetFlashState(int bank, UINT8 state) { part_->At(BankAddress(bank), kStoreSize)[kStateOffset] = state; }

  EFI_STATUS Load(bool readOnly = false, UINT32* first = nullptr) {
    return FlashLoadStore(d(), ops(), image_, imageSize_, readOnly, first);
  }
  // Which bank the image holds: 0 main, 1 backup, -1 neither.
  int LoadedBank() const {
    if (image_[kMarkerOffset] == 0xA0) return 0;
    if (image_[kMarkerOffset] == 0xA1) return 1;
    return -1;
  }
  // The driver switches banks by changing which address mainBank holds, so main here means the
  // current bank and not the lower one.
  int CurrentBank() { return access().mainBank == kFlashBase ? 0 : 1; }

 private:
  unsigned banks_;
  // 2 MiB of SMRAM has to hold the 64 KiB scratch area and the 16 KiB image that the constructor
  // takes.
  sim::PlatformOptions Options() {
    sim::PlatformOptions o;
    o.smramSize = 2u << 20;
    return o;
  }
  simtest::SimDriver sim_{Options()};
  std::unique_ptr<sim::FlashPart> part_;
  // The provider works on the part by reference, so it is declared after it and destroyed before
  // it.
  std::unique_ptr<sim::FlashProvider> provider_;
  UINT8* image_ = nullptr;
  uint32_t imageSize_ = kStoreSize;
};

// One row gives the two State bytes found at start-up, then the expected status, the bank taken
// and both State bytes afterwards. A State byte that differs from its starting value is one the
// load had to write.
struct LoadCase {
  const char* what;
  UINT8 main;
  UINT8 backup;
  EFI_STATUS status;
  int loaded;          // bank whose contents the image holds
  UINT8 mainAfter;     // State bytes in flash afterwards
  UINT8 backupAfter;
};

class LoadStoreTable : public testing::TestWithParam<LoadCase> {};

// The image and the current bank are checked separately, because a load that read one bank and
// kept the other as current would send later writes to the wrong place.
TEST_P(LoadStoreTable, ChoosesAndAdvancesTheBank) {
  const LoadCase& c = GetParam();
  Banks b(2);
  b.FormatBank(0, c.main);
  b.FormatBank(1, c.backup);
  UINT32 first = 0;
  EXPECT_EQ(b.Load(false, &first), c.status) << c.what;
  EXPECT_EQ(b.LoadedBank(), c.loaded) << c.what;
  EXPECT_EQ(b.CurrentBank(), c.loaded) << c.what;
  // Records start right behind the headers, whichever bank was taken.
  EXPECT_EQ(first, STORE_HEADERS_SIZE);
  EXPECT_EQ(b.FlashState(0), c.mainAfter) << c.what;
  EXPECT_EQ(b.FlashState(1), c.backupAfter) << c.what;
  // When the load advances a State byte in flash, the copy in the image has to follow, or the next
  // bank check would compare against an old state.
  EXPECT_EQ(b.image()[kStateOffset], c.loaded == 0 ? c.mainAfter : c.backupAfter);
  // The delta maps the image onto the current bank.
  EXPECT_EQ(static_cast<uint64_t>(reinterpret_cast<uint64_t>(b.image()) + b.access().delta), b.BankAddress(c.loaded));
}

INSTANTIATE_TEST_SUITE_P(
    Banks, LoadStoreTable,
    testing::Values(
        LoadCase{"main in use, backup deleted", BANK_STORED_IN_USE, BANK_STORED_DELETED, EFI_SUCCESS, 0,
                 BANK_STORED_IN_USE, BANK_STORED_DELETED},
        LoadCase{"main deleted, backup in use: swap", BANK_STORED_DELETED, BANK_STORED_IN_USE, EFI_SUCCESS, 1,
                 BANK_STORED_DELETED, BANK_STORED_IN_USE},
        LoadCase{"interrupted reclaim: main under construction", BANK_STORED_UNDER_CONSTRUCTION, BANK_STORED_IN_USE,
                 EFI_SUCCESS, 1, BANK_STORED_UNDER_CONSTRUCTION, BANK_STORED_IN_USE},
        // Taking a bank into use supersedes the other one, or the next start, finding two
        // banks in use, would go back to the main bank.
        LoadCase{"backup data-valid, not in use: taken into use", BANK_STORED_IN_USE, BANK_STORED_DATA_VALID,
                 STORE_RELOADED, 1, BANK_STORED_DELETED, BANK_STORED_IN_USE},
        LoadCase{"main data-valid, not in use: taken into use", BANK_STORED_DATA_VALID, BANK_STORED_IN_USE,
                 STORE_RELOADED, 0, BANK_STORED_IN_USE, BANK_STORED_DELETED},
        LoadCase{"backup data-valid, main already deleted", BANK_STORED_DELETED, BANK_STORED_DATA_VALID,
                 STORE_RELOADED, 1, BANK_STORED_DELETED, BANK_STORED_IN_USE},
        LoadCase{"backup data-valid, main unusable: left as it is", BANK_STORED_UNDER_CONSTRUCTION,
                 BANK_STORED_DATA_VALID, STORE_RELOADED, 1, BANK_STORED_UNDER_CONSTRUCTION, BANK_STORED_IN_USE},
        LoadCase{"old bank deleted, new one not yet in use", BANK_STORED_DELETED, BANK_STORED_UNDER_CONSTRUCTION,
                 EFI_SUCCESS, 0, BANK_STORED_DELETED, BANK_STORED_UNDER_CONSTRUCTION}));

TEST(LoadStore, BothBanksErasedCreatesAnEmptyStore) {
  Banks b(2);
  // Neither bank was formatted, so there is no header to load and the store is built from nothing.
  EXPECT_EQ(b.Load(), STORE_RECREATED);
  // One bank is in use with fresh headers, the other marked deleted.
  UINT8 cur = b.FlashState(b.CurrentBank());
  UINT8 other = b.FlashState(1 - b.CurrentBank());
  EXPECT_EQ(cur, BANK_STORED_IN_USE);
  EXPECT_EQ(other, BANK_STORED_DELETED);
  UINT8 fresh[STORE_HEADERS_SIZE];
  // The expected headers are built with the same length and state, so the comparison covers every
  // header byte and not only the State byte.
  ASSERT_EQ(WriteStoreHeaders(fresh, sizeof fresh, kStoreSize, BANK_STORED_IN_USE), STORE_HEADERS_SIZE);
  EXPECT_EQ(std::memcmp(b.image(), fresh, sizeof fresh), 0);
  for (uint32_t i = STORE_HEADERS_SIZE; i < kStoreSize; ++i) ASSERT_EQ(b.image()[i], 0xFF) << i;
  // The image equals the current bank.
  auto bank = b.part().At(b.BankAddress(b.CurrentBank()), kStoreSize);
  EXPECT_EQ(std::memcmp(bank.data(), b.image(), kStoreSize), 0);
  // And a second load takes the same bank without writing anything.
  uint64_t programs = b.part().Counters().programOperations;
  EXPECT_EQ(b.Load(), EFI_SUCCESS);
  // An unchanged program count shows that the first load left a finished state, with nothing for
  // later starts to advance.
  EXPECT_EQ(b.part().Counters().programOperations, programs);
}

TEST(LoadStore, FailedCreationOfAnEmptyStoreLeavesTheBanksInPlace) {
  Banks b(2);
  b.part().FailCall(sim::FlashOp::Erase, 2);  // the erase of the bank that was to take the new store
  EXPECT_EQ(b.Load(), EFI_DEVICE_ERROR);
  EXPECT_EQ(b.CurrentBank(), 0);
  // The delta has to go back together with the current bank: it turns image addresses into flash
  // addresses, and a stale one would direct writes into the bank whose erase failed.
  EXPECT_EQ(static_cast<uint64_t>(reinterpret_cast<uint64_t>(b.image()) + b.access().delta), b.BankAddress(0));
  auto bank = b.part().At(b.BankAddress(0), kStoreSize);
  EXPECT_EQ(std::memcmp(bank.data(), b.image(), kStoreSize), 0);
}

// The same erased part that a normal load turns into an empty store. A read-only load has to
// report it and leave it alone, hence the checks that nothing was programmed or erased.
TEST(LoadStore, ReadOnlyStartWithNoUsableBankIsCorrupted) {
  Banks b(2);
  uint64_t programs = b.part().Counters().programOperations;
  EXPECT_EQ(b.Load(true), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(b.part().Counters().programOperations, programs);
  EXPECT_EQ(b.part().Counters().eraseOperations, 0u);
}

TEST(LoadStore, OneBankWithAValidHeaderButNoUsableStateIsRecreatedInUse) {
  // Erased State byte, header under construction, header only begun: the empty store that replaces
  // the bank must be usable, or every later check would find it unusable and erase it again.
  for (UINT8 stored : {BANK_STORED_ERASED, BANK_STORED_UNDER_CONSTRUCTION, UINT8{0xFE}}) {
    Banks b(1);
    b.FormatBank(0, stored);
    EXPECT_EQ(b.Load(), STORE_RECREATED) << std::hex << +stored;
    EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE) << std::hex << +stored;
    EXPECT_EQ(b.image()[kStateOffset], BANK_STORED_IN_USE) << std::hex << +stored;
    // The marker is gone, so the bank was really erased and not just given a new State byte.
    EXPECT_EQ(b.part().At(b.BankAddress(0), kStoreSize)[kMarkerOffset], 0xFF) << std::hex << +stored;
    EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_SUCCESS) << std::hex << +stored;
    EXPECT_EQ(b.Load(), EFI_SUCCESS) << "a second start takes the bank as it is";
  }
}

TEST(LoadStore, OneBankNotYetInUseIsMarkedAndLaterErasedInPlace) {
  Banks b(1);
  b.FormatBank(0, BANK_STORED_DATA_VALID);
  EXPECT_EQ(b.Load(), STORE_RELOADED);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE);
  // With one bank there is no second place to build in, so the reset erases the records where they
  // are and says so with its own status. The current bank stays the same.
  EXPECT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), StoreErasedInPlace);
  EXPECT_EQ(b.CurrentBank(), 0);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE);  // header and state kept
  EXPECT_EQ(b.part().At(b.BankAddress(0), kStoreSize)[kMarkerOffset], 0xFF);
  // After an erase in place there is no bank to switch, and finishing still succeeds, so a caller
  // can run the same pair of calls for both layouts.
  EXPECT_EQ(FlashFinishReset(b.d(), b.ops(), 0, b.image()), EFI_SUCCESS);
}

TEST(LoadStore, RefusesSmallImagesAndAWrongVolumeLength) {
  {
    // Both image sizes, 200 and 300 bytes, are far below the 0x4000 bytes of a bank. The bank
    // itself is in order, so the size is the only reason to refuse.
    Banks b(1, 200);
    b.FormatBank(0, BANK_STORED_IN_USE);
    EXPECT_EQ(b.Load(), EFI_OUT_OF_RESOURCES);
  }
  {
    Banks b(2, 300);
    b.FormatBank(0, BANK_STORED_IN_USE);
    EXPECT_EQ(b.Load(), EFI_OUT_OF_RESOURCES);
  }
  Banks b(2);
  // The header claims a volume of 0x8000 bytes in a bank of 0x4000.
  b.FormatBank(0, BANK_STORED_IN_USE, kStoreSize * 2);
  b.FormatBank(1, BANK_STORED_DELETED);
  EXPECT_EQ(b.Load(), EFI_INVALID_PARAMETER);
}

// The image stays as loaded while the flash changes under it, one step at a time. A data-valid
// bank on either side means a new store has arrived; with both banks deleted there is no usable
// one left.
TEST(CheckBanks, SeesTheFlashMoveAwayFromTheImage) {
  Banks b(2);
  b.FormatBank(0, BANK_STORED_IN_USE);
  b.FormatBank(1, BANK_STORED_DELETED);
  ASSERT_EQ(b.Load(), EFI_SUCCESS);
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_SUCCESS);
  b.SetFlashState(1, BANK_STORED_DATA_VALID);  // another agent wrote a new bank
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_MEDIA_CHANGED);
  b.SetFlashState(1, BANK_STORED_DELETED);
  b.SetFlashState(0, BANK_STORED_DATA_VALID);
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_MEDIA_CHANGED);
  b.SetFlashState(0, BANK_STORED_DELETED);
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_VOLUME_CORRUPTED);
  // The flash is still unusable at this point, yet the result changes: a fault in the image is
  // reported ahead of one in the flash.
  b.image()[kStateOffset] = BANK_STORED_UNDER_CONSTRUCTION;
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_INVALID_PARAMETER);
  b.image()[40] = 0;
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_INVALID_PARAMETER);
}

// The reset only prepares: it erases the other bank, gives it headers marked under construction,
// makes it current and empties the image. The old bank stays in use until the finish, so a
// start-up in between still finds the old store.
TEST(ResetStore, TwoBanksBuildTheNewBankAndSwitchOnlyAtTheEnd) {
  Banks b(2);
  b.FormatBank(0, BANK_STORED_IN_USE);
  b.FormatBank(1, BANK_STORED_DELETED);
  ASSERT_EQ(b.Load(), EFI_SUCCESS);
  ASSERT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), EFI_SUCCESS);
  EXPECT_EQ(b.CurrentBank(), 1);
  EXPECT_EQ(b.FlashState(1), BANK_STORED_UNDER_CONSTRUCTION);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE);  // the old bank is untouched
  EXPECT_EQ(b.part().At(b.BankAddress(0), kStoreSize)[kMarkerOffset], 0xA0);
  EXPECT_EQ(b.image()[kMarkerOffset], 0xFF);
  // Passing 0 completes the switch, which deletes the old bank and takes the new one into use.
  // Passing 1 gives the new bank up, as the failed finish test does.
  EXPECT_EQ(FlashFinishReset(b.d(), b.ops(), 0, b.image()), EFI_SUCCESS);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_DELETED);
  EXPECT_EQ(b.FlashState(1), BANK_STORED_IN_USE);
  EXPECT_EQ(b.image()[kStateOffset], BANK_STORED_IN_USE);
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_SUCCESS);
}

TEST(ResetStore, FailedResetLeavesTheOldBankCurrentAndTheImageEqualToIt) {
  Banks b(2);
  b.FormatBank(0, BANK_STORED_IN_USE);
  b.FormatBank(1, BANK_STORED_DELETED);
  ASSERT_EQ(b.Load(), EFI_SUCCESS);
  // The first erase of this reset is that of the backup bank, so it fails before anything in the
  // old bank has changed.
  b.part().FailCall(sim::FlashOp::Erase, 1);
  EXPECT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), EFI_DEVICE_ERROR);
  EXPECT_EQ(b.CurrentBank(), 0);
  auto bank = b.part().At(b.BankAddress(0), kStoreSize);
  // The image has to match all of the old bank, records included, because the driver goes on
  // reading from it after the failure.
  EXPECT_EQ(std::memcmp(bank.data(), b.image(), kStoreSize), 0);
  EXPECT_EQ(FlashCheckBanks(b.d(), b.ops(), b.image()), EFI_SUCCESS);
}

TEST(ResetStore, FailureAfterRebuildingTheCurrentBanksHeaderLeavesTheImageEqualToIt) {
  Banks b(2);
  b.FormatBank(0, BANK_STORED_IN_USE);
  b.FormatBank(1, BANK_STORED_DELETED);
  ASSERT_EQ(b.Load(), EFI_SUCCESS);
  b.image()[40] = 0;  // no valid header: the current bank is erased and given a fresh one first
  // The first erase is spent on rebuilding the current bank, so the second is that of the bank to
  // be built.
  b.part().FailCall(sim::FlashOp::Erase, 2);
  EXPECT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), EFI_DEVICE_ERROR);
  EXPECT_EQ(b.CurrentBank(), 0);
  auto bank = b.part().At(b.BankAddress(0), kStoreSize);
  // The old records went with the rebuild, so the image must now show the fresh, empty bank and
  // not what was loaded before.
  EXPECT_EQ(bank[kMarkerOffset], 0xFF);
  EXPECT_EQ(std::memcmp(bank.data(), b.image(), kStoreSize), 0);
}

TEST(ResetStore, FailedFinishSwapsBackOnRequest) {
  Banks b(2);
  b.FormatBank(0, BANK_STORED_IN_USE);
  b.FormatBank(1, BANK_STORED_DELETED);
  ASSERT_EQ(b.Load(), EFI_SUCCESS);
  ASSERT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), EFI_SUCCESS);
  // The finish fails on its first write, before the old bank has been marked deleted. That is why
  // the swap back can return to a bank that is still in use.
  b.part().FailCall(sim::FlashOp::Write, 1);
  EXPECT_EQ(FlashFinishReset(b.d(), b.ops(), 0, b.image()), EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashFinishReset(b.d(), b.ops(), 1, b.image()), EFI_SUCCESS);
  EXPECT_EQ(b.CurrentBank(), 0);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE);
}

TEST(ResetStore, RebuildsAMissingHeaderOnTheCurrentBankFirst) {
  Banks b(2);
  b.FormatBank(1, BANK_STORED_DELETED);
  // No load has run, so the image is filled with the erased value by hand to match bank 0, which
  // was never formatted.
  std::memset(b.image(), 0xFF, kStoreSize);
  ASSERT_EQ(FlashResetStore(b.d(), b.ops(), b.image(), kStoreSize), EFI_SUCCESS);
  EXPECT_EQ(b.FlashState(0), BANK_STORED_IN_USE);
  // Bank 0 now has a valid header and is in use, so there is a usable, empty store to fall back on
  // while bank 1 is under construction.
  EXPECT_EQ(StoreHeaderLength(b.part().At(b.BankAddress(0), STORE_HEADER_PROBE_SIZE).data()), FV_HEADER_LENGTH);
  EXPECT_EQ(b.FlashState(1), BANK_STORED_UNDER_CONSTRUCTION);
}

}  // namespace
