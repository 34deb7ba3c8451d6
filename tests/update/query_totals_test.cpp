// QueryVariableInfo answers from running totals that the write path keeps in step; the answer must be
// the one a walk of the store gives, status and figures, after every write of random workloads across
// reclaims, restarts and writes cut by a power loss, and the totals must stay in step (no walk per
// query) on the stores such workloads leave.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"
#include "update/scratch_area.h"

namespace {

constexpr EFI_GUID kGuids[] = {
    {0x7A110001, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}},
    {0x7A110002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x02}},
    {0x7A110003, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x03}},
    {0x7A110004, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x04}},
};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Answer {
  EFI_STATUS status;
  UINT64 maximum, remaining, largest;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& a, std::ostream* os) {
  *os << "status 0x" << std::hex << a.status << std::dec << " maximum " << a.maximum << " remaining " << a.remaining
      << " largest " << a.largest;
}

Answer Asked(VarDriver* d, UINT32 attributes) {
  Answer a{0, 1, 2, 3};
  a.status = QueryVariableInfo(d, attributes, &a.maximum, &a.remaining, &a.largest);
  return a;
}

// What the walk of the store answers for the same attributes.
Answer Walked(VarDriver* d, UINT32 attributes) {
  VarStoreInfo* store = (attributes & EFI_VARIABLE_NON_VOLATILE) ? d->core.storeList.nvStore
                                                                 : d->core.storeList.volatileStore;
  Answer a{0, 1, 2, 3};
  UINT64 remaining = 0;
  a.status = MeasureCompactedRoom(d, store, &remaining);
  if (!EFI_ERROR(a.status)) a = Answer{EFI_SUCCESS, store->size, remaining, QueryMaximumVariableSize(remaining)};
  return a;
}

// ASCII names, UTF-16 names that fit ASCII bytes and UTF-16 names beyond, in several buckets.
std::u16string NameFor(unsigned i) {
  std::u16string name = std::u16string(1, static_cast<char16_t>(u'A' + i % 5)) + u"var" + static_cast<char16_t>(u'0' + i % 11);
  if (i % 7 == 1) name += u'\u00E9';
  if (i % 7 == 2) name += u'\u4E2D';
  return name;
}

struct Workload {
  unsigned banks;
  uint32_t storeSize;
};

class QueryTotalsWorkload : public testing::TestWithParam<Workload> {};

TEST_P(QueryTotalsWorkload, AnswersAsTheWalkAfterEveryWrite) {
  const Workload w = GetParam();
  torture::SimNvPlatform p(w.banks, w.storeSize);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  std::mt19937 random(w.banks * 104729 + w.storeSize);
  unsigned reclaims = 0, cuts = 0, restarts = 0;
  for (unsigned step = 0; step < 800; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned pick = random() % 24;
    const std::u16string name = NameFor(random() % 40);
    const EFI_GUID& guid = kGuids[random() % 4];
    const UINT32 kind = random() % 4 == 0 ? kVolatile : kNv;
    std::vector<UINT8> data(random() % (w.storeSize / 16), static_cast<UINT8>(step));
    const uint64_t erases = p.Part().Counters().eraseOperations;
    if (pick == 0) {
      p.Part().CutPowerDuringWrite(1 + random() % 3, 1 + random() % 40);
      p.Set(name, guid, kNv, data);
      std::vector<UINT8> flash = p.Part().Save();
      p.PowerOff();
      ASSERT_FALSE(EFI_ERROR(p.Boot(flash)));
      ++cuts;
    } else if (pick == 1) {
      std::vector<UINT8> flash = p.Part().Save();
      p.PowerOff();
      ASSERT_FALSE(EFI_ERROR(p.Boot(flash)));
      ++restarts;
    } else if (pick < 6) {
      p.Set(name, guid, 0, {});
    } else if (pick == 23) {
      p.Set(name, guid, kind, data);
      p.Set(name, guid, kind, data);  // a rewrite of equal data
    } else if (pick < 9) {
      p.Set(name, guid, kind | EFI_VARIABLE_APPEND_WRITE,
            std::vector<UINT8>(data.begin(), data.begin() + data.size() / 4));
    } else {
      p.Set(name, guid, kind, data);
    }
    if (p.Part().Counters().eraseOperations != erases) ++reclaims;
    VarDriver* d = p.d();
    for (UINT32 attributes : {kNv, kVolatile, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_NON_VOLATILE}) {
      ASSERT_TRUE(QueryTotalsInStep(d, (attributes & EFI_VARIABLE_NON_VOLATILE) ? d->core.storeList.nvStore
                                                                               : d->core.storeList.volatileStore))
          << "a query would walk the store";
      ASSERT_EQ(Asked(d, attributes), Walked(d, attributes)) << "attributes 0x" << std::hex << attributes;
    }
  }
  EXPECT_GT(reclaims, 5u) << "the workload must reclaim";
  EXPECT_GT(cuts, 5u);
  EXPECT_GT(restarts, 5u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryTotalsWorkload,
                         testing::Values(Workload{2, 0x4000}, Workload{1, 0x4000}, Workload{2, 0x10000}),
                         [](const testing::TestParamInfo<Workload>& i) {
                           return std::string(i.param.banks == 2 ? "TwoBanks" : "OneBank") + "_" +
                                  std::to_string(i.param.storeSize / 1024) + "KiB";
                         });

// The totals answer fails where the walk fails: scratch slots lent out.
TEST(QueryTotals, BusyScratchSlotsFailAsTheWalk) {
  torture::SimNvPlatform p(2, 0x4000);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  ASSERT_EQ(p.Set(u"Boot0001", kGuids[0], kNv, std::vector<UINT8>(40, 1)), EFI_SUCCESS);
  VarDriver* d = p.d();
  ASSERT_TRUE(QueryTotalsInStep(d, d->core.storeList.nvStore));
  std::vector<VOID*> taken;
  for (unsigned busy = 1; busy <= ScratchSlotCount; ++busy) {
    taken.push_back(AllocScratch(d, 16));
    ASSERT_NE(taken.back(), nullptr);
    EXPECT_EQ(Asked(d, kNv), Walked(d, kNv)) << busy << " slots busy";
    EXPECT_EQ(Asked(d, kVolatile), Walked(d, kVolatile)) << busy << " slots busy";
  }
  for (VOID* slot : taken) FreeScratch(d, slot);
  EXPECT_EQ(Asked(d, kNv).status, EFI_SUCCESS);
}

}  // namespace
