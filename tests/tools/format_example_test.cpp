// The worked example of docs/FORMAT.md, byte for byte: images built from the document's hex read, in
// the smmvar binary, as the document says they read; smmvar set writes the document's bytes into a
// new image; and every hex line used here appears in the document, so that the two cannot drift.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using nlohmann::json;

constexpr uint32_t kStoreSize = 0x4000;
constexpr uint32_t kFirstRecord = 0x60;  // 72-byte firmware-volume header + 24-byte file header
constexpr uint32_t kGuidEntry0 = kStoreSize - 16;
constexpr const char* kGuidText = "dec0de00-1234-4a5b-8c6d-0123456789ab";

// A run of bytes at a store offset, as the document writes it.
struct Piece {
  uint32_t offset;
  const char* hex;
};

// The header lines that are not all zero; bytes 0x00-0x5F are zero otherwise.
const std::vector<Piece> kHeaderLines = {
    {0x0020, "00 40 00 00 00 00 00 00 5F 46 56 48 00 00 00 00"},
    {0x0030, "48 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
    {0x0050, "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0"},
};
constexpr const char* kGuidEntry = "00 DE C0 DE 34 12 5B 4A 8C 6D 01 23 45 67 89 AB";
constexpr const char* kDemo = "4E 56 41 52 14 00 FF FF FF 83 00 44 65 6D 6F 00 01 02 03 04";
constexpr const char* kDemoLinked = "4E 56 41 52 14 00 14 00 00 83 00 44 65 6D 6F 00 01 02 03 04";
constexpr const char* kDemoUpdate = "4E 56 41 52 0E 00 FF FF FF 88 05 06 07 08";
constexpr const char* kDemoChecksummed = "4E 56 41 52 18 00 FF FF FF 93 00 44 65 6D 6F 00 01 02 03 04 01 C1 04 00";
constexpr size_t kChecksumByte = 21;  // inside kDemoChecksummed

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The example store: zero headers with the document's non-zero lines, the records, erased free
// space, GUID-table entry 0.
std::vector<uint8_t> ExampleImage(const std::vector<Piece>& records) {
  std::vector<uint8_t> image(kStoreSize, 0xFF);
  std::fill(image.begin(), image.begin() + kFirstRecord, 0);
  std::vector<Piece> pieces = kHeaderLines;
  pieces.insert(pieces.end(), records.begin(), records.end());
  pieces.push_back({kGuidEntry0, kGuidEntry});
  for (const Piece& p : pieces) {
    std::vector<uint8_t> bytes = FromHex(p.hex);
    std::copy(bytes.begin(), bytes.end(), image.begin() + p.offset);
  }
  return image;
}

// A record as inspect --json shows it: the head record of "Demo" or an update record of its chain.
json Record(uint32_t offset, uint32_t size, uint32_t flags, json next, bool head) {
  return {{"offset", offset},
          {"size", size},
          {"flags", flags},
          {"next", next},
          {"update", !head},
          {"live", true},
          {"name", head ? json("Demo") : json(nullptr)},
          {"guid", head ? json(kGuidText) : json(nullptr)}};
}

class FormatExample : public simtest::SmmvarCommandTest {
 protected:
  std::string WriteImage(const std::vector<uint8_t>& bytes) { return WriteFile("example.bin", bytes); }

  json RunJson(const std::vector<std::string>& args) {
    simtest::ProcessOutcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return json::parse(o.out, nullptr, false);
  }
};

struct ReadCase {
  const char* label;
  std::vector<uint8_t> image;
  uint32_t freePtr;
  uint32_t lastRecordSize;
  int guidCount;
  json records;
  const char* data;  // null: the store reads as empty
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

std::vector<uint8_t> WithBadChecksum() {
  std::vector<uint8_t> image = ExampleImage({{kFirstRecord, kDemoChecksummed}});
  image[kFirstRecord + kChecksumByte] ^= 0x03;  // C1 -> C2
  return image;
}

const ReadCase kReadCases[] = {
    {"head record", ExampleImage({{kFirstRecord, kDemo}}), 0x74, 20, 1,
     json::array({Record(0x60, 20, 0x83, nullptr, true)}), "01020304"},
    {"linked update", ExampleImage({{kFirstRecord, kDemoLinked}, {0x74, kDemoUpdate}}), 0x82, 14, 1,
     json::array({Record(0x60, 20, 0x83, 0x14, true), Record(0x74, 14, 0x88, nullptr, false)}), "05060708"},
    {"checksum", ExampleImage({{kFirstRecord, kDemoChecksummed}}), 0x78, 24, 1,
     json::array({Record(0x60, 24, 0x93, nullptr, true)}), "01020304"},
    {"wrong checksum", WithBadChecksum(), kFirstRecord, 0, 0, json::array(), nullptr},
};

class FormatExampleRead : public FormatExample, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FormatExampleRead, ReadsAsTheDocumentSays) {
  const ReadCase& c = GetParam();
  std::string image = WriteImage(c.image);

  json inspect = RunJson({"inspect", "--image", image, "--json"});
  json store = {{"format", "firmware-volume"}, {"size", kStoreSize},     {"firstRecordOffset", kFirstRecord},
                {"firstLive", kFirstRecord},   {"freePtr", c.freePtr},   {"guidCount", c.guidCount},
                {"lastRecordSize", c.lastRecordSize}};
  EXPECT_EQ(inspect["store"], store) << inspect.dump(2);
  EXPECT_EQ(inspect["banks"], json({{"count", 1}, {"states", json::array({0xF0})}, {"current", 0}, {"usable", true}}));
  EXPECT_EQ(inspect["records"], c.records) << inspect["records"].dump(2);
  EXPECT_EQ(inspect["guids"], c.guidCount == 0 ? json::array() : json::array({kGuidText}));

  json list = RunJson({"list", "--image", image, "--json"});
  json expectedList = json::array();
  if (c.data != nullptr) {
    expectedList.push_back(
        {{"guid", kGuidText}, {"name", "Demo"}, {"attributes", 0x07}, {"size", 4}, {"data", c.data}});
  }
  EXPECT_EQ(list, expectedList) << list.dump(2);

  simtest::ProcessOutcome get = Run({"get", "--image", image, kGuidText, "Demo"});
  if (c.data != nullptr) {
    EXPECT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(get.out, std::string(c.data) + "\n");
  } else {
    EXPECT_EQ(get.exitCode, 1);
    EXPECT_THAT(get.err, HasSubstr("Not Found"));
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FormatExampleRead, ::testing::ValuesIn(kReadCases));

std::vector<uint8_t> BytesAt(const std::string& file, uint32_t offset, size_t size) {
  std::string bytes = simtest::ReadFileBytes(file);
  if (bytes.size() < offset + size) return {};
  return std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + size);
}

TEST_F(FormatExample, SetWritesTheDocumentsBytes) {
  std::string image = (dir_ / "new.bin").string();
  simtest::ProcessOutcome created =
      Run({"set", "--image", image, "--store-size", "0x4000", kGuidText, "Demo", "--attrs", "7", "--hex", "01020304"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  // Start-up wrote "HwErrRecSupport" first (29 bytes, GUID entry 0); "Demo" follows with GUID index 1.
  constexpr uint32_t kAfterStartUp = kFirstRecord + 29;
  constexpr size_t kGuidIndexByte = 10;
  std::vector<uint8_t> demo = FromHex(kDemo);
  demo[kGuidIndexByte] = 1;
  EXPECT_EQ(BytesAt(image, kAfterStartUp, 20), demo);
  EXPECT_EQ(BytesAt(image, kGuidEntry0 - 16, 16), FromHex(kGuidEntry));
  // The header fields the store reads (smmvar writes a complete header around them).
  EXPECT_EQ(BytesAt(image, 0x20, 12), FromHex("00 40 00 00 00 00 00 00 5F 46 56 48"));
  EXPECT_EQ(BytesAt(image, 0x30, 2), FromHex("48 00"));
  EXPECT_EQ(BytesAt(image, 0x34, 2), FromHex("00 00"));
  EXPECT_EQ(BytesAt(image, 0x5F, 1), FromHex("F0"));

  simtest::ProcessOutcome updated =
      Run({"set", "--image", image, kGuidText, "Demo", "--attrs", "7", "--hex", "05060708"});
  ASSERT_EQ(updated.exitCode, 0) << updated.err;
  std::vector<uint8_t> linked = FromHex(kDemoLinked);
  linked[kGuidIndexByte] = 1;
  EXPECT_EQ(BytesAt(image, kAfterStartUp, 20), linked);
  EXPECT_EQ(BytesAt(image, kAfterStartUp + 20, 14), FromHex(kDemoUpdate));
  EXPECT_EQ(BytesAt(image, kAfterStartUp + 34, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST(FormatDocument, HoldsTheHexOfTheExample) {
  std::string doc = simtest::ReadFileBytes(std::string(SMMVAR_SOURCE_DIR) + "/docs/FORMAT.md");
  ASSERT_FALSE(doc.empty());
  for (const Piece& line : kHeaderLines) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "0x%04X: ", line.offset);
    EXPECT_THAT(doc, HasSubstr(std::string(prefix) + line.hex));
  }
  for (const char* hex : {kGuidEntry, kDemo, kDemoLinked, kDemoUpdate, kDemoChecksummed}) {
    EXPECT_THAT(doc, HasSubstr(hex));
  }
}

}  // namespace
