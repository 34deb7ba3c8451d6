// How the smmvar commands write variables' names, GUIDs and data on the command line and in their
// output: UTF-8 text for UTF-16 names, the canonical GUID text, lower-case hexadecimal data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"

namespace smmvar {

// A GUID argument in canonical text (either case); UsageError for anything else.
EFI_GUID ParseGuidArgument(const std::string& text);
// Canonical lower-case text.
std::string GuidText(const EFI_GUID& guid);

// A UTF-8 command-line name as UTF-16 units, without a terminator. The escapes of NameText are read
// back: "\uXXXX" (four hexadecimal digits) is that one UTF-16 unit, an unpaired surrogate too, and
// "\\" is one backslash; any other backslash stands for itself. UsageError (naming `what`) for text
// that is not valid UTF-8 or holds a NUL character (an escaped 0 too).
// escapes false: every byte stands for itself (texts that are not names, such as a password).
std::u16string Utf16FromUtf8(const std::string& text, const std::string& what = "the name", bool escapes = true);
// Reads the code point that starts at text[*at] and moves *at behind it. False when the bytes there
// are not UTF-8 (*at then moves by one byte).
bool DecodeUtf8(const std::string& text, size_t* at, uint32_t* codePoint);
// Appends the UTF-8 form of code point c.
void AppendUtf8(std::string* out, uint32_t c);
// Appends the UTF-16 form of code point c (a surrogate pair above U+FFFF).
void AppendUtf16(std::u16string* out, uint32_t c);
// Reads the code point that starts at units[*at] and moves *at behind it. False for an unpaired
// surrogate (*at then moves by one unit).
bool DecodeUtf16(const std::u16string& units, size_t* at, uint32_t* codePoint);
// UTF-16 units up to the first 0 unit as UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8FromUtf16(const std::u16string& units);
// A variable's name as every command shows it (text and JSON), losslessly and safe for a terminal:
// UTF-8, except that an unpaired surrogate and a control character (U+0000-U+001F, U+007F-U+009F)
// are written "\uXXXX" (upper-case hexadecimal) and a backslash "\\". Utf16FromUtf8 reads it back.
std::string NameText(const std::u16string& units);
// Outside text (a file's bytes, a message from the input) made safe for a terminal: control
// characters other than newline and tab as "\uXXXX", bytes that are not UTF-8 as "\xXX".
std::string PrintableText(const std::string& text);

// Bytes written as hexadecimal digits (spaces, ':' and '-' between them are ignored); UsageError naming
// `what` for anything else or an odd number of digits.
std::vector<uint8_t> ParseHexArgument(const std::string& text, const std::string& what);

// Lower-case hexadecimal, two digits per byte, no separators.
std::string HexText(const std::vector<uint8_t>& bytes);

// Seconds since 1970-01-01 00:00:00 as "YYYY-MM-DD HH:MM:SS UTC".
std::string UtcTimeText(uint64_t seconds);
// The status in words, as the driver's formatter names it ("Not Found").
std::string StatusText(EFI_STATUS status);

}  // namespace smmvar
