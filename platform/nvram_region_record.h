// The platform's record of which NVRAM region is current, kept in flash blocks of its own: a firmware
// update that moves the NV store to another region (the NVRAM update protocol's region switch) appends
// an entry naming the new region's main bank once the switch has answered success, and every boot builds
// the NVRAM area HOB from the newest whole entry. Until then the old region, which the switch never
// writes, stays the current one, so a power cut at any point of a switch leaves one of the two regions
// whole and named by the record.
//
// Layout: two 4 KiB blocks used in turn, each a row of 16-byte entries (the signature "NRGN", a sequence
// number, the offset of the region's main bank in the flash part, a check word, then a zero byte and a
// last commit byte of 0, programmed last). An entry torn by a power cut reads as not whole and is
// skipped; when a block is full the other block is erased and takes the next entry, so the newest whole
// entry is always in one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/efi_types.h"

namespace sim {

class FlashPart;

inline constexpr uint64_t kRegionRecordBlockSize = 4096;
inline constexpr uint64_t kRegionRecordSize = 2 * kRegionRecordBlockSize;  // bytes the record takes
inline constexpr uint64_t kRegionRecordEntrySize = 16;

// The main-bank offset of the newest whole entry in the record's bytes (kRegionRecordSize of them), or
// nothing when the record holds none (the platform then uses its first region).
std::optional<uint64_t> CurrentNvramRegion(std::span<const uint8_t> record);

// Appends an entry naming the region whose main bank is at mainOffset to the record at flash address
// recordAddress, through the part (write-enabled for the call). The part's errors are answered.
EFI_STATUS RecordNvramRegion(FlashPart& part, uint64_t recordAddress, uint64_t mainOffset);

}  // namespace sim
