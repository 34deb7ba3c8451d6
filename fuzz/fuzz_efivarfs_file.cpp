// Arbitrary bytes as the file names and contents that smmvar mount is given: the input up to its first
// newline is a file name, the rest a file's content, and the whole input, taken as UTF-16 units, the
// name of a variable. Each piece is decoded from an exactly sized heap copy, so that AddressSanitizer
// sees any read outside it, and every decoding must come back to what it was made from: a parsed file
// name formats to the same name (GUID in lower case), a variable with a file name parses back to its
// own units and GUID, a decoded content encodes to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smmvar/efivarfs_names.h"

namespace {

void CheckFileName(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::string_view name(copy.get(), size);
  const std::optional<smmvar::EfivarfsName> parsed = smmvar::ParseEfivarfsFileName(name);
  if (!parsed) return;
  if (parsed->name.empty()) __builtin_trap();
  const std::optional<std::string> back = smmvar::EfivarfsFileName(parsed->name, parsed->guid);
  if (!back || back->size() != name.size()) __builtin_trap();
  for (size_t i = 0; i < name.size(); ++i) {
    const bool guidPart = i + GUID_TEXT_LENGTH >= name.size();
    const char expected = guidPart ? static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))) : name[i];
    if ((*back)[i] != expected) __builtin_trap();
  }
}

void CheckVariableName(const uint8_t* data, size_t size) {
  if (size < sizeof(EFI_GUID)) return;
  EFI_GUID guid;
  std::memcpy(&guid, data, sizeof guid);
  std::u16string units((size - sizeof guid) / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data + sizeof guid, units.size() * 2);
  const std::optional<std::string> file = smmvar::EfivarfsFileName(units, guid);
  if (!file) return;
  const std::optional<smmvar::EfivarfsName> parsed = smmvar::ParseEfivarfsFileName(*file);
  if (!parsed || parsed->name != units || std::memcmp(&parsed->guid, &guid, sizeof guid) != 0) __builtin_trap();
}

void CheckContent(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  const std::optional<smmvar::EfivarfsContent> content = smmvar::DecodeEfivarfsContent({copy.get(), size});
  if (content.has_value() != (size >= smmvar::kEfivarfsAttributesSize)) __builtin_trap();
  if (!content) return;
  const std::vector<uint8_t> back = smmvar::EncodeEfivarfsContent(content->attributes, content->data);
  if (back.size() != size || std::memcmp(back.data(), copy.get(), size) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* newline = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
  const size_t nameSize = newline != nullptr ? static_cast<size_t>(newline - data) : size;
  CheckFileName(data, nameSize);
  const size_t rest = newline != nullptr ? size - nameSize - 1 : 0;
  CheckContent(newline != nullptr ? newline + 1 : data + size, rest);
  CheckVariableName(data, size);
  return 0;
}
