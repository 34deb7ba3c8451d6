// smmvar query: the three sizes QueryVariableInfo answers for a store image.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/status_name.h"
#include "smmvar/command.h"
#include "support/torture.h"
#include "update/query_variable_info.h"

namespace smmvar {
namespace {

constexpr const char* kUsage =
    "usage: smmvar query --image FILE --attrs A [--banks 1|2] [--store-size N] [--json]\n"
    "\n"
    "Sets the store up from the image as the service would (with two banks the file holds the main\n"
    "bank at offset 0 and the backup bank right after it, each --store-size bytes; the current bank\n"
    "is chosen by the bank states) and prints what QueryVariableInfo answers for the attributes A:\n"
    "the maximum storage size, the remaining storage size (measured on a compacted copy, so it counts\n"
    "what a reclaim would recover) and the maximum variable size. The image file is not changed.\n"
    "Attributes with EFI_VARIABLE_NON_VOLATILE (0x01) ask about the NV store, others about the\n"
    "volatile store, which is empty in a one-shot command.\n";

constexpr uint64_t kFvLengthOffset = 32;

int Run(const std::vector<std::string>& argv) {
  Args a(argv, {"image", "attrs", "banks", "store-size"}, {"json"});
  a.Positional(0);
  std::string path = a.Required("image");
  uint64_t attributes = a.Number("attrs").value_or(0);
  if (!a.Number("attrs")) throw UsageError{"--attrs is required"};
  if (attributes > 0xFFFFFFFFull) throw UsageError{"--attrs must fit 32 bits"};
  unsigned banks = static_cast<unsigned>(a.Number("banks").value_or(1));
  if (banks != 1 && banks != 2) throw UsageError{"--banks must be 1 or 2"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandError{"cannot read image file '" + path + "'"};
  std::vector<UINT8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint64_t storeSize = 0;
  if (auto n = a.Number("store-size")) {
    storeSize = *n;
  } else if (bytes.size() >= kFvLengthOffset + 8 && ReadLe64(&bytes[kFvLengthOffset]) != 0 &&
             ReadLe64(&bytes[kFvLengthOffset]) <= bytes.size()) {
    storeSize = ReadLe64(&bytes[kFvLengthOffset]);
  } else {
    storeSize = bytes.size() / banks;
  }
  if (storeSize == 0 || storeSize % 4096 != 0 || storeSize > 0x1000000)
    throw CommandError{"the store size " + std::to_string(storeSize) + " is not a multiple of 4096 up to 16 MiB"};
  if (bytes.size() < storeSize * banks)
    throw CommandError{"the image holds " + std::to_string(bytes.size()) + " bytes, less than " +
                       std::to_string(banks) + " bank(s) of " + std::to_string(storeSize)};
  bytes.resize(storeSize * banks);
  torture::SimNvPlatform platform(banks, static_cast<uint32_t>(storeSize));
  EFI_STATUS s = platform.Boot(bytes, true);
  if (EFI_ERROR(s)) throw CommandError{"the store cannot be set up from the image: " + sim::StatusName(s)};
  UINT64 maxStorage = 0, remaining = 0, maxVariable = 0;
  s = QueryVariableInfo(platform.d(), static_cast<UINT32>(attributes), &maxStorage, &remaining, &maxVariable);
  if (EFI_ERROR(s)) throw CommandError{"QueryVariableInfo: " + sim::StatusName(s)};
  if (a.Flag("json")) {
    std::printf("{\"maximumStorageSize\": %llu, \"remainingStorageSize\": %llu, \"maximumVariableSize\": %llu}\n",
                static_cast<unsigned long long>(maxStorage), static_cast<unsigned long long>(remaining),
                static_cast<unsigned long long>(maxVariable));
  } else {
    std::printf("maximum storage size:   %llu\nremaining storage size: %llu\nmaximum variable size:  %llu\n",
                static_cast<unsigned long long>(maxStorage), static_cast<unsigned long long>(remaining),
                static_cast<unsigned long long>(maxVariable));
  }
  return kExitOk;
}

CommandRegistration queryCommand({"query", "QueryVariableInfo on an image", kUsage, Run});

}  // namespace
}  // namespace smmvar
