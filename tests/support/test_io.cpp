/*
 * Gives a test its scratch directory, moves whole files in and out of memory, and runs a program
 * in a child process whose output is captured through files. The fixture ties these together:
 * SetUp makes dir_, Run hands it to RunProcess as the place for the captures, and TearDown deletes
 * it. The captures have fixed names, so a second run in the same directory overwrites those of the
 * first.
 */
#include "support/test_io.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace simtest {

std::filesystem::path FreshTestDirectory(const std::string& prefix) {
  // Null outside a running test, so call this from a test body or SetUp, not from static setup.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized names contain slashes: "Cases/BadInputTest" becomes "Cases_BadInputTest", which
  // keeps the name a single path component.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / (prefix + "_" + std::to_string(getpid())) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  WriteFileBytes(path, std::string(bytes.begin(), bytes.end()));
}

ProcessOutcome RunProcess(const std::string& binary, const std::vector<std::string>& args,
                          const std::filesystem::path& scratchDir, const char* standardOutput) {
  std::filesystem::path outPath = standardOutput != nullptr ? std::filesystem::path(standardOutput) : scratchDir / "stdout";
  std::filesystem::path errPath = scratchDir / "stderr";
  pid_t pid = fork();
  if (pid == 0) {
    // A caller's path is opened without O_CREAT, so it must already exist, as a device does.
    int out = standardOutput != nullptr ? open(standardOutput, O_WRONLY)
                                        : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed twice.
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  ProcessOutcome outcome;
  int status = 0;
  // When no child could be started or awaited, the outcome keeps its defaults: exit code -1 and
  // empty texts.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (standardOutput == nullptr) outcome.out = ReadFileBytes(outPath);
  outcome.err = ReadFileBytes(errPath);
  return outcome;
}

void SmmvarCommandTest::SetUp() { dir_ = FreshTestDirectory("smmvar"); }

void SmmvarCommandTest::TearDown() { std::filesystem::remove_all(dir_); }

ProcessOutcome SmmvarCommandTest::Run(const std::vector<std::string>& args, const char* standardOutput) const {
  return RunProcess(SMMVAR_BINARY, args, dir_, standardOutput);
}

std::string SmmvarCommandTest::WriteFile(const std::filesystem::path& name, const std::string& bytes) const {
  WriteFileBytes(dir_ / name, bytes);
  return (dir_ / name).string();
}

std::string SmmvarCommandTest::WriteFile(const std::filesystem::path& name, const std::vector<uint8_t>& bytes) const {
  return WriteFile(name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace simtest
