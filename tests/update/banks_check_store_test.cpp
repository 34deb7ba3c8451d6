// CheckStore: the bank check every write runs, and the reload with merge back when the flash no
// longer holds the bank the image came from.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "common/variable_guids.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "platform/flash_part.h"
#include "harness/torture.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace {

constexpr EFI_GUID kVendor = {0x3C4D5E6F, 0x7081, 0x4192, {0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09, 0x1A}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kStoreSize = 0x4000;
constexpr uint32_t kStateOffset = FV_HEADER_LENGTH + FFS_STATE_OFFSET;

std::vector<UINT8> Bytes(size_t n, UINT8 seed) { return std::vector<UINT8>(n, seed); }

class CheckStoreTest : public testing::Test {
 protected:
  CheckStoreTest() : p_(2, kStoreSize) { EXPECT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash()))); }
  std::span<uint8_t> Bank(int bank) {
    return p_.Part().At(torture::SimNvPlatform::kFlashBase + static_cast<uint64_t>(bank) * kStoreSize, kStoreSize);
  }
  bool Has(const std::u16string& name, const EFI_GUID& guid) { return p_.Get(name, guid).has_value(); }
  // Another agent puts a new store, data-valid but not yet taken into use, into the backup bank;
  // fill writes its variables.
  void PutForeignStoreInBackupBank(const std::function<void(torture::SimNvPlatform&)>& fill) {
    torture::SimNvPlatform other(2, kStoreSize);
    ASSERT_FALSE(EFI_ERROR(other.Boot(other.FreshFlash())));
    fill(other);
    EXPECT_EQ(other.RequestsNeedingErase(), 0u);
    std::vector<UINT8> theirs = other.Part().Save();
    std::memcpy(Bank(1).data(), theirs.data(), kStoreSize);
    Bank(1)[kStateOffset] = BANK_STORED_DATA_VALID;
  }
  // Programs only clear bits: no request may have asked the flash for a 1 over a 0.
  void TearDown() override { EXPECT_EQ(p_.RequestsNeedingErase(), 0u); }
  torture::SimNvPlatform p_;
};

TEST_F(CheckStoreTest, NothingToDoWhileTheFlashMatches) {
  ASSERT_EQ(p_.Set(u"A", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  uint64_t programs = p_.Part().Counters().programOperations;
  EXPECT_EQ(CheckStore(p_.d(), p_.NvStore()), EFI_SUCCESS);
  EXPECT_EQ(p_.Part().Counters().programOperations, programs);
}

TEST_F(CheckStoreTest, CorruptedBankStateReloadsAndMergesEveryVariableBack) {
  ASSERT_EQ(p_.Set(u"A", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  std::vector<UINT8> older(Bank(0).begin(), Bank(0).end());
  ASSERT_EQ(p_.Set(u"B", kVendor, kNv, Bytes(8, 2)), EFI_SUCCESS);
  // The flash goes back to the store as it was before B, and its bank reads deleted.
  std::memcpy(Bank(0).data(), older.data(), kStoreSize);
  Bank(0)[kStateOffset] = BANK_STORED_DELETED;
  EXPECT_EQ(CheckStore(p_.d(), p_.NvStore()), STORE_RECREATED);
  EXPECT_TRUE(Has(u"A", kVendor));
  EXPECT_TRUE(Has(u"B", kVendor));
  // The merge went to flash: a reboot sees both.
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  EXPECT_TRUE(Has(u"A", kVendor));
  EXPECT_TRUE(Has(u"B", kVendor));
}

TEST_F(CheckStoreTest, ChangedMediumMergesOnlyPreservedVariablesAndBootOptions) {
  const UINT8 order[] = {0x01, 0x00, 0x0A, 0x00};  // Boot0001, Boot000A
  ASSERT_EQ(p_.Set(u"Plain", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"ConOut", gEfiGlobalVariableGuid, kNv, Bytes(12, 2)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"BootOrder", gEfiGlobalVariableGuid, kNv, std::vector<UINT8>(order, order + 4)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"Boot0001", gEfiGlobalVariableGuid, kNv, Bytes(20, 3)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"Boot000A", gEfiGlobalVariableGuid, kNv, Bytes(20, 4)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"Boot0002", gEfiGlobalVariableGuid, kNv, Bytes(20, 5)), EFI_SUCCESS);
  PutForeignStoreInBackupBank(
      [](torture::SimNvPlatform& o) { ASSERT_EQ(o.Set(u"Theirs", kVendor, kNv, Bytes(8, 9)), EFI_SUCCESS); });
  EXPECT_EQ(CheckStore(p_.d(), p_.NvStore()), STORE_RELOADED);
  EXPECT_EQ(Bank(1)[kStateOffset], BANK_STORED_IN_USE);
  EXPECT_EQ(Bank(0)[kStateOffset], BANK_STORED_DELETED);
  EXPECT_TRUE(Has(u"Theirs", kVendor));
  EXPECT_TRUE(Has(u"ConOut", gEfiGlobalVariableGuid));
  EXPECT_TRUE(Has(u"BootOrder", gEfiGlobalVariableGuid));
  EXPECT_TRUE(Has(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_TRUE(Has(u"Boot000A", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"Boot0002", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"Plain", kVendor));
  // The next start keeps the bank taken into use, with what was merged into it.
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  EXPECT_TRUE(Has(u"Theirs", kVendor));
  EXPECT_TRUE(Has(u"BootOrder", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"Plain", kVendor));
}

TEST_F(CheckStoreTest, ChangedMediumWithABootOrderOfMoreThanFiftyEntriesMergesNoBootOptions) {
  std::vector<UINT8> order(2 * 51, 0);
  order[0] = 0x01;  // Boot0001 first, then Boot0000 fifty times
  ASSERT_EQ(p_.Set(u"ConOut", gEfiGlobalVariableGuid, kNv, Bytes(12, 2)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"BootOrder", gEfiGlobalVariableGuid, kNv, order), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"Boot0001", gEfiGlobalVariableGuid, kNv, Bytes(20, 3)), EFI_SUCCESS);
  ASSERT_EQ(p_.Set(u"Plain", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  PutForeignStoreInBackupBank(
      [](torture::SimNvPlatform& o) { ASSERT_EQ(o.Set(u"Theirs", kVendor, kNv, Bytes(8, 9)), EFI_SUCCESS); });
  // The boot options are skipped, and the merge of the preserved variables still succeeds.
  EXPECT_EQ(CheckStore(p_.d(), p_.NvStore()), STORE_RELOADED);
  EXPECT_TRUE(Has(u"Theirs", kVendor));
  EXPECT_TRUE(Has(u"ConOut", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"BootOrder", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"Boot0001", gEfiGlobalVariableGuid));
  EXPECT_FALSE(Has(u"Plain", kVendor));
}

TEST_F(CheckStoreTest, FailedReloadLeavesTheStoreDescribingTheBankItRead) {
  ASSERT_EQ(p_.Set(u"A", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  // The new bank holds more records than the current one.
  auto name = [](unsigned i) { return u"Theirs" + std::u16string(1, static_cast<char16_t>(u'A' + i)); };
  PutForeignStoreInBackupBank([&](torture::SimNvPlatform& o) {
    for (unsigned i = 0; i < 20; ++i) ASSERT_EQ(o.Set(name(i), kVendor, kNv, Bytes(100, static_cast<UINT8>(i))), EFI_SUCCESS);
  });
  // Taking the new bank into use fails: the write that ran the check fails with it.
  p_.Part().FailCall(sim::FlashOp::WriteEnable, 1);
  EXPECT_EQ(p_.Set(u"B", kVendor, kNv, Bytes(8, 2)), EFI_DEVICE_ERROR);
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(p_.Get(name(i), kVendor), Bytes(100, static_cast<UINT8>(i))) << i;
  // The next write goes behind the new bank's records, not over them.
  ASSERT_EQ(p_.Set(u"C", kVendor, kNv, Bytes(8, 3)), EFI_SUCCESS);
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  for (unsigned i = 0; i < 20; ++i) EXPECT_EQ(p_.Get(name(i), kVendor), Bytes(100, static_cast<UINT8>(i))) << i;
  EXPECT_TRUE(Has(u"C", kVendor));
}

TEST_F(CheckStoreTest, WritesRunTheCheckAndSeeTheReloadedStore) {
  ASSERT_EQ(p_.Set(u"A", kVendor, kNv, Bytes(8, 1)), EFI_SUCCESS);
  PutForeignStoreInBackupBank(
      [](torture::SimNvPlatform& o) { ASSERT_EQ(o.Set(u"Theirs", kVendor, kNv, Bytes(8, 9)), EFI_SUCCESS); });
  ASSERT_EQ(p_.Set(u"B", kVendor, kNv, Bytes(8, 2)), EFI_SUCCESS);
  EXPECT_TRUE(Has(u"Theirs", kVendor));
  EXPECT_TRUE(Has(u"B", kVendor));
  EXPECT_FALSE(Has(u"A", kVendor));
  ASSERT_FALSE(EFI_ERROR(p_.Boot(p_.Part().Save())));
  EXPECT_TRUE(Has(u"Theirs", kVendor));
  EXPECT_TRUE(Has(u"B", kVendor)) << "a write made after the bank was taken into use was lost by a restart";
}

}  // namespace
