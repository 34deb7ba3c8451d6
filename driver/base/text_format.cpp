// A small printf-style formatter writing UTF-16 text. Numbers are built in a short local buffer;
// padding is produced by count, so no conversion needs more than a fixed amount of stack.
#include "base/text_format.h"

#include "common/efi_time.h"
#include "common/guid.h"

namespace {

// Indexed by the status value itself, so the order must follow the numeric warning codes.
const CHAR8* const kWarningNames[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
};

// Indexed by the status without its error bit: code 2 is "Invalid Parameter". An entry put in the
// middle would shift all later names.
const CHAR8* const kErrorNames[] = {
    nullptr,  // error 0 has no name
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};

constexpr const CHAR8* kNullString = "<null string>";
constexpr const CHAR8* kNullGuid = "<null guid>";
constexpr const CHAR8* kNullTime = "<null time>";
// Yields 32 digits and 4 hyphens, which with the ending 0 is exactly kGuidTextUnits.
constexpr const CHAR16* kGuidFormat = u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constexpr const CHAR16* kTimeFormat = u"%02d/%02d/%04d  %02d:%02d";
constexpr const CHAR16* kUnnamedStatusFormat = u"%08LX";
// Shared by %x and %X, so both write uppercase digits.
constexpr const CHAR8 kHexDigits[] = "0123456789ABCDEF";

// Digits of the longest number (64 bits in base 10 or 16), with room to spare.
constexpr UINTN kMaxNumberUnits = 96;
constexpr UINTN kGuidTextUnits = 37;
// Even the largest field values of an EFI_TIME need only 22 units plus the ending 0.
constexpr UINTN kTimeTextUnits = 32;

// Bounded output. With a capacity of at least 1, length stays below capacity, so the caller can
// write the ending 0 at buffer[length]. Text that does not fit is dropped without an error.
struct Output {
  CHAR16* buffer;
  UINTN capacity;  // units, the terminating 0 included
  UINTN length;
  void Put(CHAR16 c) {
    if (length + 1 < capacity) buffer[length++] = c;
  }
  // Stops at the capacity, so a huge width costs no more steps than the buffer has units.
  void Repeat(CHAR16 c, UINTN n) {
    for (UINTN i = 0; i < n && length + 1 < capacity; ++i) buffer[length++] = c;
  }
  bool Full() const { return length + 1 >= capacity; }
};

struct Conversion {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool comma = false;
  bool wide = false;  // 64-bit argument
  UINTN width = 0;
  bool hasPrecision = false;
  UINTN precision = 0;
};

// A text to be written: UTF-16 or ASCII units.
struct Text {
  // One of the two pointers is set; wide wins when it is not null.
  const CHAR16* wide;
  const CHAR8* narrow;
  // The bound is tested before the unit is read, so a precision lets callers print text that has
  // no ending 0.
  UINTN Length(UINTN max) const {
    UINTN n = 0;
    if (wide != nullptr) {
      while (n < max && n < STRING_SCAN_LIMIT && wide[n] != 0) ++n;
    } else {
      while (n < max && n < STRING_SCAN_LIMIT && narrow[n] != 0) ++n;
    }
    return n;
  }
  // The step through UINT8 keeps a byte above 0x7F from being sign-extended where CHAR8 is signed.
  CHAR16 At(UINTN i) const { return wide != nullptr ? wide[i] : static_cast<CHAR16>(static_cast<UINT8>(narrow[i])); }
};

void WriteText(Output& out, const Conversion& conv, Text text) {
  const UINTN length = text.Length(conv.hasPrecision ? conv.precision : STRING_SCAN_LIMIT);
  const UINTN pad = conv.width > length ? conv.width - length : 0;
  if (!conv.left) out.Repeat(u' ', pad);
  for (UINTN i = 0; i < length && !out.Full(); ++i) out.Put(text.At(i));
  if (conv.left) out.Repeat(u' ', pad);
}

// Collects the digits from the right, works out the full length with zeros, commas and sign, then
// writes padding and digits from the left. The sign comes in separately because magnitude is
// unsigned.
void WriteNumber(Output& out, const Conversion& conv, UINT64 magnitude, bool negative, UINT32 base) {
  CHAR16 digits[kMaxNumberUnits];
  UINTN count = 0;
  // The body runs at least once, so zero gives the digit 0.
  do {
    digits[count++] = static_cast<CHAR16>(kHexDigits[magnitude % base]);
    magnitude /= base;
  } while (magnitude != 0 && count < kMaxNumberUnits);
  // The precision asks for at least that many digits; the leading zeros it adds are written by
  // count, so any precision fits the fixed digit buffer.
  const UINTN precision = conv.hasPrecision ? conv.precision : 0;
  const UINTN digitCount = precision > count ? precision : count;
  const bool grouped = conv.comma && base == 10;
  // Seven digits take (7 - 1) / 3 = 2 commas, so 1234567 is 9 units long before the sign.
  const UINTN bodyLength = digitCount + (grouped ? (digitCount - 1) / 3 : 0);

  CHAR16 sign = 0;
  if (negative) {
    sign = u'-';
  } else if (conv.plus) {
    sign = u'+';
  } else if (conv.space) {
    sign = u' ';
  }
  const UINTN total = bodyLength + (sign != 0 ? 1 : 0);
  const UINTN pad = conv.width > total ? conv.width - total : 0;
  if (!conv.left && !conv.zero) out.Repeat(u' ', pad);
  if (sign != 0) out.Put(sign);
  // Zeros go between sign and digits, spaces before the sign: -42 with %05d gives -0042 and with
  // %5d two spaces and -42. Padding zeros are not grouped.
  if (!conv.left && conv.zero) out.Repeat(u'0', pad);
  // Digits are held in reverse order; position i counts from the right, grouped by three when asked.
  for (UINTN i = digitCount; i-- > 0 && !out.Full();) {
    out.Put(i < count ? digits[i] : u'0');
    // For 1234 the digit at i = 3 is followed by a comma; i = 0 is left out so that no comma ends
    // the number.
    if (grouped && i != 0 && i % 3 == 0) out.Put(u',');
  }
  if (conv.left) out.Repeat(u' ', pad);
}

UINTN ReadNumber(const CHAR16* format, UINTN& at, UINTN end) {
  UINTN value = 0;
  while (at < end && format[at] >= u'0' && format[at] <= u'9') {
    // Once the value reaches the limit it stops growing, so it cannot overflow; the remaining
    // digits are still consumed.
    if (value < STRING_SCAN_LIMIT) value = value * 10 + static_cast<UINTN>(format[at] - u'0');
    ++at;
  }
  return value;
}

UINTN FormatLength(const CHAR16* format) {
  UINTN n = 0;
  while (n < STRING_SCAN_LIMIT && format[n] != 0) ++n;
  return n;
}

void Format(Output& out, const CHAR16* format, va_list args);

// Formats a nested conversion (GUID, time) into a local buffer with the formatter itself.
UINTN FormatNested(CHAR16* buffer, UINTN units, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  Output nested{buffer, units, 0};
  Format(nested, format, args);
  va_end(args);
  buffer[nested.length] = 0;
  return nested.length;
}

// Reads each conversion as flags, width, precision, size and type, and takes the arguments in that
// order. The argument types must match the format, since nothing here can check them.
void Format(Output& out, const CHAR16* format, va_list args) {
  const UINTN end = FormatLength(format);
  for (UINTN at = 0; at < end && !out.Full();) {
    const CHAR16 c = format[at++];
    if (c != u'%') {
      out.Put(c);
      continue;
    }
    Conversion conv;
    // A '*' width is handled among the flags, so flags may also follow it. In %08x the 0 is taken
    // as a flag and the 8 is left for ReadNumber.
    for (bool flags = true; flags && at < end;) {
      switch (format[at]) {
        case u'-':
          conv.left = true;
          ++at;
          break;
        case u'0':
          conv.zero = true;
          ++at;
          break;
        case u'+':
          conv.plus = true;
          ++at;
          break;
        case u' ':
          conv.space = true;
          ++at;
          break;
        case u',':
          conv.comma = true;
          ++at;
          break;
        case u'*': {
          const int w = va_arg(args, int);
          conv.left = conv.left || w < 0;
          // Widening before the negation lets the smallest int, -2147483648, become a width of
          // 2147483648.
          conv.width = static_cast<UINTN>(w < 0 ? -static_cast<INT64>(w) : w);
          ++at;
          break;
        }
        default:
          flags = false;
      }
    }
    if (conv.width == 0) conv.width = ReadNumber(format, at, end);
    if (at < end && format[at] == u'.') {
      ++at;
      conv.hasPrecision = true;
      if (at < end && format[at] == u'*') {
        const int p = va_arg(args, int);
        conv.precision = p < 0 ? 0 : static_cast<UINTN>(p);
        ++at;
      } else {
        conv.precision = ReadNumber(format, at, end);
      }
    }
    while (at < end && (format[at] == u'L' || format[at] == u'l')) {
      conv.wide = true;
      ++at;
    }
    // A format that ends inside a conversion writes nothing for it.
    if (at >= end) break;
    const CHAR16 type = format[at++];
    switch (type) {
      case u'd': {
        const INT64 v = conv.wide ? va_arg(args, INT64) : static_cast<INT64>(va_arg(args, int));
        // Negating in unsigned arithmetic also works for the smallest INT64, whose magnitude 2^63
        // has no signed form.
        const UINT64 magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        WriteNumber(out, conv, magnitude, v < 0, 10);
        break;
      }
      case u'u': {
        const UINT64 v = conv.wide ? va_arg(args, UINT64) : va_arg(args, unsigned int);
        WriteNumber(out, conv, v, false, 10);
        break;
      }
      case u'X':
        // %X is %x with zero padding switched on: 0x1F with %8X gives 0000001F, with %8x six
        // spaces and 1F.
        conv.zero = true;
        [[fallthrough]];
      case u'x': {
        const UINT64 v = conv.wide ? va_arg(args, UINT64) : va_arg(args, unsigned int);
        conv.comma = false;
        WriteNumber(out, conv, v, false, 16);
        break;
      }
      case u'p': {
        const UINT64 v = reinterpret_cast<UINT64>(va_arg(args, VOID*));
        conv.hasPrecision = true;
        // Pointers show at least 16 digits, whatever smaller precision was given.
        if (conv.precision < 16) conv.precision = 16;
        conv.comma = false;
        WriteNumber(out, conv, v, false, 16);
        break;
      }
      case u'c': {
        const CHAR16 ch[2] = {static_cast<CHAR16>(va_arg(args, int)), 0};
        Conversion one = conv;
        // Without this a precision of 0 would suppress the character. A 0 character has length 0
        // and leaves only the padding.
        one.hasPrecision = false;
        WriteText(out, one, Text{ch, nullptr});
        break;
      }
      case u's':
      case u'S': {
        const CHAR16* s = va_arg(args, const CHAR16*);
        // The replacement text is ASCII, so it goes in as narrow; width and precision apply to it
        // as well.
        WriteText(out, conv, s != nullptr ? Text{s, nullptr} : Text{nullptr, kNullString});
        break;
      }
      case u'a': {
        const CHAR8* s = va_arg(args, const CHAR8*);
        WriteText(out, conv, Text{nullptr, s != nullptr ? s : kNullString});
        break;
      }
      case u'g': {
        const EFI_GUID* g = va_arg(args, const EFI_GUID*);
        if (g == nullptr) {
          WriteText(out, conv, Text{nullptr, kNullGuid});
          break;
        }
        CHAR16 text[kGuidTextUnits];
        FormatNested(text, kGuidTextUnits, kGuidFormat, g->Data1, g->Data2, g->Data3, g->Data4[0], g->Data4[1],
                     g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
        // The GUID is complete before this call, so width, precision and alignment act on the
        // whole text and not on its parts.
        WriteText(out, conv, Text{text, nullptr});
        break;
      }
      case u't': {
        const EFI_TIME* t = va_arg(args, const EFI_TIME*);
        if (t == nullptr) {
          WriteText(out, conv, Text{nullptr, kNullTime});
          break;
        }
        CHAR16 text[kTimeTextUnits];
        FormatNested(text, kTimeTextUnits, kTimeFormat, t->Month, t->Day, t->Year, t->Hour, t->Minute);
        WriteText(out, conv, Text{text, nullptr});
        break;
      }
      case u'r': {
        const EFI_STATUS status = va_arg(args, EFI_STATUS);
        const CHAR8* name = StatusName(status);
        if (name != nullptr) {
          WriteText(out, conv, Text{nullptr, name});
          break;
        }
        CHAR16 text[kMaxNumberUnits];
        // The fallback writes the whole status in hex, error bit included: warning 6 gives
        // 00000006 and error 34 gives 8000000000000022.
        FormatNested(text, kMaxNumberUnits, kUnnamedStatusFormat, status);
        WriteText(out, conv, Text{text, nullptr});
        break;
      }
      default:
        // An unknown type letter is written as it stands and takes no argument; this is also how
        // %% gives one percent sign.
        out.Put(type);
    }
  }
}

}  // namespace

const CHAR8* StatusName(EFI_STATUS status) {
  constexpr UINTN warnings = sizeof(kWarningNames) / sizeof(kWarningNames[0]);
  constexpr UINTN errors = sizeof(kErrorNames) / sizeof(kErrorNames[0]);
  // Without the error bit the status is the index; with it, the bit is masked off first. Null,
  // also the answer for error 0, tells %r to fall back to hex.
  if (!EFI_ERROR(status)) return status < warnings ? kWarningNames[status] : nullptr;
  const UINTN code = status & ~EFI_ERROR_BIT;
  return code < errors ? kErrorNames[code] : nullptr;
}

UINTN UnicodeVSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, va_list args) {
  if (buffer == nullptr || format == nullptr || bufferSize == 0) return 0;
  // bufferSize is in bytes and an odd last byte is ignored: 7 bytes give 3 units, room for two
  // characters and the ending 0.
  const UINTN units = bufferSize / sizeof(CHAR16);
  if (units == 0 || units > STRING_SCAN_LIMIT) return 0;
  Output out{buffer, units, 0};
  va_list copy;
  // Format works on a copy, so the caller's args are not advanced.
  va_copy(copy, args);
  Format(out, format, copy);
  va_end(copy);
  buffer[out.length] = 0;
  // Counts the units really written, without the ending 0; cut-off text is not reported.
  return out.length;
}

UINTN UnicodeSPrint(CHAR16* buffer, UINTN bufferSize, const CHAR16* format, ...) {
  va_list args;
  va_start(args, format);
  const UINTN n = UnicodeVSPrint(buffer, bufferSize, format, args);
  va_end(args);
  return n;
}

UINTN StatusToText(EFI_STATUS status, CHAR16* buffer, UINTN bufferSize) {
  return UnicodeSPrint(buffer, bufferSize, u"%r", status);
}
