// A value that an update record holds but a head record beside a long name cannot: every rebuild must
// still be able to write it (as an empty head linked to one update record), so that such a store
// never becomes one that compaction cannot rebuild and QueryVariableInfo cannot measure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_format.h"
#include "core/record_walk.h"
#include "driver_state.h"
#include "harness/store_builder.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"

namespace {

constexpr EFI_GUID kVendor = {0x6A0C7E51, 0x3D92, 0x4F18, {0xA4, 0x2B, 0x90, 0x17, 0xC3, 0x5E, 0x88, 0x04}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kStoreSize = 0x30000;
// 3000 ASCII characters: a head record has room for at most 0xFFFE - 10 - 1 - 3001 = 62522 bytes of
// data beside it, an update record for 0xFFFE - 10 = 65524.
const std::u16string kLongName(3000, u'L');
constexpr size_t kLongValue = 64000;

std::vector<UINT8> Bytes(size_t n, unsigned seed) {
  std::vector<UINT8> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<UINT8>(seed * 31 + i * 7);
  return d;
}

class LongValue : public testing::TestWithParam<unsigned> {
 protected:
  LongValue() : p_(GetParam(), kStoreSize) {}
  void TearDown() override {
    EXPECT_EQ(p_.d() != nullptr ? p_.d()->update.scratchBusy : 0, 0);
    EXPECT_EQ(p_.RequestsNeedingErase(), 0u);
  }
  UINT64 Remaining() {
    UINT64 max = 0, remaining = 0, maxVar = 0;
    EXPECT_EQ(QueryVariableInfo(p_.d(), kNv, &max, &remaining, &maxVar), EFI_SUCCESS);
    return remaining;
  }
  // Updates another variable until a reclaim has rebuilt the store.
  void ForceReclaim() {
    const uint64_t erases = p_.Part().Counters().blocksErased;
    for (unsigned i = 0; p_.Part().Counters().blocksErased == erases; ++i) {
      ASSERT_LT(i, 2000u) << "no reclaim happened";
      ASSERT_EQ(p_.Set(u"Churn", kVendor, kNv, Bytes(4000, i)), EFI_SUCCESS);
    }
  }
  void ExpectLongValue(const std::vector<UINT8>& value, const char* when) {
    std::optional<std::vector<UINT8>> got = p_.Get(kLongName, kVendor);
    ASSERT_TRUE(got.has_value()) << "the long-named variable is gone " << when;
    EXPECT_EQ(*got, value) << when;
  }
  torture::SimNvPlatform p_;
};

TEST_P(LongValue, AnUpdateToTheUpdateRecordsLimitLeavesAStoreThatCanBeRebuilt) {
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash())));
  ASSERT_EQ(p_.Set(kLongName, kVendor, kNv, Bytes(10, 1)), EFI_SUCCESS);
  const std::vector<UINT8> value = Bytes(kLongValue, 2);
  ASSERT_EQ(p_.Set(kLongName, kVendor, kNv, value), EFI_SUCCESS);
  EXPECT_GT(Remaining(), 0u);
  ForceReclaim();
  ExpectLongValue(value, "after a reclaim");
  EXPECT_GT(Remaining(), 0u);
  // A new variable of that size is written in the same form at once.
  const std::u16string other = kLongName + u"2";
  ASSERT_EQ(p_.Set(other, kVendor, kNv, Bytes(kLongValue, 3)), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  ExpectLongValue(value, "after a reboot");
  EXPECT_EQ(*p_.Get(other, kVendor), Bytes(kLongValue, 3));
  EXPECT_GT(Remaining(), 0u);
}

TEST_P(LongValue, AStoreLeftUnrebuildableIsRecoveredWithTheVariable) {
  // What the earlier service left: the long name's head, then an update record holding a value the
  // head could not hold, and deleted variables whose space only a rebuild gives back.
  simtest::StoreBuilder store(kStoreSize);
  store.WithFvHeader();
  for (unsigned i = 0; i < 8; ++i) {
    simtest::VarDescription dead;
    dead.name = u"Dead" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    dead.guid = kVendor;
    dead.data = Bytes(8000, i);
    dead.deleted = true;
    store.AddVariable(dead);
  }
  simtest::VarDescription head;
  head.name = kLongName;
  head.guid = kVendor;
  head.data = Bytes(10, 1);
  const size_t headOffset = store.AddVariable(head);
  simtest::UpdateDescription update;
  update.data = Bytes(kLongValue, 2);
  store.AddUpdate(headOffset, update);
  std::vector<UINT8> flash = p_.FreshFlash();
  std::copy(store.Image().begin(), store.Image().end(), flash.begin());

  ASSERT_FALSE(EFI_ERROR(p_.Boot(flash)));
  ExpectLongValue(update.data, "at start-up");
  const UINT64 remaining = Remaining();
  EXPECT_GT(remaining, 8u * 8000u) << "the deleted variables' space counts as free";
  // A write that needs that space rebuilds the store.
  ASSERT_EQ(p_.Set(u"New", kVendor, kNv, Bytes(40000, 5)), EFI_SUCCESS);
  ExpectLongValue(update.data, "after the rebuild");
  EXPECT_GT(Remaining(), 0u);
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  ExpectLongValue(update.data, "after a reboot");
  EXPECT_EQ(*p_.Get(u"New", kVendor), Bytes(40000, 5));
}

TEST_P(LongValue, APowerCutAtAnyByteOfTheTwoRecordFormLeavesTheOldOrTheNewVariable) {
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash())));
  ASSERT_EQ(p_.Set(u"Other", kVendor, kNv, Bytes(30, 9)), EFI_SUCCESS);
  const std::vector<UINT8> before = p_.Part().Save();
  const std::vector<UINT8> value = Bytes(kLongValue, 4);
  ASSERT_EQ(p_.Set(kLongName, kVendor, kNv, value), EFI_SUCCESS);
  uint64_t total = 0;
  {
    // The bytes the create programs, so that a cut can fall after each one of interest.
    ASSERT_FALSE(EFI_ERROR(p_.Boot(before)));
    const uint64_t start = p_.Part().Counters().bytesProgrammed;
    ASSERT_EQ(p_.Set(kLongName, kVendor, kNv, value), EFI_SUCCESS);
    total = p_.Part().Counters().bytesProgrammed - start;
  }
  std::vector<uint64_t> cuts;
  for (uint64_t b = 0; b < 64 && b < total; ++b) cuts.push_back(b);
  for (uint64_t b = total > 64 ? total - 64 : 0; b < total; ++b) cuts.push_back(b);
  cuts.push_back(total / 2);
  for (uint64_t cut : cuts) {
    ASSERT_FALSE(EFI_ERROR(p_.Boot(before)));
    p_.Part().CutPowerAfterProgrammedBytes(cut);
    p_.Set(kLongName, kVendor, kNv, value);
    ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save()))) << "cut after byte " << cut;
    std::optional<std::vector<UINT8>> got = p_.Get(kLongName, kVendor);
    if (got) {
      EXPECT_EQ(*got, value) << "cut after byte " << cut << ": a value it never had";
    }
    EXPECT_EQ(*p_.Get(u"Other", kVendor), Bytes(30, 9)) << "cut after byte " << cut;
    EXPECT_EQ(p_.Set(u"After", kVendor, kNv, Bytes(10, 1)), EFI_SUCCESS) << "cut after byte " << cut;
    got = p_.Get(kLongName, kVendor);
    if (got) {
      EXPECT_EQ(*got, value) << "cut after byte " << cut << ", after a further write";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LongValue, testing::Values(2u, 1u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return info.param == 2 ? std::string("TwoBanks") : std::string("OneBank");
                         });

}  // namespace
