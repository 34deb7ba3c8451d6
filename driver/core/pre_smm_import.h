// Variables that boot phases before this service leave in the HOB list: variable-entry HOBs, gathered
// without duplicates into the one variable "OrvPeiVarStr", and a variable store in the public EDK II
// layout (a store header followed by plain or authenticated variable headers), whose added variables
// are written one by one. Every write goes through the writer the caller passes (the service's
// SetVariable entry), so the usual checks, hooks and authentication rules apply.
//
// HOB contents are outside input: every size and offset is checked against the HOB's own length
// before anything behind it is read, and names and data are copied into SMRAM before they are used.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// GUID HOB of one variable entry left by an earlier phase.
inline constexpr EFI_GUID gPeiVariableEntryHobGuid = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
// Names of the variable store HOB; the name also chooses the variable header form.
inline constexpr EFI_GUID gEfiAuthenticatedVariableGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr EFI_GUID gEfiVariableGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// The variable the entries are gathered into, under gPeiVariableStoreGuid.
inline constexpr CHAR16 PeiVariableStoreName[] = u"OrvPeiVarStr";
// A variable entry: 16-bit L, vendor GUID, then L bytes (the UTF-16 name with its terminator and
// whatever follows it, carried unchanged).
inline constexpr UINT32 PEI_ENTRY_LENGTH_SIZE = 2;
inline constexpr UINT32 PEI_ENTRY_GUID_OFFSET = 2;
inline constexpr UINT32 PEI_ENTRY_HEADER_SIZE = 18;
// "OrvPeiVarStr": a 16-bit entry count, then the entries back to back; at most this many bytes.
inline constexpr UINT32 PEI_VARIABLE_STORE_MAX_SIZE = 0xC000;
inline constexpr UINT32 PEI_VARIABLE_STORE_COUNT_SIZE = 2;
inline constexpr UINT32 PEI_VARIABLE_STORE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// VARIABLE_STORE_HEADER: signature GUID, 32-bit size (header included), format, state, reserved.
inline constexpr UINT32 VARIABLE_STORE_HEADER_SIZE = 28;
inline constexpr UINT32 VARIABLE_STORE_SIZE_OFFSET = 16;
inline constexpr UINT32 VARIABLE_STORE_FORMAT_OFFSET = 20;
inline constexpr UINT32 VARIABLE_STORE_STATE_OFFSET = 21;
inline constexpr UINT8 VARIABLE_STORE_FORMATTED = 0x5A;
inline constexpr UINT8 VARIABLE_STORE_HEALTHY = 0xFE;
inline constexpr UINT32 VARIABLE_RECORD_ALIGNMENT = 4;

// StoreHeaderState answers.
inline constexpr UINT8 STORE_HEADER_ERASED = 0;
inline constexpr UINT8 STORE_HEADER_VALID = 1;
inline constexpr UINT8 STORE_HEADER_INVALID = 2;

// Variable headers: fields used, by offset.
inline constexpr UINT16 VARIABLE_START_ID = 0x55AA;
inline constexpr UINT32 VARIABLE_STATE_OFFSET = 2;
inline constexpr UINT32 VARIABLE_ATTRIBUTES_OFFSET = 4;
inline constexpr UINT8 VAR_ADDED = 0x3F;
inline constexpr UINT8 VAR_STATE_ERASED = 0xFF;
inline constexpr UINT32 VARIABLE_FIELD_ERASED = 0xFFFFFFFF;
struct VariableHeaderForm {
  UINT32 headerSize;
  UINT32 nameSizeOffset;
  UINT32 dataSizeOffset;
  UINT32 guidOffset;
};
inline constexpr VariableHeaderForm PlainVariableHeader = {32, 8, 12, 16};
inline constexpr VariableHeaderForm AuthenticatedVariableHeader = {60, 36, 40, 44};

// How the import writes a variable: the service's SetVariable entry.
typedef EFI_STATUS (*PreSmmVariableWriter)(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes,
                                           UINTN dataSize, VOID* data);

// Both steps, once at start-up: the variable entries, then the variable store HOB. The status is the
// store import's (EFI_NOT_FOUND without a store HOB).
EFI_STATUS ImportPreSmmVariables(VarDriver* d, PreSmmVariableWriter write);

// Gathers every variable-entry HOB, in HOB-list order, the first of each name and GUID, into
// "OrvPeiVarStr" (written once, replacing what it held). EFI_NOT_FOUND without any entry HOB (the
// variable stays as it was); EFI_OUT_OF_RESOURCES when the entries do not fit 0xC000 bytes or the
// buffer cannot be had (nothing is written); otherwise the write's status. An entry whose length runs
// past its HOB, or whose name has no terminator inside it, is passed over.
EFI_STATUS GatherPeiVariableEntries(VarDriver* d, PreSmmVariableWriter write);

// One gathering buffer: the count's two bytes, then the entries.
struct PeiEntryGathering {
  UINT8* buffer;  // PEI_VARIABLE_STORE_MAX_SIZE bytes
  UINT32 used;    // bytes in use, the count included
  UINT16 count;
};
// Adds the entry held by the `size` bytes of HOB data at `entry`: EFI_SUCCESS when added,
// EFI_ALREADY_STARTED for a duplicate of an entry gathered before, EFI_INVALID_PARAMETER when the
// entry does not fit its HOB data or its name is not terminated inside it, EFI_OUT_OF_RESOURCES when
// it does not fit the buffer. Reads no byte outside [entry, entry + size).
EFI_STATUS PeiEntryGather(PeiEntryGathering* gathering, const UINT8* entry, UINTN size);

// Remembers the first GUID HOB named gEfiAuthenticatedVariableGuid, or when there is none the first
// named gEfiVariableGuid; nothing when neither exists or there is no HOB list.
VOID FindVariableStoreHob(VarDriver* d);
// The store header at header (VARIABLE_STORE_HEADER_SIZE bytes): STORE_HEADER_VALID when the signature
// is one of the two variable GUIDs, the format 0x5A and the state 0xFE; STORE_HEADER_ERASED when
// signature, size, format and state all read as all-ones; STORE_HEADER_INVALID otherwise.
UINT8 StoreHeaderState(const VOID* header);
// Imports the remembered variable store HOB (looking for one first when none is remembered) and
// forgets it. EFI_NOT_FOUND without one, EFI_INVALID_PARAMETER for a HOB too short for a store header
// or whose header is not valid; otherwise the last error of a refused variable, or EFI_SUCCESS.
EFI_STATUS ImportVariableStoreHob(VarDriver* d, PreSmmVariableWriter write);
// Walks the store held by the `size` bytes at store (header first) in the given header form and
// writes each added variable. The walk ends at the store's own size or at `size`, whichever comes
// first. A record whose name has no terminator inside its name size, or that has no data or no
// attributes (which SetVariable would take as a delete), is refused (EFI_INVALID_PARAMETER) and
// stepped over; one whose header, name or data runs past the end ends
// the walk with EFI_VOLUME_CORRUPTED. Reads no byte outside [store, store + size).
EFI_STATUS ImportVariableStore(VarDriver* d, const UINT8* store, UINTN size, const VariableHeaderForm* form,
                               PreSmmVariableWriter write);
