// A seeded random sequence of creates, updates, appends and deletes of NV and volatile variables,
// checked after every call against a plain model of what each variable should hold, both in the
// running service and in what a fresh start would read from the flash. Without reclaim the NV store
// fills up; from then on a refused write must change nothing.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "harness/flash_nv_rig.h"

namespace {

using Bytes = std::vector<uint8_t>;
const EFI_GUID kGuids[2] = {{0x70000001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}},
                            {0x70000002, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}}};

struct Key {
  int name;
  int guid;
  bool operator<(const Key& o) const { return name != o.name ? name < o.name : guid < o.guid; }
};

struct Modeled {
  Bytes data;
  bool nonVolatile;
};

std::u16string NameOf(int n) {
  std::u16string name = u"Var";
  if (n % 3 == 0) name += u"\u00e9";  // some names need UTF-16
  name += static_cast<char16_t>(u'A' + n);
  return name;
}

TEST(SetVariableModel, RandomWorkloadMatchesTheModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    updatetest::FlashNvRig rig(0x8000);
    size_t liveAllocations = rig.platform().LiveSmmAllocations();
    std::mt19937 random(seed);
    std::map<Key, Modeled> model;
    int refusedForRoom = 0;
    for (int step = 0; step < 400; ++step) {
      Key key{static_cast<int>(random() % 12), static_cast<int>(random() % 2)};
      std::u16string name = NameOf(key.name);
      const EFI_GUID& guid = kGuids[key.guid];
      auto it = model.find(key);
      bool exists = it != model.end();
      bool nonVolatile = exists ? it->second.nonVolatile : key.name % 4 != 1;
      UINT32 attributes = nonVolatile ? 0x07 : 0x06;
      Bytes data(random() % 300);
      for (uint8_t& b : data) b = static_cast<uint8_t>(random());
      unsigned kind = random() % 4;  // 0 write, 1 write same, 2 append, 3 delete
      EFI_STATUS status;
      if (kind == 3) {
        status = rig.Set(name, guid, 0, {});
        EXPECT_EQ(status, exists ? EFI_SUCCESS : EFI_NOT_FOUND) << seed << "/" << step;
        if (status == EFI_SUCCESS) model.erase(key);
      } else {
        if (kind == 1 && exists) data = it->second.data;
        bool append = kind == 2;
        status = rig.Set(name, guid, attributes | (append ? EFI_VARIABLE_APPEND_WRITE : 0), data);
        if (status == EFI_OUT_OF_RESOURCES) {
          ++refusedForRoom;
        } else {
          ASSERT_EQ(status, EFI_SUCCESS) << seed << "/" << step;
          if (data.empty() && !append) {
            model.erase(key);  // a write of no data deletes
          } else if (append && exists) {
            it->second.data.insert(it->second.data.end(), data.begin(), data.end());
          } else {
            model[key] = Modeled{data, nonVolatile};
          }
        }
      }
      ASSERT_TRUE(rig.ImageEqualsFlash()) << seed << "/" << step;
      for (int n = 0; n < 12; ++n) {
        for (int g = 0; g < 2; ++g) {
          auto m = model.find(Key{n, g});
          std::optional<Bytes> expected;
          if (m != model.end()) expected = m->second.data;
          ASSERT_EQ(rig.Get(NameOf(n), kGuids[g]), expected) << seed << "/" << step << " var " << n << "," << g;
          std::optional<Bytes> expectedInFlash;
          if (m != model.end() && m->second.nonVolatile) expectedInFlash = m->second.data;
          ASSERT_EQ(rig.GetFromFlash(NameOf(n), kGuids[g]), expectedInFlash) << seed << "/" << step;
        }
      }
    }
    // With reclaim in place a full store is rebuilt rather than refusing the write.
    EXPECT_GT(refusedForRoom + static_cast<int>(rig.part().Counters().blocksErased), 0)
        << "the workload should fill the store";
    EXPECT_EQ(rig.platform().LiveSmmAllocations(), liveAllocations);
    EXPECT_EQ(rig.d()->update.scratchBusy, 0);
    EXPECT_EQ(rig.RequestsNeedingErase(), 0u) << seed;
  }
}

}  // namespace
