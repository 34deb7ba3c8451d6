/*
 * Carries the boot switches from the command line to the simulated platform in four steps. The
 * option names are first registered with the argument parser, then the parsed arguments become a
 * BootSwitches value, with malformed or out-of-range input refused. Before the boot, that value is
 * written into the boot options, partly as a hook that runs on the platform; after it, the
 * requested event is signalled.
 */
#include "smmvar/boot_switches.h"

#include <sstream>

#include "harness/booted_platform.h"
#include "harness/secure_boot_defaults.h"
#include "platform/platform.h"
#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

// Names without the leading dashes, as Args stores them. Registration and reading share these
// constants, because a name that is not registered is refused as unknown.
constexpr const char* kCmos = "cmos";
constexpr const char* kNoCrypto = "no-crypto";
constexpr const char* kReadyToBoot = "ready-to-boot";
constexpr const char* kSetupDefaults = "setup-defaults";
constexpr const char* kOverride = "override";
constexpr uint64_t kCmosLastIndex = 0x7F;

}  // namespace

void AddBootSwitchOptions(std::set<std::string>* valueOptions, std::set<std::string>* flagOptions,
                          std::set<std::string>* repeatableOptions) {
  valueOptions->insert(kCmos);
  flagOptions->insert({kNoCrypto, kReadyToBoot, kSetupDefaults});
  repeatableOptions->insert(kOverride);
}

BootSwitches BootSwitchesFrom(const Args& args) {
  BootSwitches s;
  s.crypto = !args.Flag(kNoCrypto);
  s.readyToBoot = args.Flag(kReadyToBoot);
  s.setupDefaults = args.Flag(kSetupDefaults);
  if (std::optional<std::string> cmos = args.Value(kCmos)) {
    std::stringstream items(*cmos);
    std::string item;
    // "0x78=4,0x10=0" gives two pairs. An empty item between commas has no '=' and is refused. A
    // repeated index is kept, and its later value is written last.
    while (std::getline(items, item, ',')) {
      const size_t eq = item.find('=');
      if (eq == std::string::npos) throw UsageError{"--cmos: '" + item + "' is not INDEX=VALUE"};
      const uint64_t index = ParseNumber(item.substr(0, eq), "--cmos index");
      const uint64_t value = ParseNumber(item.substr(eq + 1), "--cmos value");
      // Both limits are tested before the casts to a byte; otherwise index 0x178 would silently
      // become 0x78.
      if (index > kCmosLastIndex) throw UsageError{"--cmos: index " + item.substr(0, eq) + " is beyond 0x7f"};
      if (value > 0xFF) throw UsageError{"--cmos: value " + item.substr(eq + 1) + " does not fit a byte"};
      s.cmos.emplace_back(static_cast<uint8_t>(index), static_cast<uint8_t>(value));
    }
    if (s.cmos.empty()) throw UsageError{"--cmos: no INDEX=VALUE given"};
  }
  for (const std::string& item : args.Values(kOverride)) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) throw UsageError{"--override: '" + item + "' is not ITEM=HEX"};
    const uint64_t id = ParseNumber(item.substr(0, eq), "--override item");
    std::vector<uint8_t> value = ParseHexArgument(item.substr(eq + 1), "--override value");
    if (value.empty()) throw UsageError{"--override: no value bytes for item " + item.substr(0, eq)};
    // Compares the parsed numbers and not the text, so "16" and "0x10" count as the same item.
    for (const auto& [earlier, bytes] : s.overrides) {
      if (earlier == id) throw UsageError{"--override: item " + item.substr(0, eq) + " given twice"};
    }
    s.overrides.emplace_back(id, std::move(value));
  }
  return s;
}

void ApplyBeforeBoot(const BootSwitches& switches, harness::BootOptions* options) {
  options->platform.cryptoService = switches.crypto;
  if (!switches.overrides.empty()) options->platform.settingOverrideService = true;
  // Any hook already set is kept and runs first, so the switches' values are written after its
  // own. The lambda copies both captures because it runs later, when the caller's switches may be
  // gone.
  auto earlier = options->beforeBoot;
  options->beforeBoot = [switches, earlier](sim::Platform& p) {
    // Calling an empty std::function throws, hence the test.
    if (earlier) earlier(p);
    for (const auto& [index, value] : switches.cmos) p.cmos().SetByte(index, value);
    if (switches.setupDefaults) harness::AddFirmwareDefaults(p, harness::SecureBootSetupDefaults());
    for (const auto& [item, value] : switches.overrides) p.Overrides().SetValue(item, value);
  };
}

void ApplyAfterBoot(const BootSwitches& switches, harness::BootedPlatform* platform) {
  if (switches.readyToBoot) platform->SignalReadyToBoot();
}

}  // namespace smmvar
