// QueryVariableInfo on the real stores: which store the attributes select, the room a reclaim would
// recover, and the failure when no scratch slot is free.
#include <gtest/gtest.h>

#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"
#include "update/scratch_area.h"

namespace {

constexpr EFI_GUID kVendor = {0x9A8B7C6D, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t kStoreSize = 0x8000;

class Query : public testing::Test {
 protected:
  Query() : p_(2, kStoreSize, false) { EXPECT_FALSE(EFI_ERROR(p_.Boot(p_.FreshFlash()))); }
  EFI_STATUS Ask(UINT32 attributes) { return QueryVariableInfo(p_.d(), attributes, &max_, &remaining_, &maxVar_); }
  // Programs only clear bits: no request may have asked the flash for a 1 over a 0.
  void TearDown() override { EXPECT_EQ(p_.RequestsNeedingErase(), 0u); }
  torture::SimNvPlatform p_;
  UINT64 max_ = 0, remaining_ = 0, maxVar_ = 0;
};

TEST_F(Query, AttributesSelectTheStore) {
  struct Case {
    UINT32 attributes;
    EFI_STATUS status;
    UINT64 size;
  } cases[] = {
      {0x00, EFI_INVALID_PARAMETER, 0},      {0x01, EFI_INVALID_PARAMETER, 0}, {0x04, EFI_INVALID_PARAMETER, 0},
      {0x80, EFI_INVALID_PARAMETER, 0},      {0x03, EFI_SUCCESS, kStoreSize},  {0x07, EFI_SUCCESS, kStoreSize},
      {0x4F, EFI_SUCCESS, kStoreSize},       {0x02, EFI_SUCCESS, 0x10000},     {0x06, EFI_SUCCESS, 0x10000},
  };
  for (const Case& c : cases) {
    max_ = 0;
    EXPECT_EQ(Ask(c.attributes), c.status) << std::hex << c.attributes;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(max_, c.size) << std::hex << c.attributes;
    }
  }
  EXPECT_EQ(QueryVariableInfo(p_.d(), 0x07, nullptr, &remaining_, &maxVar_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(p_.d(), 0x07, &max_, nullptr, &maxVar_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(QueryVariableInfo(p_.d(), 0x07, &max_, &remaining_, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Query, EmptyStoreReportsItsWholeRecordArea) {
  ASSERT_EQ(Ask(0x07), EFI_SUCCESS);
  // Headers (72 + 24 bytes) and one GUID entry are not room.
  EXPECT_EQ(remaining_, kStoreSize - 96u - 16u);
  EXPECT_EQ(maxVar_, remaining_ - 26u);
}

TEST_F(Query, SupersededRecordsCountAsRoom) {
  for (unsigned i = 0; i < 40; ++i) ASSERT_EQ(p_.Set(u"Churn", kVendor, kNv, std::vector<UINT8>(300, static_cast<UINT8>(i))), EFI_SUCCESS);
  VarStoreInfo* s = p_.NvStore();
  UINT64 inPlace = static_cast<UINT64>(s->base + s->size - s->freePtr) - 16 * (static_cast<UINT64>(s->guidCount) + 1);
  ASSERT_EQ(Ask(0x07), EFI_SUCCESS);
  // One record of 300 bytes remains after compaction: 10 header + 1 GUID index + 6 name + 300 data.
  EXPECT_EQ(remaining_, kStoreSize - 96u - 317u - 32u);
  EXPECT_GT(remaining_, inPlace + 4000);
}

TEST_F(Query, NoFreeScratchSlotLeavesTheOutputsUntouched) {
  VOID* slots[3];
  for (VOID*& slot : slots) ASSERT_NE(slot = AllocScratch(p_.d(), 16), nullptr);
  max_ = remaining_ = maxVar_ = 0x5A5A;
  EXPECT_EQ(Ask(0x07), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(max_, 0x5A5Au);
  EXPECT_EQ(remaining_, 0x5A5Au);
  EXPECT_EQ(maxVar_, 0x5A5Au);
  FreeScratch(p_.d(), slots[2]);
  // Two busy slots: the copy itself fits, its name buffer does not.
  EXPECT_EQ(Ask(0x07), EFI_OUT_OF_RESOURCES);
  FreeScratch(p_.d(), slots[1]);
  FreeScratch(p_.d(), slots[0]);
  EXPECT_EQ(Ask(0x07), EFI_SUCCESS);
}

}  // namespace
