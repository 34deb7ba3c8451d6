// smmvar boot: the firmware's start-up on an image, as a command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "core/variable_store.h"
#include "harness/store_builder.h"
#include "support/test_io.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

class BootCommand : public simtest::SmmvarCommandTest {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  json Boot(std::vector<std::string> args) {
    args.insert(args.begin(), "boot");
    args.push_back("--json");
    simtest::ProcessOutcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return json::parse(o.out, nullptr, false);
  }
};

// A defaults file: a store image holding "StdDefaults", whose data is a store with "Timeout".
std::vector<uint8_t> DefaultsFile() {
  simtest::StoreBuilder standard(0x1000);
  standard.Add(u"Timeout", simtest::kGuidA, {5, 0});
  simtest::StoreBuilder file(0x4000);
  file.Add(StdDefaultsName, DefaultsStoreGuid, standard.Image());
  return file.Image();
}

TEST_F(BootCommand, FirstBootWritesWhatStartUpMustAndASecondBootNothing) {
  json first = Boot({"--image", Path("nv.img"), "--store-size", "0x10000"});
  EXPECT_EQ(first["entryStatus"], "Success");
  EXPECT_EQ(first["currentBank"], 0);
  EXPECT_EQ(first["nvStore"]["size"], 0x10000);
  EXPECT_EQ(first["volatileStore"]["size"], 0x10000);
  // In the NV store only what start-up must write; the Secure Boot state is published as volatile
  // variables.
  ASSERT_FALSE(first["variables"].empty());
  EXPECT_EQ(first["variables"][0]["name"], "HwErrRecSupport");
  for (size_t i = 1; i < first["variables"].size(); ++i) {
    EXPECT_EQ(first["variables"][i]["attributes"].get<int>() & 1, 0) << first["variables"][i]["name"];
  }
  EXPECT_EQ(first["saved"], true);
  const std::string before = ReadFile("nv.img");
  json second = Boot({"--image", Path("nv.img")});
  EXPECT_EQ(second["saved"], false);
  EXPECT_EQ(ReadFile("nv.img"), before);
}

TEST_F(BootCommand, MissingStandardDefaultsAreRebuiltFromTheDefaultsFile) {
  WriteFile(Path("defaults.bin"), DefaultsFile());
  json booted = Boot({"--image", Path("nv.img"), "--store-size", "0x10000", "--defaults", Path("defaults.bin")});
  EXPECT_EQ(booted["defaults"]["missing"], true);
  EXPECT_EQ(booted["defaults"]["rebuilt"], true);
  std::vector<std::string> names;
  for (const json& v : booted["variables"]) names.push_back(v["name"]);
  // The default view lists Timeout; the NV store now holds StdDefaults itself.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"StdDefaults", "Timeout", "HwErrRecSupport"}));
  // From now on the defaults are there: the next boot rebuilds nothing.
  json again = Boot({"--image", Path("nv.img"), "--defaults", Path("defaults.bin")});
  EXPECT_EQ(again["defaults"]["missing"], false);
  EXPECT_EQ(again["saved"], false);
}

TEST_F(BootCommand, RefusesWhatItCannotBoot) {
  WriteFile("random.img", std::string(0x4000, '\x5A'));
  simtest::ProcessOutcome o = Run({"boot", "--image", Path("random.img")});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("firmware-volume header"));
  o = Run({"boot", "--image", Path("nv.img"), "--defaults", Path("absent.bin")});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("--defaults"));
  o = Run({"boot", "--image", Path("nv.img"), "--mode", "0x100000000"});
  EXPECT_EQ(o.exitCode, 2);
}

}  // namespace

namespace {

// The variables of earlier boot phases reach a booting command: a variable-entry HOB gathered into
// "OrvPeiVarStr" by run, and the reference firmware's variable store imported by boot.
TEST_F(BootCommand, EarlierBootPhasesReachTheService) {
  const std::string ovmf = "/usr/share/OVMF/OVMF_VARS.ms.fd";
  if (!std::filesystem::exists(ovmf)) GTEST_SKIP() << "the ovmf package is not installed";
  json booted = Boot({"--image", Path("nv.img"), "--store-size", "0x40000", "--store-hob", ovmf});
  std::vector<std::string> names;
  for (const json& v : booted["variables"]) names.push_back(v["name"]);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"Boot0000", "Timeout", "PlatformLang", "ConOut"}));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("PK"))) << "stored without the signed descriptor";

  WriteFile(Path("script.txt"), std::string("get 01368881-c4ad-4b1d-b631-d57a8ec8db6b OrvPeiVarStr\n"));
  simtest::ProcessOutcome run =
      Run({"run", "--image", Path("nv.img"), "--pei-var", "12345678-9abc-4def-8001-020304050607:Foo:0102", "--json",
           Path("script.txt")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json line = json::parse(run.out.substr(0, run.out.find('\n')), nullptr, false);
  EXPECT_EQ(line["status"], "EFI_SUCCESS") << run.out;
  EXPECT_THAT(line["data"].get<std::string>(), HasSubstr("46006f006f000000" "0102")) << "the entry's name and data";
}

}  // namespace
