// The second, filtered reclaim attempt: which variables ReclaimKeepRule keeps, and which writes get
// that attempt at all (only writes of preserved variables). The attacks on it through the
// communication buffer are in reclaim_attack_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/store_builder.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"
#include "update/reclaim.h"

namespace {

constexpr EFI_GUID kVendor = {0x4B1D0001, 0xAAAA, 0x4BBB, {0x8C, 0xCC, 0xDD, 0xDD, 0xEE, 0xEE, 0xFF, 0x01}};
constexpr EFI_GUID kPreservedWhole = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr EFI_GUID kDefaultBacked = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr UINT32 kNv = 0x07;

TEST(ReclaimKeepRule, KeepsPreservedDefaultsAndWhatADefaultViewHolds) {
  torture::SimNvPlatform p(2, 0x4000);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  simtest::StoreBuilder view(0x1000);
  view.Add(u"Lang", gEfiGlobalVariableGuid, {0x65, 0x6E});
  view.Add(u"Backed", kDefaultBacked, {1});
  std::vector<uint8_t> image = view.Image();
  simtest::AppendStore(p.d(), image, 0, STORE_DEFAULT_VIEW_FLAGS);
  struct Case {
    const char16_t* name;
    const EFI_GUID* guid;
    bool kept;
  } cases[] = {
      {u"PK", &gEfiGlobalVariableGuid, true},
      {u"KEK", &gEfiGlobalVariableGuid, true},
      {u"ConOut", &gEfiGlobalVariableGuid, true},
      {u"BootOrder", &gEfiGlobalVariableGuid, false},
      {u"Lang", &gEfiGlobalVariableGuid, true},  // a default view holds it
      {u"db", &gEfiImageSecurityDatabaseGuid, true},
      {u"anything", &kPreservedWhole, true},
      {u"NoDefault", &kDefaultBacked, false},    // listed GUID, but kept only with a default
      {u"Backed", &kDefaultBacked, true},
      {u"StdDefaults", &DefaultsStoreGuid, true},
      {u"MfgDefaults", &DefaultsStoreGuid, true},
      {u"Other", &DefaultsStoreGuid, false},
      {u"Plain", &kVendor, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReclaimKeepRule(p.d(), nullptr, c.name, c.guid), c.kept) << std::string(c.name, c.name + 3);
  }
}

class RetryDecision : public testing::Test {
 protected:
  // A store whose compacted room is below 1000 bytes, holding one preserved variable and ordinary ones.
  RetryDecision() : p_(2, 0x4000) {
    EXPECT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash())));
    EXPECT_EQ(p_.Set(u"ConOut", gEfiGlobalVariableGuid, kNv, std::vector<UINT8>(30, 5)), EFI_SUCCESS);
    for (unsigned i = 0; Remaining() >= 1000; ++i) {
      std::u16string name = u"Big" + std::u16string(1, static_cast<char16_t>(u'A' + i));
      EXPECT_EQ(p_.Set(name, kVendor, kNv, std::vector<UINT8>(500, static_cast<UINT8>(i))), EFI_SUCCESS);
      ++bigCount_;
    }
  }
  UINT64 Remaining() {
    UINT64 max = 0, remaining = 0, maxVar = 0;
    EXPECT_EQ(QueryVariableInfo(p_.d(), kNv, &max, &remaining, &maxVar), EFI_SUCCESS);
    return remaining;
  }
  // A write of `size` bytes for a variable whose current (default) value has existingSize bytes.
  EFI_STATUS Write(UINTN size, UINTN existingSize, const CHAR16* name = u"Pending", const EFI_GUID& guid = kVendor) {
    std::vector<UINT8> data(size, 0x42), existing(existingSize, 0x41);
    EFI_STATUS s = Reclaim(p_.d(), p_.NvStore(), nullptr, name, &guid, kNv, data.size(), data.data(),
                           existing.data(), existing.size(), nullptr, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(p_.d()->update.scratchBusy, 0) << "a scratch slot was not given back";
    return s;
  }
  bool BigSurvive() {
    for (unsigned i = 0; i < bigCount_; ++i) {
      if (!p_.Get(u"Big" + std::u16string(1, static_cast<char16_t>(u'A' + i)), kVendor)) return false;
    }
    return true;
  }
  // Programs only clear bits: no request may have asked the flash for a 1 over a 0.
  void TearDown() override { EXPECT_EQ(p_.RequestsNeedingErase(), 0u); }
  torture::SimNvPlatform p_;
  unsigned bigCount_ = 0;
};

TEST_F(RetryDecision, ShrinkingLargeWriteFailsWithoutTheFilteredAttempt) {
  // 2000 -> 1500 bytes: the unsigned growth wraps, 1500 is not small, the name is not preserved.
  EXPECT_EQ(Write(1500, 2000), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(BigSurvive());
  EXPECT_FALSE(p_.Get(u"Pending", kVendor).has_value());
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  EXPECT_TRUE(BigSurvive());
}

TEST_F(RetryDecision, OrdinaryWritesThatDoNotFitFailWithEveryVariableKept) {
  // Small writes and modest growths of an ordinary name once got the filtered attempt; they fail now.
  const struct {
    UINTN size, existing;
  } writes[] = {{1000, 2000}, {1500, 1100}, {1000, 0}, {1010, 600}};
  for (const auto& w : writes) {
    EXPECT_EQ(Write(w.size, w.existing), EFI_OUT_OF_RESOURCES) << w.size << " over " << w.existing;
    EXPECT_TRUE(BigSurvive()) << w.size << " over " << w.existing;
  }
  EXPECT_FALSE(p_.Get(u"Pending", kVendor).has_value());
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  EXPECT_TRUE(BigSurvive());
}

TEST_F(RetryDecision, LargeGrowthOfAPreservedNameGetsTheFilteredAttempt) {
  // 2000 bytes growing by 600 from 1400: neither small nor modest. Under an ordinary name the write
  // fails with every variable kept...
  EXPECT_EQ(Write(2000, 1400, u"Other"), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(BigSurvive());
  // ...but "KEK" is on the preserved list.
  EXPECT_EQ(Write(2000, 1400, u"KEK", gEfiGlobalVariableGuid), EFI_SUCCESS);
  EXPECT_EQ(*p_.Get(u"KEK", gEfiGlobalVariableGuid), std::vector<UINT8>(2000, 0x42));
  EXPECT_EQ(*p_.Get(u"ConOut", gEfiGlobalVariableGuid), std::vector<UINT8>(30, 5));
  EXPECT_FALSE(BigSurvive());
}

}  // namespace
