// The smmvar command table and the argument conventions every command shares:
//   smmvar COMMAND [options] [arguments]
// Options may stand before or after positional arguments; "--" ends the options. Numbers are decimal
// or 0x-prefixed hexadecimal. Exit status: 0 success, 1 an error status or refused input, 2 usage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace smmvar {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

// Thrown by the argument accessors; main turns it into a usage message and exit status 2.
struct UsageError {
  std::string message;
};

// Thrown by commands for refused input or a failed operation; main prints it and exits 1.
struct CommandError {
  std::string message;
};

class Args {
 public:
  // valueOptions take a value ("--image FILE" or "--image=FILE"); flagOptions take none;
  // repeatableOptions take a value each time they are given.
  Args(const std::vector<std::string>& argv, const std::set<std::string>& valueOptions,
       const std::set<std::string>& flagOptions, const std::set<std::string>& repeatableOptions = {});

  bool Flag(const std::string& name) const { return flags_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;
  std::string Required(const std::string& name) const;
  std::optional<uint64_t> Number(const std::string& name) const;
  // Every value of a repeatable option, in command-line order.
  std::vector<std::string> Values(const std::string& name) const;
  const std::vector<std::string>& Positional() const { return positional_; }
  // The positional arguments, exactly n of them.
  const std::vector<std::string>& Positional(size_t n) const;
  bool HelpAsked() const { return Flag("help"); }

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> repeated_;
  std::set<std::string> flags_;
  std::vector<std::string> positional_;
};

// Parses a decimal or 0x-prefixed hexadecimal number; throws UsageError naming `what`.
uint64_t ParseNumber(const std::string& text, const std::string& what);

// One entry of the command table. A command of a group ("cert check") has the group's name and its
// own subcommand; the others have no subcommand.
struct Command {
  const char* name;
  const char* subcommand;  // nullptr for a command of one word
  const char* summary;     // one line for the command list
  std::string usage;       // the --help text
  int (*run)(const std::vector<std::string>& args);  // the arguments after the command's words
};

// "cert check", or the name of a command of one word.
std::string CommandWords(const Command& command);

}  // namespace smmvar
