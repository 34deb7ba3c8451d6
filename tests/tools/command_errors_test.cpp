// Every smmvar command on bad input, run as the real binary: the exit status, a message that names
// what was wrong, nothing printed on standard output, and no input file changed; plus the write
// commands' treatment of the image file itself (new files, symbolic links, permissions, two banks).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_io.h"

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

// The vendor GUID for the variables these tests write. Its value has no meaning of its own, but a
// variable is found again only under the same GUID and name it was set with.
constexpr const char* kGuid = "11111111-2222-3333-4444-555555555555";

using Outcome = simtest::ProcessOutcome;

// Adds a ready-made image to the scratch-folder fixture. The tests below use it directly, and
// BadInputTest builds on it for the table of refused commands.
class CommandErrorsTest : public simtest::SmmvarCommandTest {
 protected:
  // A one-bank firmware-volume image of 64 KiB holding one variable, made by smmvar set.
  std::string GoodImage(const std::string& name = "good.img") {
    std::string path = (dir_ / name).string();
    // Attributes 7 are non-volatile (1), boot service access (2) and runtime access (4), so the
    // variable stays in the file. The bytes 656e67 spell "eng". The size 0x10000 is the 65536 that
    // the store-size messages in the table quote, so changing it here means changing them too.
    Outcome o = Run({"set", "--image", path, "--store-size", "0x10000", kGuid, "Lang", "--attrs", "7", "--hex", "656e67"});
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
    // so do not compile in a function that returns a string.
    EXPECT_EQ(o.exitCode, 0) << o.err;
    return path;
  }
};

// ---- bad input: exit status, message, no output, no file changed ----------------------------------

struct BadInputCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  // "IMAGE", "DIRECTORY", "MISSING", "TRUNCATED", "RANDOM" and "EMPTY" stand for files made here.
  std::vector<std::string> args;
  // In the table, 2 goes with a command line refused for its own words or values, and 1 with a
  // file, an image or a SetVariable call that was refused.
  int exitCode;
  std::vector<const char*> messages;  // each must appear on standard error
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadInputCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.label; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class BadInputTest : public CommandErrorsTest, public ::testing::WithParamInterface<BadInputCase> {};

// Each case gets the full set of input files, whether it uses them or not. The test records their
// bytes, puts real paths in place of the words in the arguments, runs the command once and then
// compares the files with the record.
TEST_P(BadInputTest, RefusedInWordsWithoutTouchingAFile) {
  std::string good = GoodImage();
  std::string image = ReadFile(good);
  // A fixed seed gives the same noise on each run, so a failure can be repeated. The noise is as
  // long as the good image (0x10000 bytes), so its length alone does not set it apart.
  std::mt19937 random(7);
  std::string noise(0x10000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The cut at 1000 bytes is what query_truncated expects to read back as "holds 1000 bytes".
  WriteFile("truncated.img", image.substr(0, 1000));
  WriteFile("random.img", noise);
  WriteFile("empty.bin", "");
  std::filesystem::create_directories(dir_ / "directory");
  // MISSING gets a path like the others, but nothing creates that file. The check after the run
  // relies on this.
  std::map<std::string, std::string> files = {
      {"IMAGE", good},
      {"DIRECTORY", (dir_ / "directory").string()},
      {"MISSING", (dir_ / "missing.img").string()},
      {"TRUNCATED", (dir_ / "truncated.img").string()},
      {"RANDOM", (dir_ / "random.img").string()},
      {"EMPTY", (dir_ / "empty.bin").string()},
  };
  // Taken once all the inputs exist and before the command runs. The subdirectory is passed over
  // because only regular files have bytes to compare. ReadFile accepts the absolute entry path,
  // since joining an absolute path to dir_ yields that path itself.
  std::map<std::string, std::string> before;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.is_regular_file()) before[entry.path().filename().string()] = ReadFile(entry.path());
  }
  std::vector<std::string> args;
  // Only an argument that equals one of the words as a whole is replaced. "/dev/zero" or "0x78=1"
  // goes through as written, and so would a word inside a longer argument such as "x=IMAGE".
  for (const std::string& a : GetParam().args) args.push_back(files.count(a) ? files[a] : a);

  Outcome o = Run(args);
  EXPECT_EQ(o.exitCode, GetParam().exitCode) << o.err;
  for (const char* message : GetParam().messages) EXPECT_THAT(o.err, HasSubstr(message));
  // Holds for the cases with --json too: these refusals print no JSON document, only the message
  // on standard error.
  EXPECT_THAT(o.out, IsEmpty());
  // Matters most where MISSING is the image of a write command, as in set_cmos_value_beyond: a
  // refused option must not leave a new image behind.
  EXPECT_FALSE(std::filesystem::exists(files["MISSING"]));
  for (const auto& [name, bytes] : before) {
    // These are the captures of the run that made the good image. The run under test has since
    // overwritten them, so a difference here says nothing about the command.
    if (name == "stdout" || name == "stderr") continue;
    EXPECT_EQ(ReadFile(dir_ / name), bytes) << name << " changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        // query reads the image as the other image commands do.
        BadInputCase{"query_directory", {"query", "--image", "DIRECTORY", "--attrs", "7"}, 1, {"cannot read image", "Is a directory"}},
        BadInputCase{"query_missing", {"query", "--image", "MISSING", "--attrs", "7"}, 1, {"missing.img", "No such file or directory"}},
        BadInputCase{"query_truncated", {"query", "--image", "TRUNCATED", "--attrs", "7"}, 1, {"truncated.img", "holds 1000 bytes"}},
        BadInputCase{"query_random", {"query", "--image", "RANDOM", "--attrs", "7"}, 1, {"random.img", "firmware-volume header"}},
        BadInputCase{"query_banks_beyond_32_bits", {"query", "--image", "IMAGE", "--attrs", "7", "--banks", "0x100000001"}, 2, {"--banks must be 1 or 2"}},
        BadInputCase{"query_without_attrs", {"query", "--image", "IMAGE"}, 2, {"missing option --attrs"}},
        // The format's store size limit (0xFF0000), for new images and for booting existing ones.
        BadInputCase{"boot_store_at_format_limit", {"boot", "--image", "MISSING", "--store-size", "0xFF0000"}, 2, {"--store-size 0xff0000 is past the format's limit", "smaller than 0xff0000"}},
        BadInputCase{"set_store_of_16_mib", {"set", "--image", "MISSING", "--store-size", "0x1000000", "8be4df61-93ca-11d2-aa0d-00e098032b8c", "X", "--attrs", "7", "--hex", "00"}, 2, {"past the format's limit"}},
        BadInputCase{"run_store_of_64_mib", {"run", "--image", "IMAGE", "--store-size", "0x4000000"}, 2, {"past the format's limit"}},
        BadInputCase{"query_store_size_not_the_volume", {"query", "--image", "IMAGE", "--attrs", "7", "--store-size", "0x8000"}, 1, {"good.img", "length 65536 differs from the store size 32768"}},
        BadInputCase{"query_odd_store_size", {"query", "--image", "IMAGE", "--attrs", "7", "--store-size", "0x1001"}, 1, {"good.img", "4096-byte erase blocks"}},
        // cert and esl read their files without an exception escaping.
        BadInputCase{"cert_directory", {"cert", "check", "DIRECTORY"}, 1, {"directory", "Is a directory"}},
        BadInputCase{"cert_missing", {"cert", "check", "MISSING"}, 1, {"missing.img", "No such file or directory"}},
        BadInputCase{"esl_directory", {"esl", "check", "--json", "DIRECTORY"}, 1, {"directory", "Is a directory"}},
        BadInputCase{"esl_missing", {"esl", "check", "MISSING"}, 1, {"missing.img", "No such file or directory"}},
        // auth show decodes a descriptor or says why it cannot.
        BadInputCase{"auth_directory", {"auth", "show", "DIRECTORY"}, 1, {"directory", "Is a directory"}},
        BadInputCase{"auth_missing", {"auth", "show", "MISSING"}, 1, {"missing.img", "No such file or directory"}},
        BadInputCase{"auth_empty", {"auth", "show", "EMPTY"}, 1, {"empty.bin", "(0 bytes) does not start with an EFI_VARIABLE_AUTHENTICATION_2"}},
        BadInputCase{"auth_image", {"auth", "show", "--json", "IMAGE"}, 1, {"good.img", "does not start with an EFI_VARIABLE_AUTHENTICATION_2"}},
        // The boot switches are read before anything is booted or written.
        BadInputCase{"set_cmos_without_value", {"set", "--image", "IMAGE", "--cmos", "0x78", "--attrs", "7", "--hex", "01", kGuid, "Name"}, 2, {"--cmos: '0x78' is not INDEX=VALUE"}},
        BadInputCase{"set_cmos_index_beyond", {"set", "--image", "IMAGE", "--cmos", "0x80=1", "--attrs", "7", "--hex", "01", kGuid, "Name"}, 2, {"index 0x80 is beyond 0x7f"}},
        BadInputCase{"set_cmos_value_beyond", {"set", "--image", "MISSING", "--cmos", "0x78=0x100", "--attrs", "7", "--hex", "01", kGuid, "Name"}, 2, {"value 0x100 does not fit a byte"}},
        BadInputCase{"delete_cmos_empty", {"delete", "--image", "IMAGE", "--cmos", "", kGuid, "Name"}, 2, {"--cmos: no INDEX=VALUE given"}},
        BadInputCase{"boot_override_without_value", {"boot", "--image", "IMAGE", "--override", "0x8000000000007011"}, 2, {"--override: '0x8000000000007011' is not ITEM=HEX"}},
        BadInputCase{"boot_override_bad_item", {"boot", "--image", "IMAGE", "--override", "0x8000000000007011x=01"}, 2, {"--override item: '0x8000000000007011x' is not a number"}},
        BadInputCase{"run_override_item_beyond_64_bits", {"run", "--image", "IMAGE", "--override", "0x10000000000000000=01"}, 2, {"--override item: '0x10000000000000000' is not a number"}},
        BadInputCase{"set_override_bad_hex", {"set", "--image", "IMAGE", "--override", "7=5g", "--attrs", "7", "--hex", "01", kGuid, "Name"}, 2, {"--override value: '5g' is not hexadecimal"}},
        BadInputCase{"delete_override_no_bytes", {"delete", "--image", "IMAGE", "--override", "7=", kGuid, "Name"}, 2, {"--override: no value bytes for item 7"}},
        BadInputCase{"boot_override_twice", {"boot", "--image", "IMAGE", "--override", "7=01", "--override", "0x7=02"}, 2, {"--override: item 0x7 given twice"}},
        // Counts beyond 32 bits are refused, not cut short.
        BadInputCase{"torture_ops_beyond_32_bits", {"torture", "--ops", "0x100000000"}, 2, {"--ops does not fit 32 bits"}},
        BadInputCase{"torture_follow_beyond_32_bits", {"torture", "--ops", "1", "--follow", "0x100000000"}, 2, {"--follow does not fit 32 bits"}},
        BadInputCase{"torture_banks_beyond_32_bits", {"torture", "--banks", "0x100000002"}, 2, {"--banks must be 1 or 2"}},
        BadInputCase{"torture_double_beyond_50_calls", {"torture", "--ops", "51", "--double"}, 2, {"--double takes workloads of up to 50 calls"}},
        BadInputCase{"torture_no_jobs", {"torture", "--ops", "1", "--jobs", "0"}, 2, {"--jobs must be 1 to 256"}},
        // set and delete.
        BadInputCase{"set_file_missing", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "7", "--file", "MISSING"}, 1, {"--file", "missing.img", "No such file or directory"}},
        BadInputCase{"set_file_directory", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "7", "--file", "DIRECTORY"}, 1, {"--file", "Is a directory"}},
        BadInputCase{"set_endless_file", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "7", "--file", "/dev/zero"}, 1, {"--file", "'/dev/zero' is larger than 67108864 bytes"}},
        BadInputCase{"cert_endless_file", {"cert", "check", "/dev/zero"}, 1, {"'/dev/zero' is larger than 67108864 bytes"}},
        BadInputCase{"esl_endless_file", {"esl", "check", "/dev/zero"}, 1, {"'/dev/zero' is larger than 67108864 bytes"}},
        BadInputCase{"query_endless_image", {"query", "--image", "/dev/zero", "--attrs", "7"}, 1, {"image '/dev/zero' is larger than 135266304 bytes"}},
        BadInputCase{"set_empty_data", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "7", "--file", "EMPTY"}, 1, {"Not Found", "no data deletes the variable"}},
        BadInputCase{"set_refused_attributes", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "0x80", "--hex", "00"}, 1, {"SetVariable answered Invalid Parameter"}},
        BadInputCase{"set_store_size_not_the_volume", {"set", "--image", "IMAGE", kGuid, "X", "--attrs", "7", "--hex", "00", "--store-size", "0x1000"}, 1, {"good.img", "length 65536 differs from the store size 4096"}},
        BadInputCase{"set_random_image", {"set", "--image", "RANDOM", kGuid, "X", "--attrs", "7", "--hex", "00"}, 1, {"random.img", "firmware-volume header"}},
        BadInputCase{"set_two_banks_in_one", {"set", "--image", "IMAGE", "--banks", "2", kGuid, "X", "--attrs", "7", "--hex", "00"}, 1, {"good.img", "fewer than 2 stores"}},
        BadInputCase{"delete_missing_image", {"delete", "--image", "MISSING", kGuid, "Lang"}, 1, {"cannot read image", "missing.img", "No such file or directory"}},
        BadInputCase{"delete_absent_variable", {"delete", "--image", "IMAGE", kGuid, "Nope"}, 1, {"SetVariable answered Not Found"}},
        BadInputCase{"get_empty_name", {"get", "--image", "IMAGE", kGuid, ""}, 2, {"NAME is empty"}},
        BadInputCase{"help_of_two_commands", {"help", "get", "set"}, 2, {"expected at most 1 argument (COMMAND), got 2"}},
        BadInputCase{"help_of_no_command", {"help", "nosuch"}, 2, {"no command 'nosuch'"}},
        BadInputCase{"help_of_no_subcommand", {"help", "cert", "nosuch"}, 2, {"no subcommand 'nosuch'"}},
        BadInputCase{"help_of_three_words", {"help", "esl", "check", "more"}, 2, {"expected at most 2 arguments"}},
        BadInputCase{"group_without_subcommand", {"cert"}, 2, {"smmvar cert: expected a subcommand: check"}},
        BadInputCase{"group_with_unknown_subcommand", {"esl", "make", "IMAGE"}, 2, {"smmvar esl: no subcommand 'make'"}},
        BadInputCase{"no_such_command", {"nosuch", "--help"}, 2, {"no command 'nosuch'"}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the image file of the write commands ----------------------------------------------------------

TEST_F(CommandErrorsTest, RefusedWriteCreatesNoNewImage) {
  // Each row starts with --attrs, so options[1] is the attribute value, which serves as the label
  // in the failure messages below.
  const std::vector<std::vector<std::string>> refused = {
      {"--attrs", "0x80", "--hex", "00"},    // a hardware-error record the service does not take
      {"--attrs", "0x1000", "--hex", "00"},  // an attribute bit the service does not know
      {"--attrs", "7", "--hex", ""},         // no data: the delete of a variable that is not there
  };
  // All the rows share one path, because none of them may leave a file there.
  for (const auto& options : refused) {
    std::string image = (dir_ / "new.img").string();
    std::vector<std::string> args = {"set", "--image", image, kGuid, "X"};
    args.insert(args.end(), options.begin(), options.end());
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 1) << options[1];
    // Shows that the refusal came from the variable service, after the command line had been
    // accepted. An error in the options would end with status 2 and another message.
    EXPECT_THAT(o.err, HasSubstr("SetVariable answered")) << options[1];
    EXPECT_FALSE(std::filesystem::exists(image)) << options[1];
  }
  // A volatile write lands (and is lost when the command ends): the new image is made.
  std::string image = (dir_ / "volatile.img").string();
  // Attributes 6 are 7 without the non-volatile bit (7 - 1 = 6).
  EXPECT_EQ(Run({"set", "--image", image, kGuid, "X", "--attrs", "6", "--hex", "00"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(image));
}

// The write is made through the link and read back through the target, so the test passes only if
// the new bytes reached the real file.
TEST_F(CommandErrorsTest, WriteGoesThroughASymbolicLinkAndKeepsTheFileMode) {
  std::string target = GoodImage("target.img");
  // 0640 is unlike the 0644 that a newly created file usually gets under the common umask 022, so
  // a replacement that forgot to copy the mode would show.
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  std::filesystem::path link = dir_ / "link.img";
  std::filesystem::create_symlink(target, link);

  Outcome set = Run({"set", "--image", link.string(), kGuid, "Via", "--attrs", "7", "--hex", "0102"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the target with its old content.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  Outcome get = Run({"get", "--image", target, kGuid, "Via"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "0102\n");
  // perms::all keeps the nine read, write and execute bits and drops the file's special bits. The
  // expected value is 0640 spelled out.
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    // No working file with this suffix may remain once the command has succeeded. Link and target
    // share this directory, so one scan covers both places.
    EXPECT_THAT(entry.path().string(), ::testing::Not(HasSubstr(".smmvar-new")));
  }
}

TEST_F(CommandErrorsTest, ReadOnlyImageIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  std::string image = GoodImage();
  std::string before = ReadFile(image);
  // Only the file is read-only, while its directory stays writable. Renaming a new file over it
  // would therefore be allowed by the system, so the command has to respect the mode of the file
  // itself. The owner can still read it for the comparison at the end.
  ASSERT_EQ(chmod(image.c_str(), 0444), 0);
  Outcome o = Run({"set", "--image", image, kGuid, "X", "--attrs", "7", "--hex", "00"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("cannot write image"));
  EXPECT_THAT(o.err, HasSubstr("Permission denied"));
  EXPECT_EQ(ReadFile(image), before);
}

// Builds the swapped state by hand: a two-bank image is made by the command, its halves are
// exchanged, and then a write and a listing must both work on the result.
TEST_F(CommandErrorsTest, TwoBankWriteWhenTheBackupBankIsCurrent) {
  std::string made = (dir_ / "made.img").string();
  ASSERT_EQ(Run({"set", "--image", made, "--banks", "2", "--store-size", "0x4000", kGuid, "Old", "--attrs", "7",
                 "--hex", "01"}).exitCode, 0);
  // The backup bank holds the store, the main bank is erased.
  std::string bytes = ReadFile(made);
  // Two banks of 0x4000 bytes make 0x8000. The swap below depends on this: with another length the
  // cut would not fall between the banks, and substr throws if the file is shorter than 0x4000.
  ASSERT_EQ(bytes.size(), 0x8000u);
  std::string image = (dir_ / "swapped.img").string();
  // Bytes 0x4000 to 0x7fff come first, then 0 to 0x3fff. The length is unchanged, and the half
  // that was first is now second.
  WriteFile(image, bytes.substr(0x4000) + bytes.substr(0, 0x4000));

  Outcome set = Run({"set", "--image", image, "--banks", "2", kGuid, "New", "--attrs", "7", "--hex", "02"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  Outcome list = Run({"list", "--image", image, "--banks", "2", "--json"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  // With exceptions turned off, bad JSON gives a discarded value, so the next check can report the
  // output instead of the test ending in an exception.
  json variables = json::parse(list.out, nullptr, false);
  ASSERT_FALSE(variables.is_discarded()) << list.out;
  // "Old" shows that the content of the second half was found and kept, and "New" that the write
  // was added to it. An image started afresh from the erased half would lack "Old".
  std::vector<std::string> names;
  for (const auto& v : variables) names.push_back(v["name"]);
  // "HwErrRecSupport" is written by the firmware's start-up on every boot.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("HwErrRecSupport", "Old", "New"));
}

// ---- JSON output --------------------------------------------------------------------------------------

TEST_F(CommandErrorsTest, JsonStaysValidForFileNamesThatAreNotUtf8) {
  // A file name is any bytes; the JSON carries it with U+FFFD for each sequence that is not UTF-8.
  const std::string name = "cut\xc3-\xff\xfe-\xc3\xa9.bin";
  // The lone c3 is cut off by the hyphen, and ff and fe occur nowhere in UTF-8, which makes three
  // replacements. The pair c3 a9 is a valid character and must come through unchanged. In the
  // expected text, ef bf bd is U+FFFD in UTF-8.
  WriteFile(name, "");
  for (const char* command : {"cert", "esl"}) {
    SCOPED_TRACE(command);
    Outcome o = Run({command, "check", "--json", (dir_ / name).string()});
    // The empty file fails the check, yet the report is still printed. This differs from a file
    // that cannot be read, where standard output stays empty.
    EXPECT_EQ(o.exitCode, 1) << o.err;
    json parsed = json::parse(o.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << o.out;
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_THAT(parsed[0]["file"].get<std::string>(), HasSubstr("cut\xef\xbf\xbd-\xef\xbf\xbd\xef\xbf\xbd-\xc3\xa9.bin"));
  }
}

TEST_F(CommandErrorsTest, OutputThatCannotBeWrittenFailsTheCommand) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string image = GoodImage();
  // A mix of plain text, JSON and raw bytes, with "version" as the command that takes no image.
  const std::vector<std::vector<std::string>> commands = {
      {"list", "--image", image},
      {"inspect", "--image", image, "--json"},
      {"get", "--image", image, "--raw", kGuid, "Lang"},
      {"query", "--image", image, "--attrs", "7"},
      {"version"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // Opening /dev/full succeeds and each write to it fails for lack of space. Output this short
    // can wait in a buffer until the program flushes it, so the command has to check the stream
    // after the flush as well. Nothing is read back here, so only the status and standard error
    // can be tested.
    Outcome o = Run(args, "/dev/full");
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_THAT(o.err, HasSubstr("cannot write to standard output: No space left on device"));
  }
}

// ---- --help names every option a command takes -----------------------------------------------------

TEST_F(CommandErrorsTest, HelpListsTheCommandsInTableOrder) {
  const std::vector<std::string> order = {"inspect",    "list",      "get",        "map",          "set",
                                          "delete",     "query",     "boot",       "run",          "mount",     "demo",
                                          "nvram merge", "nvram switch", "convert", "torture", "vm", "secure-boot", "cert check",
                                          "esl check",  "auth show", "help",       "version"};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"help"}, {"--help"}}) {
    Outcome o = Run(args);
    ASSERT_EQ(o.exitCode, 0) << o.err;
    std::vector<std::string> listed;
    std::istringstream lines(o.out.substr(o.out.find("commands:\n") + 10));
    for (std::string line; std::getline(lines, line) && !line.empty();) {
      const size_t summary = line.find("  ", 2);
      listed.push_back(line.substr(2, summary - 2));
    }
    EXPECT_EQ(listed, order) << o.out;
  }
  // With no command at all the list goes to standard error, with the usage status.
  Outcome none = Run({});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_THAT(none.err, HasSubstr("  cert check    check X.509 certificates"));
}

// The "cert" group has one subcommand, "check", so help on the group and help on the subcommand
// must be the same text. One spelling supplies the reference and the others are compared with it.
TEST_F(CommandErrorsTest, HelpOfAGroupDescribesItsSubcommands) {
  const std::string usage = Run({"cert", "check", "--help"}).out;
  // Guards the comparisons below: if help printed nothing at all, the empty texts would still be
  // equal.
  ASSERT_THAT(usage, HasSubstr("usage: smmvar cert check"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cert", "--help"}, {"help", "cert"}, {"help", "cert", "check"}, {"cert", "check", "FILE", "--help"}}) {
    // Each list has at least two words, which reading args[1] relies on.
    SCOPED_TRACE(args[0] + " " + args[1]);
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.out, usage);
  }
}

TEST_F(CommandErrorsTest, HelpDocumentsEveryOption) {
  struct HelpCase {
    std::vector<std::string> command;
    std::vector<const char*> options;
  };
  // The options shared by the commands that work on an image. The strings include the placeholder
  // after the option, so renaming a placeholder in the help breaks the match.
  const std::vector<const char*> image = {"--image FILE", "--store-size N", "--banks 1|2"};
  // The first list is taken by value, so appending to it leaves the shared image options intact
  // for the next row.
  auto with = [](std::vector<const char*> a, const std::vector<const char*>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A row with no options still checks that the command answers --help with status 0 and a usage
  // line.
  const std::vector<HelpCase> cases = {
      {{"inspect"}, with(image, {"--json"})},
      {{"list"}, with(image, {"--json"})},
      {{"get"}, with(image, {"--raw"})},
      {{"map"}, with(image, {"--svg OUT"})},
      {{"set"}, with(image, {"--attrs A", "--hex DATA", "--file F", "--append"})},
      {{"delete"}, image},
      {{"query"}, with(image, {"--attrs A", "--json"})},
      {{"torture"}, {"--seed S", "--ops N", "--banks 1|2", "--store-size N", "--follow N", "--no-torn", "--no-fail",
                     "--torn-middle", "--double", "--jobs N", "--progress", "--verbose", "--json"}},
      {{"cert", "check"}, {"--json"}},
      {{"esl", "check"}, {"--json"}},
      {{"version"}, {}},
      {{"help"}, {}},
  };
  for (const HelpCase& c : cases) {
    std::vector<std::string> args = c.command;
    args.push_back("--help");
    SCOPED_TRACE(args[0]);
    Outcome o = Run(args);
    EXPECT_EQ(o.exitCode, 0);
    // Only the first word is compared, so for "cert check" this looks for "usage: smmvar cert".
    EXPECT_THAT(o.out, HasSubstr("usage: smmvar " + args[0]));
    // Every option appears once in an options list, not only in the usage line.
    for (const char* option : c.options) {
      const std::string text = o.out;
      const size_t first = text.find(option);
      // Fatal: one option that is absent ends the whole test, and the commands after it are not
      // looked at.
      ASSERT_NE(first, std::string::npos) << option;
      // The two leading spaces tell a list entry from the usage line: an option preceded there by
      // a bracket or by one space does not match.
      EXPECT_NE(text.find(std::string("  ") + option), std::string::npos) << option << " has no line of its own";
    }
  }
}

}  // namespace
