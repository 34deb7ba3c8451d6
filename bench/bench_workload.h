// The variables the reclaim benchmarks and the alternative-layout model write, so that both layouts
// run exactly the same workload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"

namespace benchwork {

// Names spread over the name index's buckets the way firmware names are: a few dozen prefixes, many
// numbered ("Boot0", "Driver1", ...). With present false, a name of the same bucket that is not stored.
inline std::u16string FirmwareName(size_t i, bool present = true) {
  static const char* const prefixes[] = {"Boot", "Driver", "Setup", "PlatformLang", "Key", "Lang", "Timeout",
                                         "Con",  "Err",    "Sys",   "Mfg",          "Tpm", "Usb",  "Network"};
  std::string name = std::string(prefixes[i % (sizeof(prefixes) / sizeof(prefixes[0]))]) + (present ? "" : "Absent") +
                     std::to_string(i);
  return std::u16string(name.begin(), name.end());
}

// One of four GUIDs derived from base, by i.
inline EFI_GUID FirmwareGuid(EFI_GUID base, size_t i) {
  base.Data4[7] = static_cast<UINT8>(i % 4);
  return base;
}

// "BenchVar10000", "BenchVar10001", ...: names of one length.
inline std::u16string VarName(unsigned i) {
  std::u16string n = u"BenchVar";
  for (unsigned x = i + 10000; x != 0; x /= 10) n.insert(n.begin() + 8, static_cast<char16_t>(u'0' + x % 10));
  return n;
}

// n bytes that differ with seed, so that every update writes new data.
inline std::vector<uint8_t> Data(size_t n, unsigned seed) {
  std::vector<uint8_t> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return d;
}

}  // namespace benchwork
