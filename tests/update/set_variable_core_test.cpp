// SetVariableCore on a flash-backed NV store and the volatile store: create, update, append,
// delete, the refusals, and what each costs in flash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/variable_guids.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "harness/flash_nv_rig.h"
#include "harness/store_builder.h"
#include "update/banks.h"

namespace {

using Bytes = std::vector<uint8_t>;
const EFI_GUID kVendor = {0x5A5A0001, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};

class SetVariableCoreTest : public ::testing::Test {
 protected:
  const sim::FlashCounters& Counters() { return rig_.part().Counters(); }
  // Programs only clear bits: no request may have asked the flash for a 1 over a 0.
  void TearDown() override { EXPECT_EQ(rig_.RequestsNeedingErase(), 0u); }
  updatetest::FlashNvRig rig_;
};

TEST_F(SetVariableCoreTest, CreateUpdateAppendAndDeleteReadBack) {
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0x07, {1, 2, 3, 4}), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(rig_.Get(u"Var", kVendor, &attributes), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(attributes, 0x07u);
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0x07, {9, 9}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Var", kVendor), (Bytes{9, 9}));
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0x47, {7}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Var", kVendor), (Bytes{9, 9, 7}));
  EXPECT_EQ(rig_.GetFromFlash(u"Var", kVendor), (Bytes{9, 9, 7}));
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Var", kVendor), std::nullopt);
  EXPECT_EQ(rig_.GetFromFlash(u"Var", kVendor), std::nullopt);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
}

TEST_F(SetVariableCoreTest, VolatileVariablesNeverTouchTheFlash) {
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x46, {2}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Vol", kVendor), (Bytes{1, 2}));
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Get(u"Vol", kVendor), std::nullopt);
  EXPECT_EQ(Counters().programOperations + Counters().eraseOperations + Counters().writeEnables, 0u);
}

TEST_F(SetVariableCoreTest, WriteThatChangesNothingProgramsNothing) {
  ASSERT_EQ(rig_.Set(u"Same", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
  rig_.part().ResetCounters();
  EXPECT_EQ(rig_.Set(u"Same", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(Counters().programOperations, 0u);
  EXPECT_EQ(Counters().bytesProgrammed, 0u);
  EXPECT_EQ(Counters().eraseOperations, 0u);
}

TEST_F(SetVariableCoreTest, DeleteProgramsExactlyOneByteAndOnlyClearsTheLiveBit) {
  ASSERT_EQ(rig_.Set(u"Gone", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Gone", kVendor, 0x07, {4}), EFI_SUCCESS);  // an update record that dies with it
  std::vector<uint8_t> before(rig_.part().Contents().begin(), rig_.part().Contents().end());
  rig_.part().ResetCounters();
  ASSERT_EQ(rig_.Set(u"Gone", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(Counters().programOperations, 1u);
  EXPECT_EQ(Counters().bytesProgrammed, 1u);
  EXPECT_EQ(Counters().eraseOperations, 0u);
  size_t differing = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (before[i] != rig_.part().Contents()[i]) {
      ++differing;
      EXPECT_EQ(before[i] ^ rig_.part().Contents()[i], NVAR_LIVE) << i;
    }
  }
  EXPECT_EQ(differing, 1u);
}

TEST_F(SetVariableCoreTest, SizeLimitComesBeforeEveryOtherCheck) {
  std::vector<uint8_t> big(0x10000, 1);
  EXPECT_EQ(rig_.Set(u"Big", kVendor, 0x80, big), EFI_OUT_OF_RESOURCES);
  big.resize(0xFFFF);
  EXPECT_EQ(rig_.Set(u"Big", kVendor, 0x80, big), EFI_INVALID_PARAMETER);
}

TEST_F(SetVariableCoreTest, Refusals) {
  ASSERT_EQ(rig_.Set(u"Nv", kVendor, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  EXPECT_EQ(rig_.Set(u"Nv", kVendor, 0x06, {2}), EFI_INVALID_PARAMETER);   // other storage class
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0x07, {2}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rig_.Set(u"Nv", kVendor, 0x03, {2}), EFI_INVALID_PARAMETER);   // runtime flag cannot change
  EXPECT_EQ(rig_.Set(u"Missing", kVendor, 0, {}), EFI_NOT_FOUND);
  // A name whose terminator lies beyond the store's size cannot be stored there.
  EXPECT_EQ(rig_.Set(std::u16string(rig_.nv()->size / 2, u'n'), kVendor, 0x07, {2}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig_.Get(u"Nv", kVendor), Bytes{1});
  EXPECT_EQ(rig_.Get(u"Vol", kVendor), Bytes{1});
}

TEST_F(SetVariableCoreTest, StoreWithoutAccessObjectIsNeverWritten) {
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  std::vector<uint8_t> before(rig_.vol()->base, rig_.vol()->base + rig_.vol()->size);
  rig_.vol()->ops = nullptr;
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {2}), EFI_UNSUPPORTED);
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0x46, {2}), EFI_UNSUPPORTED);
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0, {}), EFI_UNSUPPORTED);
  EXPECT_EQ(rig_.Set(u"New", kVendor, 0x06, {2}), EFI_UNSUPPORTED);
  EXPECT_EQ(std::vector<uint8_t>(rig_.vol()->base, rig_.vol()->base + rig_.vol()->size), before);
  EXPECT_EQ(rig_.Get(u"Vol", kVendor), Bytes{1});
}

// A store whose bank check always finds the flash changed: every lookup pass reloads it.
int g_bankChecks = 0;
EFI_STATUS AlwaysChangedBanks(VarDriver*, const StoreAccess*, UINT8*) {
  ++g_bankChecks;
  return EFI_DEVICE_ERROR;
}

TEST_F(SetVariableCoreTest, StoreReloadedInBothLookupPassesIsADeviceError) {
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  StoreAccess reloading = MemoryStoreAccess;
  reloading.CheckBanks = AlwaysChangedBanks;
  rig_.vol()->ops = &reloading;
  g_bankChecks = 0;
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {2}), EFI_DEVICE_ERROR);
  EXPECT_EQ(g_bankChecks, 2);
  EXPECT_EQ(rig_.d()->update.scratchBusy, 0);
  rig_.vol()->ops = &MemoryStoreAccess;
  EXPECT_EQ(rig_.Get(u"Vol", kVendor), Bytes{1});
}

TEST_F(SetVariableCoreTest, DefaultStoreVariablesCannotBeDeleted) {
  ASSERT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0x03, std::vector<uint8_t>(64, 0xFF)), EFI_SUCCESS);
  EXPECT_EQ(rig_.Set(u"StdDefaults", DefaultsStoreGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(rig_.Get(u"StdDefaults", DefaultsStoreGuid).has_value());
}

TEST_F(SetVariableCoreTest, RuntimeRules) {
  ASSERT_EQ(rig_.Set(u"BootOnly", kVendor, 0x03, {1}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Vol", kVendor, 0x06, {1}), EFI_SUCCESS);
  rig_.d()->smm.AtRuntime = true;
  rig_.d()->core.RuntimeAccessCheck = true;
  EXPECT_EQ(rig_.Set(u"BootOnly", kVendor, 0, {}), EFI_INVALID_PARAMETER);  // not a runtime variable
  EXPECT_EQ(rig_.Set(u"Vol", kVendor, 0, {}), EFI_INVALID_PARAMETER);       // volatile delete at runtime
  rig_.d()->core.RuntimeAccessCheck = false;
  EXPECT_EQ(rig_.Set(u"BootOnly", kVendor, 0x03, {2}), EFI_SUCCESS);
}

TEST_F(SetVariableCoreTest, AuthenticatedWriteIsRefusedWithoutACryptoServiceAndWritesNothing) {
  std::vector<uint8_t> data(64, 0);
  EXPECT_EQ(rig_.Set(u"Auth", kVendor, 0x27, data), EFI_UNSUPPORTED);
  EXPECT_EQ(rig_.Set(u"Auth", kVendor, 0x17, data), EFI_UNSUPPORTED);
  EXPECT_EQ(Counters().programOperations, 0u);
}

TEST_F(SetVariableCoreTest, StoreWithoutRoomFailsWithoutDamage) {
  // Not even a reclaim makes room: a write that does not fit fails and the store stays as it was.
  std::vector<uint8_t> chunk(0x3000, 0x5A);
  EFI_STATUS status = EFI_SUCCESS;
  int written = 0;
  for (; written < 16 && status == EFI_SUCCESS; ++written) {
    std::u16string name = u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + written));
    status = rig_.Set(name, kVendor, 0x07, chunk);
  }
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  EXPECT_EQ(rig_.Get(u"FillA", kVendor), chunk);
}

TEST_F(SetVariableCoreTest, FailedWriteEnableChangesNothing) {
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0x07, {1}), EFI_SUCCESS);
  rig_.part().FailCall(sim::FlashOp::WriteEnable, 1);
  EXPECT_EQ(rig_.Set(u"Var", kVendor, 0, {}), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig_.Get(u"Var", kVendor), Bytes{1});
  EXPECT_TRUE(rig_.ImageEqualsFlash());
}

TEST_F(SetVariableCoreTest, FailedWriteDisableDoesNotFailTheWrite) {
  rig_.part().FailCall(sim::FlashOp::WriteDisable, 1);
  EXPECT_EQ(rig_.Set(u"Var", kVendor, 0x07, {1}), EFI_SUCCESS);
  EXPECT_EQ(rig_.GetFromFlash(u"Var", kVendor), Bytes{1});
  rig_.part().FailCall(sim::FlashOp::WriteDisable, 1);
  EXPECT_EQ(rig_.Set(u"Var", kVendor, 0x07, {2}), EFI_SUCCESS);
  rig_.part().FailCall(sim::FlashOp::WriteDisable, 1);
  EXPECT_EQ(rig_.Set(u"Var", kVendor, 0, {}), EFI_SUCCESS);
  EXPECT_EQ(rig_.GetFromFlash(u"Var", kVendor), std::nullopt);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
}

TEST_F(SetVariableCoreTest, FailedDeleteProgramLeavesTheVariable) {
  ASSERT_EQ(rig_.Set(u"Var", kVendor, 0x07, {1}), EFI_SUCCESS);
  rig_.part().FailCall(sim::FlashOp::Write, 1);
  EXPECT_EQ(rig_.Set(u"Var", kVendor, 0, {}), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig_.Get(u"Var", kVendor), Bytes{1});
  EXPECT_TRUE(rig_.ImageEqualsFlash());
}

TEST(StoredAuthenticatedVariable, CannotBeRewrittenPlainNorDeletedWithoutADescriptor) {
  simtest::StoreBuilder nv(0x10000);
  nv.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  nv.AddVariable({.name = u"Signed", .guid = kVendor, .data = {1, 2},
                  .attributes = 0x26, .stamp = 1000});
  updatetest::FlashNvRig rig(nv.Image());
  EXPECT_EQ(rig.Set(u"Signed", kVendor, 0x07, {3}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(rig.Set(u"Signed", kVendor, 0, {}), EFI_SECURITY_VIOLATION);
  // A write of the right kind needs the crypto service, which is not there.
  EXPECT_EQ(rig.Set(u"Signed", kVendor, 0x27, std::vector<uint8_t>(64, 0)), EFI_UNSUPPORTED);
  EXPECT_EQ(rig.Get(u"Signed", kVendor), (Bytes{1, 2}));
  EXPECT_EQ(rig.part().Counters().programOperations, 0u);
  EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
}

}  // namespace

// Programming only clears bits, so a record or GUID entry programmed over bytes that are not erased
// would leave the flash holding other bytes than the image (the variable reads well until the next
// start). Each damaged store below passes the free-space test; the write must land as asked all the
// same, through a rebuild of the store.
TEST(SetVariableCoreOnDamagedFreeSpace, WritesLandIntactInFlash) {
  constexpr size_t kSize = 0x10000;
  struct Case {
    const char* what;
    bool existing;      // "Var" is stored already, so that the write is an update record
    size_t damageFrom;  // offset from the first free byte (SIZE_MAX: bytes 4..15 of the next GUID entry)
  };
  const Case cases[] = {
      {"next GUID entry erased in its first word only", false, SIZE_MAX},
      {"free area erased in the header fields only", false, 6},
      {"free area behind a stored variable erased in the header fields only", true, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simtest::StoreBuilder store(kSize);
    store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
    if (c.existing) store.Add(u"Var", kVendor, {1, 2, 3});
    std::vector<uint8_t> image = store.Image();
    const size_t guidEntries = store.GuidCount();
    if (c.damageFrom == SIZE_MAX) {
      std::fill(image.end() - static_cast<std::ptrdiff_t>(16 * (guidEntries + 1)) + 4,
                image.end() - static_cast<std::ptrdiff_t>(16 * guidEntries), 0x00);
    } else {
      std::fill(image.begin() + static_cast<std::ptrdiff_t>(store.End() + c.damageFrom),
                image.begin() + static_cast<std::ptrdiff_t>(store.End() + c.damageFrom + 32), 0x00);
    }
    updatetest::FlashNvRig rig(image);
    ASSERT_EQ(rig.Set(u"Var", kVendor, 0x07, {4, 5}), EFI_SUCCESS);
    EXPECT_EQ(rig.Get(u"Var", kVendor), (Bytes{4, 5}));
    EXPECT_EQ(rig.GetFromFlash(u"Var", kVendor), (Bytes{4, 5}));
    EXPECT_TRUE(rig.ImageEqualsFlash());
    EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
  }
}

TEST_F(SetVariableCoreTest, AppendingNothingWritesNothingAndKeepsLaterRecordsReadable) {
  ASSERT_EQ(rig_.Set(u"Empty", kVendor, 0x47, {}), EFI_SUCCESS);  // stored with no data
  ASSERT_EQ(rig_.Set(u"Data", kVendor, 0x07, {1, 2}), EFI_SUCCESS);
  rig_.part().ResetCounters();
  ASSERT_EQ(rig_.Set(u"Empty", kVendor, 0x47, {}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Data", kVendor, 0x47, {}), EFI_SUCCESS);
  EXPECT_EQ(Counters().programOperations, 0u);
  ASSERT_EQ(rig_.Set(u"After", kVendor, 0x07, {3}), EFI_SUCCESS);
  EXPECT_EQ(rig_.GetFromFlash(u"Empty", kVendor), Bytes{});
  EXPECT_EQ(rig_.GetFromFlash(u"Data", kVendor), (Bytes{1, 2}));
  EXPECT_EQ(rig_.GetFromFlash(u"After", kVendor), Bytes{3});
}

// A damaged image can hold a link that points into the free space; a record written there would
// become that variable's data. The write rebuilds the store instead, and the variable keeps its value.
TEST(SetVariableCoreOnDamagedFreeSpace, ALinkIntoTheFreeSpaceAdoptsNothing) {
  simtest::StoreBuilder store(0x10000);
  store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  const size_t held = store.Add(u"Held", kVendor, {1});
  store.Link(held, store.End());
  updatetest::FlashNvRig rig(store.Image());
  ASSERT_EQ(rig.Set(u"Next", kVendor, 0x07, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(u"Held", kVendor), Bytes{1});
  EXPECT_EQ(rig.GetFromFlash(u"Held", kVendor), Bytes{1});
  EXPECT_EQ(rig.GetFromFlash(u"Next", kVendor), (Bytes{2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  EXPECT_TRUE(rig.ImageEqualsFlash());
}

// The free space is checked in full once per image state (after start-up, a reclaim, a reload or a
// failed flash operation) and then kept known clean by the writes themselves. A non-erased byte found
// there, planted in the flash before start-up or left by a torn program, must still send the store
// through a rebuild before any record is programmed over it: every later write reads back from flash
// as written, and no program asks the part for a 1 over a 0.
namespace {

const EFI_GUID kOtherVendor = {0x5A5A0002, 0x0102, 0x0304, {5, 6, 7, 8, 9, 10, 11, 12}};

// Writes Var0 ... Var{count-1} (new records marching through the free space) and checks each in flash.
void WriteAndReadBackFromFlash(updatetest::FlashNvRig& rig, int count, const std::string& where) {
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    Bytes data(40, static_cast<uint8_t>(i));
    ASSERT_EQ(rig.Set(name, kVendor, 0x07, data), EFI_SUCCESS) << where << ", write " << i;
  }
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    EXPECT_EQ(rig.GetFromFlash(name, kVendor), Bytes(40, static_cast<uint8_t>(i))) << where << ", variable " << i;
  }
  EXPECT_TRUE(rig.ImageEqualsFlash()) << where;
  EXPECT_EQ(rig.RequestsNeedingErase(), 0u) << where;
}

}  // namespace

TEST(SetVariableCoreOnDamagedFreeSpace, AByteLeftInTheFreeSpaceBeforeStartUpIsRebuiltAwayBeforeItIsWrittenOver) {
  for (size_t distance : {size_t{0}, size_t{17}, size_t{300}, size_t{1500}}) {
    SCOPED_TRACE("planted " + std::to_string(distance) + " bytes past the end");
    simtest::StoreBuilder store(0x10000);
    store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
    store.Add(u"Held", kVendor, {1});
    std::vector<uint8_t> image = store.Image();
    image[store.End() + 8 + distance] = 0x7E;
    updatetest::FlashNvRig rig(image);
    WriteAndReadBackFromFlash(rig, 26, "planted byte");
    EXPECT_EQ(rig.GetFromFlash(u"Held", kVendor), Bytes{1});
  }
}

TEST(SetVariableCoreOnDamagedFreeSpace, BytesATornProgramLeftAreRebuiltAwayBeforeTheyAreWrittenOver) {
  // Warmed up first: the free space is known clean when the torn program happens.
  for (uint64_t nth : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
    for (size_t completed : {size_t{1}, size_t{5}, size_t{8}, size_t{20}, size_t{60}}) {
      const std::string where = "write call " + std::to_string(nth) + " torn after " + std::to_string(completed) + " bytes";
      SCOPED_TRACE(where);
      updatetest::FlashNvRig rig;
      ASSERT_EQ(rig.Set(u"Warm", kVendor, 0x07, {1, 2, 3}), EFI_SUCCESS);
      ASSERT_EQ(rig.Set(u"Warm", kVendor, 0x07, {4, 5, 6}), EFI_SUCCESS);
      rig.part().FailCall(sim::FlashOp::Write, nth, {.completed = completed});
      // A new GUID: the GUID entry, the record and its signature are three programs.
      EFI_STATUS torn = rig.Set(u"Torn", kOtherVendor, 0x07, Bytes(50, 0x11));
      rig.part().ClearFaults();
      EXPECT_TRUE(rig.ImageEqualsFlash());
      WriteAndReadBackFromFlash(rig, 26, where);
      EXPECT_EQ(rig.GetFromFlash(u"Warm", kVendor), (Bytes{4, 5, 6}));
      if (torn == EFI_SUCCESS) {
        EXPECT_EQ(rig.GetFromFlash(u"Torn", kOtherVendor), Bytes(50, 0x11));
      }
    }
  }
}
