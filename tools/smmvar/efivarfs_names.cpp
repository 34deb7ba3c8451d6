#include "smmvar/efivarfs_names.h"

#include <cerrno>
#include <cstring>

#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kFirstSupplementary = 0x10000;
// "-" and the GUID text.
constexpr size_t kGuidSuffix = 1 + GUID_TEXT_LENGTH;

// Code points a file name cannot hold, or that would not come back from it.
bool Unnameable(uint32_t c) { return c == 0 || c == '/'; }

}  // namespace

std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view fileName) {
  if (fileName.size() > kEfivarfsNameMax || fileName.size() < kGuidSuffix + 1) return std::nullopt;
  const size_t nameBytes = fileName.size() - kGuidSuffix;
  if (fileName[nameBytes] != '-') return std::nullopt;
  EfivarfsName out;
  if (!GuidFromText(reinterpret_cast<const CHAR8*>(fileName.data() + nameBytes + 1), GUID_TEXT_LENGTH, &out.guid)) {
    return std::nullopt;
  }
  const std::string name(fileName.substr(0, nameBytes));
  for (size_t at = 0; at < name.size();) {
    uint32_t c = 0;
    if (!DecodeUtf8(name, &at, &c) || Unnameable(c)) return std::nullopt;
    if (c < kFirstSupplementary) {
      out.name.push_back(static_cast<char16_t>(c));
    } else {
      c -= kFirstSupplementary;
      out.name.push_back(static_cast<char16_t>(kSurrogateFirst + (c >> 10)));
      out.name.push_back(static_cast<char16_t>(kLowSurrogateFirst + (c & 0x3FF)));
    }
  }
  return out;
}

std::optional<std::string> EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid) {
  if (name.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    uint32_t c = name[i];
    if (c >= kSurrogateFirst && c <= kSurrogateLast) {
      const bool paired = c < kLowSurrogateFirst && i + 1 < name.size() && name[i + 1] >= kLowSurrogateFirst &&
                          name[i + 1] <= kSurrogateLast;
      if (!paired) return std::nullopt;
      c = kFirstSupplementary + ((c - kSurrogateFirst) << 10) + (name[i + 1] - kLowSurrogateFirst);
      ++i;
    }
    if (Unnameable(c)) return std::nullopt;
    AppendUtf8(&out, c);
  }
  out += '-';
  out += GuidText(guid);
  if (out.size() > kEfivarfsNameMax) return std::nullopt;
  return out;
}

std::optional<EfivarfsContent> DecodeEfivarfsContent(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEfivarfsAttributesSize) return std::nullopt;
  EfivarfsContent out;
  for (size_t i = 0; i < kEfivarfsAttributesSize; ++i) out.attributes |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  out.data.assign(bytes.begin() + kEfivarfsAttributesSize, bytes.end());
  return out;
}

std::vector<uint8_t> EncodeEfivarfsContent(uint32_t attributes, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(kEfivarfsAttributesSize + data.size());
  for (size_t i = 0; i < kEfivarfsAttributesSize; ++i) out[i] = static_cast<uint8_t>(attributes >> (8 * i));
  if (!data.empty()) std::memcpy(out.data() + kEfivarfsAttributesSize, data.data(), data.size());
  return out;
}

int ErrnoForStatus(EFI_STATUS status) {
  switch (status) {
    case EFI_OUT_OF_RESOURCES: return ENOSPC;
    case EFI_SECURITY_VIOLATION:
    case EFI_ACCESS_DENIED: return EACCES;
    case EFI_WRITE_PROTECTED: return EPERM;
    case EFI_DEVICE_ERROR: return EIO;
    case EFI_NOT_FOUND: return ENOENT;
    default: return EINVAL;
  }
}

}  // namespace smmvar
