// The NVRAM area HOB (gNvramAreaHobGuid, NvramAreaHobData in common/pi_tables.h): the bytes of its data
// the service reads and where the mode word lies in them.
#pragma once

#include "common/pi_tables.h"

static_assert(sizeof(NvramAreaHobData) == 32);
// Bytes of the data the service reads (the structure is padded to 8 bytes after the mode word).
inline constexpr UINTN NVRAM_AREA_HOB_DATA_SIZE = 28;
inline constexpr UINTN NVRAM_AREA_MODE_OFFSET = 24;
