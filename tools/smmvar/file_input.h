// Reading an input file whole, up to a bound, so that an endless input (/dev/zero) stops with an
// error instead of filling the memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smmvar {

// The bytes of the file at path. Throws CommandError when it cannot be read ("<context>cannot read
// <noun>'<path>': <the system's reason>") or holds more than maxBytes ("<context><noun>'<path>' is
// larger than <maxBytes> bytes"); context names the option the file came with ("--file: "), noun
// what the file is ("image ").
std::vector<uint8_t> ReadBoundedFile(const std::string& path, uint64_t maxBytes, const std::string& context = "",
                                     const std::string& noun = "");

}  // namespace smmvar
