#include "platform/status_name.h"

#include "base/text_format.h"

namespace sim {

std::string StatusName(EFI_STATUS status) {
  CHAR16 text[64];
  // The formatter is given the buffer size in bytes (128), whereas NarrowText counts units (64).
  StatusToText(status, text, sizeof(text));
  return NarrowText(text, sizeof(text) / sizeof(text[0]));
}

std::string NarrowText(const CHAR16* text, size_t maxUnits) {
  std::string out;
  if (text == nullptr) return out;
  // The limit is tested before the unit is read, so text without a NUL is not read past maxUnits.
  // A surrogate pair is two units and comes out as two question marks.
  for (size_t i = 0; i < maxUnits && text[i] != 0; ++i) {
    out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
  }
  return out;
}

}  // namespace sim
