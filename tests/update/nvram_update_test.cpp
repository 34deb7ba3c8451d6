// The NVRAM update protocol, called as another SMM driver calls it (the platform's SMM client) on a
// service booted through the module entry from a flash part larger than its NVRAM area: the merge into
// a caller's image with and without replace, and the switch to a new region of the same size or a
// larger one, every refusal, and a failed load of the new region that restores the old store exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "platform/flash_part.h"
#include "platform/nvram_update_client.h"
#include "platform/nvram_volume.h"

namespace {

// Drives the update protocol against a simulated flash part and checks the result in four places:
// the status, the raw flash bytes, the store image in memory and the peer's copy. VolumeWith
// builds volumes by running a separate platform, and NvramUpdate::Boot lays the current store and
// any new region into one part before starting the service on it. Each test must call Boot first,
// because the other fixture helpers read through the platform it creates. Tests of refusals and
// failed loads take snapshots after Boot, make one call and compare everything with the snapshots.
// Successful replacements and switches are also proven by booting a second platform from a copy of
// the flash.
constexpr uint64_t kPartSize = 0x80000;
constexpr uint64_t kStoreSize = 0x10000;
// Clear of the old store even with two banks, which end at 0x20000.
constexpr uint64_t kNewOffset = 0x40000;  // where the new region lies in the part
constexpr UINT32 kBootVar = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_GUID kVendor = {0x6A2B3C4D, 0x5E6F, 0x4A1B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};
// Every variable under this GUID survives.
constexpr EFI_GUID kPreservedVendor = {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}};

// Name and GUID together identify a variable, so ConOut in kCurrent and ConOut in kNewContents are
// the same one with different data.
struct Variable {
  std::u16string name;
  EFI_GUID guid;
  std::vector<uint8_t> data;
};

// What the current store holds: preserved variables, BootOrder naming Boot0001 (not Boot0002), and a
// variable that does not survive.
const std::vector<Variable> kCurrent = {
    {u"ConIn", gEfiGlobalVariableGuid, {1, 1}},       {u"ConOut", gEfiGlobalVariableGuid, {2, 2}},
    {u"BootOrder", gEfiGlobalVariableGuid, {1, 0}},   {u"Boot0001", gEfiGlobalVariableGuid, {0xB1}},
    {u"Boot0002", gEfiGlobalVariableGuid, {0xB2}},    {u"Anything", kPreservedVendor, {3}},
    {u"Plain", kVendor, {4}},
};
// What the new contents hold already.
const std::vector<Variable> kNewContents = {
    {u"ConOut", gEfiGlobalVariableGuid, {9, 9}},
    {u"NewOnly", kVendor, {5}},
};

// A store volume of `size` bytes holding the variables, written by the service itself on a platform of
// its own.
std::vector<uint8_t> VolumeWith(uint64_t size, const std::vector<Variable>& variables,
                                const sim::NvramVolumeShape& shape = {}) {
  harness::BootOptions options;
  options.layout.storeSize = size;
  options.fullEntry = false;
  // The volume is the whole part here, so the layout's store size has to equal the volume's size.
  harness::BootedPlatform booted(sim::NvramVolume(size, shape), options);
  EXPECT_EQ(booted.Boot(), EFI_SUCCESS);
  // kBootVar includes the non-volatile attribute, so these writes reach the flash and are part of
  // the bytes saved below.
  for (const Variable& v : variables) EXPECT_EQ(booted.Set(v.name, v.guid, kBootVar, v.data), EFI_SUCCESS);
  return booted.part().Save();
}

// Looks the variable up in the bytes of a bank without any running service, so it shows what is
// really in an image or in flash. A variable that is absent gives nullopt.
std::optional<std::vector<uint8_t>> ReadIn(const std::vector<uint8_t>& bank, const Variable& v) {
  return simtest::ReadBankVariable(bank, v.name, v.guid);
}

// Both pointers are null until Boot has run. Offsets in the tests count from the start of the
// part; the protocol takes addresses, so they pass through At first.
class NvramUpdate : public testing::Test {
 protected:
  // Boots a part of kPartSize bytes: the current store (banks of kStoreSize at offset 0) holding
  // kCurrent, and whatever `place` writes elsewhere in the part.
  void Boot(unsigned banks = 1, const std::function<void(std::vector<uint8_t>&)>& place = nullptr, uint32_t mode = 0) {
    harness::NvramLayout layout;
    layout.banks = banks;
    layout.storeSize = kStoreSize;
    std::vector<uint8_t> flash = harness::FormattedFlash(layout, kPartSize);
    std::vector<uint8_t> current = VolumeWith(kStoreSize, kCurrent);
    // Overwrites only the main bank at offset 0. With two banks the second keeps what
    // FormattedFlash put there.
    std::copy(current.begin(), current.end(), flash.begin());
    // Has to come before the vector is moved into the platform below; after that, changes to it
    // would no longer reach the part.
    if (place) place(flash);
    harness::BootOptions options;
    options.layout = layout;
    options.layout.mode = mode;
    p_ = std::make_unique<harness::BootedPlatform>(std::move(flash), options);
    ASSERT_EQ(p_->Boot(), EFI_SUCCESS);
    client_ = std::make_unique<sim::NvramUpdateClient>(p_->platform());
    ASSERT_TRUE(client_->Located());
  }

  // The caller must keep offset plus volume size within the part, since the copy has no bounds
  // check.
  static void PlaceVolume(std::vector<uint8_t>& flash, uint64_t offset, const std::vector<uint8_t>& volume) {
    std::copy(volume.begin(), volume.end(), flash.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  // Unsigned addition wraps, so an offset of minus 0x1000 cast to uint64_t yields an address
  // 0x1000 below the flash base.
  uint64_t At(uint64_t offset) const { return p_->FlashBase() + offset; }
  std::vector<uint8_t> Flash() { return p_->part().Save(); }
  // Slices a fresh copy of the part, so the result is a snapshot that later writes do not change.
  std::vector<uint8_t> Region(uint64_t offset, uint64_t size) {
    std::vector<uint8_t> all = Flash();
    return std::vector<uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(offset),
                                all.begin() + static_cast<std::ptrdiff_t>(offset + size));
  }
  // Points at the live descriptor, whose size and base can change with a switch. Save the fields,
  // not this pointer, to compare before and after.
  VarStoreInfo* Nv() { return p_->NvStore(); }
  std::vector<uint8_t> NvImage() { return std::vector<uint8_t>(Nv()->base, Nv()->base + Nv()->size); }
  std::optional<std::vector<uint8_t>> Get(const Variable& v) { return p_->Get(v.name, v.guid); }

  std::unique_ptr<harness::BootedPlatform> p_;
  // Declared after p_ so that it is destroyed first, while the platform it was built on still
  // exists.
  std::unique_ptr<sim::NvramUpdateClient> client_;
};

// The merge.

TEST_F(NvramUpdate, MergeWithoutReplaceAddsOnlyTheSurvivorsTheImageLacks) {
  Boot();
  const std::vector<uint8_t> flashBefore = Flash();
  const std::vector<uint8_t> storeBefore = NvImage();
  std::vector<uint8_t> image = VolumeWith(kStoreSize, kNewContents);
  // The image is both input and output: survivors are added to the caller's own buffer.
  ASSERT_EQ(client_->Merge(image, false), EFI_SUCCESS);

  EXPECT_EQ(ReadIn(image, kCurrent[0]), kCurrent[0].data);  // ConIn, preserved
  // Both sides hold ConOut, {2, 2} in the store and {9, 9} in the image, and {9, 9} has to remain.
  EXPECT_EQ(ReadIn(image, kCurrent[1]), kNewContents[0].data);  // ConOut: the image's own stays
  EXPECT_EQ(ReadIn(image, kCurrent[2]), kCurrent[2].data);  // BootOrder
  // BootOrder is a list of little-endian 16-bit numbers, so {1, 0} is the single entry 0x0001.
  // That entry is what carries Boot0001 across and leaves Boot0002 behind.
  EXPECT_EQ(ReadIn(image, kCurrent[3]), kCurrent[3].data);  // Boot0001, which BootOrder names
  EXPECT_EQ(ReadIn(image, kCurrent[4]), std::nullopt);      // Boot0002, which it does not
  EXPECT_EQ(ReadIn(image, kCurrent[5]), kCurrent[5].data);  // under a preserved GUID
  EXPECT_EQ(ReadIn(image, kCurrent[6]), std::nullopt);      // not preserved
  EXPECT_EQ(ReadIn(image, kNewContents[1]), kNewContents[1].data);
  // Without replace the running store is only a source, so neither its flash nor its memory image
  // may change.
  EXPECT_EQ(Flash(), flashBefore);
  EXPECT_EQ(NvImage(), storeBefore);
}

TEST_F(NvramUpdate, MergeWithReplaceMakesTheMergedImageTheStore) {
  Boot(2);
  std::vector<uint8_t> image = VolumeWith(kStoreSize, kNewContents);
  ASSERT_EQ(client_->Merge(image, true), EFI_SUCCESS);
  // The store's own ConOut, kCurrent[1], is left out on purpose: the merged store holds the
  // image's value, which is checked through kNewContents[0].
  for (const Variable& v : {kCurrent[0], kCurrent[2], kCurrent[3], kCurrent[5], kNewContents[0], kNewContents[1]}) {
    EXPECT_EQ(Get(v), v.data);
    EXPECT_EQ(ReadIn(image, v), v.data);
  }
  EXPECT_EQ(Get(kCurrent[4]), std::nullopt);
  EXPECT_EQ(Get(kCurrent[6]), std::nullopt);
  // A fresh start reads the same from the flash, and the peer's copy is the store.
  harness::NvramLayout layout;
  // Must match the layout given to Boot above, because the same flash contents are started again.
  layout.banks = 2;
  layout.storeSize = kStoreSize;
  harness::BootOptions options;
  options.layout = layout;
  // Starting from the flash bytes alone shows that the replacement was written out and not just
  // made in memory.
  harness::BootedPlatform again(Flash(), options);
  ASSERT_EQ(again.Boot(), EFI_SUCCESS);
  EXPECT_EQ(again.Get(kNewContents[1].name, kNewContents[1].guid), kNewContents[1].data);
  EXPECT_EQ(again.Get(kCurrent[6].name, kCurrent[6].guid), std::nullopt);
  std::span<uint8_t> peer = p_->peer()->NvImage();
  EXPECT_TRUE(std::equal(peer.begin(), peer.end(), Nv()->base));
}

// The image is a function rather than bytes, so building the case list boots no platform; the
// volume is made when its case runs.
struct MergeRefusal {
  const char* name;
  std::function<std::vector<uint8_t>()> image;  // null: no image at all
  std::optional<uint64_t> size;                 // default: the image's size
  bool replace;
  EFI_STATUS status;
};

std::vector<uint8_t> WithDirtyFreeSpace() {
  std::vector<uint8_t> image = VolumeWith(kStoreSize, kNewContents);
  // Offset 0x8000 lies far beyond the two small records, in space that should still read 0xFF.
  image[kStoreSize / 2] = 0x00;
  return image;
}

// Each row isolates one reason. NullImage passes a valid size so that only the pointer is wrong,
// and VolumeLengthIsNotTheSize passes 0xF000 for a volume that is 0x10000 bytes long. The dirty
// free space is tried with and without replace, since both must refuse it.
std::vector<MergeRefusal> MergeRefusalCases() {
  auto volume = [] { return VolumeWith(kStoreSize, kNewContents); };
  return {
      {"NullImage", nullptr, kStoreSize, false, EFI_INVALID_PARAMETER},
      {"SizeZero", volume, 0, false, EFI_INVALID_PARAMETER},
      {"ReplaceWithAnotherSize", [] { return VolumeWith(2 * kStoreSize, kNewContents); }, std::nullopt, true,
       EFI_BAD_BUFFER_SIZE},
      {"VolumeLengthIsNotTheSize", volume, kStoreSize - 0x1000, false, EFI_VOLUME_CORRUPTED},
      {"NoVolumeHeader", [] { return std::vector<uint8_t>(kStoreSize, 0xFF); }, std::nullopt, false,
       EFI_VOLUME_CORRUPTED},
      {"NoRoomForTheStore",
       [] {
         // The volume length and the size passed are both 0x60, so they agree and the refusal has
         // to come from the lack of room for a store.
         sim::NvramVolumeShape shape;
         shape.volumeLength = 0x60;
         return sim::NvramVolume(0x1000, shape);
       },
       0x60, false, EFI_VOLUME_CORRUPTED},
      {"FreeSpaceNotErased", WithDirtyFreeSpace, std::nullopt, false, EFI_VOLUME_CORRUPTED},
      {"FreeSpaceNotErasedWithReplace", WithDirtyFreeSpace, std::nullopt, true, EFI_VOLUME_CORRUPTED},
  };
}

class MergeRefusals : public NvramUpdate, public testing::WithParamInterface<MergeRefusal> {};

TEST_P(MergeRefusals, ChangeNeitherTheImageNorTheStore) {
  Boot();
  const MergeRefusal& c = GetParam();
  const std::vector<uint8_t> flashBefore = Flash();
  const std::vector<uint8_t> storeBefore = NvImage();
  std::vector<uint8_t> image = c.image ? c.image() : std::vector<uint8_t>{};
  const std::vector<uint8_t> imageBefore = image;
  // A size given by the case replaces the buffer's length. For real buffers it is never larger
  // than the buffer, so the call stays within the vector.
  EXPECT_EQ(client_->MergeAt(c.image ? image.data() : nullptr, c.size.value_or(image.size()), c.replace), c.status);
  // A refused merge must not leave survivors half added to the caller's buffer.
  EXPECT_EQ(image, imageBefore);
  EXPECT_EQ(Flash(), flashBefore);
  EXPECT_EQ(NvImage(), storeBefore);
}

// The case names become part of the test names, so they have to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(NvramUpdate, MergeRefusals, testing::ValuesIn(MergeRefusalCases()),
                         [](const testing::TestParamInfo<MergeRefusal>& info) { return std::string(info.param.name); });

// The switch.

struct SwitchShape {
  const char* name;
  unsigned currentBanks;
  uint64_t newSize;
  // The backup bank, if there is one, directly follows the new main bank.
  bool newBackup;
};

class SwitchRegion : public NvramUpdate, public testing::WithParamInterface<SwitchShape> {};

TEST_P(SwitchRegion, TheStoreMovesAndTakesTheSurvivorsAlong) {
  const SwitchShape& c = GetParam();
  // In the largest shape the main bank covers 0x40000 to 0x60000 and the backup ends at 0x80000,
  // exactly the end of the part.
  const uint64_t backupOffset = kNewOffset + c.newSize;
  // Only the main bank is placed. The backup's area is left alone because a switch refuses a
  // backup that is not erased.
  Boot(c.currentBanks, [&](std::vector<uint8_t>& flash) { PlaceVolume(flash, kNewOffset, VolumeWith(c.newSize, kNewContents)); });
  const std::vector<uint8_t> oldRegion = Region(0, kStoreSize * c.currentBanks);
  const size_t smmAllocations = p_->platform().LiveSmmAllocations();

  // A backup address of 0 means that the new region has no backup bank.
  ASSERT_EQ(client_->Switch(At(kNewOffset), c.newBackup ? At(backupOffset) : 0, c.newSize), EFI_SUCCESS);
  EXPECT_EQ(Nv()->size, c.newSize);
  EXPECT_EQ(p_->platform().LiveSmmAllocations(), smmAllocations);  // a larger image replaced the old one
  for (const Variable& v : {kCurrent[0], kCurrent[2], kCurrent[3], kCurrent[5], kNewContents[0], kNewContents[1]}) {
    EXPECT_EQ(Get(v), v.data);
    // Checked in the flash as well as through the service, so survivors that reached only the
    // memory image would fail here.
    EXPECT_EQ(ReadIn(Region(kNewOffset, c.newSize), v), v.data);
  }
  EXPECT_EQ(Get(kCurrent[4]), std::nullopt);
  EXPECT_EQ(Get(kCurrent[6]), std::nullopt);

  // The peer's copy follows the store while the sizes match; a larger store ends the mirroring.
  if (c.newSize == kStoreSize) {
    std::span<uint8_t> peer = p_->peer()->NvImage();
    EXPECT_TRUE(std::equal(peer.begin(), peer.end(), Nv()->base));
  } else {
    // The flag is the only evidence checked in this case; the peer's bytes are not compared with
    // the larger store.
    EXPECT_NE(p_->peer()->SyncFlags()[0], 0);
  }

  // From now on writes land in the new region only.
  const Variable later = {u"Later", kVendor, {7, 7, 7}};
  ASSERT_EQ(p_->Set(later.name, later.guid, kBootVar, later.data), EFI_SUCCESS);
  EXPECT_EQ(ReadIn(Region(kNewOffset, c.newSize), later), later.data);
  // The snapshot dates from before the switch, so this covers both the switch and the write after
  // it.
  EXPECT_EQ(Region(0, kStoreSize * c.currentBanks), oldRegion);

  // A start from the new region finds everything.
  harness::BootOptions options;
  options.layout.banks = c.newBackup ? 2 : 1;
  options.layout.storeSize = c.newSize;
  // The old store is still intact at offset 0, so without this offset the new start would read
  // that one instead of the region under test.
  options.layout.mainOffset = kNewOffset;
  harness::BootedPlatform again(Flash(), options);
  ASSERT_EQ(again.Boot(), EFI_SUCCESS);
  EXPECT_EQ(again.Get(later.name, later.guid), later.data);
  EXPECT_EQ(again.Get(kCurrent[0].name, kCurrent[0].guid), kCurrent[0].data);
}

// Covers both sizes with one bank and with two, because a larger store needs a new memory image
// while one of the same size does not.
INSTANTIATE_TEST_SUITE_P(NvramUpdate, SwitchRegion,
                         testing::Values(SwitchShape{"SameSize", 1, kStoreSize, false},
                                         SwitchShape{"SameSizeWithBackup", 2, kStoreSize, true},
                                         SwitchShape{"Larger", 1, 2 * kStoreSize, false},
                                         SwitchShape{"LargerWithBackup", 2, 2 * kStoreSize, true}),
                         [](const testing::TestParamInfo<SwitchShape>& info) { return std::string(info.param.name); });

TEST_F(NvramUpdate, ASmallerRegionTakesTheStoreInItsOldImage) {
  Boot(1, [&](std::vector<uint8_t>& flash) { PlaceVolume(flash, kNewOffset, VolumeWith(0x2000, {})); });
  // Saved as a plain pointer because Nv() returns the live descriptor, which the switch updates.
  const UINT8* base = Nv()->base;
  ASSERT_EQ(client_->Switch(At(kNewOffset), 0, 0x2000), EFI_SUCCESS);
  EXPECT_EQ(Nv()->size, 0x2000u);
  // The 0x10000-byte image is large enough for 0x2000 bytes, so the store stays at the same
  // address and only its size shrinks.
  EXPECT_EQ(Nv()->base, base);
  EXPECT_EQ(Get(kCurrent[0]), kCurrent[0].data);
  EXPECT_EQ(ReadIn(Region(kNewOffset, 0x2000), kCurrent[3]), kCurrent[3].data);
}

// Every refusal leaves the store exactly as it was: image, size, banks; a write still lands in the old
// region.
struct SwitchRefusal {
  // An empty place leaves the new region as formatted, an empty before changes nothing, and a
  // missing backupOffset is passed as address 0.
  const char* name;
  std::function<void(std::vector<uint8_t>&)> place;
  std::function<void(harness::BootedPlatform&)> before;  // after the boot, before the call
  uint64_t mainOffset;
  std::optional<uint64_t> backupOffset;
  uint64_t size;
  EFI_STATUS status;
  uint32_t mode = 0;
};

// An empty volume with the default shape. Cases that use it have to be refused for their other
// settings, not for the volume.
void Valid(std::vector<uint8_t>& flash) {
  std::vector<uint8_t> v = sim::NvramVolume(kStoreSize);
  std::copy(v.begin(), v.end(), flash.begin() + kNewOffset);
}

// Starts from the default shape so that a case differs only in the field it changes. The change is
// captured by value because the returned function outlives this call.
std::function<void(std::vector<uint8_t>&)> Shaped(std::function<void(sim::NvramVolumeShape&)> change) {
  return [change](std::vector<uint8_t>& flash) {
    sim::NvramVolumeShape shape;
    change(shape);
    sim::FormatNvramVolume(flash.data() + kNewOffset, kStoreSize, shape);
  };
}

// The range cases sit just past a limit. MainBeyondTheRegion starts at 0x78000 and would end at
// 0x88000, past 0x80000; BackupOverTheMainBank starts at 0x48000, inside the main bank at 0x40000
// to 0x50000. SizeLargerThanTheRegion asks for twice the whole part.
std::vector<SwitchRefusal> SwitchRefusalCases() {
  return {
      {"SizeZero", Valid, nullptr, kNewOffset, std::nullopt, 0, EFI_INVALID_PARAMETER},
      {"MemoryOnlyStore", Valid, nullptr, kNewOffset, std::nullopt, kStoreSize, EFI_UNSUPPORTED, STORE_MODE_MEMORY_ONLY},
      {"NoFlashRegion", Valid, [](harness::BootedPlatform& p) { p.d()->entry.flashRegionLength = 0; }, kNewOffset,
       std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
      {"MainBeyondTheRegion", Valid, nullptr, kPartSize - kStoreSize / 2, std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
      {"MainBelowTheRegion", Valid, nullptr, static_cast<uint64_t>(-0x1000), std::nullopt, kStoreSize,
       EFI_SECURITY_VIOLATION},
      {"SizeLargerThanTheRegion", Valid, nullptr, kNewOffset, std::nullopt, kPartSize * 2, EFI_SECURITY_VIOLATION},
      {"BackupBeyondTheRegion", Valid, nullptr, kNewOffset, kPartSize, kStoreSize, EFI_SECURITY_VIOLATION},
      {"BackupOverTheMainBank", Valid, nullptr, kNewOffset, kNewOffset + kStoreSize / 2, kStoreSize,
       EFI_SECURITY_VIOLATION},
      {"BackupNotErased",
       [](std::vector<uint8_t>& flash) {
         Valid(flash);
         // Clears a single bit at 0x51234, well inside the backup bank, so a check of only the
         // bank's first bytes would miss it.
         flash[kNewOffset + kStoreSize + 0x1234] = 0x7F;
       },
       nullptr, kNewOffset, kNewOffset + kStoreSize, kStoreSize, EFI_SECURITY_VIOLATION},
      {"MainErased", nullptr, nullptr, kNewOffset, std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
      {"FileOfAnotherName", Shaped([](sim::NvramVolumeShape& s) { s.fileName.Data1 ^= 1; }), nullptr, kNewOffset,
       std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
      {"FileNotRaw", Shaped([](sim::NvramVolumeShape& s) { s.fileType = 0x02; }), nullptr, kNewOffset, std::nullopt,
       kStoreSize, EFI_SECURITY_VIOLATION},
      {"FileSizeNotTheBank", Shaped([](sim::NvramVolumeShape& s) { s.fileSize = kStoreSize - 72 - 8; }), nullptr,
       kNewOffset, std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
      {"ReadFails", Valid, [](harness::BootedPlatform& p) { p.part().FailCall(sim::FlashOp::Read, 1); }, kNewOffset,
       std::nullopt, kStoreSize, EFI_SECURITY_VIOLATION},
  };
}

class SwitchRefusals : public NvramUpdate, public testing::WithParamInterface<SwitchRefusal> {};

TEST_P(SwitchRefusals, LeaveTheStoreExactlyAsItWas) {
  const SwitchRefusal& c = GetParam();
  Boot(1, c.place, c.mode);
  // Runs before the snapshots, so what the case itself changes is not taken for an effect of the
  // call.
  if (c.before) c.before(*p_);
  const std::vector<uint8_t> flashBefore = Flash();
  const std::vector<uint8_t> storeBefore = NvImage();
  const UINT8* baseBefore = Nv()->base;
  const size_t smmAllocations = p_->platform().LiveSmmAllocations();
  EXPECT_EQ(client_->Switch(At(c.mainOffset), c.backupOffset ? At(*c.backupOffset) : 0, c.size), c.status);
  // Removes a fault that may still be pending, so that it cannot hit the write below.
  p_->part().ClearFaults();
  EXPECT_EQ(Flash(), flashBefore);
  EXPECT_EQ(NvImage(), storeBefore);
  EXPECT_EQ(Nv()->base, baseBefore);
  // An unchanged count shows that nothing allocated during the refused call was left behind.
  EXPECT_EQ(p_->platform().LiveSmmAllocations(), smmAllocations);
  // Skipped for the memory-only case, the one row that sets a mode, since its writes are not
  // expected in flash.
  if (c.mode == 0) {
    const Variable later = {u"Later", kVendor, {8}};
    ASSERT_EQ(p_->Set(later.name, later.guid, kBootVar, later.data), EFI_SUCCESS);
    EXPECT_EQ(ReadIn(Region(0, kStoreSize), later), later.data);
  }
}

INSTANTIATE_TEST_SUITE_P(NvramUpdate, SwitchRefusals, testing::ValuesIn(SwitchRefusalCases()),
                         [](const testing::TestParamInfo<SwitchRefusal>& info) { return std::string(info.param.name); });

// A new region that passes the checks but cannot be loaded: the old store comes back exactly, image,
// size and banks, whether the store would have grown or not.
struct FailedLoad {
  // The two kinds of failure are told apart by status: a wrong volume length gives
  // EFI_INVALID_PARAMETER, a failed read EFI_DEVICE_ERROR.
  const char* name;
  uint64_t size;
  bool volumeLengthWrong;  // else the flash fails the load's first read
};

class FailedLoads : public NvramUpdate, public testing::WithParamInterface<FailedLoad> {};

TEST_P(FailedLoads, RestoreTheOldStoreExactly) {
  const FailedLoad& c = GetParam();
  Boot(1, [&](std::vector<uint8_t>& flash) {
    sim::NvramVolumeShape shape;
    // For a bank of 0x10000 bytes the header then claims 0x11000. The region check lets this
    // through, so the error arises only in the load.
    if (c.volumeLengthWrong) shape.volumeLength = c.size + 0x1000;
    sim::FormatNvramVolume(flash.data() + kNewOffset, c.size, shape);
  });
  const std::vector<uint8_t> flashBefore = Flash();
  const std::vector<uint8_t> storeBefore = NvImage();
  // A copy by value, because the descriptor behind Nv() is the one the failed switch may alter and
  // then has to restore.
  const VarStoreInfo descriptorBefore = *Nv();
  const uint64_t mainBefore = p_->d()->update.flashStoreAccess.mainBank;
  const size_t smmAllocations = p_->platform().LiveSmmAllocations();
  // Failing the first read instead would end in EFI_SECURITY_VIOLATION from the region check, as
  // in the ReadFails refusal, and never reach the load.
  if (!c.volumeLengthWrong) p_->part().FailCall(sim::FlashOp::Read, 2);  // the region check reads once

  EXPECT_EQ(client_->Switch(At(kNewOffset), 0, c.size), c.volumeLengthWrong ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR);
  p_->part().ClearFaults();
  EXPECT_EQ(NvImage(), storeBefore);
  EXPECT_EQ(Nv()->base, descriptorBefore.base);
  EXPECT_EQ(Nv()->size, descriptorBefore.size);
  EXPECT_EQ(Nv()->firstRecordOffset, descriptorBefore.firstRecordOffset);
  // Equal bytes are not enough: this pointer must also be back inside the old image at its old
  // place.
  EXPECT_EQ(Nv()->freePtr, descriptorBefore.freePtr);
  // If the bank address stayed on the new region, later writes would go there while reads still
  // looked right.
  EXPECT_EQ(p_->d()->update.flashStoreAccess.mainBank, mainBefore);
  EXPECT_EQ(Flash(), flashBefore);
  EXPECT_EQ(p_->platform().LiveSmmAllocations(), smmAllocations);
  // All of kCurrent is expected, including Boot0002 and Plain, which a successful switch drops. A
  // store rebuilt from survivors would fail here.
  for (const Variable& v : kCurrent) EXPECT_EQ(Get(v), v.data);
  const Variable later = {u"Later", kVendor, {6}};
  ASSERT_EQ(p_->Set(later.name, later.guid, kBootVar, later.data), EFI_SUCCESS);
  // The final write proves that the restored store works: the new record has to land in the old
  // main bank.
  EXPECT_EQ(ReadIn(Region(0, kStoreSize), later), later.data);
}

// Both failures run at both sizes, because growing to 0x20000 bytes involves a new image that must
// be given up again, while the same size puts the old image itself at risk.
INSTANTIATE_TEST_SUITE_P(NvramUpdate, FailedLoads,
                         testing::Values(FailedLoad{"VolumeLengthSameSize", kStoreSize, true},
                                         FailedLoad{"VolumeLengthLarger", 2 * kStoreSize, true},
                                         FailedLoad{"ReadFailsSameSize", kStoreSize, false},
                                         FailedLoad{"ReadFailsLarger", 2 * kStoreSize, false}),
                         [](const testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

// A switch whose copy of the surviving variables into the new region fails part-way answers the error
// and leaves the store in the old region, as the flash there still holds it: the platform keeps
// booting the old region after a failed switch, so a store left in the new one would lose every
// survivor not yet copied and every later write.
class FailedCopies : public NvramUpdate, public testing::WithParamInterface<uint64_t> {};

TEST_P(FailedCopies, LeaveTheStoreInTheOldRegion) {
  const uint64_t size = GetParam();
  for (uint64_t failing : {1u, 2u, 3u}) {  // programs of the copy into the new region
    Boot(1, [&](std::vector<uint8_t>& flash) { PlaceVolume(flash, kNewOffset, VolumeWith(size, kNewContents)); });
    const std::vector<uint8_t> storeBefore = NvImage();
    const uint64_t mainBefore = p_->d()->update.flashStoreAccess.mainBank;
    const size_t smmAllocations = p_->platform().LiveSmmAllocations();
    p_->part().FailCall(sim::FlashOp::Write, failing);
    EXPECT_EQ(client_->Switch(At(kNewOffset), 0, size), EFI_DEVICE_ERROR) << "program " << failing;
    p_->part().ClearFaults();
    EXPECT_EQ(NvImage(), storeBefore) << "program " << failing;
    EXPECT_EQ(p_->d()->update.flashStoreAccess.mainBank, mainBefore);
    EXPECT_EQ(p_->platform().LiveSmmAllocations(), smmAllocations);
    for (const Variable& v : kCurrent) EXPECT_EQ(Get(v), v.data) << "program " << failing;
    EXPECT_EQ(Get(kNewContents[1]), std::nullopt);
    const Variable later = {u"Later", kVendor, {6}};
    ASSERT_EQ(p_->Set(later.name, later.guid, kBootVar, later.data), EFI_SUCCESS);
    EXPECT_EQ(ReadIn(Region(0, kStoreSize), later), later.data) << "program " << failing;
  }
}

INSTANTIATE_TEST_SUITE_P(NvramUpdate, FailedCopies, testing::Values(kStoreSize, 2 * kStoreSize),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == kStoreSize ? std::string("SameSize") : std::string("Larger");
                         });

}  // namespace
