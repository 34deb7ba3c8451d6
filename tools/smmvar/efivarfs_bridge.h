// The file operations of an efivarfs folder, each carried out as calls of the variable service
// through the communication buffer (the peer's requests, as the OS sends them). No state of its own:
// every answer comes from the service at the time of the call. The FUSE glue of `smmvar mount` and
// the benchmarks call it; errors are negative errno values as a file system answers them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/peer_client.h"
#include "smmvar/efivarfs_names.h"

namespace smmvar {

class EfivarfsBridge {
 public:
  // commit runs after every request that may have changed the store (write, unlink) and answers 0
  // or a negative errno that the operation then answers (the image file could not be written).
  EfivarfsBridge(sim::PeerClient& client, std::function<int()> commit) : client_(client), commit_(std::move(commit)) {}

  // The attributes and the file size (4 + data bytes) of a variable: 0, -ENOENT, or the errno of
  // another status.
  int Stat(const EfivarfsName& file, uint32_t* attributes, uint64_t* size);
  // The file names of every variable in GetNextVariableName order (variables whose names have no
  // file name are left out): 0 or a negative errno.
  int List(std::vector<std::string>* names);
  // Up to size bytes of the file from offset: the count (0 at or past the end, or when the variable
  // does not exist) or a negative errno.
  int Read(const EfivarfsName& file, uint64_t offset, size_t size, uint8_t* out);
  // One write of a file: the attributes word and the data, as one SetVariable (4 bytes alone: no data,
  // which deletes the variable). The count written, -EINVAL for fewer than 4 bytes or for 4 bytes when
  // there is no variable to delete, or the errno of the service's status.
  int Write(const EfivarfsName& file, std::span<const uint8_t> bytes);
  // unlink: a SetVariable with no data and no attributes.
  int Remove(const EfivarfsName& file);
  // QueryVariableInfo for NV+BS+RT variables: the store's size and what is left.
  int Statfs(uint64_t* maximumStorage, uint64_t* remainingStorage, uint64_t* maximumVariable);

 private:
  int Committed(int result);
  sim::PeerClient& client_;
  std::function<int()> commit_;
};

}  // namespace smmvar
