// EDK II variable stores as OVMF's VARS files hold them, read and written from the published layouts:
// the PI firmware-volume header (EFI_FIRMWARE_VOLUME_HEADER with its block map) of an NV data volume,
// then the variable store header and the variables, each a header (plain or authenticated form)
// followed by its UTF-16 name and its data, every header on a 4-byte boundary.
//
//   file:   [volume header, HeaderLength bytes][store header 28 bytes][variables...]  (or a bare store)
//   store header: Signature GUID (variable or authenticated variable), Size (32 bits, from the store
//                 header on), Format 0x5A, State 0xFE, 6 reserved bytes
//   variable:     StartId 0x55AA, State, reserved byte, Attributes (32)
//                 [authenticated form: MonotonicCount (64), TimeStamp (EFI_TIME, 16), PubKeyIndex (32)]
//                 NameSize (32), DataSize (32), VendorGuid (16), name, data
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/efi_time.h"
#include "common/guid.h"

namespace smmvar {

// EFI_SYSTEM_NV_DATA_FV_GUID, the file system of a volume that holds NV data.
inline constexpr EFI_GUID kSystemNvDataFvGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// The store signatures: plain variable headers, and authenticated ones.
inline constexpr EFI_GUID kEdk2VariableStoreGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
inline constexpr EFI_GUID kEdk2AuthVariableStoreGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};

inline constexpr uint32_t kEdk2StoreHeaderSize = 28;
inline constexpr uint32_t kEdk2VariableHeaderSize = 32;
inline constexpr uint32_t kEdk2AuthVariableHeaderSize = 60;
inline constexpr uint16_t kEdk2VariableStartId = 0x55AA;
inline constexpr uint8_t kEdk2StoreFormatted = 0x5A;
inline constexpr uint8_t kEdk2StoreHealthy = 0xFE;
// Variable State values: each step clears bits of the one before.
inline constexpr uint8_t kEdk2VarHeaderValidOnly = 0x7F;
inline constexpr uint8_t kEdk2VarAdded = 0x3F;
inline constexpr uint8_t kEdk2VarInDeletedTransition = 0xFE;  // cleared into VAR_ADDED: 0x3E
inline constexpr uint8_t kEdk2VarDeleted = 0xFD;              // cleared into VAR_ADDED: 0x3D, 0x3C

// The layout of OVMF's VARS files: a volume of the whole file that starts with the variable region
// (volume header and store), then a 4 KiB gap, the 4 KiB fault-tolerant-write working block and a
// spare area as large as region and gap; a missing working block is set up by the firmware.
inline constexpr uint64_t kEdk2DefaultRegionSize = 0x40000;
inline constexpr uint64_t kEdk2BlockSize = 0x1000;
inline constexpr uint32_t kEdk2VolumeHeaderLength = 0x48;  // 56 bytes and a block map of two entries
inline constexpr uint32_t kEdk2VolumeAttributes = 0x0004FEFF;
uint64_t Edk2FileSizeFor(uint64_t regionSize);

struct Edk2Variable {
  std::u16string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  // Fields of the authenticated header form (zero in a plain store).
  uint64_t monotonicCount = 0;
  EFI_TIME timeStamp{};
  uint32_t pubKeyIndex = 0;
  uint8_t state = kEdk2VarAdded;
};

struct Edk2Store {
  bool authenticated = true;  // authenticated header form
  bool inVolume = false;      // the store sits in an NV data firmware volume
  uint64_t storeOffset = 0;   // of the store header in the file
  uint64_t storeSize = 0;     // the store header's Size
  // The live variables in store order: State VAR_ADDED, or a copy caught in deletion whose name has
  // no VAR_ADDED copy (a write interrupted after it marked the old copy).
  std::vector<Edk2Variable> variables;
};

// True when the bytes start with an EDK II variable store or an NV data volume that holds one.
bool LooksLikeEdk2Store(const std::vector<uint8_t>& bytes);

// The store in the bytes; CommandError naming `what` for a damaged volume or store header, a store
// larger than the file, or a variable header whose name or data do not lie in the store.
Edk2Store ParseEdk2Store(const std::vector<uint8_t>& bytes, const std::string& what);

// An OVMF-layout file (Edk2FileSizeFor(regionSize) bytes, authenticated header form) holding the
// variables in order. The names of variables that do not fit go to `unplaced` (they are left out).
std::vector<uint8_t> WriteEdk2Store(const std::vector<Edk2Variable>& variables, uint64_t regionSize,
                                    std::vector<std::u16string>* unplaced);

// EFI_TIME <-> seconds since 1970-01-01 00:00:00 (the NVAR stamp of a time-based variable).
EFI_TIME Edk2TimeFromSeconds(uint64_t seconds, bool* fits);

}  // namespace smmvar
