// The NVAR record: the stored form of every variable, in flash and in memory. A variable is a chain of
// records: a head record (name, GUID reference, first data, fixed properties) followed by update
// records that carry only data; the newest record of the chain holds the current data. Every change of
// a record in flash only clears bits, so the erased value 0xFF of each field means "not yet written".
//
// All readers here are bounded by the store that holds the record: no byte outside the record or the
// store is read for any byte pattern.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarStoreInfo;

// Header of every record (10 bytes, little-endian, no alignment). The next field and the flags byte
// are read together as one 32-bit word at offset 6 (bits 0-23 next, bits 24-31 flags), but are
// programmed separately (linking programs the 3 next bytes, deletion the flags byte).
struct NvarHeader {
  UINT8 signature[4];
  UINT8 size[2];
  UINT8 next[3];
  UINT8 flags;
};
static_assert(sizeof(NvarHeader) == 10);

// A record as it lies in a store; the bytes after the header depend on the flags.
struct NvarRecord {
  NvarHeader header;
};

inline constexpr UINT32 NVAR_SIGNATURE = 0x5241564E;  // "NVAR"
inline constexpr UINT32 NVAR_SIGNATURE_ERASED = 0xFFFFFFFF;
inline constexpr UINT32 NVAR_SIGNATURE_OFFSET = 0;
inline constexpr UINT32 NVAR_SIZE_OFFSET = 4;
inline constexpr UINT32 NVAR_NEXT_OFFSET = 6;
inline constexpr UINT32 NVAR_FLAGS_OFFSET = 9;
inline constexpr UINT32 NVAR_HEADER_SIZE = 10;
inline constexpr UINT32 NVAR_MIN_SIZE = 11;
inline constexpr UINT32 NVAR_MAX_SIZE = 0xFFFE;
inline constexpr UINT16 NVAR_SIZE_ERASED = 0xFFFF;
inline constexpr UINT32 NVAR_NEXT_NONE = 0xFFFFFF;  // erased: no successor
inline constexpr UINT32 NVAR_NEXT_MAX = 0xFFFFFE;
// Stores must be smaller than this: a link cut while it is programmed (low byte first) still reads at
// least 0xFF0000, which then reaches beyond every record of the store and is not followed.
inline constexpr UINT64 NVAR_STORE_SIZE_LIMIT = 0xFF0000;
inline constexpr UINT32 NVAR_NEXT_MASK = 0xFFFFFF;
inline constexpr UINT32 NVAR_FLAGS_SHIFT = 24;
inline constexpr UINT8 NVAR_FLAGS_ERASED = 0xFF;

// Record flags.
inline constexpr UINT8 NVAR_RUNTIME = 0x01;
inline constexpr UINT8 NVAR_ASCII_NAME = 0x02;
inline constexpr UINT8 NVAR_INLINE_GUID = 0x04;
inline constexpr UINT8 NVAR_UPDATE = 0x08;
inline constexpr UINT8 NVAR_EXTENSION = 0x10;
inline constexpr UINT8 NVAR_HW_ERROR = 0x20;
inline constexpr UINT8 NVAR_AUTHENTICATED = 0x40;
inline constexpr UINT8 NVAR_LIVE = 0x80;

// Flags of the update records this service writes.
inline constexpr UINT8 NVAR_PLAIN_UPDATE_FLAGS = NVAR_LIVE | NVAR_UPDATE;  // 0x88
inline constexpr UINT8 NVAR_AUTH_UPDATE_FLAGS = NVAR_LIVE | NVAR_AUTHENTICATED | NVAR_EXTENSION | NVAR_UPDATE;  // 0xD8

// Head record layout.
inline constexpr UINT32 NVAR_GUID_REF_OFFSET = 10;
inline constexpr UINT32 NVAR_NAME_OFFSET_INDEXED_GUID = 11;  // after the one-byte GUID-table index
inline constexpr UINT32 NVAR_NAME_OFFSET_INLINE_GUID = 26;   // after the 16-byte GUID
inline constexpr UINT32 NVAR_GUID_SIZE = 16;
// Update record layout.
inline constexpr UINT32 NVAR_UPDATE_DATA_OFFSET = 10;

// Extension: the last E bytes of the record; flags byte first, E in the last two bytes.
inline constexpr UINT8 NVAR_EXT_CHECKSUM = 0x01;
inline constexpr UINT8 NVAR_EXT_AUTH_MASK = 0x30;  // EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | TIME_BASED
inline constexpr UINT32 NVAR_EXT_SIZE_FIELD = 2;
inline constexpr UINT32 NVAR_EXT_MIN_SIZE = 3;  // flags byte + size field
inline constexpr UINT32 NVAR_EXT_FLAGS_SIZE = 1;
inline constexpr UINT32 NVAR_STAMP_SIZE = 8;
inline constexpr UINT32 NVAR_KEY_DIGEST_SIZE = 32;
// Authentication extension of a head record: flags, stamp, key digest, size (43).
inline constexpr UINT32 NVAR_AUTH_HEAD_EXT_SIZE = NVAR_EXT_FLAGS_SIZE + NVAR_STAMP_SIZE + NVAR_KEY_DIGEST_SIZE + NVAR_EXT_SIZE_FIELD;
// Authentication extension of an update record: flags 0x00, stamp, size (11).
inline constexpr UINT32 NVAR_AUTH_UPDATE_EXT_SIZE = NVAR_EXT_FLAGS_SIZE + NVAR_STAMP_SIZE + NVAR_EXT_SIZE_FIELD;
static_assert(NVAR_AUTH_HEAD_EXT_SIZE == 43 && NVAR_AUTH_UPDATE_EXT_SIZE == 11);

// GUID-table indices are one byte.
inline constexpr UINT32 NVAR_GUID_TABLE_MAX_ENTRIES = 256;

// A variable's authentication state, in memory only: attributes (0x01 when the variable lives in a
// non-volatile store, plus the authentication kind bits 0x30), the stamp of the newest record and the
// key digest of the head record.
struct NvarAuthInfo {
  UINT8 attributes;
  UINT64 stamp;
  UINT8 keyDigest[NVAR_KEY_DIGEST_SIZE];
};

// Raw field access. These read the header only; the caller makes sure the 10 header bytes lie in
// the store (every record handed out by the walks does).
inline UINT8* NvarBytes(NvarRecord* r) { return reinterpret_cast<UINT8*>(r); }
inline const UINT8* NvarBytes(const NvarRecord* r) { return reinterpret_cast<const UINT8*>(r); }
inline NvarRecord* NvarAt(UINT8* p) { return reinterpret_cast<NvarRecord*>(p); }
inline const NvarRecord* NvarAt(const UINT8* p) { return reinterpret_cast<const NvarRecord*>(p); }
UINT32 NvarSignatureOf(const NvarRecord* r);
UINT16 NvarSizeOf(const NvarRecord* r);
UINT32 NvarNextOf(const NvarRecord* r);
UINT8 NvarFlagsOf(const NvarRecord* r);

// True when the record passes every well-formedness test: signature, flags not erased, plausible size,
// inside the store's free pointer, a plausible extension size, and a valid checksum where a live record
// carries one. The successor distance is not tested (see NvarLinkUsable).
bool NvarIsWellFormed(const NvarRecord* r, const VarStoreInfo* store);
// Well-formed, NVAR_LIVE set and NVAR_UPDATE clear: what lookups and enumeration see.
bool NvarIsLiveVariable(const NvarRecord* r, const VarStoreInfo* store);
// The checksum sum over size, flags and every byte from offset 10 to the record's end is 0. The
// record's size must already be known to lie inside the store.
bool NvarChecksumHolds(const NvarRecord* r);

// The extension of a well-formed record with NVAR_EXTENSION: its first byte and its size E. Null when
// the record has no extension or E is implausible (below 3 or beyond size - 10).
const UINT8* NvarExtensionOf(const NvarRecord* r, UINT32* extensionSize);
// The extension flags byte, or 0 when the record has no (plausible) extension.
UINT8 NvarExtensionFlagsOf(const NvarRecord* r);

// True when well-formed record r links to a successor at a plausible distance: at least r's size and
// not beyond the store's free pointer. A torn or damaged link is not followed.
bool NvarLinkUsable(const NvarRecord* r, const VarStoreInfo* store);
// The newest well-formed record of the chain that starts at r; null when r is not well-formed. The
// chain ends at a record whose link is erased, implausible, or leads to a malformed record.
NvarRecord* NvarNewest(NvarRecord* r, const VarStoreInfo* store);

// Where the current data of the variable whose head (or any chain record) is r starts, and its size.
// nameLength is the head's stored name length (as NvarMatch reports it), used only when the newest
// record is the head. Null when r is not well-formed or the data cannot be located inside the record.
UINT8* NvarDataOf(NvarRecord* r, UINTN nameLength, const VarStoreInfo* store, UINTN* dataSize);
// The same for newest, the newest record of a chain already found.
UINT8* NvarDataOfNewest(NvarRecord* newest, UINTN nameLength, UINTN* dataSize);

// UEFI attributes of the variable whose head is r. EFI_INVALID_PARAMETER for a missing argument or an
// update record.
EFI_STATUS NvarAttributesOf(const NvarRecord* r, const VarStoreInfo* store, UINT32* attributes);

// Where the 16-byte GUID of head record r lies: inside the record, or in the store's GUID table.
// Null when that place is not inside the record or the store.
const EFI_GUID* NvarGuidOf(const NvarRecord* r, const VarStoreInfo* store);
// The offset of the name inside head record r (11 or 26).
UINT32 NvarNameOffsetOf(const NvarRecord* r);
// The stored name length in bytes including the terminator, when the terminator lies inside the
// record and before its extension; false otherwise (a head without a name: never listed or found).
bool NvarNameLengthOf(const NvarRecord* r, UINTN* nameLength);

// True when head record r holds the requested name (UTF-16, zero-terminated, compared exactly; ASCII
// stored characters are zero-extended) and GUID; the stored name must end before the extension.
// nameLength (optional) gets the stored name length.
bool NvarMatch(const NvarRecord* r, const CHAR16* name, const EFI_GUID* guid, const VarStoreInfo* store,
               UINTN* nameLength);

// The name encoding a writer chooses: true when every unit of the zero-terminated name has a zero
// high byte, so it may be stored with one byte per character.
bool NvarNameFitsAscii(const CHAR16* name);
