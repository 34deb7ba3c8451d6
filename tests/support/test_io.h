// Files and processes for tests: a scratch folder per test, whole-file reads, and the smmvar binary
// run as a separate process, as a user or a script would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace simtest {

struct SmmvarOutcome {
  int exitCode = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// An empty folder of this test's own under the test temporary directory, named after the prefix,
// the process and the running test (so parallel test processes never share one).
std::filesystem::path FreshTestDirectory(const std::string& prefix);

// The whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

// Runs `binary args...` with standard input from /dev/null. Standard output and error go to files in
// scratchDir and are read back; when standardOutput is given, standard output goes there instead and
// SmmvarOutcome::out stays empty.
SmmvarOutcome RunSmmvarProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::filesystem::path& scratchDir, const char* standardOutput = nullptr);

}  // namespace simtest
