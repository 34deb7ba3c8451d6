// Writes that meet a default view: a variable that exists only as a default, and updates of the
// default-store variables themselves with the image check.
#include <gtest/gtest.h>

#include <vector>

#include "common/variable_guids.h"
#include "core/name_index.h"
#include "core/record_writers.h"
#include "core/variable_store.h"
#include "harness/flash_nv_rig.h"
#include "update/scratch_area.h"
#include "update/set_variable_core.h"
#include "harness/store_builder.h"
#include "update/banks.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct DefaultVariable {
  const char16_t* name;
  UINT32 attributes;
  Bytes data;
};

// A store image (records from offset 0) holding the given variables, as "StdDefaults" carries it.
Bytes DefaultImage(VarDriver* d, const std::vector<DefaultVariable>& variables, size_t size = 512) {
  Bytes image(size, 0xFF);
  VarStoreInfo store{};
  store.base = image.data();
  store.size = size;
  store.flags = STORE_NV;
  store.ops = &MemoryStoreAccess;
  StoreReset(&store);
  ScanStoreEnd(&store);
  for (const DefaultVariable& v : variables) {
    EXPECT_EQ(NvarCreateRecord(d, &store, v.name, &gEfiGlobalVariableGuid, v.attributes, v.data.size(), v.data.data(),
                               nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
  }
  return image;
}

const std::vector<DefaultVariable> kDefaults = {
    {u"Timeout", 0x07, {5, 0}},
    {u"PlatformLang", 0x07, {'e', 'n', 0}},
    {u"ConOut", 0x07, {1, 2, 3, 4}},
};

class DefaultViews : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, DefaultImage(rig_.d(), kDefaults)), EFI_SUCCESS);
    // The store list of mode 0: NV store, "StdDefaults" view, volatile store.
    StoreList& list = rig_.d()->core.storeList;
    list.stores[2] = list.stores[1];
    list.volatileStore = &list.stores[2];
    ASSERT_NE(FindDefaultStore(StdDefaultsName, list.nvStore, &list.stores[1]), nullptr);
    list.count = 3;
    IndexRebuild(rig_.d());
    rig_.part().ResetCounters();
  }
  // Programs only clear bits: no request may have asked the flash for a 1 over a 0.
  void TearDown() override { EXPECT_EQ(rig_.RequestsNeedingErase(), 0u); }
  updatetest::FlashNvRig rig_{0x10000};
};

TEST_F(DefaultViews, WritingTheDefaultsExactBytesWritesNothing) {
  EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  EXPECT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {5, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig_.part().Counters().programOperations, 0u);
}

TEST_F(DefaultViews, ChangedValueIsCreatedInTheNvStoreAndShadowsTheDefault) {
  EXPECT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {9, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{9, 0}));
  EXPECT_EQ(rig_.GetFromFlash(u"Timeout", gEfiGlobalVariableGuid), (Bytes{9, 0}));
  // Deleting the NV copy shows the default again.
  EXPECT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
}

TEST_F(DefaultViews, VolatileWriteOfAVariableWithADefaultIsRefused) {
  EXPECT_EQ(rig_.Set(u"ConOut", gEfiGlobalVariableGuid, 0x06, {'x', 0}), EFI_INVALID_PARAMETER);
}

TEST_F(DefaultViews, AppendOntoADefaultOnlyVariableExtendsTheDefault) {
  EXPECT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0x47, {7}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0, 7}));
  EXPECT_EQ(rig_.GetFromFlash(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0, 7}));
}

TEST_F(DefaultViews, DeletingAVariableThatOnlyHasADefaultFindsNothing) {
  EXPECT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0, {}), EFI_NOT_FOUND);
}

struct ImageCase {
  const char* label;
  std::vector<DefaultVariable> image;
  EFI_STATUS expected;
};

class DefaultStoreImageCheck : public DefaultViews, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(DefaultStoreImageCheck, UpdateOfStdDefaults) {
  const ImageCase& c = GetParam();
  Bytes oldImage = DefaultImage(rig_.d(), kDefaults);
  size_t grow = 0;
  for (size_t i = 0; i < c.image.size() && i < kDefaults.size(); ++i) {
    grow += c.image[i].data.size() - kDefaults[i].data.size();
  }
  Bytes newImage = DefaultImage(rig_.d(), c.image, 512 + grow);
  EXPECT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, newImage), c.expected) << c.label;
  EXPECT_EQ(rig_.d()->update.scratchBusy, 0) << c.label;
  auto stored = rig_.Get(u"StdDefaults", DefaultsStoreGuid);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, c.expected == EFI_SUCCESS ? newImage : oldImage) << c.label;
  if (c.expected == EFI_SUCCESS) {
    // The view follows the new image.
    EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), c.image[0].data) << c.label;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Images, DefaultStoreImageCheck,
    ::testing::Values(
        ImageCase{"new value of a writable variable",
                  {{u"Timeout", 0x07, {1, 0}}, kDefaults[1], kDefaults[2]},
                  EFI_SUCCESS},
        ImageCase{"PlatformLang grows by the image's growth",
                  {kDefaults[0], {u"PlatformLang", 0x07, {'e', 'n', '-', 'U', 'S', 0}}, kDefaults[2]},
                  EFI_SUCCESS},
        ImageCase{"another variable changes its size",
                  {{u"Timeout", 0x07, {1, 0, 0}}, kDefaults[1], kDefaults[2]},
                  EFI_ACCESS_DENIED},
        ImageCase{"attributes differ", {{u"Timeout", 0x03, {5, 0}}, kDefaults[1], kDefaults[2]}, EFI_ACCESS_DENIED},
        ImageCase{"a variable the current image lacks",
                  {kDefaults[0], kDefaults[1], kDefaults[2], {u"Lang", 0x07, {'e', 'n', 'g'}}},
                  EFI_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(DefaultViews, ImageCheckNeedsThreeScratchSlots) {
  void* slot = AllocScratch(rig_.d(), 1);
  Bytes newImage = DefaultImage(rig_.d(), {{u"Timeout", 0x07, {1, 0}}, kDefaults[1], kDefaults[2]});
  EXPECT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, newImage), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig_.d()->update.scratchBusy, 0x01);
  FreeScratch(rig_.d(), slot);
}

TEST_F(DefaultViews, DefaultStoreVariableOutsideTheNvStoreIsNotFound) {
  // A volatile "MfgDefaults" is no default store of the NV store: its update finds nothing to check against.
  Bytes image = DefaultImage(rig_.d(), kDefaults);
  ASSERT_EQ(rig_.Set(u"MfgDefaults", DefaultsStoreGuid, 0x02, image), EFI_SUCCESS);
  EXPECT_EQ(rig_.Set(u"MfgDefaults", DefaultsStoreGuid, 0x02, DefaultImage(rig_.d(), {kDefaults[0]})), EFI_NOT_FOUND);
}

TEST_F(DefaultViews, ImageUpdateThatLandsDespiteAReportedFailureIsWhatTheViewShows) {
  // The part reports the link program as failed after programming it: the new image is current.
  Bytes newImage = DefaultImage(rig_.d(), {{u"Timeout", 0x07, {1, 0}}, kDefaults[1], kDefaults[2]});
  rig_.part().FailCall(sim::FlashOp::Write, 3, {.completed = 3});
  EXPECT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, newImage), EFI_DEVICE_ERROR);
  rig_.part().ClearFaults();
  ASSERT_EQ(rig_.GetFromFlash(u"StdDefaults", DefaultsStoreGuid), newImage);
  EXPECT_EQ(rig_.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{1, 0}));
  // A write of the old default's bytes is a change now and must land.
  ASSERT_EQ(rig_.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {5, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig_.GetFromFlash(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
}

TEST_F(DefaultViews, NewImageMayLeaveVariablesOut) {
  Bytes image = DefaultImage(rig_.d(), {kDefaults[0]});
  EXPECT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, image), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"ConOut", gEfiGlobalVariableGuid), std::nullopt);
}

// "StdDefaults" first (StoreMode 0x04): the visible copy is the view's (ASCII name), the writable
// copy is the NV store's, stored with a UTF-16 name. The update must use the writable copy's own
// name length to find its data.
TEST(DefaultViewFirst, UpdateFindsTheWritableCopysDataWhateverTheViewsNameEncoding) {
  simtest::StoreBuilder defaults(512);
  defaults.AddVariable({.name = u"Timeout", .guid = gEfiGlobalVariableGuid, .data = {5, 0},
                        .nameForm = simtest::NameForm::Ascii});
  simtest::StoreBuilder nv(0x10000);
  nv.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  nv.AddVariable({.name = u"Timeout", .guid = gEfiGlobalVariableGuid, .data = {1, 0},
                  .nameForm = simtest::NameForm::Utf16});
  nv.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(),
                  .attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS});
  updatetest::FlashNvRig rig(nv.Image());
  StoreList& list = rig.d()->core.storeList;
  list.stores[2] = list.stores[1];
  list.stores[1] = list.stores[0];
  list.stores[1].flags |= STORE_SKIP_SHADOWED;
  ASSERT_NE(FindDefaultStore(StdDefaultsName, &list.stores[1], &list.stores[0]), nullptr);
  list.nvStore = &list.stores[1];
  list.volatileStore = &list.stores[2];
  list.count = 3;
  list.StoreMode = STORE_MODE_STD_DEFAULTS_FIRST;
  // Lookups walk the stores (the index files the two encodings as two variables).
  IndexDetach(rig.d());

  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  EXPECT_EQ(rig.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {1, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig.part().Counters().programOperations, 0u);
  EXPECT_EQ(rig.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {2, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig.GetFromFlash(u"Timeout", gEfiGlobalVariableGuid), (Bytes{2, 0}));
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));  // the view still comes first
  EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
}

// "MfgDefaults" first (StoreMode 0x01): the list is the "MfgDefaults" view, the NV store, the
// "StdDefaults" view. A variable that only "StdDefaults" holds is shadowed by its new NV copy once
// written, so reads must see the written value at once.
TEST(MfgDefaultsFirst, WrittenCopyOfAStdDefaultReadsBackAtOnce) {
  simtest::StoreBuilder mfg(512);
  mfg.AddVariable({.name = u"ConOut", .guid = gEfiGlobalVariableGuid, .data = {7, 7}});
  simtest::StoreBuilder std(512);
  std.AddVariable({.name = u"Timeout", .guid = gEfiGlobalVariableGuid, .data = {5, 0}});
  std.AddVariable({.name = u"ConOut", .guid = gEfiGlobalVariableGuid, .data = {6, 6}});
  simtest::StoreBuilder nv(0x10000);
  nv.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  nv.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = std.Image(),
                  .attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS});
  nv.AddVariable({.name = u"MfgDefaults", .guid = DefaultsStoreGuid, .data = mfg.Image(),
                  .attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS});
  updatetest::FlashNvRig rig(nv.Image());
  StoreList& list = rig.d()->core.storeList;
  list.stores[3] = list.stores[1];
  list.stores[1] = list.stores[0];
  list.stores[1].flags |= STORE_SKIP_SHADOWED;
  ASSERT_NE(FindDefaultStore(MfgDefaultsName, &list.stores[1], &list.stores[0]), nullptr);
  ASSERT_NE(FindDefaultStore(StdDefaultsName, &list.stores[1], &list.stores[2]), nullptr);
  list.nvStore = &list.stores[1];
  list.volatileStore = &list.stores[3];
  list.count = 4;
  list.StoreMode = STORE_MODE_MFG_DEFAULTS_FIRST;
  IndexRebuild(rig.d());

  ASSERT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  ASSERT_EQ(rig.Set(u"Timeout", gEfiGlobalVariableGuid, 0x07, {9, 0}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{9, 0}));
  EXPECT_EQ(rig.GetFromFlash(u"Timeout", gEfiGlobalVariableGuid), (Bytes{9, 0}));
  // The "MfgDefaults" view comes before the NV store: its copy stays the one that is read.
  ASSERT_EQ(rig.Set(u"ConOut", gEfiGlobalVariableGuid, 0x07, {1, 1}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"ConOut", gEfiGlobalVariableGuid), (Bytes{7, 7}));
  // Deleting the NV copy shows the default again.
  ASSERT_EQ(rig.Set(u"Timeout", gEfiGlobalVariableGuid, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
}

}  // namespace
