// smmvar: runs the variable service on the simulated platform and operates on NVRAM images.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/source_revision.h"
#include "smmvar/variable_text.h"

using namespace smmvar;

namespace {

void PrintUsage(FILE* out) {
  std::fprintf(out, "usage: smmvar COMMAND [options] [arguments]\n\ncommands:\n");
  for (const Command& c : Commands()) std::fprintf(out, "  %-13s %s\n", CommandWords(c).c_str(), c.summary);
  std::fprintf(out, "\n'smmvar COMMAND --help' describes a command.\n");
}

// The --help text of a command, or of every subcommand of a group.
std::string UsageOf(const std::vector<const Command*>& commands) {
  std::string usage;
  for (const Command* c : commands) usage += (usage.empty() ? "" : "\n") + c->usage;
  return usage;
}

// The subcommand of a group that `word` names; UsageError when there is none.
const Command* Subcommand(const std::vector<const Command*>& group, const std::string* word) {
  std::string names;
  for (const Command* c : group) {
    if (word != nullptr && *word == c->subcommand) return c;
    names += (names.empty() ? "" : ", ") + std::string(c->subcommand);
  }
  if (word == nullptr) throw UsageError{"expected a subcommand: " + names};
  throw UsageError{"no subcommand '" + *word + "'"};
}

int Help(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintUsage(stdout);
    return kExitOk;
  }
  const std::vector<const Command*> named = CommandsNamed(args[0]);
  if (named.empty()) throw UsageError{"no command '" + args[0] + "'"};
  const bool group = named[0]->subcommand != nullptr;
  if (args.size() > (group ? 2u : 1u)) {
    throw UsageError{group ? "expected at most 2 arguments (COMMAND SUBCOMMAND), got " + std::to_string(args.size())
                           : "expected at most 1 argument (COMMAND), got " + std::to_string(args.size())};
  }
  std::printf("%s", args.size() == 2 ? Subcommand(named, &args[1])->usage.c_str() : UsageOf(named).c_str());
  return kExitOk;
}

int Version(const std::vector<std::string>& args) {
  Args a(args, {}, {});
  a.Positional(0);
  std::printf("smmvar %s (revision %s)\n", SMMVAR_VERSION, kSourceRevision);
  return kExitOk;
}

// The arguments ask for help: --help before any "--".
bool HelpAsked(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--help") return true;
  }
  return false;
}

}  // namespace

namespace smmvar {

Command HelpCommand() {
  return {"help", nullptr, "describe the commands",
          "usage: smmvar help [COMMAND [SUBCOMMAND]]\n\n"
          "Lists the commands, or describes one (as 'smmvar COMMAND --help' does).\n",
          Help};
}

Command VersionCommand() {
  return {"version", nullptr, "print the version", "usage: smmvar version\n\nPrints the version of smmvar and the source revision it was built from (git describe\nat build time; 'unknown' when it was built outside a git checkout). smmvar --version does the same.\n", Version};
}

}  // namespace smmvar

int main(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  std::string name = argv[1];
  if (name == "--help" || name == "-h") name = "help";
  if (name == "--version") name = "version";
  std::vector<std::string> args(argv + 2, argv + argc);
  const std::vector<const Command*> named = CommandsNamed(name);
  if (named.empty()) {
    std::fprintf(stderr, "smmvar: no command '%s'\n", smmvar::PrintableText(name).c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  const bool group = named[0]->subcommand != nullptr;
  try {
    if (HelpAsked(args)) {
      // "smmvar cert check --help" describes the subcommand, "smmvar cert --help" the whole group.
      const Command* one = group ? nullptr : named[0];
      for (const Command* c : named) {
        if (group && !args.empty() && args[0] == c->subcommand) one = c;
      }
      std::printf("%s", one != nullptr ? one->usage.c_str() : UsageOf(named).c_str());
      return kExitOk;
    }
    const Command* command = named[0];
    if (group) {
      command = Subcommand(named, args.empty() ? nullptr : &args[0]);
      args.erase(args.begin());
    }
    const int status = command->run(args);
    // Output that could not be written (a full disk, a closed pipe) is a failure, not a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      std::fprintf(stderr, "smmvar %s: cannot write to standard output: %s\n", name.c_str(), std::strerror(errno));
      return kExitError;
    }
    return status;
  } catch (const UsageError& e) {
    std::fprintf(stderr, "smmvar %s: %s\n", name.c_str(), smmvar::PrintableText(e.message).c_str());
    std::fprintf(stderr, "'smmvar %s --help' describes the command.\n", name.c_str());
    return kExitUsage;
  } catch (const CommandError& e) {
    std::fprintf(stderr, "smmvar %s: %s\n", name.c_str(), smmvar::PrintableText(e.message).c_str());
    return kExitError;
  }
}
