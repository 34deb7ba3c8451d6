// smmvar set / delete, run as the real binary on image files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "harness/store_builder.h"
#include "update/store_header.h"

namespace {

namespace fs = std::filesystem;
// This is the text form of gEfiGlobalVariableGuid: commands name the variable with this string,
// and the checks read it back through the binary constant.
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The command goes through the shell without quoting, so paths in args must not contain spaces.
// Output is dropped and only the exit code counts; -1 means the command did not exit normally, for
// example because a signal ended it.
int RunSmmvar(const std::string& args) {
  std::string command = std::string(SMMVAR_BINARY) + " " + args + " >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The variable as a fresh start reads it from the image file's NV store.
std::optional<std::vector<uint8_t>> ReadVariable(const fs::path& p, const std::u16string& name, const EFI_GUID& guid,
                                                 UINT32* attributes = nullptr) {
  return simtest::ReadBankVariable(ReadFile(p), name, guid, attributes);
}

// The process id in the directory name keeps test processes running at the same time apart. The
// image file is not created here, so each test starts without one and its first set has to make
// it.
class WriteCommands : public ::testing::Test {
 protected:
  WriteCommands() : dir_(fs::temp_directory_path() / ("smmvar-write-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    image_ = dir_ / "nvram.bin";
  }
  ~WriteCommands() override { fs::remove_all(dir_); }
  std::string Image() const { return "--image " + image_.string(); }
  fs::path dir_;
  fs::path image_;
};

TEST_F(WriteCommands, MissingImageIsCreatedAndWritesLandInIt) {
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 7 --hex 0100 --store-size 0x10000"), 0);
  ASSERT_TRUE(fs::exists(image_));
  EXPECT_EQ(fs::file_size(image_), 0x10000u);
  std::vector<uint8_t> bytes = ReadFile(image_);
  EXPECT_EQ(StoreHeaderLength(bytes.data()), FV_HEADER_LENGTH);
  UINT32 attributes = 0;
  EXPECT_EQ(ReadVariable(image_, u"BootOrder", gEfiGlobalVariableGuid, &attributes), (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(attributes, 0x07u);

  // The GUID and name come before --image here, so options and positional arguments may be mixed.
  // Appending 02 00 to the stored 01 00 gives four bytes.
  EXPECT_EQ(RunSmmvar("set " + kGlobal + " BootOrder " + Image() + " --attrs 7 --hex 0200 --append"), 0);
  EXPECT_EQ(ReadVariable(image_, u"BootOrder", gEfiGlobalVariableGuid), (std::vector<uint8_t>{1, 0, 2, 0}));

  // The temporary stream is closed at the end of this statement, so the data is in the file before
  // the command reads it.
  std::ofstream(dir_ / "data.bin", std::ios::binary) << "hello";
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " Boot0001 --attrs 0x7 --file " + (dir_ / "data.bin").string()), 0);
  EXPECT_EQ(ReadVariable(image_, u"Boot0001", gEfiGlobalVariableGuid), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));

  EXPECT_EQ(RunSmmvar("delete " + Image() + " " + kGlobal + " BootOrder"), 0);
  EXPECT_EQ(ReadVariable(image_, u"BootOrder", gEfiGlobalVariableGuid), std::nullopt);
  EXPECT_TRUE(ReadVariable(image_, u"Boot0001", gEfiGlobalVariableGuid).has_value());
}

// Exit code 1 stands for a request that was understood but failed, and 2 for a command line that
// cannot be used, such as a bad GUID, no data or an odd number of hex digits.
TEST_F(WriteCommands, RefusalsAndUsageErrors) {
  ASSERT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 7 --hex 0100"), 0);
  std::vector<uint8_t> before = ReadFile(image_);
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 6 --hex 0100"), 1);  // attribute table
  EXPECT_EQ(RunSmmvar("delete " + Image() + " " + kGlobal + " Missing"), 1);                     // not found
  // The two failed requests must leave the file the same byte for byte.
  EXPECT_EQ(ReadFile(image_), before);
  EXPECT_EQ(RunSmmvar("set " + Image() + " not-a-guid BootOrder --attrs 7 --hex 00"), 2);
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 7"), 2);  // no data
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 7 --hex 0"), 2);
  // Unlike set, delete does not succeed on an image that is absent.
  EXPECT_EQ(RunSmmvar("delete --image " + (dir_ / "absent.bin").string() + " " + kGlobal + " X"), 1);
}

TEST_F(WriteCommands, VolatileWriteIsLostWithTheCommand) {
  ASSERT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootOrder --attrs 7 --hex 0100"), 0);
  std::vector<uint8_t> before = ReadFile(image_);
  EXPECT_EQ(RunSmmvar("set " + Image() + " " + kGlobal + " BootNext --attrs 6 --hex 0100"), 1);  // table wants 0x07
  // This GUID is not bound by the attribute table, so attributes 6, which lack the non-volatile
  // bit 1, are accepted. The command succeeds, yet the value lives only in its memory and the
  // image file stays as it was.
  EXPECT_EQ(RunSmmvar("set " + Image() + " 12345678-1234-1234-1234-123456789abc Temp --attrs 6 --hex 01"), 0);
  EXPECT_EQ(ReadFile(image_), before);
}

}  // namespace
