// A crafted flash image whose chain link leads from one variable's head record to another variable's
// head record. Only update records continue a chain (every writer links to one), so the link must end
// the chain: otherwise the OS reads a boot-service-only variable's bytes through a runtime variable it
// may read, and its next write of that variable lands in the other variable's chain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record_walk.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "platform/peer_client.h"
#include "platform/platform.h"

namespace {

constexpr EFI_GUID kOsGuid = {0x5B1D3C70, 0x41E2, 0x4F0A, {0x8C, 0x3D, 0x19, 0x6A, 0x70, 0x2E, 0x44, 0x01}};
constexpr EFI_GUID kSecretGuid = {0x5B1D3C70, 0x41E2, 0x4F0A, {0x8C, 0x3D, 0x19, 0x6A, 0x70, 0x2E, 0x44, 0x02}};
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint64_t kStoreSize = 0x10000;

struct LinkTarget {
  const char* label;
  bool secretHasUpdate;  // the secret's own chain already holds an update record
};

void PrintTo(const LinkTarget& t, std::ostream* os) { *os << t.label; }

const LinkTarget kTargets[] = {
    {"to_a_head_record", false},
    {"to_a_head_record_with_a_chain", true},
};

class CraftedLink : public testing::TestWithParam<LinkTarget> {
 protected:
  CraftedLink() : p_(Flash(), Options()) {}

  static harness::BootOptions Options() {
    harness::BootOptions o;
    o.layout.banks = 2;
    o.layout.storeSize = kStoreSize;
    return o;
  }
  static std::vector<uint8_t> Secret() { return std::vector<uint8_t>(32, 0x5E); }
  static std::vector<uint8_t> Bait() { return std::vector<uint8_t>(8, 0x11); }

  // "Bait" (runtime) whose head links to "Secret" (boot-service only), which follows it.
  static std::vector<uint8_t> Flash() {
    std::vector<uint8_t> flash = harness::FormattedFlash(Options().layout);
    simtest::StoreBuilder store(kStoreSize);
    store.WithFvHeader();
    const size_t bait = store.AddVariable({.name = u"Bait", .guid = kOsGuid, .data = Bait(), .attributes = kNvBsRt});
    simtest::VarDescription secret{.name = u"Secret", .guid = kSecretGuid, .data = std::vector<uint8_t>(32, 0x01),
                                   .attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS};
    if (!GetParam().secretHasUpdate) secret.data = Secret();
    const size_t secretHead = store.AddVariable(secret);
    if (GetParam().secretHasUpdate) store.AddUpdate(secretHead, {.data = Secret()});
    store.Link(bait, secretHead);
    std::copy(store.Image().begin(), store.Image().end(), flash.begin());
    return flash;
  }

  void SetUp() override {
    ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
    p_.platform().SignalExitBootServices();
    ASSERT_EQ(p_.Client().EnterRuntime(), EFI_SUCCESS);
  }

  std::vector<uint8_t> StoredSecret() {
    std::vector<uint8_t> now(kStoreSize);
    UINTN size = now.size();
    EXPECT_EQ(StoreReadVariable(u"Secret", &kSecretGuid, nullptr, &size, now.data(), p_.NvStore(), nullptr),
              EFI_SUCCESS);
    now.resize(size);
    return now;
  }

  harness::BootedPlatform p_;
};

TEST_P(CraftedLink, TheOsNeitherReadsNorWritesTheOtherVariable) {
  std::vector<uint8_t> got;
  uint32_t attributes = 0;
  uint64_t size = kStoreSize;
  ASSERT_EQ(p_.Client().GetVariable(u"Bait", kOsGuid, &attributes, &size, &got), EFI_SUCCESS);
  EXPECT_EQ(got, Bait()) << "the runtime variable read another variable's bytes";
  ASSERT_EQ(p_.Client().SetVariable(u"Bait", kOsGuid, kNvBsRt, std::vector<uint8_t>(32, 0x0E)), EFI_SUCCESS);
  EXPECT_EQ(StoredSecret(), Secret()) << "the OS's write reached the boot-service-only variable";
  p_.ShutDown();
  ASSERT_EQ(p_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(StoredSecret(), Secret()) << "after a reboot";
  size = kStoreSize;
  ASSERT_EQ(p_.Client().GetVariable(u"Bait", kOsGuid, &attributes, &size, &got), EFI_SUCCESS);
  EXPECT_EQ(got, std::vector<uint8_t>(32, 0x0E));
}

INSTANTIATE_TEST_SUITE_P(Links, CraftedLink, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<LinkTarget>& info) { return std::string(info.param.label); });

}  // namespace
