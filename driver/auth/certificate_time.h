// UTCTime and GeneralizedTime contents as seconds since 1970-01-01 00:00:00.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Converts the contents of a time element with the given universal tag. A date before 1970 gives 0
// and true. False for another tag or a malformed text, and, with *outOfRange set, for a field out of
// range in a year from 1970.
bool ParseTime(const UINT8* contents, UINT32 length, UINT32 tag, UINT32* seconds, bool* outOfRange = nullptr);
