// The flash provider protocol bound to flash parts through per-slot trampolines.
#include "platform/flash_provider.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

// The two bases lie 0xE00000 bytes apart, far more than the few blocks given to the parts that use
// both, so an address inside one part is outside the other.
constexpr uint64_t kBaseA = 0xFF000000;
constexpr uint64_t kBaseB = 0xFFE00000;

// Uses EXPECT rather than ASSERT because googletest's ASSERT macros return without a value and so
// need a void function. A failed lookup is recorded but does not stop the calling test.
FlashInterface* Located(const FlashProvider& provider) {
  FlashInterface* table = nullptr;
  EXPECT_EQ(provider.Protocol()->GetFlashInterface(&table), EFI_SUCCESS);
  return table;
}

TEST(FlashProviderTest, TwoPartsInOneProcessEachReachTheirOwn) {
  FlashPart partA(kBaseA, 2 * kFlashBlockSize);
  FlashPart partB(kBaseB, 4 * kFlashBlockSize);
  FlashProvider providerA(partA);
  FlashProvider providerB(partB);
  ASSERT_NE(providerA.Slot(), providerB.Slot());
  FlashInterface* a = Located(providerA);
  FlashInterface* b = Located(providerB);
  ASSERT_EQ(a, providerA.Interface());
  ASSERT_EQ(b, providerB.Interface());
  // The table's functions take no argument that names a part, so the function address itself has
  // to tell the slots apart. Two providers sharing one Write could not reach different parts.
  ASSERT_NE(a->Write, b->Write);

  const uint8_t bytesA[3] = {0x0A, 0x0A, 0x0A};
  const uint8_t bytesB[3] = {0x0B, 0x0B, 0x0B};
  EXPECT_EQ(a->Write(kBaseA, 3, bytesA), EFI_WRITE_PROTECTED) << "the part's write-enable rule holds";
  ASSERT_EQ(a->WriteEnable(), EFI_SUCCESS);
  // Enabling writes on A must leave B locked; this has to be checked before B is enabled on the
  // next line.
  EXPECT_FALSE(partB.WriteEnabled());
  ASSERT_EQ(b->WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(a->Write(kBaseA + 16, 3, bytesA), EFI_SUCCESS);
  ASSERT_EQ(b->Write(kBaseB + 16, 3, bytesB), EFI_SUCCESS);
  EXPECT_EQ(a->Write(kBaseB + 16, 3, bytesA), EFI_INVALID_PARAMETER) << "the other part's addresses are outside";

  uint8_t out[3] = {};
  ASSERT_EQ(a->Read(kBaseA + 16, 3, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bytesA, bytesA + 3));
  ASSERT_EQ(b->Read(kBaseB + 16, 3, out), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), std::vector<uint8_t>(bytesB, bytesB + 3));

  // Erasing works on whole blocks: one byte at offset 20 also clears the bytes written at offset
  // 16, which then read 0xFF. A's bytes at the same offset must survive.
  ASSERT_EQ(b->Erase(kBaseB + 20, 1), EFI_SUCCESS);
  EXPECT_EQ(partB.At(kBaseB + 16, 1)[0], 0xFF);
  EXPECT_EQ(partA.At(kBaseA + 16, 1)[0], 0x0A);
  ASSERT_EQ(a->WriteDisable(), EFI_SUCCESS);
  EXPECT_FALSE(partA.WriteEnabled());
  EXPECT_TRUE(partB.WriteEnabled());
  EXPECT_EQ(a->Reserved(), EFI_UNSUPPORTED);

  // A saw three Write calls, but the one before WriteEnable and the one at B's address were
  // refused, so just one counts as a program operation.
  EXPECT_EQ(partA.Counters().programOperations, 1u);
  EXPECT_EQ(partB.Counters().eraseOperations, 1u);
  EXPECT_EQ(partA.Counters().eraseOperations, 0u);
}

// The driver asks for a range; the part behind the table picks the erase commands. A two-bank store
// of 64 KiB banks: each bank erase is one 64 KiB block erase, and an unaligned range around it keeps
// its contract of erasing every 4 KiB block it touches.
TEST(FlashProviderTest, EraseThroughTheTableUsesBlockErases) {
  FlashPart part(kBaseA, 0x20000);
  FlashProvider provider(part);
  FlashInterface* flash = Located(provider);
  // Zero the whole part first, so that the final count of 0xFF bytes measures exactly what the
  // erases cleared.
  std::fill(part.Contents().begin(), part.Contents().end(), uint8_t{0});
  ASSERT_EQ(flash->WriteEnable(), EFI_SUCCESS);
  ASSERT_EQ(flash->Erase(kBaseA + 0x10000, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(part.Counters().block64KErases, 1u);
  EXPECT_EQ(part.Counters().sectorErases, 0u);
  // The range ends before 0x1FF0 + 0x8020 = 0xA010, so it touches 0x1000 through 0xAFFF once
  // widened to 4 KiB blocks. The aligned 32 KiB blocks start at 0 and 0x8000: the first would take
  // in untouched block 0, the second would run past block 10.
  ASSERT_EQ(flash->Erase(kBaseA + 0x1FF0, 0x8020), EFI_SUCCESS);  // blocks 1 to 10
  EXPECT_EQ(part.Counters().block32KErases, 0u) << "no aligned 32 KiB block lies inside blocks 1 to 10";
  EXPECT_EQ(part.Counters().sectorErases, 10u);
  // The upper bank gives 65536 bytes and the ten small blocks 40960, together 106496; a larger
  // count would mean that an erase spilled over.
  EXPECT_EQ(std::count(part.Contents().begin(), part.Contents().end(), uint8_t{0xFF}), 0x10000 + 10 * 4096);
}

TEST(FlashProviderTest, InjectedFaultsReachTheCallerThroughTheTable) {
  FlashPart part(kBaseA, kFlashBlockSize);
  FlashProvider provider(part);
  FlashInterface* flash = Located(provider);
  // The injected fault hits one call: the first WriteEnable fails and the next succeeds. The power
  // cut that follows makes the read fail even though the part is enabled.
  part.FailCall(FlashOp::WriteEnable, 1);
  EXPECT_EQ(flash->WriteEnable(), EFI_DEVICE_ERROR);
  EXPECT_EQ(flash->WriteEnable(), EFI_SUCCESS);
  part.CutPower();
  uint8_t b;
  EXPECT_EQ(flash->Read(kBaseA, 1, &b), EFI_DEVICE_ERROR);
}

TEST(FlashProviderTest, UnbindingDetachesTheSlotAndRebindingStartsClean) {
  // These pointers are used after the provider is destroyed, so the table and protocol must live
  // in storage that outlasts it. A driver may keep such pointers, and calls through them must get
  // an error status.
  FlashPart first(kBaseA, kFlashBlockSize);
  FlashInterface* stale = nullptr;
  FlashProviderProtocol* protocol = nullptr;
  size_t slot = 0;
  {
    FlashProvider provider(first);
    stale = Located(provider);
    protocol = provider.Protocol();
    slot = provider.Slot();
    // A driver converting its pointers in place changes the shared table.
    stale->Reserved = nullptr;
  }
  uint8_t b = 0;
  EXPECT_EQ(stale->Read(kBaseA, 1, &b), EFI_NOT_READY);
  EXPECT_EQ(stale->WriteEnable(), EFI_NOT_READY);
  EXPECT_EQ(stale->Erase(kBaseA, 1), EFI_NOT_READY);
  EXPECT_EQ(stale->Write(kBaseA, 1, &b), EFI_NOT_READY);
  EXPECT_EQ(stale->WriteDisable(), EFI_NOT_READY);
  // Starts from a non-null value so that the null check below proves the failed call cleared the
  // output.
  FlashInterface* table = reinterpret_cast<FlashInterface*>(1);
  EXPECT_EQ(protocol->GetFlashInterface(&table), EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(first.Counters().failedCalls, 0u) << "nothing reached the unbound part";

  FlashPart second(kBaseB, kFlashBlockSize);
  second.Contents()[0] = 0x42;
  FlashProvider again(second);
  EXPECT_EQ(again.Slot(), slot) << "the freed slot is taken first";
  FlashInterface* fresh = Located(again);
  // Reserved was set to null through the old pointer, so a non-null value here shows that binding
  // fills the table again.
  ASSERT_NE(fresh->Reserved, nullptr);
  ASSERT_EQ(fresh->Read(kBaseB, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(b, 0x42);
  EXPECT_EQ(again.Protocol()->GetFlashInterface(nullptr), EFI_INVALID_PARAMETER);
}

TEST(FlashProviderTest, EverySlotCanBeBoundAndNoMore) {
  // Providers refer to their parts, so each part is held by pointer to keep its address while the
  // vector grows. Declaring parts first also means the providers are destroyed before them.
  std::vector<std::unique_ptr<FlashPart>> parts;
  std::vector<std::unique_ptr<FlashProvider>> providers;
  for (size_t i = 0; i < kFlashProviderSlots; ++i) {
    parts.push_back(std::make_unique<FlashPart>(kBaseA + i * kFlashBlockSize, kFlashBlockSize));
    parts.back()->Contents()[0] = static_cast<uint8_t>(i);
    providers.push_back(std::make_unique<FlashProvider>(*parts.back()));
  }
  FlashPart extra(kBaseB, kFlashBlockSize);
  // The braces matter: FlashProvider(extra) as a statement would declare a new variable named
  // extra instead of binding the part.
  EXPECT_THROW(FlashProvider{extra}, std::runtime_error);
  // Each slot's trampolines reach its own part.
  for (size_t i = 0; i < kFlashProviderSlots; ++i) {
    uint8_t b = 0xEE;
    ASSERT_EQ(Located(*providers[i])->Read(kBaseA + i * kFlashBlockSize, 1, &b), EFI_SUCCESS);
    EXPECT_EQ(b, i);
    EXPECT_EQ(&providers[i]->Part(), parts[i].get());
  }
  // Frees a slot in the middle while the rest stay bound, so the late provider can only get slot
  // 3. It binds the same part whose earlier binding threw.
  providers[3].reset();
  FlashProvider late(extra);
  EXPECT_EQ(late.Slot(), 3u);
}

// The driver's way in: locate the protocol through the SMM system table, then ask it for the table.
FlashInterface* LocateAsDriver(Platform& platform) {
  VOID* found = nullptr;
  if (EFI_ERROR(platform.Smst()->SmmLocateProtocol(&gFlashProviderProtocolGuid, nullptr, &found))) return nullptr;
  FlashInterface* table = nullptr;
  if (EFI_ERROR(static_cast<FlashProviderProtocol*>(found)->GetFlashInterface(&table))) return nullptr;
  return table;
}

TEST(PlatformFlashTest, PublishesThePartInThePlatformForItsLifetime) {
  Platform platform;
  FlashPart part(kBaseA, 4 * kFlashBlockSize);
  part.Contents()[5] = 0x5A;
  {
    PlatformFlash flash(platform, part);
    EXPECT_EQ(platform.FindSmmProtocol(gFlashProviderProtocolGuid), flash.Provider().Protocol());
    FlashInterface* table = LocateAsDriver(platform);
    ASSERT_NE(table, nullptr);
    uint8_t b = 0;
    ASSERT_EQ(table->Read(kBaseA + 5, 1, &b), EFI_SUCCESS);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(part.Counters().readOperations, 1u);
    EXPECT_EQ(&flash.Part(), &part);
  }
  // Leaving the scope must withdraw the protocol while the platform lives on; otherwise a later
  // lookup would still find it.
  EXPECT_EQ(platform.FindSmmProtocol(gFlashProviderProtocolGuid), nullptr);
  EXPECT_EQ(LocateAsDriver(platform), nullptr);
}

TEST(PlatformFlashTest, TwoPlatformsWithTheirOwnPartsAtTheSameAddress) {
  Platform first, second;
  // Both parts sit at the same address, so only the protocol found in each platform can decide
  // which part answers.
  FlashPart partA(kBaseA, kFlashBlockSize), partB(kBaseA, kFlashBlockSize);
  partA.Contents()[0] = 0xAA;
  partB.Contents()[0] = 0xBB;
  FlashProvider providerA(partA), providerB(partB);
  ASSERT_EQ(InstallFlashProvider(first, providerA), EFI_SUCCESS);
  ASSERT_EQ(InstallFlashProvider(second, providerB), EFI_SUCCESS);
  uint8_t a = 0, b = 0;
  ASSERT_EQ(LocateAsDriver(first)->Read(kBaseA, 1, &a), EFI_SUCCESS);
  ASSERT_EQ(LocateAsDriver(second)->Read(kBaseA, 1, &b), EFI_SUCCESS);
  EXPECT_EQ(a, 0xAA);
  EXPECT_EQ(b, 0xBB);
  EXPECT_EQ(UninstallFlashProvider(first, providerA), EFI_SUCCESS);
  // A second uninstall finds nothing to remove and reports that, and the other platform's
  // registration is untouched.
  EXPECT_EQ(UninstallFlashProvider(first, providerA), EFI_NOT_FOUND);
  EXPECT_NE(LocateAsDriver(second), nullptr);
}

}  // namespace
}  // namespace sim
