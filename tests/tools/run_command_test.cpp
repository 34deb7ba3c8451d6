// smmvar run, as the real binary: one script per call kind (the last line is the call under test),
// both output forms, the exit statuses, and scripts that cannot be parsed.
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/setup_password.h"
#include "platform/setup_program.h"

#include "support/test_io.h"

#include "core/variable_store.h"
#include "harness/store_builder.h"

namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using Outcome = simtest::ProcessOutcome;

// The well-known GUID of the UEFI global variables. The table expects a walk of a new store to
// start here, with HwErrRecSupport, and DefaultsFileAndModeWord spells out the same value as a
// struct for its Timeout variable.
const std::string kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kVendor = "5a3f1c20-7b44-4e0d-9a61-13579bdf2468";
// A second namespace, used for the state variable Gate, so that a policy on kVendor can depend on
// a variable outside the namespace it locks.
const std::string kOther = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
// A lock-now policy for kVendor's Var.
const std::string kLockVar = "policy-register " + kVendor + " Var 0 0xffffffff 0 0 now";

// Runs the binary on scripts against one image path in dir_. Each run is a new process, so only
// the image file carries variables from one run to the next, while policies and locks are gone. A
// test that needs an empty store must remove the file itself, as the loops below do.
class RunCommandTest : public simtest::SmmvarCommandTest {
 protected:
  // Gives the path only. The file need not exist: a run makes it when it is absent, and
  // LinesThatCannotBeParsedRunNothing relies on that to tell whether anything ran.
  std::string Image() const { return (dir_ / "nvram.bin").string(); }
  // Runs the script with --json; every output line parsed.
  std::vector<json> RunScript(const std::string& script, const std::vector<std::string>& extra = {}) {
    // Every call writes the same script.txt, so a later script replaces the earlier one. The extra
    // options go after the script path, which the command line accepts.
    std::vector<std::string> args = {"run", "--image", Image(), "--json", WriteFile("script.txt", script)};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = Run(args);
    // The exit status stays 0 even when a call in the script returns an EFI error, since that
    // error belongs in the call's own output line. EXPECT is used because the fatal ASSERT macros
    // need a function that returns void.
    EXPECT_EQ(o.exitCode, 0) << o.err;
    std::vector<json> lines;
    std::istringstream in(o.out);
    for (std::string line; std::getline(in, line);) {
      // With exceptions turned off, bad text gives a discarded value instead of a throw. It is
      // still added to the vector, so the line count and the indexes the tests use stay right
      // while the check below reports the text.
      lines.push_back(json::parse(line, nullptr, false));
      EXPECT_FALSE(lines.back().is_discarded()) << "not JSON: " << line;
    }
    return lines;
  }
};

// One row of the table that EachCallKind walks. Only the result of the script's last line is
// compared; the lines before it set the scene, and their results are merely counted.
struct CallCase {
  const char* label;
  // Must not end in a newline: EachCallKind takes the number of newlines plus one as the number of
  // calls, so a trailing one would make it expect a line too many. Comments and blank lines inside
  // would upset the count in the same way.
  std::string script;  // the call under test is the last line
  std::string call;
  std::string status;
  // Members beyond these are tolerated, so a row names just what matters to it. An empty object
  // checks nothing but the call and its status.
  json fields;         // members the last result must have, with these values
  std::vector<std::string> absent = {};  // members it must not have
};

// dataFile: a file holding "hello".
std::vector<CallCase> CallCases(const std::string& dataFile) {
  // Ends in a newline so that a row can put its own call straight after it. Attributes 7 are
  // non-volatile, boot-service and runtime access together, and 0100 is two bytes, hence the
  // dataSize of 2 in the get rows.
  const std::string setVar = "set " + kVendor + " Var 7 0100\n";
  // Name sizes count bytes of UTF-16 with the terminator: HwErrRecSupport has 15 characters, so
  // (15 + 1) * 2 = 32, and Var gives (3 + 1) * 2 = 8. Attributes 3 lack runtime access, so Boot
  // vanishes after enter-runtime; attributes 6 lack the non-volatile bit, so Vol is lost at a
  // reboot. In the size rule for Sz##, sizes 2 to 4 are allowed, so the 3 bytes written to Sz0a
  // pass and the 5 bytes are refused.
  return {
      {"get", setVar + "get " + kVendor + " Var", "get", "EFI_SUCCESS",
       {{"attributes", 7}, {"dataSize", 2}, {"data", "0100"}}},
      {"get with a buffer too small", setVar + "get " + kVendor + " Var 1", "get", "EFI_BUFFER_TOO_SMALL",
       {{"attributes", 7}, {"dataSize", 2}}, {"data"}},
      {"get of a missing variable", "get " + kVendor + " None", "get", "EFI_NOT_FOUND", json::object(),
       {"attributes", "dataSize", "data"}},
      {"next from the empty name", "next", "next", "EFI_SUCCESS",
       {{"guid", kGlobal}, {"name", "HwErrRecSupport"}, {"nameSize", 32}}},
      {"next after a name", setVar + "next 64 " + kGlobal + " HwErrRecSupport", "next", "EFI_SUCCESS",
       {{"guid", kVendor}, {"name", "Var"}, {"nameSize", 8}}},
      {"next with a name buffer too small", "next 4", "next", "EFI_BUFFER_TOO_SMALL", {{"nameSize", 32}}, {"name"}},
      {"set", "set " + kVendor + " Var 7 0a0b\nget " + kVendor + " Var", "get", "EFI_SUCCESS", {{"data", "0a0b"}}},
      {"set without data deletes", setVar + "set " + kVendor + " Var 7\nget " + kVendor + " Var", "get",
       "EFI_NOT_FOUND", json::object()},
      {"set-file", "set-file " + kVendor + " Var 7 " + dataFile + "\nget " + kVendor + " Var", "get", "EFI_SUCCESS",
       {{"data", "68656c6c6f"}}},
      {"query", "query 7", "query", "EFI_SUCCESS",
       {{"maximumVariableStorageSize", 0x40000}}},
      {"query of refused attributes", "query 1", "query", "EFI_INVALID_PARAMETER", json::object(),
       {"maximumVariableStorageSize"}},
      {"lock after ready-to-lock", "signal ready-to-lock\nlock " + kVendor + " Var", "lock", "EFI_ACCESS_DENIED",
       json::object()},
      {"property-set after ready-to-lock",
       "signal ready-to-lock\nproperty-set " + kVendor + " Var 1 0 7 1 16", "property-set", "EFI_ACCESS_DENIED",
       json::object()},
      {"property-get of a variable without one", "property-get " + kVendor + " Var", "property-get", "EFI_NOT_FOUND",
       json::object(), {"property"}},
      {"enter-runtime hides boot-service variables",
       "set " + kVendor + " Boot 3 01\nenter-runtime\nget " + kVendor + " Boot", "get", "EFI_NOT_FOUND",
       json::object()},
      {"enter-runtime", "enter-runtime", "enter-runtime", "EFI_SUCCESS", json::object()},
      {"enforce-setup-lock twice", "enforce-setup-lock\nenforce-setup-lock", "enforce-setup-lock",
       "EFI_ALREADY_STARTED", json::object()},
      {"smi", "smi 05000000000000c0", "smi", "EFI_SUCCESS", {{"reply", "0000000000000000"}}},
      {"smi of a wrong length", "smi 05000000000000c000", "smi", "EFI_INVALID_PARAMETER",
       {{"reply", "020000000000008000"}}},
      {"smi inside SMRAM", "smi --at smram 05000000000000c0", "smi", "0xC000000000000005",
       {{"reply", "05000000000000c0"}}},
      {"smi across an SMRAM edge", "smi --at straddle 05000000000000c00000000000000000", "smi", "0xC000000000000005",
       {{"reply", "05000000000000c00000000000000000"}}},
      {"smi off the alignment", "smi --at unaligned ffffffff05000000000000c0", "smi", "EFI_SUCCESS",
       {{"reply", "ffffffff0000000000000000"}}},
      {"smi of 7 bytes", "smi 05000000000000", "smi", "EFI_SUCCESS", {{"reply", "05000000000000"}}},
      {"signal ready-to-boot", "signal ready-to-boot", "signal", "EFI_SUCCESS", json::object()},
      {"signal exit-boot-services", "signal exit-boot-services", "signal", "EFI_SUCCESS", json::object()},
      {"trusted set", "signal ready-to-lock\ntrusted set " + kVendor + " Var 3 aa\nget " + kVendor + " Var", "get",
       "EFI_SUCCESS", {{"attributes", 3}, {"data", "aa"}}},
      {"reboot keeps the NV store", setVar + "reboot\nget " + kVendor + " Var", "get", "EFI_SUCCESS",
       {{"data", "0100"}}},
      {"reboot loses the volatile store", "set " + kVendor + " Vol 6 01\nreboot\nget " + kVendor + " Vol", "get",
       "EFI_NOT_FOUND", json::object()},
      {"reboot", "reboot", "reboot", "EFI_SUCCESS", json::object()},
      {"policy-register", kLockVar, "policy-register", "EFI_SUCCESS", json::object(), {"reply"}},
      {"policy-register of a duplicate", kLockVar + "\n" + kLockVar, "policy-register", "EFI_ALREADY_STARTED",
       json::object()},
      {"policy-register without an upper bound", "policy-register " + kVendor + " Var 0 0 0 0 none",
       "policy-register", "EFI_INVALID_PARAMETER", json::object()},
      {"policy-register after ready-to-lock", "signal ready-to-lock\n" + kLockVar, "policy-register",
       "EFI_WRITE_PROTECTED", json::object()},
      {"policy-register of a size rule",
       "policy-register " + kVendor + " Sz## 2 4 3 0x40 none\nsignal ready-to-lock\nset " + kVendor + " Sz0a 3 010203",
       "set", "EFI_SUCCESS", json::object()},
      {"policy-register of a size rule refuses an OS write too long",
       "policy-register " + kVendor + " Sz## 2 4 3 0x40 none\nsignal ready-to-lock\nset " + kVendor +
           " Sz0a 3 0102030405",
       "set", "EFI_INVALID_PARAMETER", json::object()},
      {"policy-register of the whole namespace on a state",
       "policy-register " + kVendor + " - 0 0xffffffff 0 0 state " + kOther + " Gate 1\nset " + kOther +
           " Gate 3 01\nsignal ready-to-lock\nset " + kVendor + " Any 3 01",
       "set", "EFI_WRITE_PROTECTED", json::object()},
      {"policy-dump", "policy-dump", "policy-dump", "EFI_SUCCESS", json::object()},
      {"policy-lock", "policy-lock", "policy-lock", "EFI_SUCCESS", json::object()},
      {"policy-register after policy-lock", "policy-lock\n" + kLockVar, "policy-register", "EFI_WRITE_PROTECTED",
       json::object()},
      {"policy-lock after ready-to-lock", "signal ready-to-lock\npolicy-lock", "policy-lock", "EFI_WRITE_PROTECTED",
       json::object()},
      {"policy-enabled", "policy-enabled", "policy-enabled", "EFI_SUCCESS", {{"enabled", true}}},
      {"policy", "policy 5643504301000000020000000000000000000000" "00", "policy", "EFI_SUCCESS",
       {{"reply", "5643504301000000020000000000000000000000" "01"}}},
      {"policy too short for the result", "policy 5643504301000000", "policy", "EFI_INVALID_PARAMETER",
       {{"reply", "5643504301000000"}}},
  };
}

// Gives every row of the table its own process and its own new image. A failed ASSERT leaves the
// whole test, so the rows after it do not run, while a failed EXPECT lets the loop go on.
TEST_F(RunCommandTest, EachCallKind) {
  const std::string dataFile = WriteFile("data.bin", std::string("hello"));
  for (const CallCase& c : CallCases(dataFile)) {
    SCOPED_TRACE(c.label);
    // Without this a row would find the variables saved by the row before it: the missing-variable
    // and first-name rows would then depend on the table's order. Removing a file that is not
    // there is no error, which covers the first row.
    std::filesystem::remove(dir_ / "nvram.bin");
    // The comment and the blank line in front produce no output but do take up line numbers, and
    // the check of "line" below depends on both facts.
    const std::vector<json> lines = RunScript("# " + std::string(c.label) + "\n\n" + c.script + "\n");
    ASSERT_FALSE(lines.empty());
    const size_t calls = static_cast<size_t>(std::count(c.script.begin(), c.script.end(), '\n')) + 1;
    ASSERT_EQ(lines.size(), calls) << "one line per call";
    const json& last = lines.back();
    EXPECT_EQ(last["line"], calls + 2) << "script line numbers count the comment and the blank line";
    EXPECT_EQ(last["call"], c.call);
    EXPECT_EQ(last["status"], c.status) << last.dump();
    for (auto it = c.fields.begin(); it != c.fields.end(); ++it) {
      EXPECT_EQ(last[it.key()], it.value()) << it.key() << " in " << last.dump();
    }
    // Proves that a failed call leaves its outputs out rather than printing them empty or zero, as
    // for the data of a get whose buffer is too small.
    for (const std::string& key : c.absent) EXPECT_FALSE(last.contains(key)) << key << " in " << last.dump();
  }
}

TEST_F(RunCommandTest, AWriteThatDropsVariablesNamesThem) {
  // A 16 KiB store full of crash dumps; a write under a preserved namespace makes room by leaving
  // the dumps out, and its result names every one.
  const std::string dump(2000, 'd');  // 1000 bytes of 0xdd
  std::string script;
  for (int i = 0; i < 14; ++i) script += "set " + kVendor + " dump-type0-" + std::to_string(i) + " 7 " + dump + "\n";
  const std::string preserved = "2fe2cbfc-b9aa-4a93-ab5b-40173b581c42";
  script += "set " + preserved + " Kept 7 " + std::string(8000, 'e') + "\n";
  const std::vector<json> lines = RunScript(script, {"--store-size", "0x4000"});
  ASSERT_FALSE(lines.empty());
  const json& last = lines.back();
  EXPECT_EQ(last["status"], "EFI_SUCCESS");
  ASSERT_TRUE(last.contains("dropped")) << last.dump();
  ASSERT_FALSE(last["dropped"].empty());
  for (const json& v : last["dropped"]) {
    EXPECT_EQ(v["guid"], kVendor);
    EXPECT_THAT(v["name"].get<std::string>(), HasSubstr("dump-type0-"));
  }
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_FALSE(lines[i].contains("dropped")) << lines[i].dump();
  // The text form carries the same list.
  const Outcome text = Run({"run", "--image", (dir_ / "text.bin").string(), "--store-size", "0x4000",
                            WriteFile("text.txt", script)});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("dropped[0].name=dump-type0-"));
}

TEST_F(RunCommandTest, PolicyBufferGoesToThePolicyHandler) {
  // An is-enabled request: "VCPC", revision 1, command 2, the result, the state byte.
  const std::string request = "5643504301000000020000000000000000000000" "00";
  const std::vector<json> lines = RunScript("policy " + request + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["call"], "policy");
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  const std::string reply = lines[0]["reply"];
  // The handler answers inside the buffer it was given, so the reply keeps the length of the
  // request.
  EXPECT_EQ(reply.size(), request.size());
  // 16 hex digits are 8 bytes: the four of "VCPC" and the four of the revision.
  EXPECT_EQ(reply.substr(0, 16), request.substr(0, 16)) << "the head stays";
  // The last two digits are the state byte, which went in as 00, so 01 can only come from the
  // handler.
  EXPECT_EQ(reply.substr(reply.size() - 2), "01") << "the engine is enabled";
}

// A policy registered before ready-to-lock holds against the OS's writes after it, and not against
// the writes of another SMM driver.
TEST_F(RunCommandTest, PolicyRegisteredBeforeReadyToLockBindsTheOsOnly) {
  // One case for each way a policy can come to lock Var: at once, when the variable exists, or
  // when a state variable holds a given value. All three must end in the same refusal.
  struct LockCase {
    const char* label;
    std::string policy;
    // Brings about the condition the lock waits for: Var is created, or Gate gets the one byte 05
    // that the policy names. The lock-now case needs nothing, so there Var does not exist yet when
    // the OS write is refused.
    std::string before;  // the script's lines between the registration and ready-to-lock
  } cases[] = {
      {"lock now", kLockVar, ""},
      {"lock once created", "policy-register " + kVendor + " Var 0 0xffffffff 0 0 create",
       "set " + kVendor + " Var 3 00\n"},
      {"lock on a state", "policy-register " + kVendor + " Var 0 0xffffffff 0 0 state " + kVendor + " Gate 5",
       "set " + kVendor + " Gate 3 05\n"},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(dir_ / "nvram.bin");
    // The order carries the test: the policy and its condition come before ready-to-lock, then the
    // same variable is written as the OS and as a trusted driver. The get shows which write
    // landed, and the dump shows that the policy is still in place.
    const std::string script = c.policy + "\n" + c.before + "signal ready-to-lock\nset " + kVendor +
                               " Var 3 01\ntrusted set " + kVendor + " Var 3 02\nget " + kVendor +
                               " Var\npolicy-dump\n";
    const std::vector<json> lines = RunScript(script);
    ASSERT_GE(lines.size(), 5u);
    // Results are indexed from the end because "before" adds a line in two of the three cases.
    // With 6 lines the OS write is at index 2, and with 7 it is at index 3; n - 4 finds it in
    // both.
    const size_t n = lines.size();
    EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS") << lines[0].dump();
    EXPECT_EQ(lines[n - 4]["status"], "EFI_WRITE_PROTECTED") << "the OS's write: " << lines[n - 4].dump();
    EXPECT_EQ(lines[n - 3]["status"], "EFI_SUCCESS") << "the trusted write: " << lines[n - 3].dump();
    // The value 02 shows that the trusted write took effect, and that the refused 01 is not what
    // remained.
    EXPECT_EQ(lines[n - 2]["data"], "02");
    const json& dump = lines[n - 1];
    ASSERT_EQ(dump["status"], "EFI_SUCCESS") << dump.dump();
    // Entries for a whole namespace have no "name" member, so its presence is tested before it is
    // read.
    const auto isVar = [](const json& e) { return e.contains("name") && e["name"] == "Var"; };
    const auto entry = std::find_if(dump["entries"].begin(), dump["entries"].end(), isVar);
    ASSERT_NE(entry, dump["entries"].end()) << dump.dump();
    EXPECT_EQ((*entry)["namespace"], kVendor);
    // The largest 32-bit size comes back as a plain positive number, not as -1 and not left out.
    EXPECT_EQ((*entry)["maxSize"], 0xFFFFFFFFu);
  }
}

// Registers one policy with a name pattern and no lock, and one for the whole namespace that locks
// on a state, so that together they cover the optional members both present and absent.
TEST_F(RunCommandTest, PolicyDumpDecodesEveryField) {
  const std::string script = "policy-register " + kVendor + " Sz## 2 4 3 0x40 none\npolicy-register " + kVendor +
                             " - 1 8 0 0 state " + kOther + " Gate 7\npolicy-dump\n";
  const std::vector<json> lines = RunScript(script);
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[2]["status"], "EFI_SUCCESS") << lines[2].dump();
  std::vector<json> mine;
  for (const json& e : lines[2]["entries"]) {
    // Other namespaces may have entries in the dump too, so only those of kVendor are kept. Their
    // order is kept as well, since the checks below take the first registered policy as the first
    // entry.
    if (e["namespace"] == kVendor) mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 2u) << lines[2].dump();
  // Compares the whole object, so an extra member fails as well: a policy of type none must not
  // show any state members.
  EXPECT_EQ(mine[0], (json{{"namespace", kVendor}, {"name", "Sz##"}, {"minSize", 2}, {"maxSize", 4},
                           {"mustHaveAttributes", 3}, {"cantHaveAttributes", 0x40}, {"lockType", "none"}}));
  // The "-" given as the name in the script shows up as a missing "name", not as the text "-".
  EXPECT_EQ(mine[1], (json{{"namespace", kVendor}, {"minSize", 1}, {"maxSize", 8}, {"mustHaveAttributes", 0},
                           {"cantHaveAttributes", 0}, {"lockType", "state"}, {"stateNamespace", kOther},
                           {"stateName", "Gate"}, {"stateValue", 7}}))
      << "a whole-namespace policy has no name";

  // Policies live in SMRAM: the text run registers them again.
  const Outcome text = Run({"run", "--image", Image(), WriteFile("script.txt", script)});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("3: policy-dump: EFI_SUCCESS entries="));
  // The match starts at the closing bracket so that it does not depend on the entry's index in the
  // dump.
  EXPECT_THAT(text.out, HasSubstr("].name=Sz## "));
  // The text form prints attributes in hex, where the JSON form above gives them as numbers.
  EXPECT_THAT(text.out, HasSubstr("].mustHaveAttributes=0x3 "));
  EXPECT_THAT(text.out, HasSubstr("].cantHaveAttributes=0x40 "));
  EXPECT_THAT(text.out, HasSubstr("].stateName=Gate "));
}

TEST_F(RunCommandTest, PolicyDumpJoinsEveryPage) {
  // Policies with long names fill more than one page of the dump.
  std::string script;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    // The number keeps the names distinct, since a second registration of the same policy is
    // refused. The padding makes each name 207 or 208 characters, so 60 of them in UTF-16 come to
    // more than 24,000 bytes.
    names.push_back("Policy" + std::to_string(i) + std::string(200, 'x'));
    script += "policy-register " + kVendor + " " + names.back() + " 0 0xffffffff 0 0 none\n";
  }
  script += "policy-dump\n";
  const std::vector<json> lines = RunScript(script);
  ASSERT_EQ(lines.size(), names.size() + 1);
  const json& dump = lines.back();
  ASSERT_EQ(dump["status"], "EFI_SUCCESS") << dump.dump();
  std::vector<std::string> dumped;
  for (const json& e : dump["entries"]) {
    if (e["namespace"] == kVendor) dumped.push_back(e["name"]);
  }
  // Comparing the full lists in order catches an entry lost, repeated or moved where two pages
  // meet, which a count alone could miss.
  EXPECT_EQ(dumped, names);
}

TEST_F(RunCommandTest, TextLinesAndTheSavedImage) {
  const std::string script = "set " + kVendor + " Var 7 0100\nget " + kVendor + " Var\nquery 3\n";
  const Outcome o = Run({"run", "--image", Image(), WriteFile("script.txt", script)});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  // The newline right after the status shows that a call without outputs prints nothing more.
  EXPECT_THAT(o.out, HasSubstr("1: set: EFI_SUCCESS\n"));
  EXPECT_THAT(o.out, HasSubstr("2: get: EFI_SUCCESS attributes=0x7 dataSize=2 data=0100\n"));
  // 262144 is 0x40000, the size the query row of the table expects. The trailing space shows that
  // more fields follow on the line.
  EXPECT_THAT(o.out, HasSubstr("3: query: EFI_SUCCESS maximumVariableStorageSize=262144 "));
  // The image holds what the script wrote, as the offline reader sees it.
  const Outcome get = Run({"get", "--image", Image(), kVendor, "Var"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "0100\n");
}

TEST_F(RunCommandTest, ScriptFromStandardInput) {
  const std::string script = WriteFile("script.txt", "set " + kVendor + " Var 7 01\nget " + kVendor + " Var\n");
  // The shell is there for the input redirection; exec then replaces it with the binary, so the
  // exit status is the binary's own. With no script argument the command reads standard input. The
  // quotes keep paths with spaces whole.
  const Outcome o = simtest::RunProcess(
      "/bin/sh", {"-c", std::string("exec \"") + SMMVAR_BINARY + "\" run --image \"" + Image() + "\" --json < \"" + script + "\""},
      dir_);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\"data\": \"01\""));
}

TEST_F(RunCommandTest, LinesThatCannotBeParsedRunNothing) {
  struct Bad {
    const char* line;
    const char* message;
  } cases[] = {
      {"get not-a-guid Var", "GUID"},
      {"frobnicate", "no call 'frobnicate'"},
      {"get 5a3f1c20-7b44-4e0d-9a61-13579bdf2468", "expected 'get GUID NAME [SIZE]'"},
      {"set 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 7 0g", "HEX"},
      {"set 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0x100000000 00", "ATTRS"},
      {"set-file 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 7 /nonexistent/missing.bin", "missing.bin"},
      {"next 64 5a3f1c20-7b44-4e0d-9a61-13579bdf2468", "NAME"},
      {"smi --at ceiling 00", "ceiling"},
      {"signal sunrise", "sunrise"},
      {"trusted get", "trusted set"},
      {"property-set 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0x10000 0 0 0 0", "REVISION"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 1 0 0", "expected 'policy-register NAMESPACE"},
      {"policy-register not-a-guid Var 0 1 0 0 none", "GUID"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 0x100000000 0 0 none", "MAXSIZE"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 1 0 0 forever", "TYPE: 'forever'"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 1 0 0 state", "TYPE state needs"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 1 0 0 now "
       "5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Gate 1",
       "TYPE state only"},
      {"policy-register 5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Var 0 1 0 0 state "
       "5a3f1c20-7b44-4e0d-9a61-13579bdf2468 Gate 0x100",
       "VALUE"},
      {"policy-dump 1", "expected 'policy-dump'"},
      {"policy-lock now", "expected 'policy-lock'"},
      {"policy-enabled ?", "expected 'policy-enabled'"},
      {"policy 5643504g", "HEX"},
      {"password guess Admin#1", "password: 'guess'"},
      {"password verify", "expected 'password verify|verify-any|store-admin|store-user TEXT"},
      {"password verify-none Admin#1", "expected 'password verify"},
      {"lock-state now", "expected 'lock-state'"},
      {"peer-image", "expected 'peer-image nv|volatile'"},
      {"peer-image flash", "peer-image: 'flash' is none of nv, volatile"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string script = "set " + kVendor + " First 7 01\n# comment\n" + c.line + "\n";
    const Outcome o = Run({"run", "--image", Image(), WriteFile("script.txt", script)});
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_THAT(o.err, HasSubstr("line 3: "));
    EXPECT_THAT(o.err, HasSubstr(c.message));
    EXPECT_EQ(o.out, "") << "nothing ran";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nvram.bin")) << "no image was made";
  }
}

// What SMM leaves in the peer's memory: its copies lie in boot-services memory, carry no password field,
// and stay as they were once the boot has ended.
TEST_F(RunCommandTest, PeerImageShowsWhatSmmLeftInThePeersMemory) {
  const std::string script = "password store-admin Admin#1\n"
                             "peer-image nv\n"
                             "peer-image volatile\n"
                             "signal exit-boot-services\n"
                             "set " + kVendor + " Late 7 0102\n"
                             "peer-image nv\n";
  const std::vector<json> lines = RunScript(script);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i : {1u, 2u, 5u}) {
    EXPECT_EQ(lines[i]["call"], "peer-image");
    EXPECT_EQ(lines[i]["status"], "EFI_SUCCESS");
    EXPECT_EQ(lines[i]["memoryType"], "EfiBootServicesData");
  }
  EXPECT_EQ(lines[4]["status"], "EFI_SUCCESS");
  const std::string nv = lines[1]["data"];
  EXPECT_EQ(nv.size(), 2u * 0x40000) << "the whole NV image (the tool's default store size), in hex";
  EXPECT_EQ(lines[2]["data"].get<std::string>().size(), 2u * 0x10000);
  // The stored form of the password: the UTF-16 units of "Admin#1" XORed with the default masks.
  const auto field = sim::SetupProgram::StoredForm(DefaultSetupPasswordSettings, u"Admin#1");
  std::string hex;
  for (uint8_t b : field) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(nv.find(hex), std::string::npos) << "the copy carries the password field";
  EXPECT_EQ(lines[5]["data"], lines[1]["data"]) << "written after exit boot services";
}

// The setup program's flows: a password stored while open, the lock of the setup program's protocol,
// wrong tries counted to the refusal, the locked-write filter once enforced, and the unlock events.
TEST_F(RunCommandTest, SetupPasswordFlows) {
  const std::string saved = "set 7517573a-796d-4856-9e1c-86f033b506fa SaveORVPMXSetup 7 11\n";
  const std::string script = "password store-admin Admin#1\n"
                             "password store-user user-42\n"
                             "signal setup-lock\n"
                             "lock-state\n"
                             "password store-user other-1\n"
                             "password verify user-42\n"
                             "lock-state\n"
                             "signal setup-lock\n"
                             "password verify-none\n"
                             "password verify wrong-pw\n"
                             "password verify wrong-pw\n"
                             "password verify wrong-pw\n"
                             "password verify-any Admin#1\n" +
                             saved + "enforce-setup-lock\n" + saved +
                             "signal setup-unlock-if-no-password\n"
                             "lock-state\n"
                             "signal setup-unlock\n"
                             "lock-state\n" + saved + "password verify Admin#1\n" + saved;
  const std::vector<json> lines = RunScript(script);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"password store-admin", "0x800000000000005F"}, {"password store-user", "0x800000000000005F"},
      {"signal", "EFI_SUCCESS"}, {"lock-state", "EFI_SUCCESS"}, {"password store-user", "EFI_SECURITY_VIOLATION"},
      {"password verify", "0x800000000000005F"}, {"lock-state", "EFI_SUCCESS"}, {"signal", "EFI_SUCCESS"},
      {"password verify-none", "EFI_SECURITY_VIOLATION"}, {"password verify", "EFI_SECURITY_VIOLATION"},
      {"password verify", "EFI_SECURITY_VIOLATION"}, {"password verify", "EFI_ACCESS_DENIED"},
      {"password verify-any", "EFI_ACCESS_DENIED"}, {"set", "EFI_SUCCESS"}, {"enforce-setup-lock", "EFI_SUCCESS"},
      {"set", "EFI_SECURITY_VIOLATION"}, {"signal", "EFI_SUCCESS"}, {"lock-state", "EFI_SUCCESS"},
      {"signal", "EFI_SUCCESS"}, {"lock-state", "EFI_SUCCESS"}, {"set", "EFI_SECURITY_VIOLATION"},
      {"password verify", "EFI_ACCESS_DENIED"}, {"set", "EFI_SECURITY_VIOLATION"},
  };
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(lines[i]["call"], expected[i].first) << i;
    EXPECT_EQ(lines[i]["status"], expected[i].second) << lines[i].dump();
  }
  EXPECT_EQ(lines[3]["locked"], true);
  EXPECT_EQ(lines[6]["locked"], false);
  EXPECT_EQ(lines[17]["locked"], true) << "a password is set";
  EXPECT_EQ(lines[19]["locked"], true) << "a password is set: the unlock protocol does not unlock";
}

TEST_F(RunCommandTest, APlatformThatCannotBootExitsOne) {
  // A store without a firmware-volume header is no NV store the firmware can start from.
  const std::string raw = WriteFile("raw.bin", std::string(0x10000, '\0'));
  // Kept so that the check below can show that a failed start leaves the user's file byte for byte
  // as it was.
  const std::string before = ReadFile("raw.bin");
  const Outcome o = Run({"run", "--image", raw, WriteFile("script.txt", "query 7\n")});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_THAT(o.err, HasSubstr("firmware-volume header"));
  EXPECT_EQ(ReadFile("raw.bin"), before);
  // A script that cannot be opened also gives 1, not the 2 of a script that was read but has a bad
  // line.
  EXPECT_EQ(Run({"run", "--image", Image(), (dir_ / "missing-script.txt").string()}).exitCode, 1);
}

TEST_F(RunCommandTest, DefaultsFileAndModeWord) {
  // The firmware defaults file: a store holding "StdDefaults", itself a store holding Timeout.
  simtest::StoreBuilder inner(512);
  inner.AddVariable({.name = u"Timeout", .guid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
                     .data = {5, 0}, .attributes = 0x07});
  simtest::StoreBuilder file(0x1000);
  file.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = inner.Image(), .attributes = 0x03});
  const std::string defaults = WriteFile("defaults.bin", file.Image());
  // No image exists yet, so the Timeout that the get finds can only come from the defaults file.
  // Its bytes 5 and 0 read back as 0500.
  std::vector<json> lines = RunScript("get " + kGlobal + " Timeout\n", {"--defaults", defaults});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS") << lines[0].dump();
  EXPECT_EQ(lines[0]["data"], "0500");

  // In memory-only mode the writes of the script do not reach the file.
  const std::string before = ReadFile("nvram.bin");
  lines = RunScript("set " + kVendor + " Fleeting 7 01\nget " + kVendor + " Fleeting\n", {"--mode", "8"});
  ASSERT_EQ(lines.size(), 2u);
  // The get in the same run does see the write, so the unchanged file below means that the write
  // was not saved, not that it was refused.
  EXPECT_EQ(lines[1]["data"], "01");
  EXPECT_EQ(ReadFile("nvram.bin"), before);
}

TEST_F(RunCommandTest, HelpDescribesTheCalls) {
  const Outcome o = Run({"run", "--help"});
  EXPECT_EQ(o.exitCode, 0);
  // Looks for the forms and words a script writer needs, not the exact layout, so the help text
  // can be rearranged freely.
  for (const char* word : {"get GUID NAME [SIZE]", "next [SIZE [GUID NAME]]", "set-file", "query ATTRS", "lock",
                           "property-set", "property-get", "enter-runtime", "enforce-setup-lock", "smi [--at",
                           "policy", "policy-register NAMESPACE NAME|- MINSIZE MAXSIZE MUST CANT TYPE",
                           "policy-dump", "policy-lock", "policy-enabled", "signal", "trusted set", "reboot",
                           "--defaults", "--mode", "setup-unlock-if-no-password", "password verify|verify-any",
                           "verify-none", "lock-state"}) {
    EXPECT_THAT(o.out, HasSubstr(word));
  }
}

// --override: the platform's setting-override service offers the value, the board hook puts it into
// the read of "Setup", and the service's calls show in the output.
TEST_F(RunCommandTest, OverrideSubstitutesTheSettingAndShowsTheServiceCalls) {
  const std::string setup = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
  // 0xD00 zero bytes at two hex digits each, 6656 digits in all. With zeros everywhere, a
  // substituted byte stands out.
  const std::string stored(0xD00 * 2, '0');
  const std::vector<json> lines = RunScript("set " + setup + " Setup 7 " + stored + "\nget " + setup + " Setup\n",
                                            {"--override", "0x8000000000007011=5a"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  ASSERT_EQ(lines[0]["overrideCalls"].size(), 9u);  // one CheckWrite per "Setup" field
  EXPECT_EQ(lines[0]["overrideCalls"][2], (json{{"operation", "CheckWrite"}, {"item", "0x8000000000007011"},
                                                {"field", "00"}, {"status", "EFI_SUCCESS"}}));
  ASSERT_EQ(lines[1]["status"], "EFI_SUCCESS");
  std::string expected = stored;
  // Byte 0xCE5 is 3301, so its two digits start at position 6602 of the hex text. Comparing the
  // whole string also proves that no other byte changed.
  expected.replace(0xCE5 * 2, 2, "5a");
  EXPECT_EQ(lines[1]["data"], expected);
  EXPECT_EQ(lines[1]["overrideCalls"][2]["status"], "EFI_SUCCESS");
  // Without the option there is no service: the stored byte, and no calls.
  const std::vector<json> plain = RunScript("get " + setup + " Setup\n");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["data"], stored);
  EXPECT_FALSE(plain[0].contains("overrideCalls"));
}

}  // namespace
