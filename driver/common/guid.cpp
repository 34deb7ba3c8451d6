/*
 * Converts GUIDs between their structure and canonical text, and compares them. Both conversions
 * pass through 16 bytes in text order, placed by one shared position table, so what GuidToText
 * writes parses back to the same GUID. No state is kept, and only the parser checks its pointers
 * for null.
 */
#include "common/guid.h"

#include "common/bytes.h"

namespace {

int HexValue(CHAR8 c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Byte positions of the 16 GUID bytes (in text order) within the canonical text.
constexpr UINT8 kTextPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
constexpr UINT8 kDashPos[4] = {8, 13, 18, 23};

}  // namespace

// The length is checked before any character is read, so text needs no terminating 0. out is
// written only after all 32 digits have parsed, so a failure leaves it unchanged.
bool GuidFromText(const CHAR8* text, UINTN length, EFI_GUID* out) {
  if (text == nullptr || out == nullptr || length != GUID_TEXT_LENGTH) return false;
  for (UINT8 pos : kDashPos) {
    if (text[pos] != '-') return false;
  }
  UINT8 b[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(text[kTextPos[i]]);
    int lo = HexValue(text[kTextPos[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<UINT8>(hi << 4 | lo);
  }
  // The text has the high byte first: "12345678" gives b[0] = 0x12 and Data1 = 0x12345678,
  // whatever the byte order in memory.
  out->Data1 = static_cast<UINT32>(b[0]) << 24 | static_cast<UINT32>(b[1]) << 16 | static_cast<UINT32>(b[2]) << 8 | b[3];
  out->Data2 = static_cast<UINT16>(b[4] << 8 | b[5]);
  out->Data3 = static_cast<UINT16>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) out->Data4[i] = b[8 + i];
  return true;
}

void GuidToText(const EFI_GUID* guid, CHAR8 out[GUID_TEXT_LENGTH + 1], bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  UINT8 b[16] = {
      static_cast<UINT8>(guid->Data1 >> 24), static_cast<UINT8>(guid->Data1 >> 16),
      static_cast<UINT8>(guid->Data1 >> 8),  static_cast<UINT8>(guid->Data1),
      static_cast<UINT8>(guid->Data2 >> 8),  static_cast<UINT8>(guid->Data2),
      static_cast<UINT8>(guid->Data3 >> 8),  static_cast<UINT8>(guid->Data3)};
  for (int i = 0; i < 8; ++i) b[8 + i] = guid->Data4[i];
  // Byte 4 goes to positions 9 and 10, which leaves position 8 free for the first dash.
  for (int i = 0; i < 16; ++i) {
    out[kTextPos[i]] = digits[b[i] >> 4];
    out[kTextPos[i] + 1] = digits[b[i] & 0xF];
  }
  for (UINT8 pos : kDashPos) out[pos] = '-';
  out[GUID_TEXT_LENGTH] = 0;
}

bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b) {
  const UINT8* x = reinterpret_cast<const UINT8*>(a);
  const UINT8* y = reinterpret_cast<const UINT8*>(b);
  // Two 8-byte words: the GUIDs of records and tables need not be aligned.
  return ReadLe64(x) == ReadLe64(y) && ReadLe64(x + 8) == ReadLe64(y + 8);
}
