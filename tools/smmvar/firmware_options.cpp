#include "smmvar/firmware_options.h"

#include "smmvar/file_input.h"
#include "smmvar/image_file.h"

namespace smmvar {

std::set<std::string> FirmwareValueOptions() { return {"mode", "defaults"}; }

FirmwareOptions FirmwareOptionsFrom(const Args& args) {
  FirmwareOptions options;
  if (std::optional<uint64_t> mode = args.Number("mode")) {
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

}  // namespace smmvar
