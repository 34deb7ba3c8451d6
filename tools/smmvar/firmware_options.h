// The options of every command that boots the firmware (set, delete, query, boot, ...): the StoreMode
// word the NVRAM area HOB carries and the firmware defaults file the boot phase's firmware volume
// serves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/booted_platform.h"
#include "smmvar/command.h"

namespace smmvar {

inline constexpr const char* kFirmwareOptionsUsage =
    "  --mode M          the NVRAM area HOB's mode word (StoreMode): 0x01 manufacturing defaults\n"
    "                    first, 0x02 rebuild from defaults, 0x04 standard defaults ahead of the NV\n"
    "                    store, 0x08 memory only (default 0)\n"
    "  --defaults FILE   a store image holding \"StdDefaults\" and/or \"MfgDefaults\", served as the\n"
    "                    firmware defaults file (raw section of the defaults FFS file in a volume)\n";

struct FirmwareOptions {
  uint32_t mode = 0;
  std::optional<std::vector<uint8_t>> defaults;  // the defaults file's contents
};

// --mode and --defaults.
std::set<std::string> FirmwareValueOptions();
// Reads them: numbers checked (UsageError), the defaults file read (CommandError when it cannot be).
FirmwareOptions FirmwareOptionsFrom(const Args& args);

// The arguments of a command that boots the firmware: its own value and flag options, and those of
// every booting command (image, banks, --mode and --defaults, the HOBs of earlier boot phases, the
// boot switches).
Args BootingCommandArgs(const std::vector<std::string>& argv, std::set<std::string> values, std::set<std::string> flags);

// What the options change in a boot: the HOB's mode word, the defaults file in a firmware volume, and
// whatever else must be on the platform before the firmware starts (the HOBs of earlier phases).
std::function<void(harness::BootOptions&)> BootAdjustment(const FirmwareOptions& firmware,
                                                          std::function<void(sim::Platform&)> beforeBoot = nullptr);

}  // namespace smmvar
