// EFI_GUID with its canonical text form (8-4-4-4-12 hexadecimal digits).
#pragma once

#include "common/efi_types.h"

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

inline constexpr UINTN GUID_TEXT_LENGTH = 36;

// Parses exactly GUID_TEXT_LENGTH characters of canonical text, either case. False on any other input.
bool GuidFromText(const CHAR8* text, UINTN length, EFI_GUID* out);

// Writes the canonical lower- or upper-case text and a terminating 0 into out (37 bytes).
void GuidToText(const EFI_GUID* guid, CHAR8 out[GUID_TEXT_LENGTH + 1], bool upperCase = false);

// True when the two GUIDs are equal.
bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b);
