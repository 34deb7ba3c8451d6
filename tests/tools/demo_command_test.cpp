// smmvar demo, run as the real binary: it runs to the end, its JSON lines carry every step and the
// checks it makes, the image it keeps boots, and its store maps are well-formed SVG documents.
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_io.h"

namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Prints the root element's name and the number of record elements; fails on anything that is not
// well-formed XML.
constexpr const char* kSvgReader = R"(
import sys, xml.dom.minidom
document = xml.dom.minidom.parse(sys.argv[1])
records = [e for e in document.getElementsByTagName('*') if e.getAttribute('class') == 'record']
print(document.documentElement.tagName, len(records))
)";

class DemoCommand : public simtest::SmmvarCommandTest {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The JSON lines of a run that must succeed.
  std::vector<json> JsonLines(std::vector<std::string> args) {
    args.insert(args.begin(), "demo");
    args.push_back("--json");
    simtest::ProcessOutcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    std::vector<json> lines;
    std::istringstream text(o.out);
    for (std::string line; std::getline(text, line);) {
      lines.push_back(json::parse(line, nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << line;
    }
    return lines;
  }

  static const json& Step(const std::vector<json>& lines, const std::string& name) {
    for (const json& line : lines) {
      if (line.value("step", "") == name) return line;
    }
    static const json none;
    ADD_FAILURE() << "no step " << name;
    return none;
  }

  // "svg N" for a well-formed SVG file with N records.
  std::string ReadSvg(const std::string& path) const {
    simtest::ProcessOutcome o = simtest::RunProcess("/usr/bin/env", {"python3", "-c", kSvgReader, path}, dir_);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return o.out;
  }
};

TEST_F(DemoCommand, RunsToTheEndAndKeepsTheImageAndBothMaps) {
  simtest::ProcessOutcome o = Run({"demo", "--image", Path("pc.img"), "--svg", Path("map.svg")});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Every check held"));
  // The maps: before the reclaim the bank is full of superseded records, after it compacted.
  EXPECT_THAT(ReadSvg(Path("map-before.svg")), ::testing::StartsWith("svg "));
  EXPECT_THAT(ReadSvg(Path("map.svg")), ::testing::StartsWith("svg "));
  EXPECT_NE(ReadFile("map-before.svg"), ReadFile("map.svg"));
  // The kept image is the PC's NVRAM: the firmware boots it and finds the variables the demo wrote.
  o = Run({"boot", "--image", Path("pc.img"), "--banks", "2", "--json"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const json booted = json::parse(o.out);
  std::vector<std::string> names;
  for (const json& v : booted["variables"]) names.push_back(v["name"]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"StdDefaults", "Boot0000", "Boot0001", "Boot0002", "BootOrder", "ConIn",
                                              "ConOut", "EventLog"}));
  EXPECT_EQ(booted["saved"], false);
  // The boot variables hold the UEFI encodings: EFI_LOAD_OPTION and device-path nodes (type, subtype,
  // 16-bit length, fields little-endian), assembled here by hand.
  const std::string global = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
  const std::string boot0000 =
      "01000000" "7a00"                                              // LOAD_OPTION_ACTIVE, path list length 122
      "550045004600490020004f0053000000"                             // "UEFI OS"
      "02010c00" "d041030a" "00000000"                               // PciRoot(0x0): ACPI, _HID PNP0A03, _UID 0
      "01010600" "02" "1f"                                           // Pci(0x1F,0x2): function, device
      "03120a00" "0000" "ffff" "0000"                                // Sata(0x0,0xFFFF,0x0)
      "04012a00" "01000000" "0008000000000000" "0000100000000000"    // HD(1,GPT,...,0x800,0x100000)
      "159d7a3cb0268f4ea15d9e02446b7c31" "02" "02"                   //   signature, GPT, GUID signature
      "04043000" "5c004500460049005c0042004f004f0054005c00"          // \EFI\BOOT\ ...
      "42004f004f0054005800360034002e00450046004900" "0000"          //   BOOTX64.EFI
      "7fff0400";                                                    // End of the entire path
  const std::string conOut = "02010c00d041030a00000000" "01010600" "0002" "02030800" "00010180" "7fff0400";
  for (const auto& [name, hex] : {std::pair{"Boot0000", boot0000}, std::pair{"ConOut", conOut}}) {
    o = Run({"get", "--image", Path("pc.img"), "--banks", "2", global, name});
    ASSERT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, hex + "\n") << name;
  }
}

TEST_F(DemoCommand, JsonLinesHoldEveryStepAndItsChecks) {
  const std::vector<json> lines = JsonLines({"--image", Path("pc.img"), "--svg", Path("map.svg")});
  std::vector<std::string> steps;
  for (const json& line : lines) steps.push_back(line.value("step", ""));
  EXPECT_THAT(steps, ElementsAre("factory", "list", "newBootOption", "powerCut", "reclaim", "query", "secureBoot",
                                 "fullStore", "flashCost", "result"));

  EXPECT_EQ(Step(lines, "factory")["defaultsRebuilt"], true);
  // The defaults show through the default view; the boot variables come from the NV store.
  std::map<std::string, std::string> from;
  for (const json& v : Step(lines, "list")["variables"]) from[v["name"]] = v["from"];
  EXPECT_EQ(from["Setup"], "defaults");
  EXPECT_EQ(from["Timeout"], "defaults");
  EXPECT_EQ(from["PlatformLang"], "defaults");
  EXPECT_EQ(from["Boot0000"], "NV store");

  // The power cut: BootOrder reads as one of its two values, nothing else changed.
  const json& cut = Step(lines, "powerCut");
  EXPECT_EQ(cut["held"], true);
  EXPECT_THAT(std::string(cut["bootOrderReads"]), ::testing::AnyOf("old", "new"));
  EXPECT_EQ(cut["changedVariables"], json::array());
  EXPECT_GT(cut["cutAfterBytes"], 0);
  EXPECT_LT(cut["cutAfterBytes"], cut["firstProgramBytes"]);

  const json& reclaim = Step(lines, "reclaim");
  EXPECT_NE(reclaim["bankBefore"], reclaim["bankAfter"]);
  EXPECT_GT(reclaim["erases"], 0);
  EXPECT_LT(reclaim["usedAfter"], reclaim["usedBefore"]);
  EXPECT_EQ(Step(lines, "query")["lastWriteKept"], true);

  // Crash dumps fill the store until one answers Out of Resources; nothing else changed, and once the
  // dumps are deleted their space is back and a new boot option fits.
  const json& full = Step(lines, "fullStore");
  EXPECT_EQ(full["refusedStatus"], "Out of Resources");
  EXPECT_GT(full["dumpsWritten"], 10);
  EXPECT_EQ(full["dumpsKept"], full["dumpsWritten"]);
  EXPECT_EQ(full["changedVariables"], json::array());
  EXPECT_EQ(full["changedAfterReboot"], json::array());
  EXPECT_LT(full["remainingFull"], full["dumpSize"]);
  EXPECT_GE(full["remainingAfterDelete"], full["remainingAtStart"]);
  EXPECT_THAT(std::string(full["bootOrder"]), ::testing::StartsWith("0003,"));
  EXPECT_EQ(full["held"], true);

  // Every operation of the cost table carries its flash cost.
  for (const json& row : Step(lines, "flashCost")["rows"]) {
    for (const char* key : {"operation", "calls", "bytesProgrammed", "programOperations", "erases", "flashMilliseconds"}) {
      EXPECT_TRUE(row.contains(key)) << key << " in " << row.dump();
    }
  }
  EXPECT_EQ(Step(lines, "result")["held"], true);
}

// The chapter's keys and .auth files come from openssl and efitools, which the test command installs.
TEST_F(DemoCommand, SecureBootChapterEnrolsFromSetupModeToUserMode) {
  const std::vector<json> lines = JsonLines({});
  const json& chapter = Step(lines, "secureBoot");
  ASSERT_FALSE(chapter.contains("skipped")) << chapter["skipped"];
  // The embedded defaults put the fresh image in Setup Mode.
  EXPECT_EQ(chapter["before"]["modeName"], "Setup Mode");
  EXPECT_EQ(chapter["before"]["setupMode"], 1);
  EXPECT_EQ(chapter["afterEnrolment"]["modeName"], "User Mode");
  EXPECT_EQ(chapter["after"], json({{"deploymentMode", 0}, {"modeName", "User Mode"}, {"setupMode", 0}, {"secureBoot", 1}}));
  std::vector<std::pair<std::string, std::string>> calls;
  for (const json& op : chapter["operations"]) calls.emplace_back(op["operation"], op["status"]);
  EXPECT_THAT(calls, ElementsAre(std::pair{"boot", "Success"}, std::pair{"SetVariable KEK KEK.auth", "Success"},
                                 std::pair{"SetVariable db db.auth", "Success"}, std::pair{"SetVariable PK PK.auth", "Success"},
                                 std::pair{"SetVariable PK PK.auth (replay)", "Security Violation"},
                                 std::pair{"reboot", "Success"}));
  // The refused replay programs nothing; the cost table carries the chapter's calls.
  EXPECT_EQ(chapter["operations"][4]["bytesProgrammed"], 0);
  std::vector<std::string> costed;
  for (const json& row : Step(lines, "flashCost")["rows"]) {
    if (row["stepNumber"] == 7) costed.push_back(row["operation"]);
  }
  EXPECT_THAT(costed, ::testing::Contains("SetVariable PK PK.auth (replay)"));
  std::filesystem::remove_all(std::filesystem::path(std::string(Step(lines, "result")["svgAfter"])).parent_path());
}

TEST_F(DemoCommand, WithoutOptionsTheImageIsRemovedAndTheMapsKept) {
  const std::vector<json> lines = JsonLines({});
  const json& result = Step(lines, "result");
  EXPECT_TRUE(result["image"].is_null());
  const std::filesystem::path before = std::string(result["svgBefore"]);
  const std::filesystem::path after = std::string(result["svgAfter"]);
  EXPECT_TRUE(std::filesystem::exists(before));
  EXPECT_TRUE(std::filesystem::exists(after));
  ASSERT_EQ(before.parent_path(), after.parent_path());
  // Only the pictures stay in the demo's temporary folder.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(after.parent_path())) left.push_back(entry.path().filename());
  EXPECT_THAT(left, ::testing::UnorderedElementsAre(before.filename().string(), after.filename().string()));
  std::filesystem::remove_all(after.parent_path());
}

TEST_F(DemoCommand, BadOptionsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"demo", "--bogus"}, {"demo", "extra"}, {"demo", "--svg", ""}, {"demo", "--image"},
      {"demo", "--image", Path("same.svg"), "--svg", Path("same.svg")},
  };
  for (const std::vector<std::string>& args : cases) {
    simtest::ProcessOutcome o = Run(args);
    EXPECT_EQ(o.exitCode, 2) << ::testing::PrintToString(args) << ": " << o.err;
    EXPECT_FALSE(o.err.empty());
  }
}

}  // namespace
