// The room QueryVariableInfo reports is measured by one walk over the records; it must equal, status
// and value, the room of a compacted copy built in a scratch slot. Compared after every write of
// random workloads (creates, updates, appends, deletes, reclaims, restarts, writes cut by a power
// loss), on stores built record by record with every kind of odd record, and with busy scratch slots.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/sim_driver.h"
#include "harness/store_builder.h"
#include "harness/torture.h"
#include "update/query_variable_info.h"
#include "update/scratch_area.h"

namespace {

constexpr EFI_GUID kGuids[] = {
    {0x51A70001, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x01}},
    {0x51A70002, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x02}},
    {0x51A70003, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x03}},
};
constexpr uint32_t kSize = 0x8000;  // stores built record by record
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct Measure {
  EFI_STATUS status;
  UINT64 remaining;
  bool operator==(const Measure&) const = default;
};

void PrintTo(const Measure& m, std::ostream* os) { *os << "status 0x" << std::hex << m.status << std::dec << " remaining " << m.remaining; }

Measure ByWalk(VarDriver* d, VarStoreInfo* store) {
  Measure m{0, 0x5A5A};
  m.status = MeasureCompactedRoom(d, store, &m.remaining);
  return m;
}

Measure ByCopy(VarDriver* d, VarStoreInfo* store) {
  Measure m{0, 0x5A5A};
  m.status = MeasureCompactedRoomByCopy(d, store, &m.remaining);
  return m;
}

// Names of the workload: ASCII, UTF-16 that fits ASCII bytes (0xE9), and UTF-16 beyond (0x4E2D).
std::u16string NameFor(unsigned i) {
  std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 7));
  if (i % 5 == 1) name += u'\u00E9';
  if (i % 5 == 2) name += u'\u4E2D';
  return name;
}

struct Workload {
  unsigned banks;
  uint32_t storeSize;
};

class QueryWalkWorkload : public testing::TestWithParam<Workload> {};

TEST_P(QueryWalkWorkload, EqualsTheCompactedCopyAfterEveryWrite) {
  const Workload w = GetParam();
  torture::SimNvPlatform p(w.banks, w.storeSize);
  ASSERT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  std::mt19937 random(w.banks * 7919 + w.storeSize);
  unsigned reclaims = 0, cuts = 0, restarts = 0;
  for (unsigned step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const unsigned pick = random() % 20;
    const std::u16string name = NameFor(random() % 23);
    const EFI_GUID& guid = kGuids[random() % 3];
    std::vector<UINT8> data(random() % (w.storeSize / 16), static_cast<UINT8>(step));
    const uint64_t erases = p.Part().Counters().eraseOperations;
    if (pick == 0) {
      // A write cut by a power loss half-way through one of its programs, then a restart.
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
    } else if (pick < 5) {
      p.Set(name, guid, 0, {});  // delete (or nothing when absent)
    } else if (pick < 8) {
      p.Set(name, guid, kNv | EFI_VARIABLE_APPEND_WRITE, std::vector<UINT8>(data.begin(), data.begin() + data.size() / 4));
    } else {
      p.Set(name, guid, kNv, data);
    }
    if (p.Part().Counters().eraseOperations != erases) ++reclaims;
    ASSERT_EQ(ByWalk(p.d(), p.NvStore()), ByCopy(p.d(), p.NvStore()));
    VarStoreInfo* volatileStore = p.d()->core.storeList.volatileStore;
    ASSERT_EQ(ByWalk(p.d(), volatileStore), ByCopy(p.d(), volatileStore));
  }
  EXPECT_GT(reclaims, 5u) << "the workload must reclaim";
  EXPECT_GT(cuts, 5u);
  EXPECT_GT(restarts, 5u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryWalkWorkload,
                         testing::Values(Workload{2, 0x4000}, Workload{1, 0x4000}, Workload{2, 0x10000}),
                         [](const testing::TestParamInfo<Workload>& i) {
                           return std::string(i.param.banks == 2 ? "TwoBanks" : "OneBank") + "_" +
                                  std::to_string(i.param.storeSize / 1024) + "KiB";
                         });

// Stores built record by record: duplicated variables, inline GUIDs, UTF-16 names in and out of the
// ASCII range, authenticated heads, update chains (committed, uncommitted, unlinked), deleted and
// uncommitted heads, names without a terminator, GUID indexes outside the table, damaged bytes, more
// GUIDs than a table can index, names too long for the copy's name buffer, and links from one head
// record to another.
class QueryWalkBuilt : public testing::Test {
 protected:
  QueryWalkBuilt() { EXPECT_EQ(ScratchAreaSetUp(sim_.d(), kSize), EFI_SUCCESS); }
  simtest::SimDriver sim_;
};

std::vector<uint8_t> RandomStore(std::mt19937& random) {
  simtest::StoreBuilder b(kSize);
  b.WithFvHeader();
  const unsigned records = random() % 60;
  std::vector<size_t> heads;
  for (unsigned i = 0; i < records && b.End() + 0x1400 < kSize - 0x1400; ++i) {
    const unsigned kind = random() % 16;
    if (kind < 2 && !heads.empty()) {
      simtest::UpdateDescription u;
      u.data.assign(random() % 300, static_cast<uint8_t>(i));
      u.committed = random() % 5 != 0;
      u.link = random() % 6 != 0;
      b.AddUpdate(heads[random() % heads.size()], u);
      continue;
    }
    if (kind == 15 && heads.size() >= 2) {
      // A crafted link from one head record to a later one.
      const size_t from = random() % (heads.size() - 1);
      b.Link(heads[from], heads[from + 1 + random() % (heads.size() - from - 1)]);
      continue;
    }
    if (kind == 2) {
      std::vector<uint8_t> junk(11 + random() % 40);
      for (uint8_t& x : junk) x = static_cast<uint8_t>(random());
      b.AddRaw(junk);
      continue;
    }
    simtest::VarDescription v;
    v.name = NameFor(random() % 40);
    if (kind == 3) v.name += std::u16string(1 + random() % 3, u'\u4E2D');
    if (kind == 4) v.name = u"";
    v.guid = kGuids[random() % 3];
    if (kind == 5) v.guid.Data1 = random();  // a GUID of its own
    v.data.assign(random() % 400, static_cast<uint8_t>(i));
    v.nameForm = kind == 6 ? simtest::NameForm::Utf16 : simtest::NameForm::Auto;
    v.inlineGuid = kind == 7;
    v.deleted = kind == 8;
    v.committed = kind != 9;
    v.omitTerminator = kind == 10;
    if (kind == 11) v.attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
    if (kind == 12) v.guidIndex = static_cast<uint8_t>(200 + random() % 50);
    if (kind == 13) v.checksum = true, v.badChecksum = random() % 2 == 0;
    // A name longer than the copy's name buffer takes in UTF-16 (half the store): the copy fails.
    if (kind == 14 && b.End() + 0x4400 < kSize - 0x1400) v.name = std::u16string(kSize / 2 + random() % 64 - 32, u'N');
    heads.push_back(b.AddVariable(v));
  }
  return b.Image();
}

TEST_F(QueryWalkBuilt, EqualsTheCompactedCopyOnStoresOfOddRecords) {
  std::mt19937 random(20261222);
  unsigned failures = 0;
  for (unsigned n = 0; n < 400; ++n) {
    SCOPED_TRACE("store " + std::to_string(n));
    std::vector<uint8_t> image = RandomStore(random);
    VarStoreInfo store = simtest::MakeStore(image, 96);
    const Measure copy = ByCopy(sim_.d(), &store);
    EXPECT_EQ(ByWalk(sim_.d(), &store), copy);
    failures += EFI_ERROR(copy.status) ? 1 : 0;
  }
  EXPECT_GT(failures, 0u) << "some stores must make the copy itself fail";
}

TEST_F(QueryWalkBuilt, DuplicatesOfOneVariableCountOnce) {
  simtest::StoreBuilder b(kSize);
  b.WithFvHeader();
  b.Add(u"Twice", kGuids[0], std::vector<uint8_t>(100, 1));
  b.AddVariable({.name = u"Twice", .guid = kGuids[0], .data = std::vector<uint8_t>(300, 2), .nameForm = simtest::NameForm::Utf16});
  b.Add(u"Twice", kGuids[1], std::vector<uint8_t>(10, 3));  // another GUID: another variable
  VarStoreInfo store = simtest::MakeStore(b.Image(), 96);
  const Measure walk = ByWalk(sim_.d(), &store);
  EXPECT_EQ(walk, ByCopy(sim_.d(), &store));
  // Two records of 10 + 1 + 6 bytes and their data, the first copy's 100 bytes, and two GUIDs.
  EXPECT_EQ(walk.remaining, kSize - 96u - (17u + 100u) - (17u + 10u) - 16u * 3u);
}

TEST_F(QueryWalkBuilt, MoreGuidsThanTheTableIndexesGoInline) {
  simtest::StoreBuilder b(kSize);
  b.WithFvHeader();
  for (unsigned i = 0; i < 300; ++i) {
    EFI_GUID g = kGuids[0];
    g.Data1 = i;
    b.AddVariable({.name = u"G", .guid = g, .data = {}, .inlineGuid = true});
  }
  VarStoreInfo store = simtest::MakeStore(b.Image(), 96);
  EXPECT_EQ(ByWalk(sim_.d(), &store), ByCopy(sim_.d(), &store));
}

TEST_F(QueryWalkBuilt, BusyScratchSlotsFailAsTheCopyFails) {
  simtest::StoreBuilder empty(kSize);
  empty.WithFvHeader();
  simtest::StoreBuilder one(kSize);
  one.WithFvHeader();
  one.Add(u"One", kGuids[0], {1, 2, 3});
  for (simtest::StoreBuilder* b : {&empty, &one}) {
    VarStoreInfo store = simtest::MakeStore(b->Image(), 96);
    std::vector<VOID*> busy;
    for (unsigned taken = 0; taken <= ScratchSlotCount; ++taken) {
      SCOPED_TRACE(std::to_string(taken) + " slots busy, " + (b == &one ? "one variable" : "empty"));
      EXPECT_EQ(ByWalk(sim_.d(), &store), ByCopy(sim_.d(), &store));
      if (taken < ScratchSlotCount) busy.push_back(AllocScratch(sim_.d(), 16));
    }
    for (VOID* slot : busy) FreeScratch(sim_.d(), slot);
  }
}

}  // namespace
