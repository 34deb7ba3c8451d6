// Per-record rules shared by every reader and writer: well-formedness, chains, data, attributes, names.
#include "core/record_format.h"

#include "common/bytes.h"
#include "core/variable_store.h"

UINT32 NvarSignatureOf(const NvarRecord* r) { return ReadLe32(NvarBytes(r) + NVAR_SIGNATURE_OFFSET); }
UINT16 NvarSizeOf(const NvarRecord* r) { return ReadLe16(NvarBytes(r) + NVAR_SIZE_OFFSET); }
UINT32 NvarNextOf(const NvarRecord* r) { return ReadLe32(NvarBytes(r) + NVAR_NEXT_OFFSET) & NVAR_NEXT_MASK; }
UINT8 NvarFlagsOf(const NvarRecord* r) {
  return static_cast<UINT8>(ReadLe32(NvarBytes(r) + NVAR_NEXT_OFFSET) >> NVAR_FLAGS_SHIFT);
}

const UINT8* NvarExtensionOf(const NvarRecord* r, UINT32* extensionSize) {
  if ((NvarFlagsOf(r) & NVAR_EXTENSION) == 0) return nullptr;
  UINT32 size = NvarSizeOf(r);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return nullptr;
  UINT32 e = ReadLe16(NvarBytes(r) + size - NVAR_EXT_SIZE_FIELD);
  // An extension must hold its flags byte and size field and leave the header intact.
  if (e < NVAR_EXT_MIN_SIZE || e > size - NVAR_HEADER_SIZE) return nullptr;
  if (extensionSize != nullptr) *extensionSize = e;
  return NvarBytes(r) + size - e;
}

UINT8 NvarExtensionFlagsOf(const NvarRecord* r) {
  const UINT8* ext = NvarExtensionOf(r, nullptr);
  return ext != nullptr ? ext[0] : 0;
}

bool NvarChecksumHolds(const NvarRecord* r) {
  const UINT8* b = NvarBytes(r);
  UINT32 size = NvarSizeOf(r);
  UINT8 sum = static_cast<UINT8>(b[NVAR_SIZE_OFFSET] + b[NVAR_SIZE_OFFSET + 1] + b[NVAR_FLAGS_OFFSET]);
  for (UINT32 i = NVAR_HEADER_SIZE; i < size; ++i) sum = static_cast<UINT8>(sum + b[i]);
  return sum == 0;
}

bool NvarIsWellFormed(const NvarRecord* r, const VarStoreInfo* store) {
  if (r == nullptr || store == nullptr) return false;
  const UINT8* p = NvarBytes(r);
  // The header itself must lie below the free pointer before any field is read.
  if (p < store->base || p >= store->freePtr) return false;
  UINT64 room = static_cast<UINT64>(store->freePtr - p);
  if (room < NVAR_HEADER_SIZE) return false;
  if (NvarSignatureOf(r) != NVAR_SIGNATURE) return false;
  UINT8 flags = NvarFlagsOf(r);
  if (flags == NVAR_FLAGS_ERASED) return false;
  UINT32 size = NvarSizeOf(r);
  if (size < NVAR_MIN_SIZE || size > NVAR_MAX_SIZE) return false;
  if (size > room) return false;
  // The successor distance is not part of the test: a link whose 3-byte program was cut short leaves an
  // implausible next in a record that is otherwise intact, and the record must keep its data.
  // NvarNewest ends the chain at such a record.
  if (flags & NVAR_EXTENSION) {
    // An extension size that does not fit the record makes it malformed: nothing behind it is readable.
    UINT32 e = 0;
    const UINT8* ext = NvarExtensionOf(r, &e);
    if (ext == nullptr) return false;
    if ((ext[0] & NVAR_EXT_CHECKSUM) && (flags & NVAR_LIVE) && !NvarChecksumHolds(r)) return false;
  }
  return true;
}

bool NvarIsLiveVariable(const NvarRecord* r, const VarStoreInfo* store) {
  if (!NvarIsWellFormed(r, store)) return false;
  UINT8 flags = NvarFlagsOf(r);
  return (flags & NVAR_LIVE) != 0 && (flags & NVAR_UPDATE) == 0;
}

bool NvarLinkUsable(const NvarRecord* r, const VarStoreInfo* store) {
  UINT32 next = NvarNextOf(r);
  if (next == NVAR_NEXT_NONE) return false;
  UINT64 room = static_cast<UINT64>(store->freePtr - NvarBytes(r));
  return next >= NvarSizeOf(r) && next <= room;
}

NvarRecord* NvarNewest(NvarRecord* r, const VarStoreInfo* store) {
  NvarRecord* newest = nullptr;
  NvarRecord* current = r;
  // Only plausible links are followed: forward by at least the record's size and below freePtr, so
  // this ends. Only update records continue a chain: a link to a head record (a damaged or crafted
  // image) would make this variable read, and its next update write, another variable's chain.
  while (NvarIsWellFormed(current, store)) {
    newest = current;
    if (!NvarLinkUsable(current, store)) break;
    current = NvarAt(NvarBytes(current) + NvarNextOf(current));
    if (NvarIsWellFormed(current, store) && (NvarFlagsOf(current) & NVAR_UPDATE) == 0) break;
  }
  return newest;
}

UINT32 NvarNameOffsetOf(const NvarRecord* r) {
  return (NvarFlagsOf(r) & NVAR_INLINE_GUID) ? NVAR_NAME_OFFSET_INLINE_GUID : NVAR_NAME_OFFSET_INDEXED_GUID;
}

namespace {

// Where a head record's name must end: before its extension, since the data follows the name. A name
// that runs into the extension would leave the data a negative size: such a head has no name, so it
// is neither listed nor found, and never named by an enumeration that GetVariable cannot then read.
UINT32 NameAreaEnd(const NvarRecord* r) {
  UINT32 size = NvarSizeOf(r);
  UINT32 e = 0;
  if (NvarExtensionOf(r, &e) != nullptr) return size - e;
  return size;
}

}  // namespace

bool NvarNameLengthOf(const NvarRecord* r, UINTN* nameLength) {
  const UINT8* b = NvarBytes(r);
  UINT32 size = NameAreaEnd(r);
  UINT32 start = NvarNameOffsetOf(r);
  if (start >= size) return false;
  if (NvarFlagsOf(r) & NVAR_ASCII_NAME) {
    for (UINT32 i = start; i < size; ++i) {
      if (b[i] == 0) {
        *nameLength = i - start + 1;
        return true;
      }
    }
    return false;
  }
  for (UINT32 i = start; i + 1 < size; i += 2) {
    if (ReadLe16(b + i) == 0) {
      *nameLength = i - start + 2;
      return true;
    }
  }
  return false;
}

UINT8* NvarDataOf(NvarRecord* r, UINTN nameLength, const VarStoreInfo* store, UINTN* dataSize) {
  return NvarDataOfNewest(NvarNewest(r, store), nameLength, dataSize);
}

UINT8* NvarDataOfNewest(NvarRecord* newest, UINTN nameLength, UINTN* dataSize) {
  if (newest == nullptr) return nullptr;
  UINT8 flags = NvarFlagsOf(newest);
  UINT64 offset = (flags & NVAR_UPDATE) ? NVAR_UPDATE_DATA_OFFSET : NvarNameOffsetOf(newest) + static_cast<UINT64>(nameLength);
  UINT64 end = NvarSizeOf(newest);
  if (flags & NVAR_EXTENSION) {
    UINT32 e = 0;
    if (NvarExtensionOf(newest, &e) == nullptr) return nullptr;
    end -= e;
  }
  // A name length or extension that leaves no room would give a negative size: no data.
  if (offset > end) return nullptr;
  if (dataSize != nullptr) *dataSize = static_cast<UINTN>(end - offset);
  return NvarBytes(newest) + offset;
}

EFI_STATUS NvarAttributesOf(const NvarRecord* r, const VarStoreInfo* store, UINT32* attributes) {
  if (r == nullptr || store == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  UINT8 flags = NvarFlagsOf(r);
  if (flags & NVAR_UPDATE) return EFI_INVALID_PARAMETER;
  UINT32 a = EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (flags & NVAR_RUNTIME) a |= EFI_VARIABLE_RUNTIME_ACCESS;
  if (store->flags & STORE_NV) a |= EFI_VARIABLE_NON_VOLATILE;
  if (flags & NVAR_HW_ERROR) a |= EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  if (flags & NVAR_AUTHENTICATED) a |= NvarExtensionFlagsOf(r) & NVAR_EXT_AUTH_MASK;
  *attributes = a;
  return EFI_SUCCESS;
}

const EFI_GUID* NvarGuidOf(const NvarRecord* r, const VarStoreInfo* store) {
  const UINT8* b = NvarBytes(r);
  UINT32 size = NvarSizeOf(r);
  if (NvarFlagsOf(r) & NVAR_INLINE_GUID) {
    if (size < NVAR_GUID_REF_OFFSET + NVAR_GUID_SIZE) return nullptr;
    return reinterpret_cast<const EFI_GUID*>(b + NVAR_GUID_REF_OFFSET);
  }
  if (size <= NVAR_GUID_REF_OFFSET) return nullptr;
  return StoreGuidEntry(store, b[NVAR_GUID_REF_OFFSET]);
}

bool NvarMatch(const NvarRecord* r, const CHAR16* name, const EFI_GUID* guid, const VarStoreInfo* store,
               UINTN* nameLength) {
  if (r == nullptr || name == nullptr || guid == nullptr || store == nullptr) return false;
  // Update records carry no name: their data must never be compared as one.
  if (NvarFlagsOf(r) & NVAR_UPDATE) return false;
  const UINT8* b = NvarBytes(r);
  UINT32 size = NameAreaEnd(r);
  UINT32 start = NvarNameOffsetOf(r);
  UINTN length = 0;
  if (NvarFlagsOf(r) & NVAR_ASCII_NAME) {
    UINT32 i = start;
    for (;; ++i, ++name) {
      if (i >= size) return false;  // terminator not inside the name area
      if (static_cast<CHAR16>(b[i]) != *name) return false;
      if (b[i] == 0) break;
    }
    length = i - start + 1;
  } else {
    UINT32 i = start;
    for (;; i += 2, ++name) {
      if (i + 1 >= size) return false;
      CHAR16 unit = static_cast<CHAR16>(ReadLe16(b + i));
      if (unit != *name) return false;
      if (unit == 0) break;
    }
    length = i - start + 2;
  }
  const EFI_GUID* stored = NvarGuidOf(r, store);
  if (stored == nullptr || !CompareGuid(stored, guid)) return false;
  if (nameLength != nullptr) *nameLength = length;
  return true;
}

bool NvarNameFitsAscii(const CHAR16* name) {
  for (; *name != 0; ++name) {
    if (*name > 0xFF) return false;
  }
  return true;
}
