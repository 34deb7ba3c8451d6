// Reclaim on the real driver and flash part: compaction with the pending write in it, the filtered
// second attempt, appends, failed commits, and the one-bank erase in place.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/variable_guids.h"
#include "core/variable_store.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "harness/torture.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"

namespace {

constexpr EFI_GUID kVendor = {0x1D2C3B4A, 0x5E6F, 0x4071, {0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9}};
constexpr EFI_GUID kPreservedWhole = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr EFI_GUID kDefaultBacked = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kStoreSize = 0x4000;

std::vector<UINT8> Bytes(size_t n, unsigned seed) {
  std::vector<UINT8> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<UINT8>(seed * 37 + i);
  return d;
}

std::u16string Name(const char* prefix, unsigned i) {
  std::u16string n;
  for (const char* p = prefix; *p; ++p) n += static_cast<char16_t>(*p);
  n += static_cast<char16_t>(u'A' + i % 26);
  n += static_cast<char16_t>(u'A' + i / 26);
  return n;
}

// The record at the first-record position when it is well-formed, else the first one behind it.
NvarRecord* StoreFirstRecord(VarStoreInfo* s) {
  NvarRecord* first = NvarAt(s->base + s->firstRecordOffset);
  return NvarIsWellFormed(first, s) ? first : StoreNextRecord(first, s);
}

// Records of every kind in the NV store, by walking it.
unsigned RecordCount(VarStoreInfo* s) {
  unsigned n = 0;
  for (NvarRecord* r = StoreFirstRecord(s); r != nullptr; r = StoreNextRecord(r, s)) ++n;
  return n;
}

class ReclaimTest : public testing::TestWithParam<unsigned> {
 protected:
  ReclaimTest() : p_(GetParam(), kStoreSize, false) { EXPECT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash()))); }

  // Writes and remembers a value.
  EFI_STATUS Put(const std::u16string& name, const EFI_GUID& guid, const std::vector<UINT8>& data, UINT32 attributes = kNv) {
    EFI_STATUS s = p_.Set(name, guid, attributes, data);
    if (s == EFI_SUCCESS) expected_[{name, torture::KeyOf(name, guid).second}] = {guid, data};
    return s;
  }
  void ExpectAllReadBack(const char* when) {
    for (const auto& [key, value] : expected_) {
      auto got = p_.Get(key.first, value.first);
      ASSERT_TRUE(got.has_value()) << when << ": " << torture::KeyText(key) << " missing";
      EXPECT_EQ(*got, value.second) << when << ": " << torture::KeyText(key);
    }
  }
  void Reboot() { ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save()))); }
  // Fills the store with six 200-byte variables and updates them in turn until an update reclaims;
  // *round is that update's number and *before the flash just before it.
  void UpdateUntilReclaim(unsigned* round, std::vector<UINT8>* before) {
    for (unsigned i = 0; i < 6; ++i) ASSERT_EQ(Put(Name("V", i), kVendor, Bytes(200, i)), EFI_SUCCESS);
    for (*round = 0;; ++*round) {
      *before = p_.Part().Save();
      uint64_t erases = p_.Part().Counters().blocksErased;
      ASSERT_EQ(Put(Name("V", *round % 6), kVendor, Bytes(200, 100 + *round)), EFI_SUCCESS);
      if (p_.Part().Counters().blocksErased != erases) return;
      ASSERT_LT(*round, 500u) << "no reclaim happened";
    }
  }
  // Every path out of a reclaim gives its scratch slots back, and no request asked the flash for a 1
  // over a 0 (programs only clear bits).
  void TearDown() override {
    EXPECT_EQ(p_.d()->update.scratchBusy, 0);
    EXPECT_EQ(p_.RequestsNeedingErase(), 0u);
  }

  torture::SimNvPlatform p_;
  std::map<torture::VarKey, std::pair<EFI_GUID, std::vector<UINT8>>> expected_;
};

TEST_P(ReclaimTest, StoreFullOfSupersededRecordsIsCompactedWithThePendingWrite) {
  unsigned round = 0;
  std::vector<UINT8> before;
  ASSERT_NO_FATAL_FAILURE(UpdateUntilReclaim(&round, &before));
  // Right after the reclaim every variable has one record (the update that triggered it included).
  EXPECT_EQ(RecordCount(p_.NvStore()), 6u);
  ExpectAllReadBack("after the reclaim");
  Reboot();
  ExpectAllReadBack("after a reboot");
  EXPECT_EQ(RecordCount(p_.NvStore()), 6u);
}

TEST_P(ReclaimTest, AppendThatTriggersReclaimLeavesOneRecordWithOldAndNewData) {
  ASSERT_EQ(Put(u"Log", kVendor, Bytes(300, 1)), EFI_SUCCESS);
  // Fill the store with superseded records of another variable.
  for (unsigned round = 0;; ++round) {
    VarStoreInfo* s = p_.NvStore();
    if (static_cast<uint64_t>(s->guidTop - s->freePtr) < 600) break;
    ASSERT_EQ(Put(u"Filler", kVendor, Bytes(400, round)), EFI_SUCCESS);
  }
  uint64_t erasesBefore = p_.Part().Counters().blocksErased;
  std::vector<UINT8> tail = Bytes(500, 9);
  ASSERT_EQ(p_.Set(u"Log", kVendor, kNv | EFI_VARIABLE_APPEND_WRITE, tail), EFI_SUCCESS);
  EXPECT_GT(p_.Part().Counters().blocksErased, erasesBefore) << "the append did not reclaim";
  std::vector<UINT8> whole = Bytes(300, 1);
  whole.insert(whole.end(), tail.begin(), tail.end());
  expected_[torture::KeyOf(u"Log", kVendor)] = {kVendor, whole};
  ExpectAllReadBack("after the append");
  EXPECT_EQ(RecordCount(p_.NvStore()), 2u);
  Reboot();
  ExpectAllReadBack("after a reboot");
}

TEST_P(ReclaimTest, LargeGrowthThatCannotFitFailsWithoutDroppingVariables) {
  // Seven variables of 2040 bytes and one of 1400 nearly fill the 16 KiB store.
  for (unsigned i = 0; i < 7; ++i) ASSERT_EQ(Put(Name("Keep", i), kVendor, Bytes(2040, i)), EFI_SUCCESS);
  ASSERT_EQ(Put(u"Grow", kVendor, Bytes(1400, 50)), EFI_SUCCESS);
  // 2000 bytes, 600 more than now: after compaction the store still has no room.
  EXPECT_EQ(p_.Set(u"Grow", kVendor, kNv, Bytes(2000, 51)), EFI_OUT_OF_RESOURCES);
  ExpectAllReadBack("after the refused write");
  Reboot();
  ExpectAllReadBack("after a reboot");
}

TEST_P(ReclaimTest, WithoutTheRulesAtHandTheFilteredAttemptDropsNothing) {
  // The store layers alone: no driver entry has told the update layer how to ask the rules above it
  // whether a variable is protected, so every variable counts as protected.
  for (unsigned i = 0; i < 7; ++i) ASSERT_EQ(Put(Name("Drop", i), kVendor, Bytes(2040, i)), EFI_SUCCESS);
  ASSERT_EQ(Put(u"Kept", kPreservedWhole, Bytes(1400, 50)), EFI_SUCCESS);
  ASSERT_EQ(Put(u"NoDefault", kDefaultBacked, Bytes(30, 62)), EFI_SUCCESS);
  EXPECT_EQ(p_.Set(u"Kept", kPreservedWhole, kNv, Bytes(2000, 51)), EFI_OUT_OF_RESOURCES);
  ExpectAllReadBack("after the refused write");
  Reboot();
  ExpectAllReadBack("after a reboot");
}

TEST_P(ReclaimTest, FailedCommitLeavesTheOldValueReadable) {
  // Find the update that reclaims, on a copy of the flash, then make its record program fail.
  std::vector<UINT8> before;
  unsigned round = 0;
  ASSERT_NO_FATAL_FAILURE(UpdateUntilReclaim(&round, &before));
  ASSERT_FALSE(EFI_ERROR(p_.Boot(before)));
  // Restore the expectation of the variable the reclaiming update wrote.
  auto key = torture::KeyOf(Name("V", round % 6), kVendor);
  unsigned previous = round >= 6 ? 100 + round - 6 : round % 6;
  expected_[key].second = Bytes(200, previous);
  ExpectAllReadBack("before");
  // Two-bank: fail the program of the record block; one-bank: fail the second record of the refill.
  p_.Part().FailCall(sim::FlashOp::Write, GetParam() == 2 ? 2 : 3);
  EFI_STATUS s = p_.Set(Name("V", round % 6), kVendor, kNv, Bytes(200, 100 + round));
  EXPECT_EQ(s, EFI_DEVICE_ERROR);
  auto got = p_.Get(Name("V", round % 6), kVendor);
  ASSERT_TRUE(got.has_value());
  if (GetParam() == 2) {
    EXPECT_EQ(*got, Bytes(200, previous));
  }
  expected_.erase(key);
  ExpectAllReadBack("after the failed commit");
  Reboot();
  ExpectAllReadBack("after a reboot");
  // The store takes further writes.
  EXPECT_EQ(Put(u"After", kVendor, Bytes(20, 3)), EFI_SUCCESS);
  ExpectAllReadBack("after a further write");
}

TEST_P(ReclaimTest, PowerCutAtEveryOperationOfAReclaim) {
  std::vector<UINT8> before;
  unsigned round = 0;
  ASSERT_NO_FATAL_FAILURE(UpdateUntilReclaim(&round, &before));
  auto key = torture::KeyOf(Name("V", round % 6), kVendor);
  std::vector<UINT8> newValue = expected_[key].second;
  std::vector<UINT8> oldValue = Bytes(200, round >= 6 ? 100 + round - 6 : round % 6);
  // The calls the reclaiming update makes, in order.
  ASSERT_FALSE(EFI_ERROR(p_.Boot(before)));
  p_.Part().RecordCalls(true);
  ASSERT_EQ(p_.Set(Name("V", round % 6), kVendor, kNv, newValue), EFI_SUCCESS);
  std::vector<sim::FlashPart::Call> calls = p_.Part().Calls();
  size_t eraseAt = calls.size();
  for (size_t k = 0; k < calls.size(); ++k)
    if (calls[k].op == sim::FlashOp::Erase && eraseAt == calls.size()) eraseAt = k;
  ASSERT_LT(eraseAt, calls.size());
  for (size_t k = 0; k < calls.size(); ++k) {
    ASSERT_FALSE(EFI_ERROR(p_.Boot(before)));
    p_.Part().CutPowerAfterCalls(k);
    p_.Set(Name("V", round % 6), kVendor, kNv, newValue);
    ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save()))) << "cut before call " << k;
    // One bank, after the erase: what was not yet rewritten is gone (the layout's limit), but nothing
    // reads a value it never had. Everywhere else nothing is lost.
    bool window = GetParam() == 1 && k > eraseAt;
    for (const auto& [other, value] : expected_) {
      auto got = p_.Get(other.first, value.first);
      if (other == key) {
        if (!window || got) {
          ASSERT_TRUE(got.has_value()) << "cut before call " << k;
          EXPECT_TRUE(*got == oldValue || *got == newValue) << "cut before call " << k;
        }
      } else if (!window || got) {
        ASSERT_TRUE(got.has_value()) << torture::KeyText(other) << " lost, cut before call " << k;
        EXPECT_EQ(*got, value.second) << "cut before call " << k;
      }
    }
    EXPECT_EQ(p_.Set(u"After", kVendor, kNv, Bytes(10, 1)), EFI_SUCCESS) << "cut before call " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReclaimTest, testing::Values(2u, 1u),
                         [](const testing::TestParamInfo<unsigned>& i) { return i.param == 2 ? "TwoBanks" : "OneBank"; });

TEST(PreservedLists, MatchByGuidAndNameOrWildcard) {
  EXPECT_TRUE(PreservedListMatch(PreservedVariableList, u"KEK", &gEfiGlobalVariableGuid));
  EXPECT_TRUE(PreservedListMatch(PreservedVariableList, u"PK", &gEfiGlobalVariableGuid));
  EXPECT_FALSE(PreservedListMatch(PreservedVariableList, u"PKX", &gEfiGlobalVariableGuid));
  EXPECT_FALSE(PreservedListMatch(PreservedVariableList, u"BootOrder", &gEfiGlobalVariableGuid));
  EXPECT_TRUE(PreservedListMatch(PreservedVariableList, u"db", &gEfiImageSecurityDatabaseGuid));
  EXPECT_TRUE(PreservedListMatch(PreservedVariableList, u"anything", &kDefaultBacked));
  EXPECT_FALSE(PreservedListMatch(PreservedVariableList, u"KEK", &kVendor));
  EXPECT_TRUE(PreservedListMatch(PreservedGuidList, u"x", &kPreservedWhole));
  EXPECT_FALSE(PreservedListMatch(PreservedGuidList, u"KEK", &gEfiGlobalVariableGuid));
}

}  // namespace

namespace {

TEST(VolatileReclaim, MemoryStoreIsRebuiltInPlace) {
  torture::SimNvPlatform p(2, kStoreSize);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(p.Set(u"Keep", kVendor, kVolatile, Bytes(100, 1)), EFI_SUCCESS);
  VarStoreInfo* vol = p.d()->core.storeList.volatileStore;
  UINT8* highWater = vol->freePtr;
  bool rebuilt = false;
  // 64 KiB of updates of one variable overflow the volatile store several times.
  for (unsigned i = 0; i < 300; ++i) {
    ASSERT_EQ(p.Set(u"Churn", kVendor, kVolatile, Bytes(1000, i)), EFI_SUCCESS) << i;
    if (vol->freePtr < highWater) rebuilt = true;
    highWater = vol->freePtr;
    ASSERT_EQ(*p.Get(u"Churn", kVendor), Bytes(1000, i));
  }
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(*p.Get(u"Keep", kVendor), Bytes(100, 1));
  EXPECT_EQ(p.Part().Counters().blocksErased, 0u) << "a volatile reclaim must not touch the flash";
  EXPECT_EQ(p.d()->update.scratchBusy, 0);
  EXPECT_EQ(p.RequestsNeedingErase(), 0u);
}

}  // namespace
