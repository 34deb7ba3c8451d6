#include "smmvar/command_table.h"

namespace smmvar {

const std::vector<Command>& Commands() {
  // Reading commands first, then writing ones, the harness, the checkers, and help last.
  static const std::vector<Command> table = {
      InspectCommand(), ListCommand(),      GetCommand(),      MapCommand(),  SetCommand(),     DeleteCommand(),
      QueryCommand(),   BootCommand(),      RunCommand(),      MountCommand(),    DemoCommand(),       NvramMergeCommand(),
      NvramSwitchCommand(), ConvertCommand(), TortureCommand(), VmCommand(), SecureBootCommand(), CertCheckCommand(), EslCheckCommand(),
      AuthShowCommand(), HelpCommand(),     VersionCommand(),
  };
  return table;
}

std::vector<const Command*> CommandsNamed(const std::string& name) {
  // The pointers stay valid for the caller because the table is static and const, so its elements
  // never move.
  std::vector<const Command*> named;
  for (const Command& c : Commands()) {
    if (name == c.name) named.push_back(&c);
  }
  return named;
}

}  // namespace smmvar
