// smmvar query: the three sizes QueryVariableInfo answers for a store image, asked through the
// communication buffer as the OS asks.
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/status_name.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"
#include "smmvar/image_file.h"
#include "core/variable_store.h"
#include "smmvar/firmware_options.h"
#include "smmvar/tool_platform.h"

namespace smmvar {
namespace {

const std::string kUsage = std::string(
    "usage: smmvar query --image FILE --attrs A [--banks 1|2] [--store-size N] [--mode M] [--defaults FILE] [--json]\n"
    "\n"
    "Boots the firmware on the image with the store in memory only (with two banks the file holds the\n"
    "main bank at offset 0 and the backup bank right after it, each --store-size bytes; the current bank\n"
    "is chosen by the bank states), sends a QueryVariableInfo request through the communication buffer,\n"
    "as the OS does, and prints what it answers for the attributes A:\n"
    "the maximum storage size, the remaining storage size (measured on a compacted copy, so it counts\n"
    "what a reclaim would recover) and the maximum variable size. The image file is not changed.\n"
    "What the figures promise: at the time of the call, a write whose record (header, name and data,\n"
    "and a GUID-table entry for a GUID the store does not hold yet) needs no more than the remaining\n"
    "storage size fits, after the reclaim the service runs by itself\n"
    "when the free space runs out, and no variable's name and data may exceed the maximum variable\n"
    "size; a write that does not fit answers Out of Resources and changes nothing. They promise\n"
    "nothing about writes made after them.\n"
    "Attributes with EFI_VARIABLE_NON_VOLATILE (0x01) ask about the NV store, others about the\n"
    "volatile store, which is empty in a one-shot command.\n"
    "\n"
    "options:\n"
    "  --attrs A         the attributes to ask about (a number)\n") + kImageOptionsUsage + kFirmwareOptionsUsage +
    "  --json            one JSON object with the keys \"maximumStorageSize\",\n"
    "                    \"remainingStorageSize\" and \"maximumVariableSize\"\n";

int Run(const std::vector<std::string>& argv) {
  std::set<std::string> valueOptions = ImageValueOptions();
  valueOptions.insert({kBanksOption, "attrs"});
  for (const std::string& o : FirmwareValueOptions()) valueOptions.insert(o);
  Args a(argv, valueOptions, {"json"});
  a.Positional(0);
  std::optional<uint64_t> attributes = a.Number("attrs");
  if (!attributes) throw UsageError{"missing option --attrs"};
  // The option is parsed as 64 bits but the service takes a UINT32. Without this check the cast
  // below would turn 0x100000001 into 1 and ask about other attributes than the user typed.
  if (*attributes > 0xFFFFFFFFull) throw UsageError{"--attrs does not fit 32 bits"};
  ImageOptions options = ImageOptionsFrom(a);
  ImageFile image = ImageFile::Open(options);
  const uint64_t storeSize = image.Bank(0).size;
  // The platform is built with exactly this store size, so a size that ends in a partial erase
  // block or exceeds kMaxNewStoreSize is refused before ToolPlatform is constructed.
  if (storeSize % sim::kFlashBlockSize != 0 || storeSize > kMaxNewStoreSize) {
    throw CommandError{"image '" + image.Path() + "': a store of " + std::to_string(storeSize) +
                       " bytes is not whole " + std::to_string(sim::kFlashBlockSize) + "-byte erase blocks up to " +
                       std::to_string(kMaxNewStoreSize) + " bytes"};
  }
  // The firmware runs the store in memory only, so the image file is not changed.
  FirmwareOptions firmware = FirmwareOptionsFrom(a);
  // Or-ing the bit in keeps the bits chosen with --mode. It has to happen before
  // BootAdjustment(firmware) below, which carries the options into the boot.
  firmware.mode |= STORE_MODE_MEMORY_ONLY;
  ToolPlatform platform(storeSize);
  platform.LoadFlashStores(image, 0, BootAdjustment(firmware));
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  EFI_STATUS s = platform.QueryVariableInfo(static_cast<UINT32>(*attributes), &maxStorage, &remaining, &maxVariable);
  if (EFI_ERROR(s)) throw CommandError{"QueryVariableInfo: " + sim::StatusName(s)};
  if (a.Flag("json")) {
    PrintJson({{"maximumStorageSize", maxStorage},
               {"remainingStorageSize", remaining},
               {"maximumVariableSize", maxVariable}});
  } else {
    // The casts match %llu on platforms where UINT64 is a different type from unsigned long long.
    std::printf("maximum storage size:   %llu\nremaining storage size: %llu\nmaximum variable size:  %llu\n",
                static_cast<unsigned long long>(maxStorage), static_cast<unsigned long long>(remaining),
                static_cast<unsigned long long>(maxVariable));
  }
  return kExitOk;
}

}  // namespace

Command QueryCommand() { return {"query", nullptr, "QueryVariableInfo on an image", kUsage, Run}; }

}  // namespace smmvar
