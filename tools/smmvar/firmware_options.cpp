/*
 * Turns the command line of a booting command into changes to a boot. BootingCommandArgs merges
 * the shared option names with the command's own and parses, FirmwareOptionsFrom checks the values
 * and loads the defaults file, and BootAdjustment packs the result into a callback that edits the
 * boot options.
 */
#include "smmvar/firmware_options.h"

#include "platform/firmware_volume.h"
#include "smmvar/boot_switches.h"
#include "smmvar/file_input.h"
#include "smmvar/pre_smm_inputs.h"
#include "update/default_stores.h"
#include "smmvar/image_file.h"

namespace smmvar {

std::set<std::string> FirmwareValueOptions() { return {"mode", "defaults"}; }

FirmwareOptions FirmwareOptionsFrom(const Args& args) {
  FirmwareOptions options;
  if (std::optional<uint64_t> mode = args.Number("mode")) {
    // Checked before the cast, which would silently drop the high bits: 0x100000001 would become
    // mode 1.
    if (*mode > 0xFFFFFFFFull) throw UsageError{"--mode does not fit 32 bits"};
    options.mode = static_cast<uint32_t>(*mode);
  }
  if (std::optional<std::string> defaults = args.Value("defaults")) {
    if (defaults->empty()) throw UsageError{"--defaults needs a file name"};
    // The defaults file is a store image: no larger than the largest store.
    options.defaults = ReadBoundedFile(*defaults, kMaxStoreSize, "--defaults: ");
    if (options.defaults->empty()) throw CommandError{"--defaults: '" + *defaults + "' is empty"};
  }
  return options;
}

Args BootingCommandArgs(const std::vector<std::string>& argv, std::set<std::string> values, std::set<std::string> flags) {
  for (const std::string& o : ImageValueOptions()) values.insert(o);
  values.insert(kBanksOption);
  for (const std::string& o : FirmwareValueOptions()) values.insert(o);
  for (const std::string& o : PreSmmValueOptions()) values.insert(o);
  std::set<std::string> repeatable = PreSmmRepeatableOptions();
  // The switches may add to all three sets, so this has to come before Args parses with them.
  AddBootSwitchOptions(&values, &flags, &repeatable);
  return Args(argv, values, flags, repeatable);
}

std::function<void(harness::BootOptions&)> BootAdjustment(const FirmwareOptions& firmware,
                                                          std::function<void(sim::Platform&)> beforeBoot) {
  // Both captures are copies, so the returned function may outlive the caller's FirmwareOptions.
  // Calling it replaces any beforeBoot already set in boot.
  return [firmware, beforeBoot](harness::BootOptions& boot) {
    boot.layout.mode = firmware.mode;
    const std::optional<std::vector<uint8_t>> defaults = firmware.defaults;
    boot.beforeBoot = [defaults, beforeBoot](sim::Platform& platform) {
      if (defaults) platform.AddFirmwareVolume().AddRawFile(gFirmwareDefaultsFileGuid, *defaults);
      // An empty std::function throws when called, and nullptr is the default argument.
      if (beforeBoot) beforeBoot(platform);
    };
  };
}

}  // namespace smmvar
