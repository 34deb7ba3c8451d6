// What the commands that write an image must never do to a user's data, run as the real binary: write
// an image another command is writing, read or write the stale bank of a two-bank image, reformat an
// image of another format, leave a failed nvram command's input changed, or show two different
// names as one. Also the smaller faults of the same commands: a folder as a script, escape sequences
// reaching the terminal, a message cut at a NUL, columns that shift, a file with no usable bank.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "harness/store_builder.h"
#include "support/test_io.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using nlohmann::json;
using Outcome = simtest::ProcessOutcome;

constexpr const char* kGuid = "11111111-2222-3333-4444-555555555555";
constexpr const char* kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr EFI_GUID kTestGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr const char* kOvmfVars = "/usr/share/OVMF/OVMF_VARS_4M.ms.fd";

class ImageSafetyTest : public simtest::SmmvarCommandTest {
 protected:
  // A one-bank image of 64 KiB holding Lang, made by smmvar set.
  std::string OneBankImage(const std::string& name = "one.img") {
    const std::string path = (dir_ / name).string();
    Outcome o = Run({"set", "--image", path, "--store-size", "0x10000", kGuid, "Lang", "--attrs", "7", "--hex", "656e67"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return path;
  }
  // A two-bank image of 64 KiB banks whose reclaim moved the store to bank 1 (bank 0 is stale): Lang,
  // and Log, updated 70 times with 1 KiB values; its newest value is kLastLog.
  std::string ReclaimedTwoBankImage() {
    const std::string image = (dir_ / "two.img").string();
    EXPECT_EQ(Run({"set", "--image", image, "--banks", "2", "--store-size", "0x10000", kGuid, "Lang", "--attrs", "7",
                   "--hex", "656e67"}).exitCode, 0);
    std::string script;
    for (int i = 0; i < 70; ++i) {
      char value[8];
      std::snprintf(value, sizeof value, "%02x", i);
      script += std::string("set ") + kGuid + " Log 7 " + value + std::string(2048, 'a') + "\n";
    }
    Outcome run = RunScript(image, script, {"--banks", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    json inspect = json::parse(Run({"inspect", "--image", image, "--json"}).out);
    EXPECT_EQ(inspect["banks"]["count"], 2);
    EXPECT_EQ(inspect["banks"]["current"], 1) << "no reclaim moved the store";
    return image;
  }
  const std::string kLastLog = "45" + std::string(2048, 'a') + "\n";

  Outcome RunScript(const std::string& image, const std::string& script, std::vector<std::string> extra = {}) {
    const std::string path = WriteFile("script.txt", script);
    std::vector<std::string> args = {"run", "--image", image};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return Run(args);
  }
};

// ---- one writer at a time -------------------------------------------------------------------------

// A running writer holds the lock file beside the image; every other command that may write the image
// refuses at once, names the image, and leaves every file as it was.
TEST_F(ImageSafetyTest, SecondWriterRefusesAtOnceWhileTheImageIsInUse) {
  const std::string image = OneBankImage();
  const std::string from = WriteFile("from.img", ReadFile(image));
  const int held = ::open((image + ".smmvar-lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::string before = ReadFile(image);
  const std::vector<std::vector<std::string>> writers = {
      {"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "01"},
      {"delete", "--image", image, kGuid, "Lang"},
      {"boot", "--image", image},
      {"run", "--image", image, WriteFile("empty.txt", "")},
      {"nvram", "merge", "--image", image, "--from", from},
      {"nvram", "switch", "--image", image, "--main", "0xffff0000", "--size", "0x10000"},
      {"demo", "--image", image},
      {"convert", "--from", from, "--to", image, "--format", "nvar"},
  };
  for (const std::vector<std::string>& args : writers) {
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 1) << args[0] << ": " << o.err;
    EXPECT_THAT(o.err, HasSubstr("image '" + image + "' is in use")) << args[0];
    EXPECT_EQ(ReadFile(image), before) << args[0];
  }
  // Readers take no lock.
  EXPECT_EQ(Run({"get", "--image", image, kGuid, "Lang"}).out, "656e67\n");
  ::close(held);
  EXPECT_EQ(Run({"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "01"}).exitCode, 0);
  // The lock file goes when its writer has finished.
  EXPECT_FALSE(std::filesystem::exists(image + ".smmvar-lock"));
}

// ---- the new file that replaces an image ----------------------------------------------------------

// A file already at the new file's name (left by a killed command, or planted there as a link to
// another file) is never written through: the image goes to a file of its own, and the other file
// keeps its bytes.
TEST_F(ImageSafetyTest, LeftoverNewFileIsNeverWrittenThrough) {
  for (const bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    const std::string image = OneBankImage(symbolic ? "sym.img" : "hard.img");
    const std::string victim = WriteFile(symbolic ? "victim-sym.txt" : "victim-hard.txt", "keep me\n");
    const std::string leftover = image + ".smmvar-new";
    if (symbolic) {
      std::filesystem::create_symlink(victim, leftover);
    } else {
      std::filesystem::create_hard_link(victim, leftover);
    }
    Outcome o = Run({"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "01"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_TRUE(simtest::ReadFileBytes(victim) == "keep me\n") << "the linked file was written through";
    EXPECT_FALSE(std::filesystem::is_symlink(image));
    EXPECT_EQ(Run({"get", "--image", image, kGuid, "X"}).out, "01\n");
    EXPECT_EQ(Run({"get", "--image", image, kGuid, "Lang"}).out, "656e67\n");
  }
}

// A lock file that is a link to another file (planted, or left as a link) is never written through
// either: the command's process number goes into a lock file of its own.
TEST_F(ImageSafetyTest, LockFileThatIsALinkIsNeverWrittenThrough) {
  for (const bool symbolic : {false, true}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    const std::string image = OneBankImage(symbolic ? "lsym.img" : "lhard.img");
    const std::string victim = WriteFile(symbolic ? "lvictim-sym.txt" : "lvictim-hard.txt", "keep me\n");
    const std::string lock = image + ".smmvar-lock";
    if (symbolic) {
      std::filesystem::create_symlink(victim, lock);
    } else {
      std::filesystem::create_hard_link(victim, lock);
    }
    Outcome o = Run({"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "01"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(simtest::ReadFileBytes(victim), "keep me\n");
    EXPECT_EQ(Run({"get", "--image", image, kGuid, "X"}).out, "01\n");
  }
}

// The new file is on the disk before it replaces the image, and the replacement is on the disk
// before the command answers: a power cut after Success finds the new image, never an empty file.
TEST_F(ImageSafetyTest, NewImageReachesTheDiskBeforeAndAfterItsRename) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is missing";
  const std::string image = OneBankImage();
  const std::string trace = (dir_ / "trace.txt").string();
  Outcome o = simtest::RunProcess("/usr/bin/strace", {"-f", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                                      // The leak check of a sanitizer build cannot run under ptrace.
                                                      "-E", "ASAN_OPTIONS=detect_leaks=0",
                                                      SMMVAR_BINARY, "set", "--image", image, kGuid, "X", "--attrs", "7",
                                                      "--hex", "01"},
                                  dir_);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  std::vector<std::string> calls;
  std::istringstream lines(simtest::ReadFileBytes(trace));
  for (std::string line; std::getline(lines, line);) {
    for (const char* call : {"fdatasync(", "fsync(", "rename"}) {
      if (line.find(call) != std::string::npos) {
        calls.push_back(call[0] == 'r' ? "rename" : "sync");
        break;
      }
    }
  }
  const auto rename = std::find(calls.begin(), calls.end(), "rename");
  ASSERT_NE(rename, calls.end()) << simtest::ReadFileBytes(trace);
  EXPECT_NE(std::find(calls.begin(), rename, "sync"), rename) << "no sync of the new file before its rename";
  EXPECT_NE(std::find(rename, calls.end(), "sync"), calls.end()) << "no sync of the folder after the rename";
}

// ---- the layout of a two-bank image ---------------------------------------------------------------

// A two-bank image (the demo's layout) whose reclaim moved the store to the backup bank: the bank at
// offset 0 is stale (deleted). Without --banks every command reads and writes the current bank.
TEST_F(ImageSafetyTest, TwoBankImageIsReadAndWrittenThroughItsCurrentBank) {
  const std::string image = ReclaimedTwoBankImage();
  ASSERT_FALSE(HasFailure());
  const std::string last = kLastLog;
  EXPECT_EQ(Run({"get", "--image", image, "--banks", "2", kGuid, "Log"}).out, last);
  Outcome get = Run({"get", "--image", image, kGuid, "Log"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, last);

  Outcome set = Run({"set", "--image", image, kGuid, "After", "--attrs", "7", "--hex", "0a0b"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Run({"get", "--image", image, "--banks", "2", kGuid, "After"}).out, "0a0b\n");
  EXPECT_EQ(Run({"get", "--image", image, kGuid, "Log"}).out, last);

  // A --banks 1 or a --store-size the file contradicts is refused, by readers and writers alike.
  const std::string before = ReadFile(image);
  const std::vector<std::vector<std::string>> contradicting = {
      {"get", "--image", image, "--banks", "1", kGuid, "Log"},
      {"list", "--image", image, "--banks", "1"},
      {"set", "--image", image, "--banks", "1", kGuid, "X", "--attrs", "7", "--hex", "01"},
      {"list", "--image", image, "--store-size", "0x8000"},
      {"inspect", "--image", image, "--store-size", "0x4000"},
  };
  for (const std::vector<std::string>& args : contradicting) {
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 1) << args[0] << " " << args[3];
    EXPECT_THAT(o.err, HasSubstr("contradicts")) << args[0] << " " << args[3];
    EXPECT_THAT(o.out, IsEmpty()) << args[0];
  }
  EXPECT_EQ(ReadFile(image), before);
}

// A two-bank image whose volume headers lie about their length (one damaged field, or a crafted file)
// no longer shows the layout; it is never taken for one bank, which would read and write the stale
// bank: every command refuses and asks for --banks.
TEST_F(ImageSafetyTest, TwoBankImageWithALyingVolumeLengthIsNotTakenForOneBank) {
  const std::string image = ReclaimedTwoBankImage();
  ASSERT_FALSE(HasFailure());
  const std::string reclaimed = ReadFile(image);
  const struct {
    const char* name;
    size_t offset;  // of the volume length field changed
    uint64_t length;
  } cases[] = {
      {"backup bank's volume shorter", 0x10000 + 0x20, 0x8000},
      {"main bank's volume as long as the file", 0x20, 0x20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = reclaimed;
    for (int i = 0; i < 8; ++i) bytes[c.offset + i] = static_cast<char>(c.length >> (8 * i));
    WriteFile("two.img", bytes);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"get", "--image", image, kGuid, "Log"}, {"set", "--image", image, kGuid, "After", "--attrs", "7", "--hex", "0a"}}) {
      SCOPED_TRACE(args[0]);
      Outcome o = Run(args);
      EXPECT_EQ(o.exitCode, 1) << o.out;
      EXPECT_THAT(o.err, HasSubstr("--banks"));
    }
    EXPECT_TRUE(ReadFile(image) == bytes) << "the image was changed";
  }
}

// ---- images of another format -------------------------------------------------------------------

// OVMF's variable store (enrolled Microsoft keys) and unknown bytes are not NVAR stores: the writing
// commands say what they found and change nothing, unless --format asks for an empty store.
TEST_F(ImageSafetyTest, ForeignImageIsRefusedUnlessFormatIsGiven) {
  if (!std::filesystem::exists(kOvmfVars)) GTEST_SKIP() << kOvmfVars << " is missing (Debian package ovmf)";
  const std::string ovmf = WriteFile("OVMF_VARS.fd", simtest::ReadFileBytes(kOvmfVars));
  std::string noise(0x10000, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 7919 % 251);
  const std::string unknown = WriteFile("unknown.bin", noise);
  for (const std::string& image : {ovmf, unknown}) {
    const std::string before = ReadFile(image);
    const std::vector<std::vector<std::string>> writers = {
        {"boot", "--image", image},
        {"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "01"},
        {"run", "--image", image, WriteFile("empty.txt", "")},
        {"list", "--image", image},
        {"demo", "--image", image},
        {"secure-boot", "--image", image},
    };
    for (const std::vector<std::string>& args : writers) {
      Outcome o = Run(args);
      EXPECT_EQ(o.exitCode, 1) << args[0] << " " << image;
      EXPECT_THAT(o.err, HasSubstr("is not an NVAR store")) << args[0] << " " << image;
      EXPECT_THAT(o.out, Not(HasSubstr("Success"))) << args[0];
      EXPECT_EQ(ReadFile(image), before) << args[0] << " changed " << image;
    }
  }
  Outcome ovmfWrite = Run({"set", "--image", ovmf, kGuid, "X", "--attrs", "7", "--hex", "01"});
  EXPECT_THAT(ovmfWrite.err, HasSubstr("aaf32c78-947b-439a-a180-2e144ec37792"));

  Outcome formatted = Run({"set", "--image", ovmf, "--format", kGuid, "X", "--attrs", "7", "--hex", "01"});
  ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
  EXPECT_THAT(formatted.err, HasSubstr("--format"));
  EXPECT_EQ(Run({"get", "--image", ovmf, kGuid, "X"}).out, "01\n");
}

// A damaged NVAR store is the firmware's to recover; the command says what start-up did.
TEST_F(ImageSafetyTest, StartUpRecoveryOfADamagedStoreIsReported) {
  const std::string image = OneBankImage();
  std::string bytes = ReadFile(image);
  bytes[FV_HEADER_LENGTH + FFS_STATE_OFFSET] = 0;  // no bank state is usable
  WriteFile(image, bytes);
  Outcome set = Run({"set", "--image", image, kGuid, "New", "--attrs", "7", "--hex", "01"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_THAT(set.err, HasSubstr("store recreated"));
  EXPECT_THAT(set.err, HasSubstr("empty store"));
}

// nvram merge and switch refuse in words (which file, what was expected, what was found) and leave
// their inputs as they were.
TEST_F(ImageSafetyTest, FailedNvramCommandsLeaveTheirInputsUnchanged) {
  const std::string image = (dir_ / "two.img").string();
  ASSERT_EQ(Run({"set", "--image", image, "--banks", "2", "--store-size", "0x10000", kGuid, "Lang", "--attrs", "7",
                 "--hex", "01"}).exitCode, 0);
  // The part: the two banks at 0 and an erased region of 64 KiB behind them.
  std::string part = ReadFile(image) + std::string(0x10000, '\xff');
  WriteFile(image, part);
  const std::string before = ReadFile(image);
  Outcome sw = Run({"nvram", "switch", "--image", image, "--banks", "2", "--main", "0xffff0000", "--size", "0x10000"});
  EXPECT_EQ(sw.exitCode, 1);
  EXPECT_THAT(sw.err, HasSubstr("erased flash, no volume"));
  EXPECT_THAT(sw.err, HasSubstr("offset 0x20000"));
  EXPECT_THAT(sw.err, HasSubstr("was not changed"));
  EXPECT_EQ(ReadFile(image), before);

  const std::string from = WriteFile("from.img", std::string(0x10000, '\x5a'));
  Outcome merge = Run({"nvram", "merge", "--image", image, "--banks", "2", "--from", from});
  EXPECT_EQ(merge.exitCode, 1);
  EXPECT_THAT(merge.err, HasSubstr("'" + from + "' (--from) must be one NVRAM volume"));
  EXPECT_THAT(merge.err, HasSubstr("no firmware-volume header"));
  EXPECT_EQ(ReadFile(image), before);
  EXPECT_EQ(ReadFile(from), std::string(0x10000, '\x5a'));
}

// ---- names ----------------------------------------------------------------------------------------

// Two names that differ only in an unpaired surrogate, and a name holding an escape sequence: every
// command shows them apart and as the terminal cannot act on, and takes the same escape as a name.
TEST_F(ImageSafetyTest, NamesAreShownLosslesslyAndTakenBackInTheSameEscape) {
  const std::string image = (dir_ / "names.img").string();
  for (const char* name : {"A\\uD800", "A\\uD801", "Red\\u001B[31m", "Back\\\\slash"}) {
    Outcome o = Run({"set", "--image", image, kGuid, name, "--attrs", "7", "--hex", "01"});
    ASSERT_EQ(o.exitCode, 0) << name << ": " << o.err;
  }
  Outcome list = Run({"list", "--image", image});
  EXPECT_THAT(list.out, HasSubstr("A\\uD800\n"));
  EXPECT_THAT(list.out, HasSubstr("A\\uD801\n"));
  EXPECT_THAT(list.out, HasSubstr("Red\\u001B[31m\n"));
  EXPECT_THAT(list.out, HasSubstr("Back\\\\slash\n"));
  EXPECT_THAT(list.out, Not(HasSubstr("\x1b"))) << "an escape sequence reached the terminal";
  EXPECT_THAT(list.out, Not(HasSubstr("\xef\xbf\xbd"))) << "U+FFFD";

  json listed = json::parse(Run({"list", "--image", image, "--json"}).out);
  std::map<std::string, bool> names;
  for (const json& v : listed) {
    if (v["guid"] == kGuid) names[v["name"]] = v.value("nameEscaped", false);
  }
  EXPECT_EQ(names, (std::map<std::string, bool>{
                       {"A\\uD800", true}, {"A\\uD801", true}, {"Red\x1b[31m", false}, {"Back\\slash", false}}));
  EXPECT_EQ(Run({"get", "--image", image, kGuid, "A\\uD801"}).out, "01\n");
  EXPECT_EQ(Run({"get", "--image", image, kGuid, "Back\\slash"}).out, "01\n");
  Outcome deleted = Run({"delete", "--image", image, kGuid, "A\\uD800"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  Outcome script = RunScript(image, std::string("get ") + kGuid + " A\\uD801\nnext 1024 " + kGuid + " A\\uD801\n", {"--json"});
  EXPECT_EQ(script.exitCode, 0) << script.err;
  EXPECT_THAT(script.out, HasSubstr("\"status\": \"EFI_SUCCESS\", \"attributes\": 7"));
  EXPECT_THAT(Run({"list", "--image", image}).out, Not(HasSubstr("A\\uD800")));
  // An escaped NUL is no name.
  Outcome nul = Run({"get", "--image", image, kGuid, "A\\u0000"});
  EXPECT_EQ(nul.exitCode, 2);
  EXPECT_THAT(nul.err, HasSubstr("NUL"));
}

// ---- smaller faults --------------------------------------------------------------------------------

TEST_F(ImageSafetyTest, RunWithAFolderAsScriptIsRefused) {
  const std::string image = OneBankImage();
  std::filesystem::create_directories(dir_ / "scripts");
  Outcome o = Run({"run", "--image", image, (dir_ / "scripts").string()});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("is a folder"));
}

TEST_F(ImageSafetyTest, ErrorTextKeepsWhatFollowsANul) {
  const std::string image = OneBankImage();
  Outcome o = RunScript(image, std::string("frob\0nicate\n", 12));
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_THAT(o.err, HasSubstr("frob\\u0000nicate"));
}

TEST_F(ImageSafetyTest, ListColumnsLineUpForLongAttributeNames) {
  simtest::StoreBuilder b(0x10000);
  b.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  b.Add(u"Lang", kTestGuid, {1});
  b.AddVariable(simtest::VarDescription{
      .name = u"Timed", .guid = kTestGuid, .data = {2}, .attributes = 0x27, .stamp = 1});
  const std::string image = WriteFile("auth.bin", b.Image());
  Outcome list = Run({"list", "--image", image});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("NV+BS+RT+AT"));
  std::vector<size_t> sizeColumns;
  for (size_t at = 0, end; (end = list.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = list.out.substr(at, end - at);
    sizeColumns.push_back(line.rfind("  "));
  }
  ASSERT_EQ(sizeColumns.size(), 2u) << list.out;
  EXPECT_EQ(sizeColumns[0], sizeColumns[1]) << list.out;
}

// An image whose only bank has no usable state lists nothing the firmware would read: it says so.
TEST_F(ImageSafetyTest, ListOfAFileWithNoUsableBankSaysSo) {
  const std::string image = OneBankImage();
  std::string bytes = ReadFile(image);
  bytes[FV_HEADER_LENGTH + FFS_STATE_OFFSET] = 0;
  WriteFile(image, bytes);
  Outcome o = Run({"list", "--image", image});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("no usable bank"));
  Outcome erased = Run({"list", "--image", WriteFile("erased.bin", std::string(0x10000, '\0'))});
  EXPECT_EQ(erased.exitCode, 1);
  EXPECT_THAT(erased.err, HasSubstr("is not an NVAR store"));
}

// query --json's names of the QueryVariableInfo fields are also run --json's (which keeps its own).
TEST_F(ImageSafetyTest, QueryAndRunNameTheQueryVariableInfoFieldsAlike) {
  const std::string image = OneBankImage();
  json query = json::parse(Run({"query", "--image", image, "--attrs", "7", "--json"}).out);
  Outcome run = RunScript(image, "query 7\n", {"--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json line = json::parse(run.out);
  for (const char* key : {"maximumStorageSize", "remainingStorageSize", "maximumVariableSize"}) {
    ASSERT_TRUE(query.contains(key)) << key;
    EXPECT_EQ(line[key], query[key]) << key;
  }
  EXPECT_EQ(line["maximumVariableStorageSize"], query["maximumStorageSize"]);
}

// A map of a store of hundreds of thousands of records is drawn in summary, a few MB at most.
TEST_F(ImageSafetyTest, MapOfAStoreOfManyRecordsStaysSmall) {
  simtest::StoreBuilder b(0x800000);
  b.WithFvHeader(0, 0, BANK_STORED_IN_USE);
  const size_t head = b.Add(u"V", kTestGuid, {1});
  while (b.End() + 64 < 0x800000 - 0x100) b.AddUpdate(head, simtest::UpdateDescription{.data = {2}});
  const std::string image = WriteFile("many.bin", b.Image());
  Outcome o = Run({"map", "--image", image, "--svg", (dir_ / "many.svg").string()});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const uintmax_t size = std::filesystem::file_size(dir_ / "many.svg");
  EXPECT_LT(size, 20u << 20);
  EXPECT_THAT(ReadFile("many.svg"), HasSubstr("data-summary=\"true\""));
}

}  // namespace

namespace {

// ---- help texts ------------------------------------------------------------------------------------

class HelpTextTest : public simtest::SmmvarCommandTest,
                     public ::testing::WithParamInterface<std::vector<std::string>> {};

// The usage line names every option the help describes, and no sentence breaks off in mid-line.
TEST_P(HelpTextTest, UsageListsEveryOptionAndNoLineBreaksOffEarly) {
  std::vector<std::string> args = GetParam();
  args.push_back("--help");
  const Outcome o = Run(args);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const std::string usage = o.out.substr(0, o.out.find("\n\n"));
  const size_t optionsAt = o.out.find("\noptions:\n");
  ASSERT_NE(optionsAt, std::string::npos);
  std::istringstream options(o.out.substr(optionsAt));
  for (std::string line; std::getline(options, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    const std::string option = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_THAT(usage, HasSubstr(option)) << "the usage line lacks " << option;
  }
  // A line of running text that ends far short of the width, in mid-sentence, while its paragraph
  // goes on, is a broken line.
  std::istringstream text(o.out.substr(usage.size(), optionsAt - usage.size()));
  std::string line, next;
  std::getline(text, line);
  for (; std::getline(text, next); line = next) {
    if (line.empty() || next.empty() || line[0] == ' ' || next[0] == ' ') continue;
    const char last = line.back();
    EXPECT_FALSE(line.size() < 60 && last != '.' && last != ':' && last != ')') << "broken line: '" << line << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HelpTextTest,
    ::testing::Values(std::vector<std::string>{"inspect"}, std::vector<std::string>{"list"},
                      std::vector<std::string>{"get"}, std::vector<std::string>{"map"},
                      std::vector<std::string>{"set"}, std::vector<std::string>{"delete"},
                      std::vector<std::string>{"query"}, std::vector<std::string>{"boot"},
                      std::vector<std::string>{"run"}, std::vector<std::string>{"mount"},
                      std::vector<std::string>{"demo"}, std::vector<std::string>{"nvram", "merge"},
                      std::vector<std::string>{"nvram", "switch"}),
    [](const auto& info) {
      std::string name;
      for (const std::string& w : info.param) name += (name.empty() ? "" : "_") + w;
      return name;
    });

}  // namespace
