// Calendar dates as seconds since 1970-01-01 00:00:00, for certificate times and the time stamps of
// signed writes. Every month may have up to 31 days (a 31st of February counts on into March) and a
// minute up to 61 seconds (a leap second).
#pragma once

#include "common/efi_types.h"

// False when the year lies before 1970 or a field is out of bounds.
bool SecondsSince1970(UINT64 year, UINT64 month, UINT64 day, UINT64 hour, UINT64 minute, UINT64 second,
                      UINT64* seconds);
