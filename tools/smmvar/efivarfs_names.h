// The efivarfs view of a variable, without any file system: file names "Name-guid" and file contents
// (4-byte little-endian attributes, then the data), and the errno a file operation answers for each
// status of the service. Pure functions, so that the mount, its tests and a fuzz target share them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"

namespace smmvar {

// Bytes of the attributes word that heads every file.
inline constexpr size_t kEfivarfsAttributesSize = 4;
// The longest file name the kernel passes (NAME_MAX).
inline constexpr size_t kEfivarfsNameMax = 255;

struct EfivarfsName {
  std::u16string name;  // UTF-16 units, no terminator, never empty
  EFI_GUID guid{};
};

// "Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx": the GUID (either case) after the last 37 characters'
// dash, the name before it as UTF-8. Nothing when the name is empty, the GUID malformed, the text
// longer than kEfivarfsNameMax, or the name not UTF-8 that converts to UTF-16 exactly (invalid bytes,
// overlong forms, surrogate code points, NUL or '/'): such a name is refused, never cut or mapped.
std::optional<EfivarfsName> ParseEfivarfsFileName(std::string_view fileName);

// The file name of a variable (lower-case GUID). Nothing when the name has no exact UTF-8 form (an
// unpaired surrogate, a NUL or '/' unit, an empty name) or the file name would exceed
// kEfivarfsNameMax: such a variable has no file.
std::optional<std::string> EfivarfsFileName(const std::u16string& name, const EFI_GUID& guid);

// A file's bytes as a write: the attributes word and the data after it. Nothing for fewer than
// kEfivarfsAttributesSize bytes.
struct EfivarfsContent {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};
std::optional<EfivarfsContent> DecodeEfivarfsContent(std::span<const uint8_t> bytes);
// The file's bytes of a variable.
std::vector<uint8_t> EncodeEfivarfsContent(uint32_t attributes, std::span<const uint8_t> data);

// The errno (positive) of a status other than success: EINVAL for a refused request (the default),
// ENOSPC for a full store, EACCES for a refused signature or access, EPERM for a write-protected
// variable, EIO for a device error, ENOENT for no such variable.
int ErrnoForStatus(EFI_STATUS status);

}  // namespace smmvar
