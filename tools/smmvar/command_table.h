// The smmvar commands, in the order `smmvar help` lists them. Each command file defines the function
// that describes its command; command_table.cpp puts them in order.
#pragma once

#include <string>
#include <vector>

#include "smmvar/command.h"

namespace smmvar {

Command InspectCommand();
Command ListCommand();
Command GetCommand();
Command MapCommand();
Command SetCommand();
Command DeleteCommand();
Command QueryCommand();
Command BootCommand();
Command DemoCommand();
Command NvramMergeCommand();
Command NvramSwitchCommand();
Command RunCommand();
Command MountCommand();
Command TortureCommand();
Command ConvertCommand();
Command SecureBootCommand();
Command CertCheckCommand();
Command EslCheckCommand();
Command AuthShowCommand();
Command HelpCommand();
Command VersionCommand();
Command VmCommand();

// Every command, in help order.
const std::vector<Command>& Commands();

// The commands named `name`: the one command, or every subcommand of a group in table order; empty
// when there is none.
std::vector<const Command*> CommandsNamed(const std::string& name);

}  // namespace smmvar
