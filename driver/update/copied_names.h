// The variables a store copy has taken so far, so that a second live head record of one variable (a
// damaged or interrupted image) is not copied again: an open-addressed table of the source's record
// offsets in a scratch slot. Shared by the copy of a reclaim and by QueryVariableInfo, which follows
// the copy's decisions without building it.
#pragma once

#include "common/bytes.h"
#include "common/efi_types.h"
#include "common/guid.h"
#include "core/record_format.h"
#include "core/variable_store.h"

// A stored name: where its characters are and how they are stored.
struct StoredName {
  const UINT8* at;
  UINTN chars;  // characters before the terminator
  bool ascii;
  UINT16 Unit(UINTN i) const { return ascii ? at[i] : ReadLe16(at + 2 * i); }
};

inline StoredName NameOf(const NvarRecord* r, UINTN nameLength) {
  bool ascii = (NvarFlagsOf(r) & NVAR_ASCII_NAME) != 0;
  return StoredName{NvarBytes(r) + NvarNameOffsetOf(r), ascii ? nameLength - 1 : nameLength / 2 - 1, ascii};
}

// The names the copy already holds, as an open-addressed table of record offsets (offset + 1; 0 is
// free) in a scratch slot. Two records hold the same variable when their names read the same as
// UTF-16 and their GUIDs are equal, which is the copy's own test.
class CopiedNames {
 public:
  CopiedNames(UINT32* table, UINTN capacity, const VarStoreInfo* store)
      : table_(table), capacity_(capacity), store_(store) {
    // No table (capacity 0) is allowed and never used; the fill must not see a null pointer.
    if (table_ != nullptr) SetMem(table_, capacity_ * sizeof(UINT32), 0);
  }

  // Adds the variable of record r; false when the copy already holds it.
  bool Add(const NvarRecord* r, const StoredName& name, const EFI_GUID* guid) {
    UINTN i = Hash(name, guid) % capacity_;
    for (; table_[i] != 0; i = (i + 1) % capacity_) {
      const NvarRecord* other = NvarAt(store_->base + table_[i] - 1);
      UINTN otherLength = 0;
      NvarNameLengthOf(other, &otherLength);
      if (Same(name, guid, NameOf(other, otherLength), NvarGuidOf(other, store_))) return false;
    }
    table_[i] = static_cast<UINT32>(NvarBytes(r) - store_->base) + 1;
    return true;
  }

 private:
  // The length, the first and last characters and the GUID: enough to spread firmware names (common
  // prefixes, numbered tails) at a few operations per name.
  static UINT64 Hash(const StoredName& name, const EFI_GUID* guid) {
    const UINT8* g = reinterpret_cast<const UINT8*>(guid);
    UINT64 h = (name.chars ^ ReadLe64(g) ^ (ReadLe64(g + 8) << 1)) * 0x9E3779B97F4A7C15ull;
    UINTN edge = name.chars < 4 ? name.chars : 4;
    for (UINTN i = 0; i < edge; ++i) h = (h ^ name.Unit(i)) * 0x100000001B3ull;
    for (UINTN i = name.chars - edge; i < name.chars; ++i) h = (h ^ name.Unit(i)) * 0x100000001B3ull;
    return h ^ (h >> 31);
  }
  static bool Same(const StoredName& a, const EFI_GUID* ga, const StoredName& b, const EFI_GUID* gb) {
    if (a.chars != b.chars || !CompareGuid(ga, gb)) return false;
    for (UINTN i = 0; i < a.chars; ++i) {
      if (a.Unit(i) != b.Unit(i)) return false;
    }
    return true;
  }

  UINT32* table_;
  UINTN capacity_;
  const VarStoreInfo* store_;
};

// Table entries for the records of store: one name per record of the smallest size, at half load.
inline UINTN CopiedNamesCapacity(const VarStoreInfo* store) {
  const UINT8* first = NvarBytes(store->firstLive);
  UINTN span = store->freePtr > first ? static_cast<UINTN>(store->freePtr - first) : 0;
  return 2 * (span / NVAR_MIN_SIZE + 1);
}
