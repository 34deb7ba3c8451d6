// What boot phases before the SMM variable service leave for it in the HOB list, encoded here on the
// platform's own (nothing of the driver is used, so tests compare the driver against an independent
// encoding):
//   - variable-entry HOBs: a 16-bit length L, the vendor GUID, then L bytes (the UTF-16 name with its
//     terminator and any bytes after it);
//   - a variable store HOB: a variable store in the EDK II layout (store header, then 4-byte aligned
//     plain or authenticated variable headers, each followed by its name and data), named by the GUID
//     of its header form.
// A reader of EDK II store files (bare, or inside a firmware volume) gives the tools the store of a
// real firmware's variable file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/guid.h"
#include "platform/hob_list.h"

namespace sim {

inline constexpr EFI_GUID kPeiVariableEntryHobName = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
inline constexpr EFI_GUID kEdkAuthenticatedVariableGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID kEdkVariableGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// One variable entry of an earlier phase.
struct PeiVariableEntry {
  EFI_GUID guid{};
  std::u16string name;           // without terminator
  std::vector<uint8_t> trailer;  // bytes after the name's terminator
  std::optional<uint16_t> length;  // the L field; default: the name, its terminator and the trailer
  bool omitTerminator = false;
};
// The entry's bytes as its HOB carries them.
std::vector<uint8_t> EncodePeiVariableEntry(const PeiVariableEntry& entry);
// Appends one variable-entry HOB.
EFI_HOB_GUID_TYPE* AddPeiVariableEntryHob(HobListBuilder& hobs, const PeiVariableEntry& entry);

// Header forms of an EDK II variable store.
enum class EdkHeaderForm { Plain, Authenticated };
inline constexpr size_t kEdkStoreHeaderSize = 28;
inline constexpr size_t kEdkPlainHeaderSize = 32;
inline constexpr size_t kEdkAuthenticatedHeaderSize = 60;
inline constexpr uint16_t kEdkStartId = 0x55AA;
// Variable states: each step of a variable's life clears more bits.
inline constexpr uint8_t kEdkHeaderValidOnly = 0x7F;
inline constexpr uint8_t kEdkAdded = 0x3F;
inline constexpr uint8_t kEdkInDeletedTransition = 0x3E;  // added, and being replaced
inline constexpr uint8_t kEdkDeleted = 0x3D;
inline constexpr uint8_t kEdkFormatted = 0x5A;
inline constexpr uint8_t kEdkHealthy = 0xFE;

// A time stamp as EFI_TIME lays it out (16 bytes).
struct EdkTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint8_t pad1 = 0;
  uint32_t nanosecond = 0;
  int16_t timeZone = 0;
  uint8_t daylight = 0;
  uint8_t pad2 = 0;
};

struct EdkVariable {
  std::u16string name;  // without terminator
  EFI_GUID guid{};
  uint32_t attributes = 0x07;
  std::vector<uint8_t> data;
  uint8_t state = kEdkAdded;
  // Authenticated form only.
  uint64_t monotonicCount = 0;
  EdkTime timeStamp{};
  uint32_t publicKeyIndex = 0;
  // Hostile or half-written records: fields as stored instead of the true sizes.
  std::optional<uint32_t> nameSizeField;
  std::optional<uint32_t> dataSizeField;
  bool omitTerminator = false;
};

struct EdkVariableStore {
  EdkHeaderForm form = EdkHeaderForm::Authenticated;
  std::optional<EFI_GUID> signature;  // default: the form's GUID
  std::optional<uint32_t> sizeField;  // default: header and records, 4-byte aligned
  uint8_t format = kEdkFormatted;
  uint8_t state = kEdkHealthy;
  std::vector<EdkVariable> variables;

  // Header and records; with totalSize the store is padded with 0xFF to that many bytes (and the
  // default size field says totalSize).
  std::vector<uint8_t> Encode(size_t totalSize = 0) const;
};

// The GUID that names a store HOB of the form.
const EFI_GUID& EdkFormGuid(EdkHeaderForm form);
// Appends a variable store HOB named by the form's GUID holding the store bytes.
EFI_HOB_GUID_TYPE* AddVariableStoreHob(HobListBuilder& hobs, EdkHeaderForm form, const std::vector<uint8_t>& store);

// An EDK II variable store read from a firmware's variable file.
struct EdkStoreFile {
  EdkHeaderForm form = EdkHeaderForm::Authenticated;  // from the store's signature
  size_t offset = 0;              // of the store header in the file (the firmware volume's header length)
  uint32_t sizeField = 0;
  std::vector<uint8_t> used;      // the store header and every record up to the end of the last one
  std::vector<EdkVariable> variables;  // every record, in store order (states as stored)
};
// Reads a bare store or one inside a firmware volume. Throws std::invalid_argument, in words, for
// a file that holds no store, a signature of neither form, a store that runs past the file, or a record
// cut short.
EdkStoreFile ReadEdkStoreFile(const std::vector<uint8_t>& file);

}  // namespace sim
