// Switches of every command that boots the firmware (set, delete, and later run): what the platform
// brings along besides the image, and events signalled after the boot, before the command's calls.
//   --cmos INDEX=VALUE[,INDEX=VALUE...]  CMOS RAM bytes at power-on (indices 0 to 0x7F)
//   --no-crypto                          the platform has no crypto service: signed writes are refused
//   --ready-to-boot                      signal ready-to-boot before the call: the pre-boot phase ends
//   --setup-defaults                     the firmware carries the Secure Boot setup defaults, so that a
//                                        fresh image starts in Setup Mode
//   --override ITEM=HEX (repeatable)     the platform publishes the setting-override service, which
//                                        offers HEX as the value of setting ITEM
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "smmvar/command.h"

namespace harness {
struct BootOptions;
class BootedPlatform;
}  // namespace harness

namespace smmvar {

struct BootSwitches {
  std::vector<std::pair<uint8_t, uint8_t>> cmos;  // index, value
  bool crypto = true;
  bool readyToBoot = false;
  bool setupDefaults = false;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> overrides;  // item identifier, value bytes
};

inline constexpr const char* kBootSwitchesUsage =
    "  --cmos INDEX=VALUE[,INDEX=VALUE...]\n"
    "                    CMOS RAM bytes at power-on (bit 2 of 0x78 lets every write of the setup\n"
    "                    program's \"SecureBootSetup\" through)\n"
    "  --no-crypto       the platform has no crypto service: signed writes answer Unsupported\n"
    "  --ready-to-boot   signal ready-to-boot before the call: the pre-boot phase ends\n"
    "  --setup-defaults  the firmware carries the Secure Boot setup defaults (\"SecureBootSetup\",\n"
    "                    \"DeploymentModeNv\" = Setup Mode), read when the image has no defaults yet\n"
    "  --override ITEM=HEX\n"
    "                    the platform publishes the setting-override service, which offers the bytes\n"
    "                    HEX as the value of the setting with the 64-bit identifier ITEM (decimal or\n"
    "                    0x-prefixed); the board hooks put it into reads of the setup variable field\n"
    "                    the item stands for (e.g. 0x8000000000007011: byte 0xCE5 of \"Setup\") when\n"
    "                    its size is the field's (repeatable, one ITEM each)\n";

// Adds the switches' options to a command's value, flag and repeatable options.
void AddBootSwitchOptions(std::set<std::string>* valueOptions, std::set<std::string>* flagOptions,
                          std::set<std::string>* repeatableOptions);
// Reads them; UsageError for a malformed --cmos or --override.
BootSwitches BootSwitchesFrom(const Args& args);

// Before the boot: the platform options, the CMOS bytes, the defaults file and the override service.
void ApplyBeforeBoot(const BootSwitches& switches, harness::BootOptions* options);
// After the boot: the events.
void ApplyAfterBoot(const BootSwitches& switches, harness::BootedPlatform* platform);

}  // namespace smmvar
