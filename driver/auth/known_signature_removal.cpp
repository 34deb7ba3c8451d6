// De-duplication of an append to a key database, in place in the request buffer.
#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "common/bytes.h"
#include "base/mem_compare.h"
#include "common/guid.h"

namespace {

struct ListView {
  EFI_GUID type;
  UINT32 listSize;
  UINT32 headerSize;
  UINT32 signatureSize;
};

// Reads the list header at offset when a well-formed list fits in the bytes from there: the header
// and its list header lie inside the list, and the list inside the bytes. A walk ends at the first
// list that does not, so no header is read past the data and no walk stands still.
bool ReadList(const UINT8* bytes, UINTN size, UINTN offset, ListView* list) {
  if (offset >= size || size - offset < SIGNATURE_LIST_HEADER_LENGTH) return false;
  const UINT8* p = bytes + offset;
  CopyMem(&list->type, p + SIGNATURE_LIST_TYPE_OFFSET, sizeof(list->type));
  list->listSize = ReadLe32(p + SIGNATURE_LIST_SIZE_OFFSET);
  list->headerSize = ReadLe32(p + SIGNATURE_LIST_HEADER_SIZE_OFFSET);
  list->signatureSize = ReadLe32(p + SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET);
  if (list->listSize > size - offset || list->listSize < SIGNATURE_LIST_HEADER_LENGTH) return false;
  return list->headerSize <= list->listSize - SIGNATURE_LIST_HEADER_LENGTH;
}

UINT32 EntryCount(const ListView& list) {
  return (list.listSize - SIGNATURE_LIST_HEADER_LENGTH - list.headerSize) / list.signatureSize;
}

UINTN FirstEntryOffset(const ListView& list) { return SIGNATURE_LIST_HEADER_LENGTH + list.headerSize; }

// Removes every entry of the new lists equal to one stored entry (its SignatureData, length
// signatureSize - 16, at storedData).
void RemoveSignature(UINT8* newBytes, UINTN* newSize, const ListView& stored, const UINT8* storedData) {
  const UINTN dataLength = stored.signatureSize - SIGNATURE_OWNER_LENGTH;
  UINTN offset = 0;
  ListView list;
  while (ReadList(newBytes, *newSize, offset, &list)) {
    if (!CompareGuid(&list.type, &stored.type) || list.signatureSize != stored.signatureSize) {
      offset += list.listSize;
      continue;
    }
    const UINT32 count = EntryCount(list);
    if (count == 1) {
      const UINTN entry = offset + FirstEntryOffset(list);
      if (CompareMem(newBytes + entry + SIGNATURE_OWNER_LENGTH, storedData, dataLength) == 0) {
        // The list's only entry: the whole list goes and the next one moves into its place.
        CopyMem(newBytes + offset, newBytes + offset + list.listSize, *newSize - offset - list.listSize);
        *newSize -= list.listSize;
        continue;
      }
      offset += list.listSize;
      continue;
    }
    UINTN entry = offset + FirstEntryOffset(list);
    UINT32 listSize = list.listSize;
    for (UINT32 compared = 0; compared < count; ++compared) {
      if (CompareMem(newBytes + entry + SIGNATURE_OWNER_LENGTH, storedData, dataLength) != 0) {
        entry += list.signatureSize;
        continue;
      }
      // The entries behind move down; the next comparison sees the one that moved into this place.
      CopyMem(newBytes + entry, newBytes + entry + list.signatureSize, *newSize - entry - list.signatureSize);
      listSize -= list.signatureSize;
      *newSize -= list.signatureSize;
    }
    WriteLe32(newBytes + offset + SIGNATURE_LIST_SIZE_OFFSET, listSize);
    offset += listSize;
  }
}

}  // namespace

EFI_STATUS RemoveKnownSignatures(VOID* newData, UINTN* newSize, const VOID* existingData, UINTN existingSize) {
  if (existingData == nullptr || existingSize == 0 || existingData == newData) return EFI_SUCCESS;
  UINT8* newBytes = static_cast<UINT8*>(newData);
  const UINT8* storedBytes = static_cast<const UINT8*>(existingData);
  UINTN storedOffset = 0;
  ListView stored;
  while (ReadList(storedBytes, existingSize, storedOffset, &stored)) {
    // A stored list without room for its entries' owners ends the walk; it was never written here.
    if (stored.signatureSize < SIGNATURE_OWNER_LENGTH) break;
    const UINT32 count = EntryCount(stored);
    const UINT8* entry = storedBytes + storedOffset + FirstEntryOffset(stored);
    for (UINT32 i = 0; i < count; ++i, entry += stored.signatureSize) {
      RemoveSignature(newBytes, newSize, stored, entry + SIGNATURE_OWNER_LENGTH);
    }
    storedOffset += stored.listSize;
  }
  return *newSize == 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
}
