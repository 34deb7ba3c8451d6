// The entry's main path: what a started service publishes, what it writes and what it hands back to
// the peer.
#include <gtest/gtest.h>

#include <cstring>

#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/driver_entry.h"
#include "entry/entry_rig.h"
#include "platform/platform.h"

namespace entrytest {
namespace {

struct RuntimeTableCase {
  const char* label;
  // Whether the platform publishes a runtime-services table in SMM. It decides which table's slots
  // the service fills.
  bool smmRuntimeServices;
};

// Runs each test with both kinds of platform. The fixture only builds the rig; each test boots it
// itself, so Before() and Now() can be compared around the start.
class EntryPublishes : public ::testing::TestWithParam<RuntimeTableCase> {
 protected:
  EntryPublishes() : rig_(QuietFlash(), OptionsFor(GetParam())) {}
  // Static, because it supplies a constructor argument for rig_ before the fixture is complete.
  static harness::BootOptions OptionsFor(const RuntimeTableCase& c) {
    harness::BootOptions options = Options();
    options.platform.smmRuntimeServices = c.smmRuntimeServices;
    return options;
  }
  EntryRig rig_;
};

TEST_P(EntryPublishes, TheVariableOperationsEverywhereTheyBelong) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  sim::Platform& p = rig_.platform();

  // The four-function interface under gVariableCommGuid, in slot order.
  VARIABLE_FUNCTIONS* comm = rig_.Comm();
  ASSERT_NE(comm, nullptr);
  // The interface takes non-const pointers, so names, GUIDs and data are local arrays and not
  // literals.
  CHAR16 name[] = u"Published";
  EFI_GUID guid = simtest::kGuidA;
  UINT8 value[] = {1, 2, 3};
  ASSERT_EQ(comm->SetVariable(name, &guid, kNvBsRt, sizeof value, value), EFI_SUCCESS);
  UINT8 read[8] = {};
  // In and out: the call is told of 8 bytes of room and returns the 3 bytes the variable holds.
  UINTN size = sizeof read;
  UINT32 attributes = 0;
  ASSERT_EQ(comm->GetVariable(name, &guid, &attributes, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof value);
  EXPECT_EQ(std::memcmp(read, value, sizeof value), 0);
  EXPECT_EQ(attributes, kNvBsRt);
  // The enumeration starts from an empty name and goes on from whatever the last call returned, so
  // next and nextGuid must keep their contents between rounds.
  bool listed = false;
  CHAR16 next[64] = {};
  EFI_GUID nextGuid{};
  // The bound of 16 rounds ends the loop even if the enumeration never reports its end.
  for (int i = 0; i < 16; ++i) {
    // The size is in and out as well, so each round offers the full buffer again: 64 characters of
    // two bytes, 128 in all.
    UINTN nameSize = sizeof next;
    if (comm->GetNextVariableName(&nameSize, next, &nextGuid) != EFI_SUCCESS) break;
    listed = listed || (std::u16string(next) == u"Published" && CompareGuid(&nextGuid, &simtest::kGuidA));
  }
  EXPECT_TRUE(listed);
  UINT64 maximum = 0, remaining = 0, largest = 0;
  ASSERT_EQ(comm->QueryVariableInfo(kNvBsRt, &maximum, &remaining, &largest), EFI_SUCCESS);
  EXPECT_GT(maximum, 0u);
  EXPECT_LE(remaining, maximum);

  // The EFI SMM variable protocol for other SMM drivers, and the three interfaces of the parts built
  // later, on one handle of their own.
  auto* smmVariable = static_cast<VARIABLE_FUNCTIONS*>(p.FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  ASSERT_NE(smmVariable, nullptr);
  CHAR16 hwErr[] = u"HwErrRecSupport";
  EFI_GUID global = gEfiGlobalVariableGuid;
  // The last read left size at 3, so it is set back to the 8 bytes of the buffer.
  size = sizeof read;
  ASSERT_EQ(smmVariable->GetVariable(hwErr, &global, &attributes, &size, read), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  CHAR16 other[] = u"FromSmm";
  ASSERT_EQ(smmVariable->SetVariable(other, &guid, kNvBsRt, sizeof value, value), EFI_SUCCESS);
  // Written through the SMM protocol and read through the rig's own path: both must work on one
  // store.
  EXPECT_EQ(rig_.Get(u"FromSmm", simtest::kGuidA), (Bytes{1, 2, 3}));
  const EFI_HANDLE handle = p.FindSmmProtocolHandle(gEfiSmmVariableProtocolGuid);
  ASSERT_NE(handle, nullptr);
  // Four protocols must share one handle, so a driver that finds one of them can reach the others
  // from it.
  for (const EFI_GUID* g : {&gNvramUpdateProtocolGuid, &gVarCheckProtocolGuid, &gVariablePolicyProtocolGuid}) {
    EXPECT_NE(p.FindSmmProtocol(*g), nullptr);
    EXPECT_EQ(p.FindSmmProtocolHandle(*g), handle);
  }
  EXPECT_NE(p.FindSmmProtocolHandle(gVariableCommGuid), handle) << "the four-function interface has a handle of its own";

  // The communication handler.
  EXPECT_EQ(p.SmiHandlerCount(gVariableCommGuid), rig_.Before().smiHandlers + 1);

  // The runtime-services slots: the SMM table when the platform publishes one, else the system table's.
  const Holdings now = rig_.Now();
  // The SMM slots hold a value only when the platform has that table, so they are read only in
  // that case.
  const VARIABLE_FUNCTIONS filled = GetParam().smmRuntimeServices ? *now.smmRuntimeSlots : now.runtimeSlots;
  EXPECT_EQ(filled.GetVariable, comm->GetVariable);
  EXPECT_EQ(filled.GetNextVariableName, comm->GetNextVariableName);
  EXPECT_EQ(filled.SetVariable, comm->SetVariable);
  EXPECT_EQ(filled.QueryVariableInfo, comm->QueryVariableInfo);
  if (GetParam().smmRuntimeServices) {
    EXPECT_EQ(now.runtimeSlots.GetVariable, rig_.Before().runtimeSlots.GetVariable)
        << "the boot phase's table keeps answering for the non-SMM half";
    EXPECT_EQ(now.runtimeSlots.SetVariable, rig_.Before().runtimeSlots.SetVariable);
  }
}

TEST_P(EntryPublishes, RuntimeAccessCheckSwitchThroughItsConfigurationTable) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  const void* table = rig_.platform().FindSmmConfigurationTable(gRuntimeAccessControlGuid);
  ASSERT_NE(table, nullptr);
  UINT64 address = 0;
  // The table's content is the address of the function as a 64-bit number. It is copied out, which
  // makes no demand on the table's alignment, and then turned into a function pointer.
  std::memcpy(&address, table, sizeof address);
  auto setRuntimeAccessCheck = reinterpret_cast<SET_RUNTIME_ACCESS_CHECK>(static_cast<uintptr_t>(address));
  ASSERT_NE(setRuntimeAccessCheck, nullptr);

  // At runtime a write without EFI_VARIABLE_RUNTIME_ACCESS is refused while the check is on.
  rig_.d()->smm.AtRuntime = true;
  const UINT32 bootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  // The check starts switched on. The argument works the other way round from the function's name:
  // 1 lets the write through, 0 refuses it again.
  EXPECT_EQ(rig_.Set(u"BootOnly", simtest::kGuidB, bootOnly, {1}), EFI_INVALID_PARAMETER);
  EXPECT_EQ(setRuntimeAccessCheck(1), EFI_SUCCESS);
  EXPECT_EQ(rig_.Set(u"BootOnly", simtest::kGuidB, bootOnly, {1}), EFI_SUCCESS);
  EXPECT_EQ(setRuntimeAccessCheck(0), EFI_SUCCESS);
  // A new name, so the refusal concerns creating a variable and not updating the one written
  // above.
  EXPECT_EQ(rig_.Set(u"BootOnly2", simtest::kGuidB, bootOnly, {1}), EFI_INVALID_PARAMETER);
}

TEST_P(EntryPublishes, ReadyToLockReachesTheService) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig_.platform().SmmProtocolNotifyCount(), rig_.Before().notifications + 3)
      << "exit boot services (constructor list), ready to lock and ready to boot (Secure Boot state)";
  EXPECT_FALSE(rig_.d()->update.ReadyToLock);
  int token = 0;
  // Installing the protocol is the signal itself. The notification runs within this call, so the
  // flag can be read right after it.
  ASSERT_EQ(rig_.platform().InstallSmmProtocol(gEfiSmmReadyToLockProtocolGuid, &token), EFI_SUCCESS);
  EXPECT_TRUE(rig_.d()->update.ReadyToLock);
}

TEST_P(EntryPublishes, StartUpWritesHwErrRecSupportAndHandsBackToThePeer) {
  // An erased, formatted bank: the boot writes what start-up must write.
  EntryRig rig(harness::FormattedFlash(Options().layout), OptionsFor(GetParam()));
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  UINT32 attributes = 0;
  EXPECT_EQ(rig.Get(HwErrRecSupportName, gEfiGlobalVariableGuid, &attributes), (Bytes{1, 0}));
  EXPECT_EQ(attributes, HW_ERR_REC_SUPPORT_ATTRIBUTES);
  // Read from the flash this time, which also sets attributes anew, so the check below applies to
  // the stored record and not to the service's answer.
  EXPECT_EQ(simtest::ReadBankVariable(rig.BankBytes(), HwErrRecSupportName, gEfiGlobalVariableGuid, &attributes),
            (Bytes{1, 0}));
  EXPECT_EQ(attributes, HW_ERR_REC_SUPPORT_ATTRIBUTES);

  EXPECT_EQ(rig.peer().CompletionCalls(), 1u);
  // Both of the peer's images were refreshed before the peer was told.
  EXPECT_EQ(rig.peer().SyncFlags()[0], 0);
  EXPECT_EQ(rig.peer().SyncFlags()[1], SYNC_REFRESHED_NV | SYNC_REFRESHED_VOLATILE);
  EXPECT_EQ(std::memcmp(rig.peer().NvImage().data(), rig.nv()->base, rig.nv()->size), 0);
  EXPECT_EQ(std::memcmp(rig.peer().VolatileImage().data(), rig.vol()->base, rig.vol()->size), 0);
}

TEST_P(EntryPublishes, ShutDownTakesEverythingBack) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  // Gives the service a write to undo nothing of but to have worked with, so the shutdown is
  // tested after use and not just after an idle start.
  ASSERT_EQ(rig_.Set(u"Kept", simtest::kGuidA, kNvBsRt, {7}), EFI_SUCCESS);
  rig_.ShutDown();
  rig_.ExpectNothingLeft();
}

// At OS runtime a firmware has no boot services: the service's writes (reclaims among them),
// deletes, reads, the name walk and the space query call none after exit boot services.
TEST_P(EntryPublishes, OsRuntimeCallsNoBootService) {
  ASSERT_EQ(rig_.Boot(), EFI_SUCCESS);
  rig_.platform().SignalExitBootServices();
  const Bytes data(1024, 0x5A);
  for (int i = 0; i < 300; ++i) {
    Bytes value = data;
    value[0] = static_cast<uint8_t>(i);
    ASSERT_EQ(rig_.Set(u"Overwritten", simtest::kGuidA, kNvBsRt, value), EFI_SUCCESS) << i;
  }
  ASSERT_EQ(rig_.Set(u"Deleted", simtest::kGuidA, kNvBsRt, {1}), EFI_SUCCESS);
  ASSERT_EQ(rig_.Set(u"Deleted", simtest::kGuidA, kNvBsRt, {}), EFI_SUCCESS);
  EXPECT_TRUE(rig_.Get(u"Overwritten", simtest::kGuidA).has_value());
  VARIABLE_FUNCTIONS* comm = rig_.Comm();
  CHAR16 name[128] = {};
  EFI_GUID guid = {};
  UINTN walked = 0;
  for (;;) {
    UINTN size = sizeof name;
    if (comm->GetNextVariableName(&size, name, &guid) != EFI_SUCCESS) break;
    ++walked;
  }
  EXPECT_GT(walked, 0u);
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  EXPECT_EQ(comm->QueryVariableInfo(kNvBsRt, &maxStorage, &remaining, &maxVariable), EFI_SUCCESS);
  EXPECT_EQ(rig_.platform().BootServiceCallsAfterExit(), 0u);
  // The count sees a call that does come.
  rig_.platform().SystemTable()->BootServices->FreePool(nullptr);
  EXPECT_EQ(rig_.platform().BootServiceCallsAfterExit(), 1u);
}

INSTANTIATE_TEST_SUITE_P(RuntimeTables, EntryPublishes,
                         ::testing::Values(RuntimeTableCase{"SystemTableRuntimeServices", false},
                                           RuntimeTableCase{"SmmRuntimeServicesTable", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// The peer leaves its hand-over variable in its volatile store or in the NV store; the service deletes
// it from whichever holds it, and the peer's copy follows.
struct MailBoxCase {
  const char* label;
  // Selects where the variable is planted: in the flash bank, or in the image that the peer brings
  // along.
  bool inNvStore;
};

class MailBoxDelete : public ::testing::TestWithParam<MailBoxCase> {};

TEST_P(MailBoxDelete, HandOverVariableIsGoneAfterStartUp) {
  simtest::VarDescription mailBox;
  mailBox.name = NvramMailBoxName;
  mailBox.guid = gVariableCommGuid;
  // Has the size of a real record. The content is only a fill byte, as this test looks at nothing
  // but whether the variable is gone.
  mailBox.data = Bytes(sizeof(NvramMailBoxRecord), 0x5A);
  mailBox.attributes = sim::Peer::kMailBoxAttributes;
  Bytes flash = GetParam().inNvStore ? Flash(Bank({HwErrRecSupportRecord(), mailBox})) : QuietFlash();
  EntryRig rig(flash);
  rig.beforeBoot = [&](EntryRig& r) {
    // The peer's image has to hold the variable before the service starts and deletes it.
    if (!GetParam().inNvStore) r.peer().LoadVolatileImage(StoreImage({mailBox}, VOLATILE_STORE_SIZE));
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.Get(NvramMailBoxName, gVariableCommGuid), std::nullopt);
  // The service, the peer's copy and the flash are checked one by one, since a delete in one of
  // them could leave the variable in another. The image has no volume header, hence the record
  // offset of 0.
  EXPECT_EQ(ReadImageVariable(rig.peer().VolatileImage().data(), VOLATILE_STORE_SIZE, 0, NvramMailBoxName,
                              gVariableCommGuid),
            std::nullopt);
  EXPECT_EQ(simtest::ReadBankVariable(rig.BankBytes(), NvramMailBoxName, gVariableCommGuid), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Where, MailBoxDelete,
                         ::testing::Values(MailBoxCase{"InThePeersVolatileImage", false},
                                           MailBoxCase{"InTheNvStore", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Without the NVRAM area HOB the NV store is a memory image of 0x30000 bytes: the peer's, taken over.
TEST(EntryWithoutNvramArea, RunsOnTheMemoryStoreThePeerHandsOver) {
  // This constructor takes no flash contents, and the rig's options then describe a start without
  // the area.
  EntryRig rig(Options());
  simtest::VarDescription own = Global(u"PeerKnew", {4, 2});
  rig.beforeBoot = [&](EntryRig& r) { r.peer().LoadNvImage(StoreImage({own}, NV_STORE_DEFAULT_SIZE)); };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.d()->core.storeList.StoreMode, kMemoryOnly);
  EXPECT_EQ(rig.nv()->size, NV_STORE_DEFAULT_SIZE);
  EXPECT_EQ(rig.Get(u"PeerKnew", gEfiGlobalVariableGuid), (Bytes{4, 2}));
  // The peer's image did not hold this variable, so start-up must have added it to the memory
  // store. The comparison below shows that the peer's copy received it too.
  EXPECT_EQ(rig.Get(HwErrRecSupportName, gEfiGlobalVariableGuid), (Bytes{1, 0}));
  EXPECT_EQ(std::memcmp(rig.peer().NvImage().data(), rig.nv()->base, rig.nv()->size), 0);
  EXPECT_EQ(rig.peer().CompletionCalls(), 1u);
}

}  // namespace
}  // namespace entrytest
