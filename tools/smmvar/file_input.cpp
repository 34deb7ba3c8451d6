/*
 * Reads a file whole through C stdio in chunks of up to 64 KiB and turns open, read and size
 * failures into CommandError. The size is tested after each chunk, so at most one chunk beyond the
 * bound is held in memory.
 */
#include "smmvar/file_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "smmvar/command.h"

namespace smmvar {

std::vector<uint8_t> ReadBoundedFile(const std::string& path, uint64_t maxBytes, const std::string& context,
                                     const std::string& noun) {
  const std::string named = noun + "'" + path + "'";
  // C stdio: a directory or a failing device gives an error code here, where a stream would throw.
  errno = 0;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) throw CommandError{context + "cannot read " + named + ": " + std::strerror(errno != 0 ? errno : EIO)};
  std::vector<uint8_t> bytes;
  uint8_t chunk[1 << 16];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
    // A file of exactly maxBytes bytes passes.
    if (bytes.size() > maxBytes) {
      std::fclose(in);
      throw CommandError{context + named + " is larger than " + std::to_string(maxBytes) + " bytes"};
    }
  }
  // The error is saved before fclose, which may change errno; EIO stands in when the library set
  // no reason.
  const int error = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(in);
  if (error != 0) throw CommandError{context + "cannot read " + named + ": " + std::strerror(error)};
  return bytes;
}

}  // namespace smmvar
