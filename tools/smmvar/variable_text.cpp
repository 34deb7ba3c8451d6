// Text forms of names, GUIDs, data and status values for the smmvar commands.
#include "smmvar/variable_text.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <ctime>

#include "platform/status_name.h"
#include "smmvar/command.h"

namespace smmvar {

namespace {

constexpr uint32_t kReplacementCharacter = 0xFFFD;
constexpr uint32_t kLargestCodePoint = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
// Splits the surrogate range: 0xD800 to 0xDBFF open a pair, 0xDC00 to 0xDFFF close it.
constexpr uint32_t kLowSurrogateFirst = 0xDC00;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kFirstSupplementary = 0x10000;

bool IsHighSurrogate(uint32_t c) { return c >= kSurrogateFirst && c < kLowSurrogateFirst; }
bool IsLowSurrogate(uint32_t c) { return c >= kLowSurrogateFirst && c <= kSurrogateLast; }

}  // namespace

// The lead byte's high bits tell the length and each following byte carries six bits: U+20AC
// becomes E2 82 AC. The value is not checked: a surrogate would come out as three bytes that
// DecodeUtf8 refuses.
void AppendUtf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < kFirstSupplementary) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

EFI_GUID ParseGuidArgument(const std::string& text) {
  EFI_GUID guid{};
  if (!GuidFromText(reinterpret_cast<const CHAR8*>(text.data()), text.size(), &guid)) {
    throw UsageError{"'" + text + "' is not a GUID (canonical form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"};
  }
  return guid;
}

std::string GuidText(const EFI_GUID& guid) {
  // The extra element holds the terminator that the conversion to std::string relies on.
  CHAR8 text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text);
  return reinterpret_cast<const char*>(text);
}

// *at must lie inside the text. *codePoint is written only on success.
bool DecodeUtf8(const std::string& text, size_t* at, uint32_t* codePoint) {
  const size_t i = *at;
  const uint8_t b = static_cast<uint8_t>(text[i]);
  uint32_t c = 0;
  size_t extra = 0;
  if (b < 0x80) {
    c = b;
  } else if ((b & 0xE0) == 0xC0) {
    c = b & 0x1F, extra = 1;
  } else if ((b & 0xF0) == 0xE0) {
    c = b & 0x0F, extra = 2;
  } else if ((b & 0xF8) == 0xF0) {
    c = b & 0x07, extra = 3;
  }
  // Stray continuation bytes and bytes from 0xF8 up match no branch above and leave extra at 0, so
  // they are refused here. The length test keeps text[i + k] in bounds: E2 as the last byte needs
  // two more and fails.
  bool valid = (b & 0xC0) != 0x80 && b < 0xF8 && i + extra < text.size();
  for (size_t k = 1; valid && k <= extra; ++k) {
    const uint8_t cont = static_cast<uint8_t>(text[i + k]);
    valid = (cont & 0xC0) == 0x80;
    c = (c << 6) | (cont & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  static constexpr uint32_t kSmallestOfLength[] = {0, 0x80, 0x800, kFirstSupplementary};
  // The index is the number of continuation bytes. C0 80 decodes to 0 with one of them, below the
  // minimum of 0x80, and is refused as overlong.
  valid = valid && c >= kSmallestOfLength[extra] && c <= kLargestCodePoint && !(c >= kSurrogateFirst && c <= kSurrogateLast);
  *at = valid ? i + extra + 1 : i + 1;
  if (valid) *codePoint = c;
  return valid;
}

void AppendUtf16(std::u16string* out, uint32_t c) {
  if (c < kFirstSupplementary) {
    out->push_back(static_cast<char16_t>(c));
    return;
  }
  // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, which gives
  // 0xD83D and 0xDE00.
  c -= kFirstSupplementary;
  out->push_back(static_cast<char16_t>(kSurrogateFirst + (c >> 10)));
  out->push_back(static_cast<char16_t>(kLowSurrogateFirst + (c & 0x3FF)));
}

// *at must be below units.size(). An unpaired surrogate is still stored in *codePoint, so the
// result has to be checked before the value is used.
bool DecodeUtf16(const std::u16string& units, size_t* at, uint32_t* codePoint) {
  const uint32_t c = units[(*at)++];
  // When no low surrogate follows, only the first unit is consumed, and the next one is decoded on
  // its own.
  if (IsHighSurrogate(c) && *at < units.size() && IsLowSurrogate(units[*at])) {
    *codePoint = kFirstSupplementary + ((c - kSurrogateFirst) << 10) + (units[(*at)++] - kLowSurrogateFirst);
    return true;
  }
  *codePoint = c;
  return !(c >= kSurrogateFirst && c <= kSurrogateLast);
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit of "\uXXXX" at text[at] (four hexadecimal digits after "\u"), or -1.
int32_t EscapedUnitAt(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int digit = HexDigitValue(text[at + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Code points the terminal would act on: the C0 controls, DEL and the C1 controls.
bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

void AppendEscapedUnit(std::string* out, uint32_t unit) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04X", static_cast<unsigned>(unit));
  *out += text;
}

}  // namespace

std::u16string Utf16FromUtf8(const std::string& text, const std::string& what, bool escapes) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    if (escapes && text[i] == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\\') {
        out.push_back(u'\\');
        i += 2;
        continue;
      }
      const int32_t unit = EscapedUnitAt(text, i);
      if (unit == 0) throw UsageError{what + " '" + text + "' holds a NUL character (\\u0000)"};
      if (unit > 0) {
        out.push_back(static_cast<char16_t>(unit));
        i += 6;
        continue;
      }
      // Any other backslash stands for itself.
    }
    uint32_t c = 0;
    if (!DecodeUtf8(text, &i, &c)) throw UsageError{what + " '" + PrintableText(text) + "' is not valid UTF-8"};
    if (c == 0) throw UsageError{what + " '" + PrintableText(text) + "' holds a NUL character"};
    AppendUtf16(&out, c);
  }
  return out;
}

std::string Utf8FromUtf16(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size() && units[i] != 0;) {
    uint32_t c = 0;
    if (!DecodeUtf16(units, &i, &c)) c = kReplacementCharacter;
    AppendUtf8(&out, c);
  }
  return out;
}

std::string NameText(const std::u16string& units) {
  std::string out;
  for (size_t i = 0; i < units.size() && units[i] != 0;) {
    uint32_t c = 0;
    if (!DecodeUtf16(units, &i, &c) || IsControl(c)) {
      AppendEscapedUnit(&out, c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      AppendUtf8(&out, c);
    }
  }
  return out;
}

std::string PrintableText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    uint32_t c = 0;
    if (!DecodeUtf8(text, &i, &c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[start]));
      out += hex;
    } else if (IsControl(c) && c != '\n' && c != '\t') {
      AppendEscapedUnit(&out, c);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::vector<uint8_t> ParseHexArgument(const std::string& text, const std::string& what) {
  std::string digits;
  for (char c : text) {
    // Separators are dropped wherever they stand, even inside a byte: "1-2 3:4" gives 12 34. Text
    // without digits gives an empty vector.
    if (c == ' ' || c == ':' || c == '-') continue;
    // The cast matters because isxdigit is undefined for negative char values. A "0x" prefix fails
    // here on the 'x'.
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw UsageError{what + ": '" + text + "' is not hexadecimal"};
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw UsageError{what + ": an odd number of hexadecimal digits"};
  std::vector<uint8_t> out;
  // Each pair is known to be two hexadecimal digits by now, so stoul cannot throw.
  for (size_t i = 0; i < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string StatusText(EFI_STATUS status) { return sim::StatusName(status); }

}  // namespace smmvar

namespace smmvar {

std::string UtcTimeText(uint64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  // A year that does not fit the tm fields makes gmtime_r fail; the plain number of seconds is
  // shown instead.
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(seconds);
  // A four-digit year takes 23 characters and the terminator; the spare room covers the longest
  // year an int can hold.
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

}  // namespace smmvar
