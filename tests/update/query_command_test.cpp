// smmvar query and the two-bank image file: the tool chooses the current bank by the bank states,
// shows both banks in inspect, and answers QueryVariableInfo's three sizes.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/flash_part.h"
#include "harness/torture.h"

namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0x4DEF, {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}};
// The same bits as --attrs 7, so the query asks about the store that holds the records written
// here.
constexpr UINT32 kNv = 0x07;
// 16384 bytes; the --store-size argument and the maximumStorageSize text below repeat this value
// and must change with it.
constexpr uint32_t kStoreSize = 0x4000;

// Runs the tool through the shell with stderr merged into stdout, so error texts can be searched
// in the returned string too.
std::string RunSmmvar(const std::string& args, int* status) {
  std::string cmd = std::string(SMMVAR_BINARY) + " " + args + " 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 512> buf;
  while (pipe != nullptr && fgets(buf.data(), buf.size(), pipe) != nullptr) out += buf.data();
  int rc = pipe != nullptr ? pclose(pipe) : -1;
  *status = WEXITSTATUS(rc);
  return out;
}

// A two-bank image whose current bank is the backup one (a reclaim switched the banks).
std::string TwoBankImageAfterReclaim(const std::string& fileName) {
  torture::SimNvPlatform p(2, kStoreSize);
  EXPECT_FALSE(EFI_ERROR(p.Boot(p.FreshFlash())));
  uint64_t erases = 0;
  // Each pass replaces the 500-byte value, which uses up the bank until a reclaim erases blocks;
  // the limit of 1000 keeps the loop from running forever if none does.
  for (unsigned i = 0; erases == 0 && i < 1000; ++i) {
    EXPECT_EQ(p.Set(u"Churn", kVendor, kNv, std::vector<UINT8>(500, static_cast<UINT8>(i))), EFI_SUCCESS);
    erases = p.Part().Counters().blocksErased;
  }
  // Written after the switch, so this record exists only in the new current bank, and finding it
  // shows that the tool read that bank.
  EXPECT_EQ(p.Set(u"Small", kVendor, kNv, {1, 2, 3}), EFI_SUCCESS);
  EXPECT_EQ(p.RequestsNeedingErase(), 0u);
  std::string path = testing::TempDir() + fileName;
  std::vector<UINT8> bytes = p.Part().Save();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

TEST(QueryCommand, AnswersTheThreeSizesOfTheCurrentBank) {
  std::string path = TwoBankImageAfterReclaim("query_two_banks.bin");
  int status = 0;
  std::string out = RunSmmvar("query --image " + path + " --banks 2 --store-size 0x4000 --attrs 7 --json", &status);
  EXPECT_EQ(status, 0) << out;
  // Three records after compaction: Churn (10 + 1 + 6 + 500), Small (10 + 1 + 6 + 3) and the start-up's
  // HwErrRecSupport (10 + 1 + 16 + 2); two GUID-table entries and one more kept free.
  UINT64 remaining = kStoreSize - 96 - 517 - 20 - 29 - 48;
  EXPECT_NE(out.find("\"maximumStorageSize\": 16384"), std::string::npos) << out;
  // With the numbers above, remaining is 16384 - 710 = 15674, and the largest variable is 15674 -
  // 26 = 15648, well under the 0xFFFF cap.
  EXPECT_NE(out.find("\"remainingStorageSize\": " + std::to_string(remaining)), std::string::npos) << out;
  EXPECT_NE(out.find("\"maximumVariableSize\": " + std::to_string(remaining - 26)), std::string::npos) << out;
  out = RunSmmvar("query --image " + path + " --banks 2 --attrs 1", &status);
  // Attributes 1 lack bit 0x02, so the query itself is refused and the tool exits with 1; leaving
  // out --attrs altogether exits with 2.
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Invalid Parameter"), std::string::npos) << out;
  out = RunSmmvar("query --image " + path + " --banks 2", &status);
  EXPECT_EQ(status, 2) << out;
}

TEST(QueryCommand, InspectShowsBothBanksAndReadsTheCurrentOne) {
  std::string path = TwoBankImageAfterReclaim("inspect_two_banks.bin");
  int status = 0;
  std::string out = RunSmmvar("inspect --image " + path + " --banks 2", &status);
  EXPECT_EQ(status, 0) << out;
  // Going from 0xf0 to 0xe0 only clears bit 0x10, so a bank can be marked deleted without an
  // erase.
  EXPECT_NE(out.find("bank 0 (main): state 0xe0, deleted"), std::string::npos) << out;
  EXPECT_NE(out.find("bank 1 (backup): state 0xf0, in use, current"), std::string::npos) << out;
  out = RunSmmvar("inspect --image " + path + " --banks 2 --json", &status);
  // JSON gives the states in decimal: 224 is 0xe0 and 240 is 0xf0.
  EXPECT_NE(out.find("\"banks\": {\"count\": 2, \"states\": [224, 240], \"current\": 1, \"usable\": true}"),
            std::string::npos)
      << out;
  out = RunSmmvar("list --image " + path + " --banks 2", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Small"), std::string::npos) << out;
}

}  // namespace
