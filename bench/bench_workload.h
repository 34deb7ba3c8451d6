// The variables the reclaim benchmarks and the alternative-layout model write, so that both layouts
// run exactly the same workload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace benchwork {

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
