// A write to an existing variable whose attributes disagree with the stored ones is refused, whether it
// would update the chain in place or go through a reclaim (a store whose free space is not erased can
// only be written by rebuilding it). The reclaim writes the variable anew from the request, so without
// the same check it would store the request's attributes over the variable's own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"

namespace {

constexpr EFI_GUID kVendor = {0x2E7A51C4, 0x93B0, 0x4D6F, {0xA1, 0x58, 0x0C, 0x3E, 0x77, 0x19, 0xD2, 0x64}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr uint64_t kStoreSize = 0x4000;

struct MismatchCase {
  const char* label;
  UINT32 attributes;
  bool strayByteInFreeSpace;  // forces the write through a reclaim
};

void PrintTo(const MismatchCase& c, std::ostream* os) { *os << c.label; }

const MismatchCase kCases[] = {
    {"write_without_runtime_in_place", kNvBs, false},
    {"write_without_runtime_through_reclaim", kNvBs, true},
    {"append_without_runtime_in_place", kNvBs | EFI_VARIABLE_APPEND_WRITE, false},
    {"append_without_runtime_through_reclaim", kNvBs | EFI_VARIABLE_APPEND_WRITE, true},
};

std::vector<uint8_t> Original() { return {1, 2, 3, 4}; }
std::vector<uint8_t> Updated() { return {5, 6, 7, 8}; }

class MismatchedAttributes : public testing::TestWithParam<MismatchCase> {
 protected:
  MismatchedAttributes() : p_(Flash(), Options()) {}

  static harness::BootOptions Options() {
    harness::BootOptions o;
    o.fullEntry = false;  // the store layers alone: no layer above them judges the attributes first
    o.layout.banks = 1;
    o.layout.storeSize = kStoreSize;
    return o;
  }

  // "Config" (NV+BS+RT) with an update chain; with a stray programmed byte behind the records.
  static std::vector<uint8_t> Flash() {
    std::vector<uint8_t> flash = harness::FormattedFlash(Options().layout);
    simtest::StoreBuilder store(kStoreSize);
    store.WithFvHeader();
    const size_t head = store.AddVariable({.name = u"Config", .guid = kVendor, .data = Original(), .attributes = kNvBsRt});
    store.AddUpdate(head, {.data = Updated()});
    if (GetParam().strayByteInFreeSpace) store.Image()[kStoreSize - 16 * store.GuidCount() - 1] = 0x00;
    std::copy(store.Image().begin(), store.Image().end(), flash.begin());
    return flash;
  }

  void ExpectUnchanged(const char* when) {
    UINT32 attributes = 0;
    std::optional<std::vector<uint8_t>> got = p_.Get(u"Config", kVendor, &attributes);
    ASSERT_TRUE(got.has_value()) << when;
    EXPECT_EQ(attributes, kNvBsRt) << when;
    EXPECT_EQ(*got, Updated()) << when;
  }

  harness::BootedPlatform p_;
};

TEST_P(MismatchedAttributes, WriteIsRefusedAndTheVariableKeepsItsAttributes) {
  ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
  ExpectUnchanged("before the write");
  EXPECT_EQ(p_.Set(u"Config", kVendor, GetParam().attributes, std::vector<uint8_t>(10, 0x33)), EFI_INVALID_PARAMETER);
  ExpectUnchanged("after the write");
  p_.ShutDown();
  ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
  ExpectUnchanged("after a restart");
}

INSTANTIATE_TEST_SUITE_P(Requests, MismatchedAttributes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<MismatchCase>& info) { return std::string(info.param.label); });

}  // namespace
