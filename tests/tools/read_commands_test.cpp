// smmvar inspect, list and get, run as the real binary on images built by the store builder.
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_io.h"

#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "harness/store_builder.h"
#include "update/banks.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nlohmann::json;
using simtest::kGuidA;
using simtest::kGuidB;
using simtest::kGuidC;
using simtest::StoreBuilder;
using simtest::UpdateDescription;
using simtest::VarDescription;

using Outcome = simtest::ProcessOutcome;

// The buffer has one byte more than the text for the terminator. Lower case is the default because
// the commands print GUIDs that way; upper case serves to test the input side.
std::string GuidText(const EFI_GUID& guid, bool upperCase = false) {
  CHAR8 text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text, upperCase);
  return reinterpret_cast<const char*>(text);
}

class ReadCommandsTest : public simtest::SmmvarCommandTest {
 protected:
  // The checks are EXPECTs because a function that returns a value cannot use ASSERT. Parsing runs
  // with exceptions off, so bad output gives a discarded value and a test failure that shows the
  // text.
  json RunJson(const std::vector<std::string>& args) {
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    json parsed = json::parse(o.out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON:\n" << o.out;
    return parsed;
  }
};

// ---- one store, several image forms ---------------------------------------------------------------

enum class Form { Raw, FirmwareVolume, FirmwareVolumeWithExtendedHeader };

// One image form and the offset its first record must have. The offset is written out as a number
// so that the builder's own calculation is checked against it.
struct FormCase {
  const char* label;
  Form form;
  uint32_t firstRecordOffset;
};

constexpr uint32_t kStoreSize = 0x4000;

// Offsets of the records the sample store holds.
struct SampleStore {
  std::vector<uint8_t> image;
  // Offsets in the order the records lie in the store. end is the first byte behind the last
  // record, which is where the free space must begin.
  size_t lang, unicode, gone, counter, counterUpdate1, counterUpdate2, inlineGuid, bootOnly, end;
  uint32_t firstRecordOffset;
};

const std::u16string kUnicodeName = u"Gr\u00fc\u00dfe\u2603";  // "Grüße☃": stored as UTF-16
// The literal is split before the e because a hex escape takes every hex digit that follows:
// "\x9fe" would be read as one escape.
const char* const kUnicodeNameUtf8 = "Gr\xc3\xbc\xc3\x9f" "e\xe2\x98\x83";

// The order of the calls is the layout of the store: it fixes the record offsets, the indexes in
// the GUID table and the order in which variables are listed.
SampleStore BuildSample(Form form) {
  StoreBuilder b(kStoreSize);
  // The header has to be in place before the first record is added, since it moves the first
  // record offset that is read just below.
  if (form == Form::FirmwareVolume) b.WithFvHeader();
  if (form == Form::FirmwareVolumeWithExtendedHeader) b.WithFvHeader(0, 20);
  SampleStore s{};
  s.firstRecordOffset = static_cast<uint32_t>(b.FirstRecordOffset());
  // The first use of a GUID takes the next table index: kGuidA gets 0 here and kGuidB gets 1 with
  // the following record.
  s.lang = b.Add(u"Lang", kGuidA, simtest::Bytes("eng"));
  s.unicode = b.Add(kUnicodeName, kGuidB, simtest::Bytes({0x00, 0x0A, 0xFF, 0x7F}));
  s.gone = b.AddVariable(VarDescription{.name = u"Gone", .guid = kGuidA, .data = simtest::Bytes({1}), .deleted = true});
  s.counter = b.Add(u"Counter", kGuidA, simtest::Bytes({1}));
  // Both updates name the original record, not each other. The builder links them into a chain,
  // and the last committed one holds the current data.
  s.counterUpdate1 = b.AddUpdate(s.counter, UpdateDescription{.data = simtest::Bytes({2})});
  s.counterUpdate2 = b.AddUpdate(s.counter, UpdateDescription{.data = simtest::Bytes({3, 3})});
  // A further update that was written but never committed: the variable keeps the data {3, 3}.
  b.AddUpdate(s.counter, UpdateDescription{.data = simtest::Bytes({4}), .committed = false, .link = false});
  // The GUID is stored in the record itself. It must therefore show up in the record's output but
  // not add to guidCount or to the GUID list.
  s.inlineGuid = b.AddVariable(VarDescription{.name = u"Inline", .guid = kGuidC, .data = simtest::Bytes({9}), .inlineGuid = true});
  // An empty variable that is still visible, with boot service access only. It tests size 0 and is
  // the last record, so lastRecordSize is measured on it.
  s.bootOnly = b.AddVariable(
      VarDescription{.name = u"BootOnly", .guid = kGuidB, .data = {}, .attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS});
  s.end = b.End();
  s.image = b.Image();
  return s;
}

class ImageFormTest : public ReadCommandsTest, public ::testing::WithParamInterface<FormCase> {};

// Enumeration follows the place of the original records. Counter stands once, where its first
// record lies, but with the data 0303 of its second update; the deleted Gone is absent.
TEST_P(ImageFormTest, ListJsonGivesEveryVisibleVariableInEnumerationOrder) {
  SampleStore s = BuildSample(GetParam().form);
  std::string image = WriteFile("nvram.bin", s.image);
  json list = RunJson({"list", "--image", image, "--json"});
  // The three bits are 1, 2 and 4, so the value is 7.
  constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  json expected = json::array({
      {{"guid", GuidText(kGuidA)}, {"name", "Lang"}, {"attributes", kNvBsRt}, {"size", 3}, {"data", "656e67"}},
      {{"guid", GuidText(kGuidB)}, {"name", kUnicodeNameUtf8}, {"attributes", kNvBsRt}, {"size", 4}, {"data", "000aff7f"}},
      {{"guid", GuidText(kGuidA)}, {"name", "Counter"}, {"attributes", kNvBsRt}, {"size", 2}, {"data", "0303"}},
      {{"guid", GuidText(kGuidC)}, {"name", "Inline"}, {"attributes", kNvBsRt}, {"size", 1}, {"data", "09"}},
      {{"guid", GuidText(kGuidB)},
       {"name", "BootOnly"},
       {"attributes", EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS},
       {"size", 0},
       {"data", ""}},
  });
  EXPECT_EQ(list, expected) << list.dump(2);
}

TEST_P(ImageFormTest, InspectJsonGivesTheDescriptorEveryWalkedRecordAndTheGuidTable) {
  SampleStore s = BuildSample(GetParam().form);
  // Ties the builder's offset to the number in the case before the output is compared with it, so
  // a fault in the builder is not taken for one in the tool.
  ASSERT_EQ(s.firstRecordOffset, GetParam().firstRecordOffset);
  std::string image = WriteFile("nvram.bin", s.image);
  json inspect = RunJson({"inspect", "--image", image, "--json"});
  ASSERT_TRUE(inspect.contains("store") && inspect.contains("records") && inspect.contains("guids")) << inspect.dump(2);

  const json& store = inspect["store"];
  EXPECT_EQ(store["size"], kStoreSize);
  EXPECT_EQ(store["firstRecordOffset"], s.firstRecordOffset);
  // The first record is live, so firstLive equals its offset. A deleted first record is covered by
  // a later test.
  EXPECT_EQ(store["firstLive"], s.lang);
  EXPECT_EQ(store["freePtr"], s.end);
  EXPECT_EQ(store["guidCount"], 2);  // kGuidA at 0, kGuidB at 1; the inline GUID is not in the table
  // The last record reaches from its offset to the free space, so its size is the difference of
  // the two.
  EXPECT_EQ(store["lastRecordSize"], s.end - s.bootOnly);

  // What inspect must say about one record. Unlike list, inspect also gives deleted records and
  // the single updates.
  struct Expected {
    size_t offset;
    bool update;
    bool live;
    const char* name;  // null: update record
    EFI_GUID guid;
  };
  const std::vector<Expected> expected = {
      {s.lang, false, true, "Lang", kGuidA},
      {s.unicode, false, true, kUnicodeNameUtf8, kGuidB},
      {s.gone, false, false, "Gone", kGuidA},
      {s.counter, false, true, "Counter", kGuidA},
      {s.counterUpdate1, true, true, nullptr, {}},
      {s.counterUpdate2, true, true, nullptr, {}},
      // the uncommitted update is stepped over by the walk, not listed
      {s.inlineGuid, false, true, "Inline", kGuidC},
      {s.bootOnly, false, true, "BootOnly", kGuidB},
  };
  const json& records = inspect["records"];
  // This must be an ASSERT: the loop and the chain checks below index records by position.
  ASSERT_EQ(records.size(), expected.size()) << records.dump(2);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const json& r = records[i];
    for (const char* key : {"offset", "size", "flags", "next", "update", "live", "name", "guid"}) {
      EXPECT_TRUE(r.contains(key)) << key;
    }
    EXPECT_EQ(r["offset"], expected[i].offset);
    // Records lie back to back; the uncommitted update behind update 2 takes the bytes up to Inline.
    size_t end = i + 1 < expected.size() ? expected[i + 1].offset : s.end;
    // The uncommitted record lies between update 2 and Inline, so the next listed offset would
    // give too large a size. The true size is the header and the two data bytes {3, 3}.
    if (expected[i].offset == s.counterUpdate2) end = s.counterUpdate2 + NVAR_HEADER_SIZE + 2;
    EXPECT_EQ(r["size"], end - expected[i].offset);
    EXPECT_EQ(r["update"], expected[i].update);
    EXPECT_EQ(r["live"], expected[i].live);
    // The raw flags must agree with the decoded fields: bit 0x80 is set for the live records and
    // bit 0x08 for those that carry only an update.
    EXPECT_EQ((r["flags"].get<int>() & 0x80) != 0, expected[i].live);
    EXPECT_EQ((r["flags"].get<int>() & 0x08) != 0, expected[i].update);
    // An update record stores neither name nor GUID, as they belong to the record at the head of
    // its chain. Both keys are present but null.
    if (expected[i].name == nullptr) {
      EXPECT_TRUE(r["name"].is_null());
      EXPECT_TRUE(r["guid"].is_null());
    } else {
      EXPECT_EQ(r["name"], expected[i].name);
      EXPECT_EQ(r["guid"], GuidText(expected[i].guid));
    }
  }
  // The chain Counter -> update 1 -> update 2 is linked by distances; the newest has no successor.
  EXPECT_EQ(records[3]["next"], s.counterUpdate1 - s.counter);
  // A distance counts from the record that holds it, so this one is measured from update 1 and not
  // from Counter.
  EXPECT_EQ(records[4]["next"], s.counterUpdate2 - s.counterUpdate1);
  EXPECT_TRUE(records[5]["next"].is_null());
  // A variable without updates has no successor either, so null does not mark only the end of a
  // longer chain.
  EXPECT_TRUE(records[0]["next"].is_null());

  EXPECT_EQ(inspect["guids"], json::array({GuidText(kGuidA), GuidText(kGuidB)}));
}

TEST_P(ImageFormTest, GetPrintsTheNewestDataAsHexOrRawBytes) {
  SampleStore s = BuildSample(GetParam().form);
  std::string image = WriteFile("nvram.bin", s.image);

  // Counter has three committed values, 01, 02 and 0303. Only the newest may be printed, followed
  // by a newline.
  Outcome hex = Run({"get", "--image", image, GuidText(kGuidA), "Counter"});
  EXPECT_EQ(hex.exitCode, 0) << hex.err;
  EXPECT_EQ(hex.out, "0303\n");

  // Options after the positionals, a GUID in upper case, a UTF-16 name given as UTF-8.
  Outcome raw = Run({"get", GuidText(kGuidB, true), kUnicodeNameUtf8, "--raw", "--image", image});
  EXPECT_EQ(raw.exitCode, 0) << raw.err;
  // The length is given because the data begins with a zero byte, which would otherwise end the
  // string. Raw output adds no newline.
  EXPECT_EQ(raw.out, std::string("\x00\x0a\xff\x7f", 4));

  Outcome empty = Run({"get", "--image", image, GuidText(kGuidB), "BootOnly"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  // Empty data is a success and prints an empty line, which keeps it apart from an absent variable
  // with status 1 and no output.
  EXPECT_EQ(empty.out, "\n");
}

TEST_P(ImageFormTest, GetOfAnAbsentVariableSaysNotFoundAndExitsOne) {
  SampleStore s = BuildSample(GetParam().form);
  std::string image = WriteFile("nvram.bin", s.image);
  struct Case {
    const char* why;
    EFI_GUID guid;
    const char* name;
  };
  // The lookup needs name and GUID together, and the name is compared with its case: Lang exists
  // under kGuidA, but not under kGuidB and not as lang.
  for (const Case& c : {Case{"deleted", kGuidA, "Gone"}, Case{"never written", kGuidA, "Missing"},
                        Case{"other GUID", kGuidB, "Lang"}, Case{"case differs", kGuidA, "lang"}}) {
    SCOPED_TRACE(c.why);
    Outcome o = Run({"get", "--image", image, GuidText(c.guid), c.name});
    EXPECT_EQ(o.exitCode, 1);
    // Nothing may go to standard output, so a script that reads it cannot take the message for
    // data.
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_THAT(o.err, HasSubstr("Not Found"));
    EXPECT_THAT(o.err, HasSubstr(c.name));
  }
}

TEST_P(ImageFormTest, TextOutputNamesEveryVariableAndTheDescriptor) {
  SampleStore s = BuildSample(GetParam().form);
  std::string image = WriteFile("nvram.bin", s.image);
  Outcome list = Run({"list", "--image", image});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const char* name : {"Lang", "Counter", "Inline", "BootOnly", kUnicodeNameUtf8}) EXPECT_THAT(list.out, HasSubstr(name));
  // The deleted variable is left out of list, while the text of inspect below must name it,
  // because inspect shows the records and not just the visible variables.
  EXPECT_THAT(list.out, ::testing::Not(HasSubstr("Gone")));
  EXPECT_THAT(list.out, HasSubstr(GuidText(kGuidC)));

  Outcome inspect = Run({"inspect", "--image", image});
  ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
  for (const char* field : {"firstRecordOffset", "firstLive", "freePtr", "guidCount", "lastRecordSize", "Gone", "update"}) {
    EXPECT_THAT(inspect.out, HasSubstr(field));
  }
  // Both volume forms share one wording; only the raw store is told apart.
  EXPECT_THAT(inspect.out, HasSubstr(GetParam().form == Form::Raw ? "raw" : "firmware volume"));
}

// In the plain volume the 72-byte volume header and the 24-byte file header put the first record
// at 96. A raw store has neither and begins at 0.
INSTANTIATE_TEST_SUITE_P(Forms, ImageFormTest,
                         ::testing::Values(FormCase{"raw", Form::Raw, 0}, FormCase{"fv", Form::FirmwareVolume, 96},
                                           // 72 + 20 = 92, rounded up to 96, + 24
                                           FormCase{"fvext", Form::FirmwareVolumeWithExtendedHeader, 120}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- store size ------------------------------------------------------------------------------------

TEST_F(ReadCommandsTest, StoreSizeSelectsTheStoreInALargerFile) {
  StoreBuilder b(0x2000);
  // This is the only GUID in the table, so the record refers to entry 0, the last 16 bytes of the
  // 0x2000-byte store.
  b.Add(u"Lang", kGuidB, simtest::Bytes("fr"));
  std::vector<uint8_t> file = b.Image();
  // Bytes behind the store: its GUID table is then not at the end of the file.
  file.resize(0x3000, 0x00);
  std::string image = WriteFile("padded.bin", file);

  // 0x2000 and 8192 are the same size, which checks that the option takes hexadecimal and decimal
  // numbers.
  for (const char* size : {"0x2000", "8192"}) {
    json list = RunJson({"list", "--image", image, "--store-size", size, "--json"});
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["guid"], GuidText(kGuidB));
    json inspect = RunJson({"inspect", "--image", image, "--store-size", size, "--json"});
    EXPECT_EQ(inspect["store"]["size"], 0x2000);
  }
  // Without it the whole file is the store, and the GUID entry 0 is read from the padding.
  json whole = RunJson({"list", "--image", image, "--json"});
  ASSERT_EQ(whole.size(), 1u);
  // Entry 0 is now taken from the last 16 bytes of the 0x3000-byte file. They are zero padding, so
  // the GUID is all zeros although the record itself is found.
  EXPECT_EQ(whole[0]["guid"], "00000000-0000-0000-0000-000000000000");
}

TEST_F(ReadCommandsTest, FirmwareVolumeLengthIsTheDefaultStoreSize) {
  StoreBuilder b(0x3000);
  b.WithFvHeader(0x2000);
  // The GUID table of a 0x2000-byte store ends at 0x2000.
  b.SetGuidEntry(0, kGuidA);  // at the image's end: not the store's
  b.Add(u"Lang", kGuidA, simtest::Bytes("de"));
  std::vector<uint8_t> file = b.Image();
  EFI_GUID storeEntry = kGuidC;
  std::memcpy(file.data() + 0x2000 - 16, &storeEntry, 16);
  std::string image = WriteFile("fv.bin", file);

  json inspect = RunJson({"inspect", "--image", image, "--json"});
  EXPECT_EQ(inspect["store"]["size"], 0x2000);
  EXPECT_EQ(inspect["guids"], json::array({GuidText(kGuidC)}));
  json list = RunJson({"list", "--image", image, "--json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["guid"], GuidText(kGuidC));
  // A --store-size the length field contradicts would read the GUID table of no store (kGuidA): every
  // read command refuses it, and the size of the volume is still taken.
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"inspect", "--json"}, {"list", "--json"}, {"map", "--svg", "-"}}) {
    std::vector<std::string> args = {command[0], "--image", image, "--store-size", "0x3000"};
    args.insert(args.end(), command.begin() + 1, command.end());
    Outcome whole = Run(args);
    EXPECT_EQ(whole.exitCode, 1) << command[0] << ": " << whole.out;
    EXPECT_THAT(whole.err, HasSubstr("length 8192 differs from the store size 12288")) << command[0];
    EXPECT_THAT(whole.out, Not(HasSubstr(GuidText(kGuidA)))) << command[0];
  }
  Outcome get = Run({"get", "--image", image, "--store-size", "0x3000", GuidText(kGuidA), "Lang"});
  EXPECT_EQ(get.exitCode, 1);
  EXPECT_THAT(get.err, HasSubstr("differs from the store size"));
  EXPECT_EQ(RunJson({"list", "--image", image, "--store-size", "0x2000", "--json"}).size(), 1u);
}

// ---- stores with nothing or odd things in them --------------------------------------------------------

TEST_F(ReadCommandsTest, ErasedStoreHasNoRecordsAndNoVariables) {
  StoreBuilder b(0x2000);
  b.WithFvHeader();
  std::string image = WriteFile("erased.bin", b.Image());
  json inspect = RunJson({"inspect", "--image", image, "--json"});
  // With no record, the free space and firstLive both lie at the first record offset, 72 + 24 =
  // 96.
  EXPECT_EQ(inspect["store"]["freePtr"], 96);
  EXPECT_EQ(inspect["store"]["firstLive"], 96);
  EXPECT_EQ(inspect["store"]["guidCount"], 0);
  EXPECT_EQ(inspect["store"]["lastRecordSize"], 0);
  EXPECT_EQ(inspect["records"], json::array());
  EXPECT_EQ(inspect["guids"], json::array());
  EXPECT_EQ(RunJson({"list", "--image", image, "--json"}), json::array());
  // The text form prints nothing at all for an empty store, not even a heading, while the JSON
  // form prints an empty array.
  EXPECT_EQ(Run({"list", "--image", image}).out, "");
}

// The descriptor as the scan leaves it: a deleted first record moves firstLive behind it (and the walk
// starts there), and a record begun at the end and never committed is counted into freePtr.
TEST_F(ReadCommandsTest, InspectShowsFirstLiveAndAnUncommittedTail) {
  StoreBuilder b(0x2000);
  b.WithFvHeader();
  size_t deleted = b.AddVariable(VarDescription{.name = u"Old", .guid = kGuidA, .data = simtest::Bytes({1}), .deleted = true});
  size_t live = b.Add(u"New", kGuidB, simtest::Bytes({2}));
  // Taken before the next record is added: it is the end of New alone, while b.End() later
  // includes the uncommitted tail.
  size_t liveEnd = b.End();
  b.AddVariable(VarDescription{.name = u"Half", .guid = kGuidA, .data = simtest::Bytes({3, 3, 3}), .committed = false});
  std::string image = WriteFile("tail.bin", b.Image());

  json inspect = RunJson({"inspect", "--image", image, "--json"});
  EXPECT_EQ(deleted, 96u);
  EXPECT_EQ(inspect["store"]["firstRecordOffset"], 96);
  // The deleted record at 96 is passed over, so firstRecordOffset stays 96 and firstLive moves to
  // New.
  EXPECT_EQ(inspect["store"]["firstLive"], live);
  EXPECT_EQ(inspect["store"]["freePtr"], b.End());
  // The last record counted is New, and its span runs up to freePtr. It therefore includes the
  // bytes of the uncommitted Half, unlike the record's own size checked below.
  EXPECT_EQ(inspect["store"]["lastRecordSize"], b.End() - live);
  // Only New is left: Old lies in front of the walk's start and Half was never committed.
  ASSERT_EQ(inspect["records"].size(), 1u) << inspect.dump(2);
  EXPECT_EQ(inspect["records"][0]["offset"], live);
  EXPECT_EQ(inspect["records"][0]["size"], liveEnd - live);
  // The table holds kGuidA (index 0) and kGuidB (index 1); the scan counts up to the largest index used.
  EXPECT_EQ(inspect["store"]["guidCount"], 2);
  EXPECT_EQ(RunJson({"list", "--image", image, "--json"}).size(), 1u);
}

TEST_F(ReadCommandsTest, NamesThatNeedEscapingStayValidJson) {
  StoreBuilder b(0x2000);
  // Holds the characters that JSON must escape (quote, backslash, control characters) and two that
  // it need not, the slash and 0x7F.
  const std::u16string name = u"Quo\"te\\back\x01\ttab/\x7f";
  b.Add(name, kGuidA, simtest::Bytes({0x42}));
  std::string image = WriteFile("escape.bin", b.Image());
  json list = RunJson({"list", "--image", image, "--json"});
  ASSERT_EQ(list.size(), 1u);
  // The comparison is on the parsed value, so it does not matter which of the permitted escapes
  // the tool chose.
  EXPECT_EQ(list[0]["name"], "Quo\"te\\back\x01\ttab/\x7f");
  json inspect = RunJson({"inspect", "--image", image, "--json"});
  ASSERT_EQ(inspect["records"].size(), 1u);
  EXPECT_EQ(inspect["records"][0]["name"], "Quo\"te\\back\x01\ttab/\x7f");
}

// Scripts read the JSON line by line as well as whole: one variable or record per line.
TEST_F(ReadCommandsTest, JsonPutsOneVariableOrRecordPerLine) {
  StoreBuilder b(0x2000);
  b.Add(u"Lang", kGuidA, simtest::Bytes("eng"));
  b.Add(u"Tab\tQuote\"", kGuidB, simtest::Bytes({1}));
  std::string image = WriteFile("two.bin", b.Image());
  Outcome list = Run({"list", "--image", image, "--json"});
  // Compared as exact text, because parsing would hide line breaks, spacing and key order. A tab
  // in a name must come out as \t, or it would stand raw inside a JSON string.
  EXPECT_EQ(list.out, "[\n"
                      "  {\"guid\": \"" + GuidText(kGuidA) +
                          "\", \"name\": \"Lang\", \"attributes\": 7, \"size\": 3, \"data\": \"656e67\"},\n"
                          "  {\"guid\": \"" + GuidText(kGuidB) +
                          "\", \"name\": \"Tab\\tQuote\\\"\", \"attributes\": 7, \"size\": 1, \"data\": \"01\"}\n"
                          "]\n");
  Outcome inspect = Run({"inspect", "--image", image, "--json"});
  std::vector<std::string> lines;
  std::istringstream in(inspect.out);
  // Keeps only the part before the first colon, which identifies a line without its values. A line
  // without a colon, such as the closing bracket, is kept whole.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(lines, (std::vector<std::string>{"{", "  \"store\"", "  \"banks\"", "  \"records\"", "    {\"offset\"",
                                              "    {\"offset\"", "  ],", "  \"guids\"", "}"}))
      << inspect.out;
}

TEST_F(ReadCommandsTest, HeadWithoutTerminatorIsListedByInspectOnly) {
  StoreBuilder b(0x2000);
  b.Add(u"Good", kGuidA, simtest::Bytes({1}));
  // The name's terminator is left out, so the end of the name cannot be found. Such a record gives
  // list nothing to show, but it still takes space in the store.
  b.AddVariable(VarDescription{.name = u"Cut", .guid = kGuidA, .data = {}, .omitTerminator = true});
  std::string image = WriteFile("cut.bin", b.Image());
  json list = RunJson({"list", "--image", image, "--json"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Good");
  json inspect = RunJson({"inspect", "--image", image, "--json"});
  ASSERT_EQ(inspect["records"].size(), 2u);
  // The name is null because it cannot be read, but the GUID is still given: it does not depend on
  // the name's end.
  EXPECT_TRUE(inspect["records"][1]["name"].is_null());
  EXPECT_EQ(inspect["records"][1]["guid"], GuidText(kGuidA));
}

// Arbitrary bytes are a store the service reads without crashing; the commands answer 0 or 1 with a
// message, never a signal.
TEST_F(ReadCommandsTest, RandomBytesNeverCrashTheCommands) {
  // The fixed seed gives the same bytes in each run, so a failing round can be repeated.
  std::mt19937 random(20261222);
  for (int round = 0; round < 6; ++round) {
    std::vector<uint8_t> bytes(0x1000);
    for (uint8_t& x : bytes) x = static_cast<uint8_t>(random());
    // Even rounds are pure noise, odd rounds get record signatures on top, so both an early end
    // and a longer walk are tried.
    if (round % 2 == 1) {
      // Plausible record headers make the walk go further.
      for (size_t at = 0; at + 10 < bytes.size(); at += 40 + random() % 40) {
        // The loop stops 10 bytes before the end, so these writes stay inside the vector. The
        // steps are 40 to 79 bytes.
        std::memcpy(bytes.data() + at, "NVAR", 4);
        // The two bytes behind the signature give a size of 20 to 79. With steps of 40 to 79 some
        // records overlap the next one and others leave a gap.
        bytes[at + 4] = static_cast<uint8_t>(20 + random() % 60);
        bytes[at + 5] = 0;
      }
    }
    std::string image = WriteFile("random.bin", bytes);
    for (const char* command : {"inspect", "list"}) {
      SCOPED_TRACE(std::string(command) + " round " + std::to_string(round));
      Outcome o = Run({command, "--image", image, "--json"});
      EXPECT_TRUE(o.exitCode == 0 || o.exitCode == 1) << o.exitCode << " " << o.err;
      if (o.exitCode == 0) {
        // A status of 0 promises readable output, so even for random bytes the result must parse
        // as JSON.
        EXPECT_FALSE(json::parse(o.out, nullptr, false).is_discarded()) << o.out;
      } else {
        EXPECT_THAT(o.err, ::testing::Not(IsEmpty()));
      }
    }
  }
}

// ---- images the write commands made -------------------------------------------------------------------

TEST_F(ReadCommandsTest, ImageCreatedBySetHasValidHeadersAndReadsBack) {
  // The file does not exist yet. The set command has to create it with the given size, and the
  // checks below are on the headers it wrote.
  std::string image = (dir_ / "new.bin").string();
  Outcome set = Run({"set", "--image", image, "--store-size", "0x10000", GuidText(kGuidA), "Lang", "--attrs", "7",
                     "--hex", "656e67"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  std::string bytes = ReadFile(image);
  ASSERT_EQ(bytes.size(), 0x10000u);
  // Firmware-volume header: its 16-bit words sum to 0. File header: its bytes sum to 0 when the file
  // checksum byte (0xAA, offset 17) and the State byte are taken as 0; the State byte says "in use".
  uint16_t fvSum = 0;
  // The header is 72 bytes, which makes 36 little-endian words. The sum is cut to 16 bits at each
  // step, so a valid header ends at 0.
  for (size_t i = 0; i < 72; i += 2) fvSum = static_cast<uint16_t>(fvSum + (uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8));
  EXPECT_EQ(fvSum, 0);
  uint8_t fileSum = 0;
  // Adds the first 23 of the file header's 24 bytes, so the State byte at offset 95 is left out of
  // the sum.
  for (size_t i = 72; i < 72 + 23; ++i) fileSum = static_cast<uint8_t>(fileSum + uint8_t(bytes[i]));
  EXPECT_EQ(uint8_t(bytes[72 + 17]), 0xAA);
  // The loop also added the 0xAA at offset 17, which must count as 0, so it is taken off again
  // here.
  EXPECT_EQ(static_cast<uint8_t>(fileSum - 0xAA), 0);
  EXPECT_EQ(uint8_t(bytes[72 + 23]), BANK_STORED_IN_USE);

  json inspect = RunJson({"inspect", "--image", image, "--json"});
  EXPECT_EQ(inspect["store"]["size"], 0x10000);
  EXPECT_EQ(inspect["store"]["firstRecordOffset"], 96);
  // The boot's start-up wrote "HwErrRecSupport" before the set's own record.
  ASSERT_EQ(inspect["records"].size(), 2u);
  EXPECT_EQ(inspect["records"][0]["name"], "HwErrRecSupport");
  EXPECT_EQ(inspect["records"][1]["name"], "Lang");
  // The start-up's variable was written first, so its GUID has entry 0 and kGuidA entry 1.
  EXPECT_EQ(inspect["guids"], json::array({"8be4df61-93ca-11d2-aa0d-00e098032b8c", GuidText(kGuidA)}));
  Outcome get = Run({"get", "--image", image, GuidText(kGuidA), "Lang"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "656e67\n");

  // The delete runs on the same image, and the list after it shows that only Lang went: the
  // start-up's variable stays and is not written a second time.
  ASSERT_EQ(Run({"delete", "--image", image, GuidText(kGuidA), "Lang"}).exitCode, 0);
  json left = RunJson({"list", "--image", image, "--json"});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["name"], "HwErrRecSupport");
  Outcome gone = Run({"get", "--image", image, GuidText(kGuidA), "Lang"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_THAT(gone.err, HasSubstr("Not Found"));
}

// 0x1234 is 4660, which 4096 does not divide. The size is refused as a usage error, and the
// refusal must come before a file is created.
TEST_F(ReadCommandsTest, SetRefusesANewImageOfOddSize) {
  std::string image = (dir_ / "odd.bin").string();
  Outcome o = Run({"set", "--image", image, "--store-size", "0x1234", GuidText(kGuidA), "Lang", "--attrs", "7", "--hex", "00"});
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_THAT(o.err, HasSubstr("multiple of 4096"));
  EXPECT_FALSE(std::filesystem::exists(image));
}

// ---- errors ------------------------------------------------------------------------------------------

struct ErrorCase {
  const char* label;
  // The placeholders stand for paths because the cases are built before the test's directory
  // exists.
  std::vector<std::string> args;  // "IMAGE" is replaced by the good image, "BAD_FV" etc. by the others
  // 1 is for an image or store that cannot be used, 2 for a command line that is wrong in itself.
  int exitCode;
  const char* message;
};

class ReadCommandErrorsTest : public ReadCommandsTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ReadCommandErrorsTest, ClearMessageAndExitStatus) {
  StoreBuilder good(0x2000);
  good.WithFvHeader();
  good.Add(u"Lang", kGuidA, simtest::Bytes("eng"));
  StoreBuilder damaged(0x2000);
  damaged.WithFvHeader();
  // Makes the low byte of the header length 0x50, which is 80. The message must quote that number.
  damaged.Image()[48] = 0x50;  // header length must be 72
  StoreBuilder longVolume(0x2000);
  // The volume claims 0x4000 bytes in a file of 0x2000, so the store would reach past the end of
  // the file.
  longVolume.WithFvHeader(0x4000);
  StoreBuilder zeroVolume(0x2000);
  zeroVolume.WithFvHeader();
  // Clears the eight bytes of the volume's length field, so no default store size can be taken
  // from the header.
  std::memset(zeroVolume.Image().data() + 32, 0, 8);
  std::map<std::string, std::string> images = {
      {"IMAGE", WriteFile("good.bin", good.Image())},
      {"DAMAGED_FV", WriteFile("damaged.bin", damaged.Image())},
      {"LONG_FV", WriteFile("long.bin", longVolume.Image())},
      {"ZERO_FV", WriteFile("zero.bin", zeroVolume.Image())},
      {"EMPTY", WriteFile("empty.bin", std::string())},
      {"MISSING", (dir_ / "no-such-file.bin").string()},
      {"DIRECTORY", dir_.string()},
  };
  std::vector<std::string> args;
  // Only an argument that equals a key as a whole is replaced. Others, such as option names and
  // GUIDs, pass through unchanged.
  for (const std::string& a : GetParam().args) args.push_back(images.count(a) ? images[a] : a);
  Outcome o = Run(args);
  EXPECT_EQ(o.exitCode, GetParam().exitCode) << o.err;
  EXPECT_THAT(o.err, HasSubstr(GetParam().message));
  // Holds for each case: a refused command leaves standard output empty, so nothing half done
  // reaches a reader of it.
  EXPECT_THAT(o.out, IsEmpty());
}

// A well-formed GUID, so a case that uses it fails for its intended reason and not in the GUID
// parser.
const std::string kGuid = "11111111-2222-3333-4444-555555555555";

// A store size of 100 passes the headers by only 4 bytes, as the first record begins at 96. It is
// judged against the image and gives status 1, while 0 and "big" are refused as options with
// status 2. The braces case shows that only the bare GUID form is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadCommandErrorsTest,
    ::testing::Values(
        ErrorCase{"missing_file", {"list", "--image", "MISSING"}, 1, "No such file or directory"},
        ErrorCase{"missing_file_named", {"get", "--image", "MISSING", kGuid, "Lang"}, 1, "no-such-file.bin"},
        ErrorCase{"directory", {"inspect", "--image", "DIRECTORY"}, 1, "cannot read image"},
        ErrorCase{"empty_file", {"inspect", "--image", "EMPTY"}, 1, "is empty"},
        ErrorCase{"damaged_fv_header", {"list", "--image", "DAMAGED_FV"}, 1, "damaged header (header length 80"},
        ErrorCase{"fv_longer_than_file", {"list", "--image", "LONG_FV"}, 1, "the firmware volume's length"},
        ErrorCase{"fv_length_zero", {"list", "--image", "ZERO_FV"}, 1, "length field is 0"},
        ErrorCase{"store_size_beyond_file", {"list", "--image", "IMAGE", "--store-size", "0x4000"}, 1, "from --store-size"},
        ErrorCase{"store_size_below_headers", {"inspect", "--image", "IMAGE", "--store-size", "100"}, 1, "cannot hold"},
        ErrorCase{"store_size_zero", {"inspect", "--image", "IMAGE", "--store-size", "0"}, 2, "must not be 0"},
        ErrorCase{"store_size_not_a_number", {"inspect", "--image", "IMAGE", "--store-size", "big"}, 2, "not a number"},
        ErrorCase{"bad_guid", {"get", "--image", "IMAGE", "1111-2222", "Lang"}, 2, "'1111-2222' is not a GUID"},
        ErrorCase{"guid_with_braces", {"get", "--image", "IMAGE", "{" + kGuid + "}", "Lang"}, 2, "is not a GUID"},
        ErrorCase{"missing_name", {"get", "--image", "IMAGE", kGuid}, 2, "expected 2 arguments, got 1"},
        ErrorCase{"missing_image", {"get", kGuid, "Lang"}, 2, "missing option --image"},
        ErrorCase{"image_without_value", {"list", "--image"}, 2, "needs a value"},
        ErrorCase{"unknown_option", {"list", "--image", "IMAGE", "--raw"}, 2, "unknown option --raw"},
        ErrorCase{"extra_argument", {"list", "--image", "IMAGE", "more"}, 2, "expected 0 arguments"},
        ErrorCase{"bad_utf8_name", {"get", "--image", "IMAGE", kGuid, "\xff\xfe"}, 2, "not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.label); });

// The help is asked for without --image, so the request must be answered before required options
// are checked.
TEST_F(ReadCommandsTest, EveryReadCommandHasHelp) {
  for (const char* command : {"inspect", "list", "get"}) {
    SCOPED_TRACE(command);
    Outcome o = Run({command, "--help"});
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_THAT(o.out, HasSubstr(std::string("usage: smmvar ") + command));
    EXPECT_THAT(o.out, HasSubstr("--image FILE"));
    EXPECT_THAT(o.out, HasSubstr("--store-size N"));
  }
  EXPECT_THAT(Run({"help"}).out, HasSubstr("inspect"));
}

}  // namespace
