// Each step that can end the entry: its status, and a platform left as it was before the firmware
// started (nothing registered that could run later, nothing allocated, the flash untouched).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/flash_interface.h"
#include "driver_state.h"
#include "entry/entry_rig.h"
#include "platform/platform.h"

namespace entrytest {
namespace {

// A flash provider whose interface cannot be had.
struct BrokenProvider {
  static EFI_STATUS EFIAPI Refuses(FlashInterface** out) {
    *out = nullptr;
    return EFI_DEVICE_ERROR;
  }
  static EFI_STATUS EFIAPI HandsOutNothing(FlashInterface** out) {
    *out = nullptr;
    return EFI_SUCCESS;
  }
  static inline FlashProviderProtocol refusing = {&Refuses};
  static inline FlashProviderProtocol empty = {&HandsOutNothing};
};

// Uninstalling needs the installed interface pointer, so the provider is looked up first. A null
// replacement leaves the platform with no provider. A failing ASSERT leaves just this helper, and
// the boot behind it still runs.
void ReplaceFlashProvider(sim::Platform& p, FlashProviderProtocol* with) {
  void* provider = p.FindSmmProtocol(gFlashProviderProtocolGuid);
  ASSERT_NE(provider, nullptr);
  ASSERT_EQ(p.UninstallSmmProtocol(gFlashProviderProtocolGuid, provider), EFI_SUCCESS);
  if (with != nullptr) {
    ASSERT_EQ(p.InstallSmmProtocol(gFlashProviderProtocolGuid, with), EFI_SUCCESS);
  }
}

// The NVRAM area HOB as a test writes it (the rig then publishes none of its own).
void AddArea(EntryRig& r, uint64_t main, uint32_t size) {
  r.platform().Hobs().AddNvramAreaHob(main, 0, size, 0);
  // The part's address range is added as well, so the bad address or size in the HOB is what the
  // entry has to refuse.
  r.platform().AddFlashMemorySpace(r.booted().part());
}

// The defaults describe an ordinary start with one bank. A case names just what it changes, plus
// the status it expects.
struct FailureCase {
  const char* label;
  std::function<void(EntryRig&)> make = {};  // none: the hand-over as the peer makes it
  EFI_STATUS expected = EFI_SUCCESS;
  // Stays 0 where the entry ends before the peer is told. It is 1 only for PeerCompletionFails,
  // where the call is made and itself fails.
  size_t completionCalls = 0;
  bool describeArea = true;
  bool bufferValidation = true;
  uint32_t mode = 0;
  bool erasedFlash = false;  // a part that holds no bank at all (else one that holds HwErrRecSupport)
};

class EntryFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EntryFailure, EndsTheEntryAndLeavesNothing) {
  const FailureCase& c = GetParam();
  harness::BootOptions options = Options(1, c.mode);
  options.describeArea = c.describeArea;
  options.platform.bufferValidation = c.bufferValidation;
  // An erased part reads 0xFF throughout and so holds no valid bank. The other flash already holds
  // HwErrRecSupport.
  const Bytes flash = c.erasedFlash ? Bytes(kStoreSize, 0xFF) : QuietFlash();
  EntryRig rig(flash, options);
  rig.beforeBoot = [&c](EntryRig& r) {
    // Calling an empty std::function would throw, and cases that change only options have no make.
    if (c.make) c.make(r);
  };
  EXPECT_EQ(rig.Boot(), c.expected);
  EXPECT_FALSE(rig.Booted());
  EXPECT_EQ(rig.d(), nullptr);
  // Compares with the snapshot taken after the case made its changes, so a provider the case
  // removed does not count as a difference.
  rig.ExpectNothingLeft();
  EXPECT_EQ(rig.FlashBytes(), flash) << "a failing start writes nothing";
  EXPECT_EQ(rig.peer().CompletionCalls(), c.completionCalls);
}

// The hand-over must have exactly the size of its record: one byte less, one byte more and twice
// the size are all refused with EFI_INVALID_PARAMETER. The peer's volatile store is likewise
// refused when it is a single byte short.
const FailureCase kFailures[] = {
    {"MissingHandOver", [](EntryRig& r) { r.peer().Withdraw(); }, EFI_NOT_FOUND},
    {"EmptyHandOver", [](EntryRig& r) { r.peer().Publish(0); }, EFI_INVALID_PARAMETER},
    {"HandOverOneByteShort", [](EntryRig& r) { r.peer().Publish(sizeof(NvramMailBoxRecord) - 1); },
     EFI_INVALID_PARAMETER},
    {"HandOverOneByteLong", [](EntryRig& r) { r.peer().Publish(sizeof(NvramMailBoxRecord) + 1); },
     EFI_INVALID_PARAMETER},
    {"HandOverTwiceItsSize", [](EntryRig& r) { r.peer().Publish(2 * sizeof(NvramMailBoxRecord)); },
     EFI_INVALID_PARAMETER},
    {"NoFlashProvider", [](EntryRig& r) { ReplaceFlashProvider(r.platform(), nullptr); }, EFI_NOT_FOUND},
    {"FlashProviderRefusesItsInterface",
     [](EntryRig& r) { ReplaceFlashProvider(r.platform(), &BrokenProvider::refusing); }, EFI_NOT_FOUND},
    {"FlashProviderWithoutInterface", [](EntryRig& r) { ReplaceFlashProvider(r.platform(), &BrokenProvider::empty); },
     EFI_NOT_FOUND},
    {.label = "NvramAreaWithoutMainBank",
     .make = [](EntryRig& r) { AddArea(r, 0, kStoreSize); },
     .expected = EFI_INVALID_PARAMETER,
     .describeArea = false},
    {.label = "NvramAreaOfSizeZero",
     .make = [](EntryRig& r) { AddArea(r, r.booted().MainBankAddress(), 0); },
     .expected = EFI_INVALID_PARAMETER,
     .describeArea = false},
    {"SmramShortFromTheStart", [](EntryRig& r) { r.platform().FailSmmAllocationsAfter(0); }, EFI_OUT_OF_RESOURCES},
    {"PeerVolatileStoreSmaller", [](EntryRig& r) { r.peer().VolatileStore().Size = VOLATILE_STORE_SIZE / 2; },
     EFI_INVALID_PARAMETER},
    {"PeerVolatileStoreOneByteShort", [](EntryRig& r) { r.peer().VolatileStore().Size = VOLATILE_STORE_SIZE - 1; },
     EFI_INVALID_PARAMETER},
    {.label = "MemoryOnlyPeerNvStoreSmaller",
     .make = [](EntryRig& r) { r.peer().NvDescriptor().size = kStoreSize / 2; },
     .expected = EFI_INVALID_PARAMETER,
     .mode = kMemoryOnly},
    {"SmiHandlerRegistrationRefused", [](EntryRig& r) { r.platform().FailSmiHandlerRegister(EFI_OUT_OF_RESOURCES); },
     EFI_OUT_OF_RESOURCES},
    {"FlashReadFails", [](EntryRig& r) { r.booted().part().FailCall(sim::FlashOp::Read, 1); }, EFI_DEVICE_ERROR},
    {.label = "MemoryOnlyWithoutAValidBank",
     .expected = EFI_VOLUME_CORRUPTED,
     .mode = kMemoryOnly,
     .erasedFlash = true},
    {.label = "NoBufferValidationService", .expected = EFI_SECURITY_VIOLATION, .bufferValidation = false},
    {.label = "PeerCompletionFails",
     .make = [](EntryRig& r) { r.peer().SetCompletionStatus(EFI_DEVICE_ERROR); },
     .expected = EFI_DEVICE_ERROR,
     .completionCalls = 1},
};

INSTANTIATE_TEST_SUITE_P(Steps, EntryFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.label); });

// SMRAM running out at each allocation of start-up in turn: the entry either does without that
// allocation or fails with EFI_OUT_OF_RESOURCES, and a failure leaves nothing behind.
TEST(EntrySmramShort, AtEveryAllocationOfStartUp) {
  // A complete start without a limit counts the allocations. The block around it ends that rig
  // before the loop creates its own.
  size_t needed = 0;
  {
    EntryRig rig(QuietFlash());
    ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
    needed = rig.platform().SmmAllocationCount();
  }
  // Without this check a count of zero would skip the loop and test nothing.
  ASSERT_GT(needed, 0u);
  size_t failures = 0;
  // n is the number of allocations granted before the rest are refused: 0 refuses the very first
  // one, needed - 1 lets through all but the last one counted.
  for (size_t n = 0; n < needed; ++n) {
    SCOPED_TRACE("allocations granted: " + std::to_string(n));
    const Bytes flash = QuietFlash();
    EntryRig rig(flash);
    rig.beforeBoot = [n](EntryRig& r) { r.platform().FailSmmAllocationsAfter(n); };
    const EFI_STATUS s = rig.Boot();
    if (s == EFI_SUCCESS) {
      // The limit is lifted first, so that the shutdown is not run short of memory as well.
      rig.platform().FailSmmAllocationsAfter(std::nullopt);
      rig.ShutDown();
    } else {
      ++failures;
      EXPECT_EQ(s, EFI_OUT_OF_RESOURCES);
      // Running out of memory has to show before the peer is told that start-up is complete.
      EXPECT_EQ(rig.peer().CompletionCalls(), 0u);
    }
    // Holds on both paths: after a failed entry at once, after a successful one once it is shut
    // down. The flash stays the same too, because it already held HwErrRecSupport.
    rig.ExpectNothingLeft();
    EXPECT_EQ(rig.FlashBytes(), flash);
  }
  // If each start succeeded, the limit would have had no effect and the loop would prove nothing
  // about failures.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace entrytest
