// A power loss in the middle of programming an update's 3-byte link: the chain must end at the record
// that holds the half-written link, so the variable keeps its old value, and the next update must not
// program over that link but rebuild the chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "harness/torture.h"

namespace {

constexpr EFI_GUID kVendor = {0x70E4A11C, 0x0001, 0x4002, {0x80, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}};
constexpr UINT32 kNv = 0x07;

class TornLink : public testing::TestWithParam<unsigned> {};

TEST_P(TornLink, OldValueSurvivesAndTheNextUpdateRebuildsTheChain) {
  torture::SimNvPlatform p(GetParam(), 0x4000);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  ASSERT_EQ(p.Set(u"Head", kVendor, kNv, std::vector<UINT8>(20, 1)), EFI_SUCCESS);
  ASSERT_EQ(p.Set(u"Chain", kVendor, kNv, std::vector<UINT8>(20, 2)), EFI_SUCCESS);
  ASSERT_EQ(p.Set(u"Chain", kVendor, kNv, std::vector<UINT8>(20, 3)), EFI_SUCCESS);  // head -> update
  for (const char16_t* name : {u"Head", u"Chain"}) {
    std::vector<UINT8> before = p.Part().Save();
    std::vector<UINT8> old = *p.Get(name, kVendor);
    // An update programs the record, its signature, then the link: cut the third write after 1 byte.
    p.Part().CutPowerDuringWrite(3, 1);
    p.Set(name, kVendor, kNv, std::vector<UINT8>(20, 9));
    ASSERT_FALSE(p.Part().PoweredOn());
    ASSERT_FALSE(EFI_ERROR(p.Boot(p.Part().Save())));
    auto got = p.Get(name, kVendor);
    ASSERT_TRUE(got.has_value()) << "the variable was lost by a torn link";
    EXPECT_EQ(*got, old);
    // The next update neither programs over the torn link nor loses anything.
    std::vector<UINT8> fresh(20, 7);
    ASSERT_EQ(p.Set(name, kVendor, kNv, fresh), EFI_SUCCESS);
    EXPECT_EQ(*p.Get(name, kVendor), fresh);
    if (std::u16string(name) == u"Chain") {
      EXPECT_EQ(*p.Get(u"Head", kVendor), std::vector<UINT8>(20, 1));
    }
    ASSERT_FALSE(EFI_ERROR(p.Boot(p.Part().Save())));
    EXPECT_EQ(*p.Get(name, kVendor), fresh);
    ASSERT_FALSE(EFI_ERROR(p.Boot(before)));
  }
  EXPECT_EQ(p.RequestsNeedingErase(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TornLink, testing::Values(2u, 1u),
                         [](const testing::TestParamInfo<unsigned>& i) { return i.param == 2 ? "TwoBanks" : "OneBank"; });

}  // namespace
