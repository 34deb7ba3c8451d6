// The options every command that boots the service shares for the variables earlier boot phases
// leave in the HOB list:
//   --pei-var GUID:NAME:HEX   one variable-entry HOB (repeatable): the entry's name and the bytes
//                             after its terminator
//   --store-hob FILE          one variable store HOB: FILE is an EDK II variable store, bare or inside
//                             a firmware volume; the HOB carries the used part of the store
// A booting command adds PreSmmValueOptions and PreSmmRepeatableOptions to its Args, reads them with
// PreSmmInputsFrom, hands AddPreSmmHobs to the boot (ToolPlatform::LoadFlashStores' beforeBoot) and
// prints PrintPreSmmImport after it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/pre_smm_variables.h"
#include "smmvar/command.h"
#include "smmvar/tool_platform.h"

namespace smmvar {

inline constexpr const char* kPeiVarOption = "pei-var";
inline constexpr const char* kStoreHobOption = "store-hob";

// Usage lines for the --help texts.
inline constexpr const char* kPreSmmOptionsUsage =
    "  --pei-var GUID:NAME:HEX  a variable entry left by an earlier boot phase (repeatable): one\n"
    "                    variable-entry HOB, gathered by the service into \"OrvPeiVarStr\"; HEX are the\n"
    "                    bytes after the name (may be empty)\n"
    "  --store-hob FILE  an EDK II variable store (bare, or inside a firmware volume such as an OVMF\n"
    "                    variable file) handed over as the variable store HOB; every variable it holds\n"
    "                    as added is written through SetVariable at start. What became of each record\n"
    "                    is printed: imported, refused (with the status SetVariable gives that write on\n"
    "                    the resulting store) or skipped (not in the added state)\n";

std::set<std::string> PreSmmValueOptions();       // --store-hob
std::set<std::string> PreSmmRepeatableOptions();  // --pei-var

struct PreSmmInputs {
  std::vector<sim::PeiVariableEntry> entries;
  std::optional<std::string> storePath;
  std::optional<sim::EdkStoreFile> store;
  bool Empty() const { return entries.empty() && !store; }
};

// Reads the options: UsageError for a malformed --pei-var, CommandError for a store file that cannot
// be read, holds no store, or whose used part does not fit one HOB.
PreSmmInputs PreSmmInputsFrom(const Args& args);
// Leaves the HOBs on a platform that has not booted yet. CommandError when the HOB list is full.
void AddPreSmmHobs(sim::Platform& platform, const PreSmmInputs& inputs);
// After the boot: what "OrvPeiVarStr" holds when entries were given, and what became of every record
// of the store.
void PrintPreSmmImport(ToolPlatform& service, const PreSmmInputs& inputs);

}  // namespace smmvar
