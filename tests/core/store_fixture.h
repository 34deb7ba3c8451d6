// A booted driver instance with a hand-made StoreList, for the lookup, index and read tests.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "core/core_state.h"
#include "core/name_index.h"
#include "driver_state.h"
#include "harness/sim_driver.h"
#include "harness/store_builder.h"

class StoreListTest : public testing::Test {
 protected:
  void SetUp() override { CoreStateInit(d()); }
  void TearDown() override { IndexDestroy(d()); }

  VarDriver* d() { return sim_.d(); }

  // Keeps a copy of the builder's image for the life of the test and appends it to the list.
  VarStoreInfo* Append(simtest::StoreBuilder& b, uint8_t flags) {
    images_.push_back(b.Image());
    return simtest::AppendStore(d(), images_.back(), static_cast<uint32_t>(b.FirstRecordOffset()), flags);
  }
  // Appends the default view held by `name` in the NV store `nv`.
  VarStoreInfo* AppendView(VarStoreInfo* nv, const CHAR16* name) {
    VarStoreInfo view{};
    if (FindDefaultStore(name, nv, &view) == nullptr) return nullptr;
    return simtest::AppendStore(d(), view);
  }
  // A volatile store of the standard size.
  VarStoreInfo* AppendVolatile(simtest::StoreBuilder* b = nullptr) {
    simtest::StoreBuilder empty(VOLATILE_STORE_SIZE);
    return Append(b != nullptr ? *b : empty, 0);
  }
  void WithIndex() {
    ASSERT_EQ(IndexCreate(d()), EFI_SUCCESS);
    IndexRebuild(d());
  }

  std::vector<uint8_t> Get(const std::u16string& name, const EFI_GUID& guid, EFI_STATUS* status,
                           UINT32* attributes = nullptr);
  // Every name of a full GetNextVariableName enumeration.
  std::vector<std::u16string> Enumerate(EFI_STATUS* last = nullptr);

  simtest::SimDriver sim_;
  std::list<std::vector<uint8_t>> images_;
};
