// smmvar nvram merge / switch, run as the real binary on image files the tool itself made: the
// surviving variables land in the caller's image or the new region, and refusals leave every file as
// it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "harness/store_builder.h"
#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The global variable GUID in lower-case text. The command line takes this form and the expected
// output lines are built from it, while Read needs the binary gEfiGlobalVariableGuid.
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The same GUID as kVendor in text form. Set writes with the text and Read looks up with the
// binary value, so the two must change together.
const std::string kVendorText = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";
constexpr EFI_GUID kVendor = {0x0A1B2C3D, 0x4E5F, 0x4061, {0x82, 0x73, 0x84, 0x95, 0xA6, 0xB7, 0xC8, 0xD9}};
// The size of one bank: the --store-size of the images, the --size of a switch and the length
// Region cuts out. MakePart relies on it staying below kNewOffset.
constexpr uint64_t kStore = 0x10000;
constexpr uint64_t kPart = 0x80000;
constexpr uint64_t kNewOffset = 0x40000;
// The part is taken to end at 4 GiB, so its base is 0x100000000 - 0x80000 = 0xFFF80000, and
// kNewOffset is addressed as 0xFFFC0000.
constexpr uint64_t kPartBase = 0x100000000ull - kPart;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Upper-case digits behind a lower-case 0x. The switch test compares this text with the tool's
// output, so the format has to match what the tool prints.
std::string Hex(uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

class NvramCommands : public simtest::SmmvarCommandTest {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Attributes 7 are non-volatile, boot service and runtime access. A failed ASSERT here leaves
  // only this helper: the calling test goes on and fails later at what it expects of the image.
  void Set(const std::string& image, const std::string& guid, const std::string& name, const std::string& hex) {
    simtest::ProcessOutcome r = Run({"set", "--image", Path(image), guid, name, "--attrs", "7", "--hex", hex,
                                     "--store-size", Hex(kStore)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // The current store: BootOrder naming Boot0001 only, a preserved ConIn, and a variable that does not
  // survive; the new image: one variable of its own.
  void MakeImages() {
    // The data is a little-endian 16-bit list, so 0100 names Boot0001. Boot0002 is written below
    // but not named here, which is why the merge is expected to leave it out.
    Set("cur.bin", kGlobal, "BootOrder", "0100");
    Set("cur.bin", kGlobal, "Boot0001", "b1");
    Set("cur.bin", kGlobal, "Boot0002", "b2");
    Set("cur.bin", kGlobal, "ConIn", "0101");
    Set("cur.bin", kVendorText, "Plain", "04");
    Set("new.bin", kVendorText, "NewOnly", "05");
  }
  std::optional<std::vector<uint8_t>> Read(const std::vector<uint8_t>& bank, const std::u16string& name,
                                           const EFI_GUID& guid) {
    return simtest::ReadBankVariable(bank, name, guid);
  }
  std::vector<uint8_t> File(const std::string& name) const { return Bytes(ReadFile(name)); }
};

TEST_F(NvramCommands, MergeAddsTheSurvivorsTheImageLacks) {
  MakeImages();
  // Taken before the merge, because without --replace the result goes to the --from file and the
  // --image file must come out byte for byte the same.
  const std::vector<uint8_t> current = File("cur.bin");
  simtest::ProcessOutcome r = Run({"nvram", "merge", "--image", Path("cur.bin"), "--from", Path("new.bin")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("added " + kGlobal + " BootOrder\n"));
  EXPECT_THAT(r.out, HasSubstr("added " + kGlobal + " Boot0001\n"));
  EXPECT_THAT(r.out, HasSubstr("added " + kGlobal + " ConIn\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Boot0002")));
  EXPECT_THAT(r.out, Not(HasSubstr("Plain")));
  const std::vector<uint8_t> merged = File("new.bin");
  EXPECT_EQ(Read(merged, u"Boot0001", gEfiGlobalVariableGuid), (std::vector<uint8_t>{0xB1}));
  EXPECT_EQ(Read(merged, u"NewOnly", kVendor), (std::vector<uint8_t>{5}));
  // Checked in the image as well as in the output, so a variable copied without being reported
  // would still fail the test.
  EXPECT_EQ(Read(merged, u"Plain", kVendor), std::nullopt);
  EXPECT_EQ(File("cur.bin"), current);
}

// With --replace the merged result ends up in cur.bin, so that file is expected to hold NewOnly
// from the new image beside the surviving ConIn, and to have lost Plain.
TEST_F(NvramCommands, MergeWithReplaceMakesTheImageTheStore) {
  MakeImages();
  simtest::ProcessOutcome r =
      Run({"nvram", "merge", "--image", Path("cur.bin"), "--from", Path("new.bin"), "--replace"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("now holds the merged image"));
  const std::vector<uint8_t> store = File("cur.bin");
  EXPECT_EQ(Read(store, u"NewOnly", kVendor), (std::vector<uint8_t>{5}));
  EXPECT_EQ(Read(store, u"ConIn", gEfiGlobalVariableGuid), (std::vector<uint8_t>{1, 1}));
  EXPECT_EQ(Read(store, u"Plain", kVendor), std::nullopt);
}

TEST_F(NvramCommands, MergeRefusalsLeaveBothFilesAsTheyWere) {
  MakeImages();
  std::vector<uint8_t> half = File("new.bin");
  half.resize(half.size() / 2);  // the volume's length field no longer says its size
  WriteFile("half.bin", half);
  const std::vector<uint8_t> current = File("cur.bin");
  simtest::ProcessOutcome r = Run({"nvram", "merge", "--image", Path("cur.bin"), "--from", Path("half.bin")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("MergeIntoImage answered Volume Corrupt"));
  // The same half-size file is refused under --replace too, but with a different status text. Both
  // files are compared only after the two refusals, so one check covers both runs.
  r = Run({"nvram", "merge", "--image", Path("cur.bin"), "--from", Path("half.bin"), "--replace"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Bad Buffer Size"));
  EXPECT_EQ(File("half.bin"), half);
  EXPECT_EQ(File("cur.bin"), current);
  // Leaving out --from is a usage error with status 2, unlike the status 1 of an operation that
  // was tried and refused.
  EXPECT_EQ(Run({"nvram", "merge", "--image", Path("cur.bin")}).exitCode, 2);
}

class NvramSwitchCommand : public NvramCommands {
 protected:
  // A flash part: the current store at offset 0, the new image's volume at kNewOffset, the rest erased.
  void MakePart() {
    MakeImages();
    std::vector<uint8_t> part(kPart, 0xFF);
    const std::vector<uint8_t> current = File("cur.bin");
    const std::vector<uint8_t> next = File("new.bin");
    std::copy(current.begin(), current.end(), part.begin());
    // The volume fills 0x40000 to 0x4FFFF. The bytes from 0x50000 on stay 0xFF, which is the
    // erased backup bank the switch is given.
    std::copy(next.begin(), next.end(), part.begin() + kNewOffset);
    WriteFile("part.bin", part);
  }
  // There is no bounds check: offset + kStore must not pass the end of part.bin, or the iterators
  // leave the vector.
  std::vector<uint8_t> Region(uint64_t offset) const {
    std::vector<uint8_t> part = File("part.bin");
    return std::vector<uint8_t>(part.begin() + static_cast<std::ptrdiff_t>(offset),
                                part.begin() + static_cast<std::ptrdiff_t>(offset + kStore));
  }
};

TEST_F(NvramSwitchCommand, MovesTheStoreAndCopiesTheSurvivors) {
  MakePart();
  const std::vector<uint8_t> oldBank = Region(0);
  // Main is 0xFFFC0000 and backup 0xFFFD0000: two banks of 0x10000 bytes back to back, both inside
  // the part.
  simtest::ProcessOutcome r = Run({"nvram", "switch", "--image", Path("part.bin"), "--main", Hex(kPartBase + kNewOffset),
                                   "--backup", Hex(kPartBase + kNewOffset + kStore), "--size", Hex(kStore)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("now lives at main " + Hex(kPartBase + kNewOffset) + " (offset " + Hex(kNewOffset) + ")"));
  EXPECT_THAT(r.out, HasSubstr("copied " + kGlobal + " ConIn\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Plain")));
  const std::vector<uint8_t> region = Region(kNewOffset);
  EXPECT_EQ(Read(region, u"BootOrder", gEfiGlobalVariableGuid), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(Read(region, u"NewOnly", kVendor), (std::vector<uint8_t>{5}));
  EXPECT_EQ(Read(region, u"Plain", kVendor), std::nullopt);
  // The old bank is only read: the switch copies the survivors and leaves their source unchanged.
  EXPECT_EQ(Region(0), oldBank);
}

TEST_F(NvramSwitchCommand, RefusalsLeaveThePartAsItWas) {
  MakePart();
  std::vector<uint8_t> part = File("part.bin");
  // Offset 0x40000 + 0x10000 + 0x10 = 0x50010 lies in the backup bank. One byte other than 0xFF is
  // enough for the refusal.
  part[kNewOffset + kStore + 0x10] = 0x00;  // the backup bank is not erased
  WriteFile("part.bin", part);
  simtest::ProcessOutcome r = Run({"nvram", "switch", "--image", Path("part.bin"), "--main", Hex(kPartBase + kNewOffset),
                                   "--backup", Hex(kPartBase + kNewOffset + kStore), "--size", Hex(kStore)});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("SwitchNvramRegion answered Security Violation"));
  EXPECT_THAT(r.err, HasSubstr("mapped at " + Hex(kPartBase)));
  EXPECT_EQ(File("part.bin"), part);
  // A size of 0 passes the command line and is refused by the operation, hence status 1. Leaving
  // out --main below is a usage error with status 2.
  r = Run({"nvram", "switch", "--image", Path("part.bin"), "--main", Hex(kPartBase + kNewOffset), "--size", "0"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, HasSubstr("Invalid Parameter"));
  EXPECT_EQ(Run({"nvram", "switch", "--image", Path("part.bin"), "--size", Hex(kStore)}).exitCode, 2);
  EXPECT_EQ(File("part.bin"), part);
}

TEST_F(NvramCommands, HelpDescribesBothOperations) {
  simtest::ProcessOutcome r = Run({"help", "nvram"});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, HasSubstr("usage: smmvar nvram merge"));
  EXPECT_THAT(r.out, HasSubstr("usage: smmvar nvram switch"));
}

}  // namespace
