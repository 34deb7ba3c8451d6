/*
 * Covers lookups by GUID in three places: the system configuration tables, the HOB list and the
 * SMM configuration tables. The HOB walk depends on the list pointer, which is fetched through the
 * system tables once and then kept in the driver state. Tests add their own entries to the
 * simulated platform and compare the pointers found with those they installed.
 */
#include <gtest/gtest.h>

#include "driver_state.h"
#include "base/table_lookup.h"
#include "harness/sim_driver.h"

namespace {

constexpr EFI_GUID kWanted = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
// Differs from the wanted GUID in the first field only, so a comparison that skipped that field
// would match it by mistake.
constexpr EFI_GUID kOther = {0x99999999, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};

class TableLookup : public ::testing::Test {
 protected:
  simtest::SimDriver sim;
  VarDriver* d = sim.d();
  sim::Platform& p = sim.platform();
};

TEST_F(TableLookup, SystemConfigurationTable) {
  VOID* table = nullptr;
  ASSERT_EQ(GetSystemConfigurationTable(d, &gEfiDxeServicesTableGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(table, p.DxeServices());
  EXPECT_EQ(GetSystemConfigurationTable(d, &kWanted, &table), EFI_NOT_FOUND);
  int mine = 0;
  p.InstallConfigurationTable(kWanted, &mine);
  ASSERT_EQ(GetSystemConfigurationTable(d, &kWanted, &table), EFI_SUCCESS);
  EXPECT_EQ(table, &mine);
}

TEST_F(TableLookup, HobListIsFoundOnceAndKept) {
  VOID* list = GetHobList(d);
  EXPECT_EQ(list, p.Hobs().ListStart());
  // Under UEFI rules a null table removes the entry, so a fresh lookup could no longer return the
  // list.
  p.InstallConfigurationTable(gEfiHobListGuid, nullptr);
  EXPECT_EQ(GetHobList(d), list) << "kept after the first lookup";
}

// The pointer is both input and output: the search starts behind the HOB passed in and leaves the
// match there. Passing a match back therefore reaches the next one, and the HOB with the other
// GUID between them is stepped over.
TEST_F(TableLookup, GetNextGuidHobWalksToEveryMatchAndStopsAtTheEnd) {
  const uint32_t one = 1, two = 2, three = 3;
  p.Hobs().AddGuidHob(kWanted, &one, sizeof(one));
  p.Hobs().AddGuidHob(kOther, &two, sizeof(two));
  EFI_HOB_GUID_TYPE* last = p.Hobs().AddGuidHob(kWanted, &three, sizeof(three));

  VOID* hob = GetHobList(d);
  ASSERT_EQ(GetNextGuidHob(d, &kWanted, &hob), EFI_SUCCESS);
  EXPECT_EQ(*static_cast<uint32_t*>(sim::HobListBuilder::GuidHobData(static_cast<EFI_HOB_GUID_TYPE*>(hob))), 1u);
  ASSERT_EQ(GetNextGuidHob(d, &kWanted, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, last);
  EXPECT_EQ(GetNextGuidHob(d, &kWanted, &hob), EFI_NOT_FOUND) << "given the last HOB before the end";
  // Callers can rely on the old value after a failure, so a loop may keep its last match.
  EXPECT_EQ(hob, last) << "pointer untouched when nothing is found";
  EXPECT_EQ(GetNextGuidHob(d, &kWanted, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(TableLookup, GetNextGuidHobSkipsTheHobGivenAndShortGuidHobs) {
  // A type-4 HOB too short to hold a name is not a match (its "name" would run into the next HOB).
  p.Hobs().AddHob(EFI_HOB_TYPE_GUID_EXTENSION, nullptr, 0);
  EFI_HOB_GUID_TYPE* only = p.Hobs().AddGuidHob(kWanted, nullptr, 0);
  // Starting at the only match finds nothing, because the given HOB itself is not examined.
  VOID* hob = only;
  EXPECT_EQ(GetNextGuidHob(d, &kWanted, &hob), EFI_NOT_FOUND);
  hob = nullptr;  // null start: from the head of the list
  // From the head, the walk meets the short HOB first and must pass over it by its length to reach
  // the real match.
  ASSERT_EQ(GetNextGuidHob(d, &kWanted, &hob), EFI_SUCCESS);
  EXPECT_EQ(hob, only);
}

TEST_F(TableLookup, SmmConfigurationTable) {
  EXPECT_EQ(GetSmmConfigurationTable(d, &kWanted), nullptr);
  int mine = 0;
  EFI_SMM_SYSTEM_TABLE2* smst = p.Smst();
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kWanted, &mine, sizeof(mine)), EFI_SUCCESS);
  EXPECT_EQ(GetSmmConfigurationTable(d, &kWanted), &mine);
  EXPECT_EQ(p.FindSmmConfigurationTable(kWanted), &mine);
  // A null table with size 0 deletes the entry, after which the lookup answers null again.
  ASSERT_EQ(smst->SmmInstallConfigurationTable(smst, &kWanted, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(GetSmmConfigurationTable(d, &kWanted), nullptr);
  EFI_SMM_SYSTEM_TABLE2* saved = d->smm.smst;
  d->smm.smst = nullptr;
  EXPECT_EQ(GetSmmConfigurationTable(d, &kWanted), nullptr);
  // Put back before the fixture's destructor runs the teardown on this driver state.
  d->smm.smst = saved;
}

}  // namespace
