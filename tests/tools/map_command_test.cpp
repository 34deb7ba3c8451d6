// smmvar map, run as the real binary on images built by the store builder: the SVG is parsed as XML
// (by Python's xml.dom.minidom, a parser of its own) and its elements are checked against the store.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/record_format.h"
#include "harness/store_builder.h"
#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using simtest::kGuidA;
using simtest::kGuidB;
using simtest::StoreBuilder;
using simtest::UpdateDescription;
using simtest::VarDescription;

// Prints one line per bank, region, record and update link of the SVG, in document order; fails
// (exit status 1 and a Python error) when the file is not well-formed XML or not an SVG document.
constexpr const char* kSvgReader = R"(
import sys, xml.dom.minidom
document = xml.dom.minidom.parse(sys.argv[1])
assert document.documentElement.tagName == 'svg', document.documentElement.tagName
for e in document.getElementsByTagName('*'):
    kind = e.getAttribute('class')
    if kind == 'bank':
        print('bank', e.getAttribute('data-bank'), e.getAttribute('data-state'), e.getAttribute('data-current'))
    elif kind in ('record', 'region'):
        print(kind, e.getAttribute('data-kind'), e.getAttribute('data-offset'), e.getAttribute('data-size'))
    elif kind == 'link':
        print('link', e.getAttribute('data-from'), e.getAttribute('data-to'))
)";

constexpr uint32_t kStoreSize = 0x2000;

std::string Hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// An image and what its map must show.
struct MapImage {
  std::vector<uint8_t> bytes;
  std::vector<std::string> options;  // besides --image and --svg
  std::vector<std::string> banks;    // "bank INDEX STATE CURRENT"
  // Per bank: the record lines ("record KIND OFFSET SIZE") and the links ("link FROM TO").
  std::vector<std::vector<std::string>> records;
  std::vector<std::vector<std::string>> links;
};

// The record lines of records lying back to back from their first offset to `end`.
std::vector<std::string> RecordLines(const std::vector<std::pair<const char*, size_t>>& records, size_t end) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t next = i + 1 < records.size() ? records[i + 1].second : end;
    lines.push_back(std::string("record ") + records[i].first + " " + Hex(records[i].second) + " " +
                    std::to_string(next - records[i].second));
  }
  return lines;
}

std::string Link(size_t from, size_t to) { return "link " + Hex(from) + " " + Hex(to); }

MapImage EmptyStore() {
  StoreBuilder b(kStoreSize);
  b.WithFvHeader(0, 0, 0xF0);
  return {b.Image(), {}, {"bank 0 0xf0 true"}, {{}}, {{}}};
}

MapImage LiveDeletedAndUpdated() {
  StoreBuilder b(kStoreSize);
  b.WithFvHeader(0, 0, 0xF0);
  const size_t lang = b.Add(u"Lang", kGuidA, simtest::Bytes("eng"));
  const size_t gone = b.AddVariable(VarDescription{.name = u"Gone", .guid = kGuidA, .data = simtest::Bytes({1}), .deleted = true});
  const size_t counter = b.Add(u"Counter", kGuidA, simtest::Bytes({1}));
  const size_t update1 = b.AddUpdate(counter, UpdateDescription{.data = simtest::Bytes({2})});
  const size_t update2 = b.AddUpdate(counter, UpdateDescription{.data = simtest::Bytes({3, 3})});
  // A variable deleted after an update: its head is marked deleted, the update keeps its own flags.
  const size_t old = b.Add(u"Old", kGuidB, simtest::Bytes({4}));
  const size_t oldUpdate = b.AddUpdate(old, UpdateDescription{.data = simtest::Bytes({5})});
  b.Delete(old);
  // Markup characters and a control character in a name must not break the XML.
  const size_t markup = b.Add(u"A<&\"'>\x01z", kGuidB, simtest::Bytes({6}));
  return {b.Image(),
          {},
          {"bank 0 0xf0 true"},
          {RecordLines({{"live", lang},
                        {"deleted", gone},
                        {"superseded", counter},
                        {"superseded", update1},
                        {"live", update2},
                        {"deleted", old},
                        {"deleted", oldUpdate},
                        {"live", markup}},
                       b.End())},
          {{Link(counter, update1), Link(update1, update2), Link(old, oldUpdate)}}};
}

MapImage TwoBanksWithTheBackupCurrent() {
  StoreBuilder main(kStoreSize);
  main.WithFvHeader(0, 0, 0xE0);  // deleted: a reclaim moved the store to the backup bank
  const size_t stale = main.Add(u"Stale", kGuidA, simtest::Bytes({1}));
  const size_t staleUpdate = main.AddUpdate(stale, UpdateDescription{.data = simtest::Bytes({2})});
  StoreBuilder backup(kStoreSize);
  backup.WithFvHeader(0, 0, 0xF0);
  const size_t fresh = backup.Add(u"Stale", kGuidA, simtest::Bytes({2}));
  std::vector<uint8_t> bytes = main.Image();
  bytes.insert(bytes.end(), backup.Image().begin(), backup.Image().end());
  return {bytes,
          {"--banks", "2"},
          {"bank 0 0xe0 false", "bank 1 0xf0 true"},
          {RecordLines({{"superseded", stale}, {"live", staleUpdate}}, main.End()), RecordLines({{"live", fresh}}, backup.End())},
          {{Link(stale, staleUpdate)}, {}}};
}

MapImage TornRecords() {
  StoreBuilder b(kStoreSize);
  b.WithFvHeader(0, 0, 0xF0);
  const size_t counter = b.Add(u"Counter", kGuidA, simtest::Bytes({1}));
  // An update cut short before its signature was programmed, then one whose link was never written.
  const size_t torn = b.AddUpdate(counter, UpdateDescription{.data = simtest::Bytes({2}), .committed = false, .link = false});
  const size_t unlinked = b.AddUpdate(counter, UpdateDescription{.data = simtest::Bytes({3}), .link = false});
  const size_t lang = b.Add(u"Lang", kGuidB, simtest::Bytes("de"));
  // A variable begun at the end and never committed.
  const size_t half = b.AddVariable(VarDescription{.name = u"Half", .guid = kGuidA, .data = simtest::Bytes({4, 4}), .committed = false});
  return {b.Image(),
          {},
          {"bank 0 0xf0 true"},
          {RecordLines({{"live", counter}, {"uncommitted", torn}, {"unlinked", unlinked}, {"live", lang}, {"uncommitted", half}},
                       b.End())},
          {{}}};
}

// A crafted link from one head record to another: only update records continue a chain, so both
// variables stay live and no link is drawn, as the service reads them.
MapImage LinkToAnotherHead() {
  StoreBuilder b(kStoreSize);
  b.WithFvHeader(0, 0, 0xF0);
  const size_t bait = b.Add(u"Bait", kGuidA, simtest::Bytes({1}));
  const size_t secret = b.Add(u"Secret", kGuidB, simtest::Bytes({2, 2}));
  b.Link(bait, secret);
  return {b.Image(), {}, {"bank 0 0xf0 true"}, {RecordLines({{"live", bait}, {"live", secret}}, b.End())}, {{}}};
}

struct MapCase {
  const char* label;
  std::function<MapImage()> image;
};
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.label; }

class MapCommandTest : public simtest::SmmvarCommandTest, public ::testing::WithParamInterface<MapCase> {
 protected:
  // The lines kSvgReader prints for the SVG file.
  std::vector<std::string> SvgLines(const std::string& svg) {
    simtest::ProcessOutcome o = simtest::RunProcess("/usr/bin/env", {"python3", "-c", kSvgReader, svg}, dir_);
    EXPECT_EQ(o.exitCode, 0) << "not a well-formed SVG document: " << o.err;
    std::vector<std::string> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_P(MapCommandTest, EveryRecordIsOneElementOfItsKindAndTheRegionsCoverEachBank) {
  const MapImage image = GetParam().image();
  const std::string path = WriteFile("nvram.bin", image.bytes);
  const std::string svg = (dir_ / "map.svg").string();
  std::vector<std::string> args = {"map", "--image", path, "--svg", svg};
  args.insert(args.end(), image.options.begin(), image.options.end());
  simtest::ProcessOutcome o = Run(args);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, IsEmpty());

  std::vector<std::string> banks;
  std::vector<std::vector<std::string>> records, links;
  std::vector<uint64_t> covered;
  for (const std::string& line : SvgLines(svg)) {
    std::istringstream fields(line);
    std::string what, kind, offset, size;
    fields >> what >> kind >> offset >> size;
    if (what == "bank") {
      banks.push_back(line);
      records.emplace_back();
      links.emplace_back();
      covered.push_back(0);
      continue;
    }
    ASSERT_FALSE(banks.empty()) << line << " outside a bank";
    if (what == "link") {
      links.back().push_back(line);
      continue;
    }
    // Records and regions lie back to back from offset 0: together they are the whole store.
    EXPECT_EQ(std::stoull(offset, nullptr, 16), covered.back()) << line;
    covered.back() = std::stoull(offset, nullptr, 16) + std::stoull(size);
    if (what == "record") records.back().push_back(line);
  }
  EXPECT_EQ(banks, image.banks);
  EXPECT_EQ(records, image.records);
  EXPECT_EQ(links, image.links);
  EXPECT_EQ(covered, std::vector<uint64_t>(image.banks.size(), kStoreSize));

  // "-" writes the same picture to standard output.
  args[4] = "-";
  EXPECT_EQ(Run(args).out, ReadFile(svg));
}

INSTANTIATE_TEST_SUITE_P(Images, MapCommandTest,
                         ::testing::Values(MapCase{"empty_store", EmptyStore},
                                           MapCase{"live_deleted_and_updated", LiveDeletedAndUpdated},
                                           MapCase{"two_banks_backup_current", TwoBanksWithTheBackupCurrent},
                                           MapCase{"torn_records", TornRecords},
                                           MapCase{"link_to_another_head", LinkToAnotherHead}),
                         [](const auto& info) { return std::string(info.param.label); });

// Arbitrary bytes are a store too: the map draws them (as well-formed XML) or says why it cannot.
TEST_F(MapCommandTest, RandomBytesGiveAPictureOrAMessage) {
  std::mt19937 random(20261223);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<uint8_t> bytes(kStoreSize);
    for (uint8_t& x : bytes) x = static_cast<uint8_t>(random());
    if (round % 2 == 1) {
      // Plausible record headers, some of them linked, make the walk and the chains go further.
      for (size_t at = 0; at + 10 < bytes.size(); at += 30 + random() % 60) {
        std::memcpy(bytes.data() + at, "NVAR", 4);
        bytes[at + 4] = static_cast<uint8_t>(20 + random() % 60);
        bytes[at + 5] = 0;
        if (random() % 2 == 0) bytes[at + 7] = bytes[at + 8] = 0;
      }
    }
    const std::string image = WriteFile("random.bin", bytes);
    const std::string svg = (dir_ / "random.svg").string();
    simtest::ProcessOutcome o = Run({"map", "--image", image, "--svg", svg});
    ASSERT_TRUE(o.exitCode == 0 || o.exitCode == 1) << o.exitCode << " " << o.err;
    if (o.exitCode == 0) {
      EXPECT_THAT(SvgLines(svg), ::testing::Contains(HasSubstr("bank 0")));
    } else {
      EXPECT_THAT(o.err, ::testing::Not(IsEmpty()));
    }
  }
}

// ---- bad input ---------------------------------------------------------------------------------------

struct BadMapCase {
  const char* label;
  std::vector<std::string> args;  // "IMAGE", "DAMAGED" and "SVG" stand for files of the scratch folder
  int exitCode;
  const char* message;
};
void PrintTo(const BadMapCase& c, std::ostream* os) { *os << c.label; }

class BadMapInputTest : public simtest::SmmvarCommandTest, public ::testing::WithParamInterface<BadMapCase> {};

TEST_P(BadMapInputTest, RefusedInWordsWithoutWritingAPicture) {
  StoreBuilder good(kStoreSize);
  good.WithFvHeader();
  good.Add(u"Lang", kGuidA, simtest::Bytes("eng"));
  StoreBuilder damaged(kStoreSize);
  damaged.WithFvHeader();
  damaged.Image()[48] = 0x50;  // header length must be 72
  const std::map<std::string, std::string> files = {
      {"IMAGE", WriteFile("good.bin", good.Image())},
      {"DAMAGED", WriteFile("damaged.bin", damaged.Image())},
      {"SVG", (dir_ / "map.svg").string()},
  };
  std::vector<std::string> args;
  for (const std::string& a : GetParam().args) args.push_back(files.count(a) ? files.at(a) : a);
  simtest::ProcessOutcome o = Run(args);
  EXPECT_EQ(o.exitCode, GetParam().exitCode) << o.err;
  EXPECT_THAT(o.err, HasSubstr(GetParam().message));
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(files.at("SVG")));
  EXPECT_EQ(ReadFile("good.bin"), std::string(good.Image().begin(), good.Image().end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadMapInputTest,
    ::testing::Values(
        BadMapCase{"without_svg", {"map", "--image", "IMAGE"}, 2, "missing option --svg"},
        BadMapCase{"svg_without_name", {"map", "--image", "IMAGE", "--svg="}, 2, "--svg needs a file name"},
        BadMapCase{"without_image", {"map", "--svg", "SVG"}, 2, "missing option --image"},
        BadMapCase{"extra_argument", {"map", "--image", "IMAGE", "--svg", "SVG", "more"}, 2, "expected 0 arguments"},
        BadMapCase{"three_banks", {"map", "--image", "IMAGE", "--svg", "SVG", "--banks", "3"}, 2, "--banks must be 1 or 2"},
        BadMapCase{"missing_image", {"map", "--image", "missing.bin", "--svg", "SVG"}, 1, "No such file or directory"},
        BadMapCase{"damaged_header", {"map", "--image", "DAMAGED", "--svg", "SVG"}, 1, "damaged header (header length 80"},
        BadMapCase{"two_banks_in_one", {"map", "--image", "IMAGE", "--banks", "2", "--svg", "SVG"}, 1, "fewer than 2 stores"},
        BadMapCase{"svg_over_the_image", {"map", "--image", "IMAGE", "--svg", "IMAGE"}, 1, "is the image file itself"},
        BadMapCase{"svg_in_a_missing_folder", {"map", "--image", "IMAGE", "--svg", "/nonexistent/map.svg"}, 1,
                   "cannot write '/nonexistent/map.svg'"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
