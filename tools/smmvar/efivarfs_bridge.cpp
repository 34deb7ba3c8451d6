/*
 * Turns file operations into variable service requests and service statuses into negative errno
 * values. Reading operations return the service's answer directly, while Write and Remove pass
 * their result through Committed so that the store is saved before the caller hears of success.
 * The byte layout and the errno mapping come from the efivarfs_names functions.
 */
#include "smmvar/efivarfs_bridge.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace smmvar {

// A null buffer with size 0 asks for the size alone. The outputs are set only on success; 10 data
// bytes give a file size of 14.
int EfivarfsBridge::Stat(const EfivarfsName& file, uint32_t* attributes, uint64_t* size) {
  uint64_t dataSize = 0;
  uint32_t attrs = 0;
  const EFI_STATUS status = client_.GetVariable(file.name, file.guid, &attrs, &dataSize, nullptr);
  // No room offered: an existing variable answers Buffer Too Small with its size.
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) return -ErrnoForStatus(status);
  *attributes = attrs;
  *size = kEfivarfsAttributesSize + dataSize;
  return 0;
}

int EfivarfsBridge::List(std::vector<std::string>* names) {
  std::vector<std::pair<std::u16string, EFI_GUID>> variables;
  const EFI_STATUS status = client_.ListVariables(&variables);
  if (status != EFI_SUCCESS) return -ErrnoForStatus(status);
  // Cleared only once the listing has succeeded, so a failure leaves the caller's list as it was.
  names->clear();
  for (const auto& [name, guid] : variables) {
    if (std::optional<std::string> fileName = EfivarfsFileName(name, guid)) names->push_back(std::move(*fileName));
  }
  return 0;
}

// Fetches the whole variable on each call and cuts the range from it. With 10 data bytes, offset 4
// and size 100 return 10.
int EfivarfsBridge::Read(const EfivarfsName& file, uint64_t offset, size_t size, uint8_t* out) {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  const EFI_STATUS status = client_.ReadVariable(file.name, file.guid, &attributes, &data);
  if (status == EFI_NOT_FOUND) return 0;
  if (status != EFI_SUCCESS) return -ErrnoForStatus(status);
  const std::vector<uint8_t> content = EncodeEfivarfsContent(attributes, data);
  // Must precede the subtraction below, which would wrap for an offset past the end.
  if (offset >= content.size()) return 0;
  const size_t n = std::min<uint64_t>(size, content.size() - offset);
  std::memcpy(out, content.data() + offset, n);
  return static_cast<int>(n);
}

// Runs commit even when result is an error, and a commit failure replaces either outcome. An empty
// commit_ counts as success.
int EfivarfsBridge::Committed(int result) {
  const int committed = commit_ ? commit_() : 0;
  return committed != 0 ? committed : result;
}

int EfivarfsBridge::Write(const EfivarfsName& file, std::span<const uint8_t> bytes) {
  const std::optional<EfivarfsContent> content = DecodeEfivarfsContent(bytes);
  // Returns without Committed, since no request has reached the service.
  if (!content) return -EINVAL;
  const EFI_STATUS status = client_.SetVariable(file.name, file.guid, content->attributes, content->data);
  // An attributes word alone cannot create a variable: with nothing to delete the write is refused.
  if (status == EFI_NOT_FOUND && content->data.empty()) return Committed(-EINVAL);
  if (status != EFI_SUCCESS) return Committed(-ErrnoForStatus(status));
  return Committed(static_cast<int>(bytes.size()));
}

int EfivarfsBridge::Remove(const EfivarfsName& file) {
  const EFI_STATUS status = client_.SetVariable(file.name, file.guid, 0, {});
  // A missing variable answers -ENOENT here, whereas Write with no data answers -EINVAL.
  return Committed(status == EFI_SUCCESS ? 0 : -ErrnoForStatus(status));
}

int EfivarfsBridge::Statfs(uint64_t* maximumStorage, uint64_t* remainingStorage, uint64_t* maximumVariable) {
  const EFI_STATUS status = client_.QueryVariableInfo(
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, maximumStorage,
      remainingStorage, maximumVariable);
  return status == EFI_SUCCESS ? 0 : -ErrnoForStatus(status);
}

}  // namespace smmvar
