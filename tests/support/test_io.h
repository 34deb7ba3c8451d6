// Files and processes for tests: a scratch folder per test, whole-file reads and writes, and programs
// (the smmvar binary above all) run as separate processes, as a user or a script would run them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace simtest {

struct ProcessOutcome {
  int exitCode = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// An empty folder of this test's own under the test temporary directory, named after the prefix,
// the process and the running test (so parallel test processes never share one).
std::filesystem::path FreshTestDirectory(const std::string& prefix);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);
// Replaces the file by these bytes; a test failure when it cannot be written.
void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes);
void WriteFileBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// Runs `binary args...` (a path; "/usr/bin/env" finds a program on PATH) with standard input from
// /dev/null. Standard output and error go to files in
// scratchDir and are read back; when standardOutput is given, standard output goes there instead and
// ProcessOutcome::out stays empty.
ProcessOutcome RunProcess(const std::string& binary, const std::vector<std::string>& args,
                          const std::filesystem::path& scratchDir, const char* standardOutput = nullptr);

// A test that runs the smmvar binary of this build in a scratch folder of its own, made before and
// removed after each test. File names are taken in the scratch folder; an absolute path stays as it is.
class SmmvarCommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // standardOutput: where the output goes instead of a file read back into ProcessOutcome::out.
  ProcessOutcome Run(const std::vector<std::string>& args, const char* standardOutput = nullptr) const;
  // Writes the file; answers its path.
  std::string WriteFile(const std::filesystem::path& name, const std::string& bytes) const;
  std::string WriteFile(const std::filesystem::path& name, const std::vector<uint8_t>& bytes) const;
  std::string ReadFile(const std::filesystem::path& name) const { return ReadFileBytes(dir_ / name); }

  std::filesystem::path dir_;
};

}  // namespace simtest
