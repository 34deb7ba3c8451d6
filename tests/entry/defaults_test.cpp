// Start-up rebuilding the NV store from its defaults: from the firmware defaults file when the store
// holds no "StdDefaults", from the store's own defaults when the HOB asks for a rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "driver_state.h"
#include "entry/driver_entry.h"
#include "entry/entry_rig.h"
#include "platform/firmware_volume.h"
#include "platform/platform.h"
#include "update/default_stores.h"

namespace entrytest {
namespace {

// The defaults search is not looking for this file. FileMissing stores the very same defaults
// bytes under it, so only the GUID decides whether they are found.
constexpr EFI_GUID kOtherFile = {0x0BADF11E, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Built on the first call and then shared by reference, so the expectations compare against the
// same bytes that went into the store. The values differ from those in the NV store (Timeout 5
// here, 3 there), so a read shows which of the two answered.
const Bytes& StdImage() {
  static const Bytes image = StoreImage({Global(u"Timeout", {5, 0}), Global(u"ConOut", {1, 2}),
                                        Global(u"BootOrder", {2, 0}), Global(u"Boot0001", {'d', '1'}),
                                        Global(u"Boot0002", {'d', '2'})});
  return image;
}
// Timeout is 9 here and 5 in the standard image: a read that returned {9, 0} would have taken its
// default from the wrong image.
const Bytes& MfgImage() {
  static const Bytes image = StoreImage({Global(u"Timeout", {9, 0})}, 0x200);
  return image;
}
// A store inside a store: the outer image of 0x1000 bytes holds two variables, and the data of
// each is a complete store image of its own.
Bytes DefaultsFile() {
  return StoreImage({DefaultStore(StdDefaultsName, StdImage()), DefaultStore(MfgDefaultsName, MfgImage())}, 0x1000);
}

// Looks for the code anywhere in the recorded list, since start-up may report others before and
// after it. Type and value must both match.
bool ProgressReported(sim::Platform& p) {
  const auto& codes = p.StatusCodes();
  return std::any_of(codes.begin(), codes.end(), [](const sim::StatusCodeRecord& c) {
    return c.type == EFI_PROGRESS_CODE && c.value == LoadDefaultsProgressCode;
  });
}

// An NV store without "StdDefaults": a variable that has a standard default, one that has none, a
// protected one that has a default, and the boot order with two options of which it names one.
Bytes StoreWithoutDefaults() {
  // The boot order {1, 0} is the 16-bit number 1, low byte first, so it names Boot0001 and leaves
  // Boot0002 out. HwErrRecSupport is already there, so start-up has no reason of its own to write,
  // and the cases without a rebuild can compare the whole flash.
  return Flash(Bank({HwErrRecSupportRecord(), Global(u"Timeout", {3, 0}), Global(u"OwnVar", {1}),
                     Global(u"ConOut", {7, 7}), Global(u"BootOrder", {1, 0}), Global(u"Boot0001", {'n', '1'}),
                     Global(u"Boot0002", {'n', '2'})}));
}

// One arrangement of firmware volumes and whether the defaults can be read from it.
struct VolumeCase {
  const char* label;
  std::function<void(sim::Platform&)> volumes;
  // False means that the boot must succeed all the same and leave each byte of the flash as it
  // was.
  bool rebuilt;
};

const VolumeCase kVolumes[] = {
    {"FileInTheOnlyVolume",
     [](sim::Platform& p) { p.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, DefaultsFile()); }, true},
    {"FileOnlyInALaterVolume",
     [](sim::Platform& p) {
       // The first volume is readable but lacks the file, so the search has to go on to the
       // second.
       p.AddFirmwareVolume().AddRawFile(kOtherFile, {1, 2, 3});
       p.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, DefaultsFile());
     },
     true},
    {"FirstVolumeFailsItsReads",
     [](sim::Platform& p) {
       // The read error belongs to this volume alone. The same file in the next one must still be
       // found, so an error may not end the search.
       p.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, DefaultsFile()).FailReadSection(EFI_DEVICE_ERROR);
       p.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, DefaultsFile());
     },
     true},
    {"NoVolume", [](sim::Platform&) {}, false},
    {"FileMissing", [](sim::Platform& p) { p.AddFirmwareVolume().AddRawFile(kOtherFile, DefaultsFile()); }, false},
    {"FileWithoutRawSection",
     [](sim::Platform& p) { p.AddFirmwareVolume().AddSection(gFirmwareDefaultsFileGuid, 0x17, DefaultsFile()); },
     false},
    {"ReadSectionFails",
     [](sim::Platform& p) {
       // The same failing volume as above, but with no second one to fall back on.
       p.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, DefaultsFile()).FailReadSection(EFI_DEVICE_ERROR);
     },
     false},
};

class FirmwareDefaults : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(FirmwareDefaults, MissingStdDefaultsAreRebuiltFromTheFile) {
  const Bytes flash = StoreWithoutDefaults();
  EntryRig rig(flash);
  // The volumes are added before the rig takes its snapshot, so what they allocate is part of the
  // liveBoot count compared below.
  rig.beforeBoot = [](EntryRig& r) { GetParam().volumes(r.platform()); };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  // Expected in both kinds of case: the progress code tells of the attempt to load defaults, not
  // of its success.
  EXPECT_TRUE(ProgressReported(rig.platform()));
  EXPECT_EQ(rig.platform().LiveBootAllocations(), rig.Before().liveBoot) << "the file's buffers are released";
  EXPECT_EQ(rig.d()->core.storeList.StoreMode & kRebuild, 0u);
  EXPECT_EQ(rig.platform().Hobs().NvramAreaMode(), 0u);

  const Bytes bank = rig.BankBytes();
  // Reads the bank's bytes and not the service, because the service would answer from the defaults
  // and hide that a variable was dropped.
  auto onFlash = [&](const std::u16string& name, const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    return simtest::ReadBankVariable(bank, name, guid);
  };
  // Without a readable file the old Timeout of 3 must still be served and no default store may
  // have appeared.
  if (!GetParam().rebuilt) {
    EXPECT_EQ(rig.FlashBytes(), flash) << "an unreadable defaults file changes nothing";
    EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{3, 0}));
    EXPECT_EQ(rig.Get(StdDefaultsName, DefaultsStoreGuid), std::nullopt);
    return;
  }
  EXPECT_EQ(onFlash(StdDefaultsName, DefaultsStoreGuid), StdImage());
  EXPECT_EQ(onFlash(MfgDefaultsName, DefaultsStoreGuid), MfgImage());
  EXPECT_EQ(onFlash(u"Timeout"), std::nullopt) << "dropped: it has a standard default";
  EXPECT_EQ(onFlash(u"Boot0002"), std::nullopt) << "dropped: it has a default and the boot order does not name it";
  EXPECT_EQ(onFlash(u"OwnVar"), (Bytes{1})) << "kept: no standard default";
  EXPECT_EQ(onFlash(u"ConOut"), (Bytes{7, 7})) << "kept: protected";
  EXPECT_EQ(onFlash(u"BootOrder"), (Bytes{1, 0})) << "kept with the options it names";
  EXPECT_EQ(onFlash(u"Boot0001"), (Bytes{'n', '1'}));
  EXPECT_EQ(onFlash(HwErrRecSupportName), (Bytes{1, 0}));
  // The service reads the defaults where the store no longer holds a value.
  EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  // The store held {'n', '2'} for this option. After the drop the service answers with the default
  // {'d', '2'}.
  EXPECT_EQ(rig.Get(u"Boot0002", gEfiGlobalVariableGuid), (Bytes{'d', '2'}));
  EXPECT_EQ(rig.Get(u"OwnVar", gEfiGlobalVariableGuid), (Bytes{1}));
  // The working copy in memory must follow the rebuild, or the service would go on from a store
  // that differs from the flash.
  EXPECT_EQ(std::memcmp(rig.nv()->base, bank.data(), bank.size()), 0);
}

// GoogleTest uses the label as part of the test name, so labels must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, FirmwareDefaults, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.label); });

// The HOB asks for a rebuild (mode 0x02); the defaults come from the store itself.
struct RequestedRebuildCase {
  const char* label;
  std::vector<simtest::VarDescription> extra;  // behind the default stores and the variables kept
  // Whether the rebuild changes the store and so has to program the flash.
  bool writes;
};

const RequestedRebuildCase kRequestedRebuilds[] = {
    {"KeepsEveryVariable", {}, false},
    {"DropsAVariableThatHasADefault", {Global(u"Timeout", {3, 0})}, true},
};

class RequestedRebuild : public ::testing::TestWithParam<RequestedRebuildCase> {};

TEST_P(RequestedRebuild, WritesOnlyWhenTheStoreChanges) {
  // The default stores first and the kept variables behind them in the order a rebuild copies them:
  // a rebuild that keeps everything comes out the same size.
  std::vector<simtest::VarDescription> variables = {DefaultStore(StdDefaultsName, StdImage()),
                                                    DefaultStore(MfgDefaultsName, MfgImage()),
                                                    HwErrRecSupportRecord(), Global(u"OwnVar", {1}),
                                                    Global(u"ConOut", {7, 7})};
  for (const auto& v : GetParam().extra) variables.push_back(v);
  const Bytes flash = Flash(Bank(variables));
  // The rebuild mode travels in the layout options, from which the platform describes the NVRAM
  // area.
  EntryRig rig(flash, Options(1, kRebuild));
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_TRUE(ProgressReported(rig.platform()));
  EXPECT_EQ(rig.d()->core.storeList.StoreMode & kRebuild, 0u);
  EXPECT_EQ(rig.platform().Hobs().NvramAreaMode(), 0u) << "the rebuild request is taken back in the hand-over";
  const sim::FlashCounters& counters = rig.booted().part().Counters();
  // With nothing to drop, the rebuilt store equals the old one, and the flash must be neither
  // programmed nor erased. The counters catch a rewrite with identical bytes, which comparing the
  // contents alone would miss.
  if (!GetParam().writes) {
    EXPECT_EQ(counters.programOperations, 0u);
    EXPECT_EQ(counters.eraseOperations, 0u);
    EXPECT_EQ(rig.FlashBytes(), flash);
  } else {
    EXPECT_GT(counters.programOperations, 0u);
    // The stored Timeout of 3 is gone from the bank, and the service now reads 5 from the standard
    // defaults.
    EXPECT_EQ(simtest::ReadBankVariable(rig.BankBytes(), u"Timeout", gEfiGlobalVariableGuid), std::nullopt);
    EXPECT_EQ(rig.Get(u"Timeout", gEfiGlobalVariableGuid), (Bytes{5, 0}));
  }
  // These have to survive in both cases: OwnVar has no standard default, and ConOut is kept
  // although it has one.
  for (const std::u16string name : {u"OwnVar", u"ConOut", u"HwErrRecSupport"}) {
    EXPECT_NE(simtest::ReadBankVariable(rig.BankBytes(), name, gEfiGlobalVariableGuid), std::nullopt);
  }
  // The rebuild must carry the default store over unchanged, since later reads fall back on it.
  EXPECT_EQ(simtest::ReadBankVariable(rig.BankBytes(), StdDefaultsName, DefaultsStoreGuid), StdImage());
}

INSTANTIATE_TEST_SUITE_P(Stores, RequestedRebuild, ::testing::ValuesIn(kRequestedRebuilds),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace entrytest
