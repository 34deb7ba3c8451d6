// Variable stores: one contiguous image holding NVAR records from its first-record offset upward and a
// GUID table downward from its end, with erased free space between. Each store is described by a
// VarStoreInfo; the stores are kept in one ordered StoreList that every lookup searches front to back.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"

struct StoreAccess;  // how a store is written (update/store_access.h)

// Store flags.
inline constexpr UINT8 STORE_NV = 0x01;             // variables are non-volatile
inline constexpr UINT8 STORE_DEFAULTS = 0x02;       // read-only default view
inline constexpr UINT8 STORE_SKIP_SHADOWED = 0x04;  // enumeration skips variables an earlier store holds
inline constexpr UINT8 STORE_DEFAULT_VIEW_FLAGS = STORE_NV | STORE_DEFAULTS | STORE_SKIP_SHADOWED;

// Sizes of the store kinds.
inline constexpr UINT64 NV_STORE_DEFAULT_SIZE = 0x30000;  // when nothing is handed over at start
inline constexpr UINT64 VOLATILE_STORE_SIZE = 0x10000;

// GUID table: entry i is the 16 bytes that end 16 * i bytes below the store's end.
inline constexpr UINT32 GUID_TABLE_ENTRY_SIZE = 16;
inline constexpr UINT32 GUID_ENTRY_ERASED_WORD = 0xFFFFFFFF;  // first 32 bits of an unused entry

// The default stores are the data of these NV-store variables, under DefaultsStoreGuid.
inline constexpr EFI_GUID DefaultsStoreGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
inline constexpr CHAR16 StdDefaultsName[] = u"StdDefaults";
inline constexpr CHAR16 MfgDefaultsName[] = u"MfgDefaults";

struct VarStoreInfo {
  UINT8* base;               // first byte of the image
  UINT64 size;               // image size in bytes
  UINT8* guidTop;            // base + size - 16: GUID-table entry 0
  UINT8* freePtr;            // first byte after the records; base + size until scanned
  NvarRecord* firstLive;     // where walks start
  INT16 guidCount;           // GUID-table entries in use
  UINT16 lastRecordSize;     // bytes of the record(s) that end at freePtr; 0 until scanned
  NvarRecord* cursor;        // last record GetNextVariableName returned from this store, or null
  UINT8 flags;               // STORE_*
  UINT32 firstRecordOffset;  // offset of the first record from base
  const StoreAccess* ops;    // null for read-only views
};

// StoreMode bits.
inline constexpr UINT32 STORE_MODE_MFG_DEFAULTS_FIRST = 0x01;
inline constexpr UINT32 STORE_MODE_REBUILD_FROM_DEFAULTS = 0x02;
inline constexpr UINT32 STORE_MODE_STD_DEFAULTS_FIRST = 0x04;
inline constexpr UINT32 STORE_MODE_MEMORY_ONLY = 0x08;

inline constexpr UINT32 STORE_LIST_CAPACITY = 10;

// The stores in search order: default views (by StoreMode), the NV store, the volatile store last.
struct StoreList {
  UINT32 StoreMode;
  UINT32 count;
  VarStoreInfo stores[STORE_LIST_CAPACITY];
  VarStoreInfo* nvStore;        // entry SetVariable writes non-volatile variables to
  VarStoreInfo* volatileStore;  // entry SetVariable writes volatile variables to
  UINT32 EnumStoreIndex;        // position of the store that answered the last GetNextVariableName
};

// Derives every field but base, size, firstRecordOffset, flags and ops from the image, without a scan:
// firstLive is the first live variable record; freePtr is base + size, or the first-record position
// when the store holds no well-formed record there and no live variable.
void StoreReset(VarStoreInfo* store);
// Walks a reset store once and sets freePtr, guidCount and lastRecordSize (stepping over one record
// that was begun at the end and never committed).
void ScanStoreEnd(VarStoreInfo* store);
// Fills view with the read-only default view held by the live variable `name` (StdDefaultsName or
// MfgDefaultsName) under DefaultsStoreGuid in store; answers view, or null when there is none.
VarStoreInfo* FindDefaultStore(const CHAR16* name, VarStoreInfo* store, VarStoreInfo* view);
// The checks of the store's end that take constant time: the record that ends at freePtr is
// well-formed, the header at freePtr and the first word of the next GUID-table entry are erased. When
// they pass, [freeStart, freeEnd) (offsets from base) is the free space: from freePtr up to the GUID
// entries in use.
bool StoreEndClean(const VarStoreInfo* store, UINT64* freeStart, UINT64* freeEnd);
// True when a record may be appended at freePtr in place: the end is clean as above, every byte of the
// free space is erased, and no link of the store points into the free space. Walks every record.
bool StoreFreeSpaceClean(const VarStoreInfo* store);

// Appends a copy of store at the end of list; answers the new entry, or null when the list is full.
// The entry is the store from then on (nvStore / volatileStore are set by the caller).
VarStoreInfo* StoreListAppend(StoreList* list, const VarStoreInfo* store);

// Address arithmetic of the GUID table; null when the entry does not lie inside the store.
const EFI_GUID* StoreGuidEntry(const VarStoreInfo* store, UINT32 index);
// Bytes from p to the end of the store image (0 when p is outside it).
UINT64 StoreBytesAfter(const VarStoreInfo* store, const UINT8* p);
// True when p lies inside [base, base + size).
bool StoreContains(const VarStoreInfo* store, const UINT8* p);
