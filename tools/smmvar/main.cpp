// smmvar: runs the variable service on the simulated platform and operates on NVRAM images.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "smmvar/command.h"

using namespace smmvar;

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: smmvar COMMAND [options] [arguments]\n\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  std::fprintf(out, "\n'smmvar COMMAND --help' describes a command.\n");
}

int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return kExitOk;
  }
  if (args.size() > 1) throw UsageError{"expected at most 1 argument (COMMAND), got " + std::to_string(args.size())};
  for (const Command& c : Commands()) {
    if (args[0] == c.name) {
      std::printf("%s", c.usage);
      return kExitOk;
    }
  }
  throw UsageError{"no command '" + args[0] + "'"};
}

int Version(const std::vector<std::string>& args) {
  Args a(args, {}, {});
  a.Positional(0);
  std::printf("smmvar %s\n", SMMVAR_VERSION);
  return kExitOk;
}

CommandRegistration helpCommand({"help", "describe the commands", "usage: smmvar help [COMMAND]\n", Help});
CommandRegistration versionCommand({"version", "print the version", "usage: smmvar version\n\nPrints the version of smmvar.\n", Version});

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h") name = "help";
  if (name == "--version") name = "version";
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const Command& c : Commands()) {
    if (name != c.name) continue;
    for (const std::string& a : args) {
      if (a == "--") break;
      if (a == "--help") {
        std::printf("%s", c.usage);
        return kExitOk;
      }
    }
    try {
      const int status = c.run(args);
      // Output that could not be written (a full disk, a closed pipe) is a failure, not a success.
      if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "smmvar %s: cannot write to standard output: %s\n", c.name, std::strerror(errno));
        return kExitError;
      }
      return status;
    } catch (const UsageError& e) {
      std::fprintf(stderr, "smmvar %s: %s\n", c.name, e.message.c_str());
      std::fprintf(stderr, "'smmvar %s --help' describes the command.\n", c.name);
      return kExitUsage;
    } catch (const CommandError& e) {
      std::fprintf(stderr, "smmvar %s: %s\n", c.name, e.message.c_str());
      return kExitError;
    }
  }
  std::fprintf(stderr, "smmvar: no command '%s'\n", name.c_str());
  PrintUsage(stderr);
  return kExitUsage;
}
