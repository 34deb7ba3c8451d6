/*
 * Converts between variables and their file form: names in both directions, contents in both
 * directions, and statuses to errno values. The two name functions apply the same limits, refusing
 * an empty name, an unnameable code point or an overlong result, so a name that one produces is
 * meant to be accepted by the other. Nothing is kept between calls.
 */
#include "smmvar/efivarfs_names.h"

#include <cerrno>
#include <cstring>

#include "smmvar/variable_text.h"

namespace smmvar {
namespace {

// "-" and the GUID text.
constexpr size_t kGuidSuffix = 1 + GUID_TEXT_LENGTH;

// Code points a file name cannot hold, or that would not come back from it.
bool Unnameable(uint32_t c) { return c == 0 || c == '/'; }

}  // namespace

std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view fileName) {
  if (fileName.size() > kEfivarfsNameMax || fileName.size() < kGuidSuffix + 1) return std::nullopt;
  // The dash is found by position, not by search, so the name itself may contain dashes.
  // "Boot0000-" plus a 36-character GUID is 45 bytes, which puts the dash at index 8.
  const size_t nameBytes = fileName.size() - kGuidSuffix;
  if (fileName[nameBytes] != '-') return std::nullopt;
  EfivarfsName out;
  if (!GuidFromText(reinterpret_cast<const CHAR8*>(fileName.data() + nameBytes + 1), GUID_TEXT_LENGTH, &out.guid)) {
    return std::nullopt;
  }
  const std::string name(fileName.substr(0, nameBytes));
  for (size_t at = 0; at < name.size();) {
    uint32_t c = 0;
    // The loop has no step of its own: DecodeUtf8 moves at forward.
    if (!DecodeUtf8(name, &at, &c) || Unnameable(c)) return std::nullopt;
    AppendUtf16(&out.name, c);
  }
  return out;
}

std::optional<std::string> EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid) {
  if (name.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < name.size();) {
    uint32_t c = 0;
    if (!DecodeUtf16(name, &i, &c) || Unnameable(c)) return std::nullopt;
    AppendUtf8(&out, c);
  }
  out += '-';
  out += GuidText(guid);
  // Checked on the finished text because the limit counts UTF-8 bytes, not UTF-16 units; 218 bytes
  // remain for the name.
  if (out.size() > kEfivarfsNameMax) return std::nullopt;
  return out;
}

std::optional<EfivarfsContent> DecodeEfivarfsContent(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEfivarfsAttributesSize) return std::nullopt;
  EfivarfsContent out;
  // Widened before the shift, since a byte promoted to int could overflow when shifted by 24.
  // Bytes 07 00 00 00 give 7.
  for (size_t i = 0; i < kEfivarfsAttributesSize; ++i) out.attributes |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  out.data.assign(bytes.begin() + kEfivarfsAttributesSize, bytes.end());
  return out;
}

std::vector<uint8_t> EncodeEfivarfsContent(uint32_t attributes, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(kEfivarfsAttributesSize + data.size());
  for (size_t i = 0; i < kEfivarfsAttributesSize; ++i) out[i] = static_cast<uint8_t>(attributes >> (8 * i));
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(out.data() + kEfivarfsAttributesSize, data.data(), data.size());
  return out;
}

// Success would fall into the default and become EINVAL, so callers test for it first; they also
// negate the result.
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
