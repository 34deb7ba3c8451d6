// smmvar inspect, list and get on images built by the store builder, run as a subprocess.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/store_builder.h"

using namespace simtest;

namespace {

struct Outcome {
  int exitCode;
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReadCommandsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("smmvar_read_" + std::to_string(::getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& file, const std::vector<uint8_t>& bytes) {
    std::string path = (dir_ / file).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  Outcome Smmvar(const std::string& args) {
    std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    std::string command = std::string(SMMVAR_BINARY) + " " + args + " >" + out + " 2>" + err;
    int status = std::system(command.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
  }

  // A store with an ASCII and a UTF-16 name, an updated variable, a deleted one and an uncommitted one.
  std::vector<uint8_t> SampleStore(bool firmwareVolume, size_t size = 0x4000) {
    StoreBuilder b(size);
    if (firmwareVolume) b.WithFvHeader();
    b.AddVariable({.name = u"Lang", .guid = kGuidA, .data = Bytes("eng"), .attributes = 0x07});
    size_t counter = b.AddVariable({.name = u"Counter", .guid = kGuidB, .data = Bytes({1}), .attributes = 0x03});
    b.AddUpdate(counter, {.data = Bytes({0xAB, 0xCD})});
    b.AddVariable({.name = u"Gone", .guid = kGuidA, .deleted = true});
    b.AddVariable({.name = u"Wide\u0101", .guid = kGuidC, .data = Bytes({0}), .inlineGuid = true});
    b.AddVariable({.name = u"Torn", .guid = kGuidA, .data = Bytes({7}), .committed = false});
    return b.Image();
  }

  std::filesystem::path dir_;
};

TEST_F(ReadCommandsTest, ListAndGetOnARawStore) {
  std::string image = Write("raw.bin", SampleStore(false));
  Outcome list = Smmvar("list --image " + image + " --json");
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("{\"guid\": \"11111111-2222-3333-4444-555555555555\", \"name\": \"Lang\", \"attributes\": 7, "
                          "\"size\": 3, \"data\": \"656e67\"}"),
            std::string::npos)
      << list.out;
  EXPECT_NE(list.out.find("\"name\": \"Counter\", \"attributes\": 3, \"size\": 2, \"data\": \"abcd\""), std::string::npos);
  EXPECT_NE(list.out.find("\"name\": \"Wide\u0101\""), std::string::npos);
  EXPECT_EQ(list.out.find("Gone"), std::string::npos);
  EXPECT_EQ(list.out.find("Torn"), std::string::npos);
  EXPECT_LT(list.out.find("Lang"), list.out.find("Counter"));

  Outcome get = Smmvar("get " + std::string("A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90") + " Counter --image " + image);
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "abcd\n");
  Outcome raw = Smmvar("get --raw --image " + image + " 11111111-2222-3333-4444-555555555555 Lang");
  ASSERT_EQ(raw.exitCode, 0) << raw.err;
  EXPECT_EQ(raw.out, "eng");
}

TEST_F(ReadCommandsTest, InspectAFirmwareVolumeImage) {
  std::string image = Write("fv.bin", SampleStore(true));
  Outcome r = Smmvar("inspect --image " + image + " --json");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\"store\": {\"size\": 16384, \"firstRecordOffset\": 96, \"firstLive\": 96,"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"guidCount\": 2"), std::string::npos);
  EXPECT_NE(r.out.find("{\"offset\": 96, \"size\": 19, \"flags\": 131, \"next\": null, \"update\": false, \"live\": true, "
                       "\"name\": \"Lang\", \"guid\": \"11111111-2222-3333-4444-555555555555\"}"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"update\": true, \"live\": true, \"name\": null, \"guid\": null"), std::string::npos);
  EXPECT_NE(r.out.find("\"live\": false, \"name\": \"Gone\""), std::string::npos);
  EXPECT_NE(r.out.find("\"guids\": [\"11111111-2222-3333-4444-555555555555\", \"a1b2c3d4-e5f6-0718-293a-4b5c6d7e8f90\"]"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Torn"), std::string::npos);
  Outcome text = Smmvar("inspect --image " + image);
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("firmware volume"), std::string::npos);
  Outcome get = Smmvar("get --image " + image + " 11111111-2222-3333-4444-555555555555 Lang");
  EXPECT_EQ(get.out, "656e67\n");
}

TEST_F(ReadCommandsTest, StoreSizeOption) {
  std::vector<uint8_t> bytes = SampleStore(false, 0x2000);
  bytes.resize(0x3000, 0xFF);  // more than the store: the GUID table is at 0x2000
  std::string image = Write("padded.bin", bytes);
  Outcome wrong = Smmvar("get --image " + image + " 11111111-2222-3333-4444-555555555555 Lang");
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find("Not Found"), std::string::npos) << wrong.err;
  Outcome right = Smmvar("get --store-size 0x2000 --image " + image + " 11111111-2222-3333-4444-555555555555 Lang");
  EXPECT_EQ(right.exitCode, 0) << right.err;
  Outcome tooBig = Smmvar("list --store-size 0x4000 --image " + image);
  EXPECT_EQ(tooBig.exitCode, 1);
  EXPECT_NE(tooBig.err.find("exceeds the file"), std::string::npos) << tooBig.err;
}

TEST_F(ReadCommandsTest, ErrorsAreClear) {
  std::string image = Write("raw.bin", SampleStore(false));
  struct Case {
    std::string args;
    int exitCode;
    std::string message;
  } cases[] = {
      {"get --image " + image + " 11111111-2222-3333-4444-555555555555 Missing", 1, "Not Found"},
      {"get --image " + image + " not-a-guid Lang", 2, "not a GUID"},
      {"get --image " + image + " 11111111-2222-3333-4444-555555555555", 2, "expected 2 arguments"},
      {"list", 2, "missing option --image"},
      {"list --image " + (dir_ / "absent.bin").string(), 1, "cannot read image"},
      {"inspect --image " + Write("empty.bin", {}), 1, "no store"},
      {"list --image " + image + " --store-size banana", 2, "--store-size"},
  };
  for (const Case& c : cases) {
    Outcome r = Smmvar(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
}

TEST_F(ReadCommandsTest, FirmwareVolumeLongerThanTheFile) {
  StoreBuilder b(0x1000);
  b.WithFvHeader(0x8000);
  b.Add(u"Lang", kGuidA, Bytes("x"));
  std::string image = Write("short.bin", b.Image());
  Outcome r = Smmvar("list --image " + image);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("firmware volume length"), std::string::npos) << r.err;
  Outcome ok = Smmvar("list --store-size 4096 --image " + image);
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_NE(ok.out.find("Lang"), std::string::npos);
}

TEST_F(ReadCommandsTest, ArbitraryBytesNeverCrashTheReader) {
  std::vector<uint8_t> junk(0x1000);
  uint32_t x = 12345;
  for (auto& byte : junk) {
    x = x * 1103515245 + 12345;
    byte = static_cast<uint8_t>(x >> 16);
  }
  std::string image = Write("junk.bin", junk);
  EXPECT_EQ(Smmvar("inspect --image " + image).exitCode, 0);
  EXPECT_EQ(Smmvar("list --image " + image + " --json").exitCode, 0);
}

}  // namespace
