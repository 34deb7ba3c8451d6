// The store list start-up lays out for each store mode when the NV store holds both default stores,
// and the default views after a reclaim has moved their variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/entry_rig.h"

namespace entrytest {
namespace {

// Boots a two-bank rig in each store mode under test and checks the store list entry by entry,
// then through reads and an enumeration. The flash is built from the same cached default images
// that ExpectLayout later compares the views with. The reclaim tests overwrite one variable until
// the NV store is compacted, then check that the default views still lead to the moved data. The
// list is looked at only after a successful boot.
enum class Kind { MfgView, StdView, Nv, Volatile };

struct Entry {
  Kind kind;
  UINT8 flags;
};

struct OrderCase {
  const char* label;
  uint32_t mode;
  std::vector<Entry> entries;
  Bytes shared;  // what "Shared" (in both default stores and in the NV store) reads as
};

constexpr UINT8 kView = STORE_DEFAULT_VIEW_FLAGS;
constexpr UINT8 kNvShadowed = STORE_NV | STORE_SKIP_SHADOWED;

// A read takes the first store in list order that holds the name. In mode 5 "Shared" is in the
// first three stores and reads 'm', while "Timeout" is missing from the manufacturing view and
// comes from the standard one.
const OrderCase kOrders[] = {
    {"Mode0", 0, {{Kind::Nv, STORE_NV}, {Kind::StdView, kView}, {Kind::Volatile, 0}}, {'n'}},
    {"Mode1MfgFirst",
     kMfgFirst,
     {{Kind::MfgView, kView}, {Kind::Nv, kNvShadowed}, {Kind::StdView, kView}, {Kind::Volatile, 0}},
     {'m'}},
    {"Mode4StdFirst", kStdFirst, {{Kind::StdView, kView}, {Kind::Nv, kNvShadowed}, {Kind::Volatile, 0}}, {'s'}},
    {"Mode5BothFirst",
     kMfgFirst | kStdFirst,
     {{Kind::MfgView, kView}, {Kind::StdView, kView}, {Kind::Nv, kNvShadowed}, {Kind::Volatile, 0}},
     {'m'}},
};

const Bytes& StdImage() {
  static const Bytes image = StoreImage({Global(u"Shared", {'s'}), Global(u"Timeout", {5, 0})});
  return image;
}
// Half the size of the standard image (0x200 against 0x400), so the size check alone reveals
// swapped views.
const Bytes& MfgImage() {
  static const Bytes image = StoreImage({Global(u"Shared", {'m'})}, 0x200);
  return image;
}

// A deleted record ahead of everything, so that a reclaim moves every variable behind it.
Bytes FlashWithDefaults() {
  simtest::VarDescription junk = Global(u"Junk", Bytes(200, 0x11));
  junk.deleted = true;
  return Flash(Bank({junk, HwErrRecSupportRecord(), DefaultStore(StdDefaultsName, StdImage()),
                     DefaultStore(MfgDefaultsName, MfgImage()), Global(u"Shared", {'n'})}),
               2);
}

class StoreListOrder : public ::testing::TestWithParam<OrderCase> {
 protected:
  StoreListOrder() : rig_(FlashWithDefaults(), Options(2, GetParam().mode)) {}

  // Inside the fixture this name hides the struct Entry.
  const VarStoreInfo& Entry(UINT32 i) { return rig_.d()->core.storeList.stores[i]; }

  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void ExpectLayout() {
    const OrderCase& c = GetParam();
    const StoreList& list = rig_.d()->core.storeList;
    ASSERT_EQ(list.count, c.entries.size());
    const VarStoreInfo* nv = list.nvStore;
    ASSERT_NE(nv, nullptr);
    for (UINT32 i = 0; i < list.count; ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      const VarStoreInfo& entry = list.stores[i];
      EXPECT_EQ(entry.flags, c.entries[i].flags);
      switch (c.entries[i].kind) {
        case Kind::MfgView:
        case Kind::StdView: {
          const Bytes& image = c.entries[i].kind == Kind::MfgView ? MfgImage() : StdImage();
          // Must hold before the memcmp below, which reads image.size() bytes from the view.
          ASSERT_EQ(entry.size, image.size());
          // The view has to lie inside the NV store itself, not in a copy, which is why a reclaim
          // can move it.
          EXPECT_GE(entry.base, nv->base);
          EXPECT_LE(entry.base + entry.size, nv->base + nv->size);
          EXPECT_EQ(std::memcmp(entry.base, image.data(), image.size()), 0) << "the view holds its variable's data";
          EXPECT_EQ(entry.ops, nullptr);
          break;
        }
        // Compared by address: nvStore must point at this very list entry.
        case Kind::Nv: EXPECT_EQ(&list.stores[i], nv); break;
        case Kind::Volatile: EXPECT_EQ(&list.stores[i], list.volatileStore); break;
      }
    }
    EXPECT_EQ(rig_.Get(u"Shared", gEfiGlobalVariableGuid), c.shared);
    EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0})) << "a variable only the defaults hold";
    const auto names = rig_.booted().List();
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.first == u"Shared"; }), 1)
        << "a shadowed variable is listed once";
  }

  EntryRig rig_;
};

TEST_P(StoreListOrder, StartUpLaysTheStoresOutInModeOrder) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  ExpectLayout();
}

TEST_P(StoreListOrder, ViewsFollowTheirVariablesThroughAReclaim) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  // Bases are saved by value because the list entries themselves change in a reclaim.
  std::vector<const UINT8*> viewsBefore;
  for (UINT32 i = 0; i < rig_.d()->core.storeList.count; ++i) {
    if (Entry(i).flags == kView) viewsBefore.push_back(Entry(i).base);
  }
  const VarStoreInfo* nv = rig_.nv();
  bool reclaimed = false;
  // 400 writes of 600 bytes come to 240,000 bytes, more than three times the 65,536-byte store, so
  // the limit leaves ample room for a reclaim.
  for (int i = 0; i < 400 && !reclaimed; ++i) {
    const UINT8* freeBefore = nv->freePtr;
    ASSERT_EQ(rig_.Set(u"Counter", simtest::kGuidA, kNvBsRt, Bytes(600, static_cast<uint8_t>(i))), EFI_SUCCESS);
    // An ordinary write moves the free pointer up; only compaction brings it down.
    reclaimed = nv->freePtr < freeBefore;
  }
  ASSERT_TRUE(reclaimed);
  ExpectLayout();
  size_t view = 0;
  for (UINT32 i = 0; i < rig_.d()->core.storeList.count; ++i) {
    if (Entry(i).flags == kView) {
      // Bases were saved in list order, so walking the list the same way pairs each view with its
      // old base.
      EXPECT_NE(Entry(i).base, viewsBefore[view++]) << "the data moved with the reclaim";
    }
  }
}

// Mode 0x01 names "MfgDefaults" first, but the store holds only "StdDefaults": its view is the only one,
// and re-pointing it after a reclaim must find "StdDefaults" again, not turn it empty.
TEST(StoreListViews, StandardViewSurvivesAReclaimWhenTheManufacturingDefaultsAreAbsent) {
  simtest::VarDescription junk = Global(u"Junk", Bytes(200, 0x11));
  junk.deleted = true;
  EntryRig rig(Flash(Bank({junk, HwErrRecSupportRecord(), DefaultStore(StdDefaultsName, StdImage())}), 2),
               Options(2, kMfgFirst));
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // "Timeout" exists only inside "StdDefaults", so this read proves the view works before the
  // reclaim and gives the later read its meaning.
  ASSERT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  const VarStoreInfo* nv = rig.nv();
  bool reclaimed = false;
  for (int i = 0; i < 400 && !reclaimed; ++i) {
    const UINT8* freeBefore = nv->freePtr;
    ASSERT_EQ(rig.Set(u"Counter", simtest::kGuidA, kNvBsRt, Bytes(600, static_cast<uint8_t>(i))), EFI_SUCCESS);
    reclaimed = nv->freePtr < freeBefore;
  }
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0})) << "the default still reads after the reclaim";
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreListOrder, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace entrytest
