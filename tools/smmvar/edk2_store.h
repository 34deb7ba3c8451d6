// EDK II variable stores as OVMF's VARS files hold them, for smmvar convert. The record layout (store
// header, 4-byte aligned plain or authenticated variable headers with name and data) is read and
// encoded by the platform's EDK II store code (platform/pre_smm_variables.h); this adds what a VARS
// file needs around it: the PI firmware-volume header of an NV data volume (checked when read, written
// in OVMF's layout), the store's format and health bytes, and the choice of the live variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/guid.h"
#include "platform/pre_smm_variables.h"

namespace smmvar {

// The layout of OVMF's VARS files: a volume of the whole file that starts with the variable region
// (volume header and store), then a 4 KiB gap, the 4 KiB fault-tolerant-write working block and a
// spare area as large as region and gap; a missing working block is set up by the firmware.
inline constexpr uint64_t kEdk2DefaultRegionSize = 0x40000;
inline constexpr uint64_t kEdk2BlockSize = 0x1000;
inline constexpr uint32_t kEdk2VolumeHeaderLength = 0x48;  // 56 bytes and a block map of two entries
uint64_t Edk2FileSizeFor(uint64_t regionSize);

struct Edk2Store {
  sim::EdkHeaderForm form = sim::EdkHeaderForm::Authenticated;
  bool inVolume = false;  // the store sits in an NV data firmware volume
  // The live variables in store order: State VAR_ADDED, or a copy caught in deletion whose name has
  // no VAR_ADDED copy (a write interrupted after it marked the old copy).
  std::vector<sim::EdkVariable> variables;
};

// True when the bytes start with an EDK II variable store or a firmware volume that holds one.
bool LooksLikeEdk2Store(const std::vector<uint8_t>& bytes);

// The store in the bytes; CommandError naming `what` for a damaged volume or store header, a store
// larger than the file, a record that runs past the store, a live variable without a well-formed name,
// or two live copies of one variable.
Edk2Store ParseEdk2Store(const std::vector<uint8_t>& bytes, const std::string& what);

// An OVMF-layout file (Edk2FileSizeFor(regionSize) bytes, authenticated header form) holding the
// variables in order, each with State VAR_ADDED. The names of variables that do not fit go to
// `unplaced` (they are left out).
std::vector<uint8_t> WriteEdk2Store(const std::vector<sim::EdkVariable>& variables, uint64_t regionSize,
                                    std::vector<std::u16string>* unplaced);

}  // namespace smmvar
