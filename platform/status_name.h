// Status texts for host programs, produced by the driver's own formatter (%r), so the tools print
// exactly the names firmware would.
#pragma once

#include <string>

#include "common/efi_types.h"

namespace sim {

// "Success", "Not Found", ...; a status without a name as its hexadecimal value ("800000000000005F").
std::string StatusName(EFI_STATUS status);

// The UEFI constant's name ("EFI_BUFFER_TOO_SMALL", "EFI_WARN_STALE_DATA"); a value UEFI does not name
// as 0x-prefixed hexadecimal ("0x800000000000005F").
std::string StatusConstantName(EFI_STATUS status);

// UTF-16 text to ASCII/UTF-8 for display (units above 0x7F become '?').
std::string NarrowText(const CHAR16* text, size_t maxUnits = 1u << 20);

}  // namespace sim
