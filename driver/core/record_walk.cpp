// Walks over the records of one store, single-store and cross-store lookup, data reads and the
// single-store steps of an enumeration.
#include "core/record_walk.h"

#include "common/bytes.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "driver_state.h"

namespace {

// The first well-formed record at or after `at` (which lies in the store), or null. Records begun and
// never committed, or whose checksum fails, are stepped over by their size. Inlined into each walk:
// a call per record would cost more than the check this saves.
[[gnu::always_inline]] inline NvarRecord* WellFormedFrom(UINT8* at, const VarStoreInfo* store) {
  // Each pass either returns or moves at least 11 bytes forward, so the walk ends whatever bytes
  // the store holds.
  while (at < store->freePtr) {
    NvarRecord* r = NvarAt(at);
    if (NvarIsWellFormed(r, store)) return r;
    UINT64 room = static_cast<UINT64>(store->freePtr - at);
    // No plausible record fits: the size field may not even lie below freePtr.
    if (room < NVAR_MIN_SIZE) return nullptr;
    UINT16 size = NvarSizeOf(r);
    // The subtraction is cut to 16 bits, so one comparison rejects both ends of the range. Size 5
    // wraps to 0xFFFA and the erased size 0xFFFF gives 0xFFF4, both above the limit 0xFFF3.
    // Without this test a size of 0 would keep the walk at the same place for ever.
    if (static_cast<UINT16>(size - NVAR_MIN_SIZE) > NVAR_MAX_SIZE - NVAR_MIN_SIZE) return nullptr;
    // A size equal to room is accepted: the step then lands on freePtr and the loop ends normally.
    if (size > room) return nullptr;
    at += size;
  }
  return nullptr;
}

// The live variable record after r, which the caller has just found well-formed in this walk: the
// step over r needs no second check.
NvarRecord* NextLiveAfterWellFormed(NvarRecord* r, const VarStoreInfo* store) {
  for (r = WellFormedFrom(NvarBytes(r) + NvarSizeOf(r), store); r != nullptr;
       r = WellFormedFrom(NvarBytes(r) + NvarSizeOf(r), store)) {
    UINT8 flags = NvarFlagsOf(r);
    // Update records and deleted heads are well-formed too, so they reach this point and are
    // passed over by their flags.
    if ((flags & NVAR_LIVE) && !(flags & NVAR_UPDATE)) return r;
  }
  return nullptr;
}

}  // namespace

// Position p need not hold a well-formed record. If it does, the walk starts behind it; if not,
// WellFormedFrom gets p itself and tries to step over it by its size field.
NvarRecord* StoreNextRecord(NvarRecord* p, const VarStoreInfo* store) {
  if (p == nullptr || store == nullptr) return nullptr;
  UINT8* at = NvarBytes(p);
  // The range test comes before the first read through p, so a pointer outside the used part of
  // the store is not dereferenced.
  if (at < store->base || at >= store->freePtr) return nullptr;
  if (NvarIsWellFormed(p, store)) at += NvarSizeOf(p);
  return WellFormedFrom(at, store);
}

NvarRecord* StoreNextLive(NvarRecord* r, const VarStoreInfo* store) {
  // r comes from the caller, so it is checked before it is stepped over; what this walk finds is not.
  for (r = StoreNextRecord(r, store); r != nullptr; r = WellFormedFrom(NvarBytes(r) + NvarSizeOf(r), store)) {
    UINT8 flags = NvarFlagsOf(r);
    if ((flags & NVAR_LIVE) && !(flags & NVAR_UPDATE)) return r;
  }
  return nullptr;
}

NvarRecord* StoreFirstLive(const VarStoreInfo* store) {
  // The walk can begin only at a well-formed record, so a store whose firstLive is malformed
  // counts as empty, without a search behind it.
  if (store == nullptr || !NvarIsWellFormed(store->firstLive, store)) return nullptr;
  if (NvarIsLiveVariable(store->firstLive, store)) return store->firstLive;
  // A deleted or update record at firstLive still serves as the starting point of the walk.
  return StoreNextLive(store->firstLive, store);
}

NvarRecord* StoreFindVariable(const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                              const VarStoreInfo* store) {
  // StoreFirstLive returns only records it has found well-formed, which is what
  // NextLiveAfterWellFormed needs in order to skip the check. If several live heads match, the one
  // at the lowest address wins.
  for (NvarRecord* r = StoreFirstLive(store); r != nullptr; r = NextLiveAfterWellFormed(r, store)) {
    if (NvarMatch(r, name, guid, store, nameLength)) return r;
  }
  return nullptr;
}

EFI_STATUS NvarReadData(NvarRecord* r, UINTN nameLength, UINT32* attributes, UINTN* dataSize, VOID* data,
                        const VarStoreInfo* store) {
  if (r == nullptr || !NvarIsWellFormed(r, store)) return EFI_NOT_FOUND;
  if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
  // Attributes are filled before the capacity test, so a caller that gets EFI_BUFFER_TOO_SMALL has
  // them already.
  if (attributes != nullptr) NvarAttributesOf(r, store, attributes);
  UINTN size = 0;
  const UINT8* source = NvarDataOf(r, nameLength, store, &size);
  if (source == nullptr) return EFI_ABORTED;
  // The capacity must be saved before dataSize is overwritten with the real size. With capacity 4
  // and 10 stored bytes the caller gets EFI_BUFFER_TOO_SMALL, dataSize 10 and no data.
  UINTN capacity = *dataSize;
  *dataSize = size;
  if (capacity < size) return EFI_BUFFER_TOO_SMALL;
  // An empty value skips the copy, because data may be null when the capacity is 0.
  if (size != 0) CopyMem(data, source, size);
  return EFI_SUCCESS;
}

EFI_STATUS StoreReadVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                             VOID* data, const VarStoreInfo* store, NvarRecord** headFound) {
  // A null data pointer is accepted with a capacity of 0, which lets a caller ask for the size
  // alone.
  if (guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) return EFI_INVALID_PARAMETER;
  UINTN nameLength = 0;
  NvarRecord* head = StoreFindVariable(name, guid, &nameLength, store);
  if (head == nullptr) return EFI_NOT_FOUND;
  // The head is handed out before the read, so the caller has it even when the read then fails,
  // for example with a short buffer.
  if (headFound != nullptr) *headFound = head;
  return NvarReadData(head, nameLength, attributes, dataSize, data, store);
}

namespace {

VariableCopy NoCopy() { return VariableCopy{nullptr, nullptr, nullptr, 0}; }

void Deliver(VariableCopy* out, NvarRecord* head, NvarRecord* newest, VarStoreInfo* store, UINTN nameLength) {
  if (out != nullptr) *out = VariableCopy{head, newest, store, nameLength};
}

}  // namespace

bool FindVariable(VarDriver* d, const CHAR16* name, const EFI_GUID* guid, UINTN* nameLength,
                  VariableCopy* visible, VariableCopy* writable) {
  StoreList* list = &d->core.storeList;
  // Both results are cleared before any return, so a caller never sees a copy left from an earlier
  // search.
  if (visible != nullptr) *visible = NoCopy();
  if (writable != nullptr) *writable = NoCopy();
  if (name == nullptr || guid == nullptr) return false;

  UINT32 start = 0;
  bool found = false;
  if (d->core.nameIndex != nullptr) {
    UINTN length = 0;
    UINT32 position = 0;
    bool uncertain = false;
    // The lookup has three outcomes: a node answers at once, a certain miss ends the search, and
    // an uncertain miss falls through to a walk of every store from position 0.
    IndexNode* node = IndexLookup(d, name, guid, &length, &position, &uncertain);
    if (node != nullptr) {
      VarStoreInfo* store = &list->stores[position];
      if (nameLength != nullptr) *nameLength = length;
      Deliver(visible, node->record, node->newest, store, length);
      if (writable == nullptr) return true;
      if (!(store->flags & STORE_DEFAULTS)) {
        Deliver(writable, node->record, node->newest, store, length);
        return true;
      }
      found = true;
      // The visible copy is in a default view, so a writable one is looked for only in later
      // stores. With position 1 the walk resumes at store 2. This relies on the index naming the
      // first store in list order that holds the variable.
      start = position + 1;
    } else if (!uncertain) {
      return false;
    }
  }

  for (UINT32 i = start; i < list->count && i < STORE_LIST_CAPACITY; ++i) {
    VarStoreInfo* store = &list->stores[i];
    bool isDefaultView = (store->flags & STORE_DEFAULTS) != 0;
    // Once the visible copy is known, another default view can supply neither result.
    if (found && isDefaultView) continue;
    UINTN length = 0;
    NvarRecord* head = StoreFindVariable(name, guid, &length, store);
    if (head == nullptr) continue;
    NvarRecord* newest = NvarNewest(head, store);
    if (!found) {
      if (nameLength != nullptr) *nameLength = length;
      Deliver(visible, head, newest, store, length);
      if (writable == nullptr) return true;
      if (!isDefaultView) {
        Deliver(writable, head, newest, store, length);
        return true;
      }
      found = true;
      continue;
    }
    // This point is reached only when the visible copy came from a default view. nameLength keeps
    // the value of that visible copy; the length for this one is in writable.
    Deliver(writable, head, newest, store, length);
    return true;
  }
  // True here means that only default views hold the variable, so writable, if asked for, is still
  // all null.
  return found;
}

bool SameVariable(const NvarRecord* a, const VarStoreInfo* sa, const NvarRecord* b, const VarStoreInfo* sb) {
  if (a == nullptr || b == nullptr || sa == nullptr || sb == nullptr) return false;
  UINT8 fa = NvarFlagsOf(a);
  UINT8 fb = NvarFlagsOf(b);
  // Names are compared as stored, so the encodings must agree: the same text held once as ASCII
  // and once as UTF-16 counts as two different variables.
  if ((fa & NVAR_ASCII_NAME) != (fb & NVAR_ASCII_NAME)) return false;
  if ((sa->flags & STORE_NV) != (sb->flags & STORE_NV)) return false;
  const EFI_GUID* ga = NvarGuidOf(a, sa);
  const EFI_GUID* gb = NvarGuidOf(b, sb);
  if (ga == nullptr || gb == nullptr || !CompareGuid(ga, gb)) return false;
  UINT32 startA = NvarNameOffsetOf(a);
  UINT32 startB = NvarNameOffsetOf(b);
  UINT32 sizeA = NvarSizeOf(a);
  UINT32 sizeB = NvarSizeOf(b);
  if (startA >= sizeA || startB >= sizeB) return false;
  // The shorter remainder bounds the loop for both records. It may include data behind the name,
  // but the terminator ends the comparison before that matters.
  UINT32 extent = sizeA - startA < sizeB - startB ? sizeA - startA : sizeB - startB;
  const UINT8* na = NvarBytes(a) + startA;
  const UINT8* nb = NvarBytes(b) + startB;
  UINT32 unit = (fa & NVAR_ASCII_NAME) ? 1 : 2;
  for (UINT32 i = 0; i + unit <= extent; i += unit) {
    UINT16 ca = unit == 1 ? na[i] : ReadLe16(na + i);
    UINT16 cb = unit == 1 ? nb[i] : ReadLe16(nb + i);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
  // No terminator was met inside both records, so equality is not proven.
  return false;
}

namespace {

NvarRecord* NextCandidate(NvarRecord* r, const VarStoreInfo* store, bool runtimeOnly) {
  r = StoreNextLive(r, store);
  while (runtimeOnly && r != nullptr && !(NvarFlagsOf(r) & NVAR_RUNTIME)) r = StoreNextLive(r, store);
  return r;
}

bool NameCopyable(const NvarRecord* r, const VarStoreInfo* store, UINTN* nameLength, const EFI_GUID** guid) {
  UINTN terminatorLength = (NvarFlagsOf(r) & NVAR_ASCII_NAME) ? 1 : sizeof(CHAR16);
  // The stored length includes the terminator, so a length of 1 in ASCII or 2 in UTF-16 means an
  // empty name.
  if (!NvarNameLengthOf(r, nameLength) || *nameLength <= terminatorLength) return false;
  *guid = NvarGuidOf(r, store);
  return *guid != nullptr;
}

}  // namespace

bool NvarNameCopyable(const NvarRecord* r, const VarStoreInfo* store) {
  UINTN nameLength = 0;
  const EFI_GUID* guid = nullptr;
  return r != nullptr && store != nullptr && NameCopyable(r, store, &nameLength, &guid);
}

EFI_STATUS StoreNextVariable(const CHAR16* name, const EFI_GUID* guid, VarStoreInfo* store, bool runtimeOnly,
                             NvarRecord** record) {
  if (guid == nullptr || name == nullptr || store == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  NvarRecord* candidate = nullptr;
  if (name[0] != 0) {
    NvarRecord* current = nullptr;
    // The cursor is only a shortcut to the record handed out last. It is checked again against the
    // requested name and GUID, and when it does not match, the store is searched from its start.
    if (store->cursor != nullptr && NvarIsWellFormed(store->cursor, store) &&
        NvarMatch(store->cursor, name, guid, store, nullptr)) {
      current = store->cursor;
    } else {
      current = StoreFindVariable(name, guid, nullptr, store);
    }
    if (current == nullptr) return EFI_INVALID_PARAMETER;
    // A caller restricted to runtime variables gets the same error for a boot-only name as for an
    // unknown one.
    if (runtimeOnly && !(NvarFlagsOf(current) & NVAR_RUNTIME)) return EFI_INVALID_PARAMETER;
    candidate = StoreNextLive(current, store);
  } else {
    candidate = StoreFirstLive(store);
  }
  while (runtimeOnly && candidate != nullptr && !(NvarFlagsOf(candidate) & NVAR_RUNTIME)) {
    candidate = StoreNextLive(candidate, store);
  }
  if (candidate == nullptr) {
    store->cursor = nullptr;
    return EFI_NOT_FOUND;
  }
  *record = candidate;
  return EFI_SUCCESS;
}

EFI_STATUS NvarCopyName(NvarRecord* record, UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VarStoreInfo* store,
                        bool runtimeOnly) {
  if (record == nullptr || nameSize == nullptr || name == nullptr || guid == nullptr || store == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN storedLength = 0;
  const EFI_GUID* storedGuid = nullptr;
  // A record whose name is not terminated inside it, is empty (an empty name would restart the
  // caller's enumeration for ever), or whose GUID lies outside the store is passed over for the next
  // live record.
  while (!NameCopyable(record, store, &storedLength, &storedGuid)) {
    record = NextCandidate(record, store, runtimeOnly);
    if (record == nullptr) return EFI_NOT_FOUND;
  }
  bool ascii = (NvarFlagsOf(record) & NVAR_ASCII_NAME) != 0;
  // An ASCII name doubles in size on the way out: "Boot" is stored in 5 bytes with its terminator
  // and needs 10.
  UINTN needed = ascii ? storedLength * sizeof(CHAR16) : storedLength;
  UINTN capacity = *nameSize;
  *nameSize = needed;
  if (capacity < needed) return EFI_BUFFER_TOO_SMALL;
  const UINT8* stored = NvarBytes(record) + NvarNameOffsetOf(record);
  UINTN characters = needed / sizeof(CHAR16);
  for (UINTN i = 0; i < characters; ++i) {
    name[i] = ascii ? static_cast<CHAR16>(stored[i]) : static_cast<CHAR16>(ReadLe16(stored + 2 * i));
  }
  CopyMem(guid, storedGuid, sizeof(EFI_GUID));
  // The cursor moves only after a full copy. After EFI_BUFFER_TOO_SMALL the name, GUID and cursor
  // are unchanged, so a retry finds the same record.
  store->cursor = record;
  return EFI_SUCCESS;
}

EFI_STATUS StoreGetNextName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VarStoreInfo* store) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  NvarRecord* record = nullptr;
  // name and guid are input here and output in NvarCopyName, so the successor must be found before
  // they are overwritten.
  EFI_STATUS status = StoreNextVariable(name, guid, store, false, &record);
  if (EFI_ERROR(status)) return status;
  return NvarCopyName(record, nameSize, name, guid, store, false);
}
