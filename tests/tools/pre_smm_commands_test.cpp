// The booting commands' options for the variables of earlier boot phases (--pei-var, --store-hob),
// run as the real binary: the Debian OVMF variable stores imported into a fresh image, the entries
// gathered into "OrvPeiVarStr", and refused input that leaves the image as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/variable_interfaces.h"
#include "harness/store_builder.h"
#include "platform/pre_smm_variables.h"
#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;

const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The text form of kEntryVendor: options are built from the text, stored bytes are checked with
// the binary value, so both must name the same GUID.
const std::string kEntryGuid = "0d1c2b3a-4958-4677-8695-a4b3c2d1e0f0";
constexpr EFI_GUID kEntryVendor = {0x0D1C2B3A, 0x4958, 0x4677, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF0}};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The search resumes one character after a match, so overlapping matches count too. An empty
// search text would match at every position.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each command of a test works on the same nvram.bin in the test's directory, which lets a test
// compare the image before and after a run.
class PreSmmCommands : public simtest::SmmvarCommandTest {
 protected:
  std::string Image() const { return (dir_ / "nvram.bin").string(); }
  std::vector<uint8_t> ImageBytes() const { return Bytes(ReadFile("nvram.bin")); }
};

class OvmfStoreHob : public PreSmmCommands, public testing::WithParamInterface<const char*> {};

TEST_P(OvmfStoreHob, ImportsIntoAFreshImageAndSaysWhatBecameOfEachRecord) {
  const std::string path = GetParam();
  // The stores come from an installed package, so a machine without it skips the case instead of
  // failing it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is missing (Debian package ovmf)";
  // The expected values come from decoding the same file with the simulator's own reader, so the
  // test holds no fixed record counts and follows whatever the package ships.
  const sim::EdkStoreFile store = sim::ReadEdkStoreFile(Bytes(simtest::ReadFileBytes(path)));
  simtest::ProcessOutcome r =
      Run({"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "0100", "--store-hob", path});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  size_t added = 0, authenticated = 0;
  for (const sim::EdkVariable& v : store.variables) {
    // Records in another state are not looked up in the image. They enter the result only as the
    // skipped count, store.variables.size() - added.
    if (v.state != sim::kEdkAdded) continue;
    ++added;
    UINT32 attributes = 0;
    std::optional<std::vector<uint8_t>> stored = simtest::ReadBankVariable(ImageBytes(), v.name, v.guid, &attributes);
    // Variables with time-based authenticated write access are expected to be refused, so they
    // must be absent from the image. The remaining added ones must arrive with data and attributes
    // unchanged.
    if ((v.attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
      ++authenticated;
      EXPECT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, v.data);
    EXPECT_EQ(attributes, v.attributes);
  }
  // The leading newline and padding tie a match to the start of a record's line, so the words
  // "imported" and "refused" in the summary line are not counted.
  EXPECT_EQ(Count(r.out, "\n  imported  "), added - authenticated);
  EXPECT_EQ(Count(r.out, "\n  refused   "), authenticated);
  EXPECT_EQ(Count(r.out, "\n  skipped   "), store.variables.size() - added);
  EXPECT_THAT(r.out, HasSubstr("refused   " + kGlobal + " PK "));
  EXPECT_THAT(r.out, HasSubstr("refused   d719b2cb-3d3a-4596-a3bc-dad00e67656f db "));
  EXPECT_THAT(r.out, HasSubstr("no signed descriptor"));
  EXPECT_THAT(r.out, HasSubstr("store HOB: " + std::to_string(added - authenticated) + " imported, " +
                               std::to_string(authenticated) + " refused, " +
                               std::to_string(store.variables.size() - added) + " skipped"));
  // The command's own write lands after the import.
  EXPECT_EQ(simtest::ReadBankVariable(ImageBytes(), u"BootNext", {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}}),
            (std::vector<uint8_t>{1, 0}));
}

// The test name depends only on index 0 or not 0. A third path would get the name Vars2MiB again,
// and test names have to be unique.
INSTANTIATE_TEST_SUITE_P(PreSmmCommands, OvmfStoreHob,
                         testing::Values("/usr/share/OVMF/OVMF_VARS_4M.ms.fd", "/usr/share/OVMF/OVMF_VARS.ms.fd"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Vars4MiB" : "Vars2MiB");
                         });

TEST_F(PreSmmCommands, BareStoreFilesWorkAsWellAsVolumes) {
  sim::EdkVariableStore store;
  store.form = sim::EdkHeaderForm::Plain;
  sim::EdkVariable v;
  v.name = u"Bare";
  v.guid = kEntryVendor;
  v.data = {4, 5, 6};
  store.variables = {v};
  // The encoded store is written without a firmware volume around it, so the command has to
  // recognise a store that begins at the first byte of the file.
  const std::string file = WriteFile("bare.vars", store.Encode(0x1000));
  simtest::ProcessOutcome r =
      Run({"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "00", "--store-hob", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("plain variable headers"));
  EXPECT_EQ(simtest::ReadBankVariable(ImageBytes(), u"Bare", kEntryVendor), (std::vector<uint8_t>{4, 5, 6}));
}

TEST_F(PreSmmCommands, PeiVarsAreGatheredIntoOrvPeiVarStrFirstOneWins) {
  // Probe is given twice with different data. The first value, 0102, must be kept and 03 dropped,
  // so three options make two entries. Other shows that empty data is accepted.
  simtest::ProcessOutcome r = Run({"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "00",
                                   "--pei-var", kEntryGuid + ":Probe:0102", "--pei-var", kEntryGuid + ":Probe:03",
                                   "--pei-var", kEntryGuid + ":Other:"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("OrvPeiVarStr: 2 entries"));
  // The variable begins with the entry count as a little-endian 16-bit number, here 2. The encoded
  // entries follow in the order of the options, without the dropped duplicate.
  std::vector<uint8_t> expected = {2, 0};
  for (auto [name, trailer] : {std::pair{u"Probe", std::vector<uint8_t>{1, 2}}, std::pair{u"Other", std::vector<uint8_t>{}}}) {
    sim::PeiVariableEntry e;
    e.guid = kEntryVendor;
    e.name = name;
    e.trailer = trailer;
    std::vector<uint8_t> bytes = sim::EncodePeiVariableEntry(e);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(simtest::ReadBankVariable(ImageBytes(), u"OrvPeiVarStr", gPeiVariableStoreGuid), expected);
}

TEST_F(PreSmmCommands, DeleteTakesTheOptionsToo) {
  // The variable has to exist first, so that the delete succeeds and the output about the entries
  // can be checked on a run with status 0.
  ASSERT_EQ(Run({"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "00"}).exitCode, 0);
  simtest::ProcessOutcome r = Run({"delete", "--image", Image(), kGlobal, "BootNext", "--pei-var", kEntryGuid + ":Del:ff"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("OrvPeiVarStr: 1 entry"));
}

// One refused command line. Status 2 stands for options rejected as written, status 1 for a store
// file that cannot be read or holds no store.
struct BadInput {
  // This becomes part of the test name, so it must be unique and made of letters and digits.
  const char* name;
  // An option that begins with @ names a file in the test's directory. That directory is known
  // only when the test runs, so the path is filled in there.
  std::vector<std::string> options;
  int exitCode;
  const char* message;
};

class PreSmmBadInput : public PreSmmCommands, public testing::WithParamInterface<BadInput> {};

TEST_P(PreSmmBadInput, IsRefusedInWordsAndTheImageStaysAsItWas) {
  ASSERT_EQ(Run({"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "00"}).exitCode, 0);
  const std::vector<uint8_t> before = ImageBytes();
  WriteFile("noise.bin", std::string(4096, '\x5A'));
  // The value 01 differs from the 00 stored above, so a write that slipped through despite the
  // refusal would change the image and fail the last check.
  std::vector<std::string> args = {"set", "--image", Image(), kGlobal, "BootNext", "--attrs", "7", "--hex", "01"};
  for (std::string o : GetParam().options) {
    if (o.rfind("@", 0) == 0) o = (dir_ / o.substr(1)).string();
    args.push_back(o);
  }
  simtest::ProcessOutcome r = Run(args);
  EXPECT_EQ(r.exitCode, GetParam().exitCode);
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  EXPECT_EQ(ImageBytes(), before);
}

// In PeiVarTooLong 0x1FFC0 hex digits make 0xFFE0 bytes of data, too near the 0xFFFF limit of a
// HOB's 16-bit length once the headers and name are added. StoreHobGivenTwice names a file that
// alone gives status 1, so its status 2 shows that the repetition is noticed before the content is
// judged.
INSTANTIATE_TEST_SUITE_P(
    PreSmmCommands, PreSmmBadInput,
    testing::Values(BadInput{"PeiVarWithoutParts", {"--pei-var", "nonsense"}, 2, "expected GUID:NAME:HEX"},
                    BadInput{"PeiVarWithoutName", {"--pei-var", kEntryGuid + "::00"}, 2, "with a name"},
                    BadInput{"PeiVarBadGuid", {"--pei-var", "0d1c2b3a-4958-4677-8695-a4b3c2d1e0fX:N:00"}, 2, "GUID"},
                    BadInput{"PeiVarBadHex", {"--pei-var", kEntryGuid + ":N:0g"}, 2, "not hexadecimal"},
                    BadInput{"PeiVarTooLong", {"--pei-var", kEntryGuid + ":N:" + std::string(0x1FFC0, 'a')}, 2,
                             "does not fit a HOB"},
                    BadInput{"StoreHobMissing", {"--store-hob", "@missing.fd"}, 1, "cannot read"},
                    BadInput{"StoreHobWithoutStore", {"--store-hob", "@noise.bin"}, 1, "no variable store"},
                    BadInput{"StoreHobGivenTwice", {"--store-hob", "@noise.bin", "--store-hob", "@noise.bin"}, 2,
                             "given twice"}),
    [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

}  // namespace
