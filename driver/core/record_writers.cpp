#include "core/record_writers.h"

#include "common/bytes.h"
#include "driver_state.h"
#include "base/mem_compare.h"
#include "core/store_access.h"

namespace {

constexpr UINT32 AuthKinds =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr UINT32 MaxGuidIndex = NVAR_GUID_TABLE_MAX_ENTRIES - 1;

bool IsAuthenticated(UINT32 attributes) { return (attributes & AuthKinds) != 0; }

// The table grows downwards from the end of the store, towards the records. In a store of 0x1000
// bytes entry 0 starts at 0xFF0 and entry 2 at 0xFD0.
UINT8* GuidTableEntry(const VarStoreInfo* store, UINTN index) {
  return store->base + store->size - NVAR_GUID_SIZE * (index + 1);
}

// Offset beyond which no record byte may lie: below the GUID table with room for one more entry.
UINT64 RecordLimit(const VarStoreInfo* store) {
  UINT64 guidCount = store->guidCount > 0 ? static_cast<UINT64>(store->guidCount) : 0;
  UINT64 reserved = NVAR_GUID_SIZE * (guidCount + 1) + NvarGuidTableGap;
  // A store too small for the reserve gets the limit 0, so the space checks refuse every record
  // instead of working with a wrapped difference.
  return store->size >= reserved ? store->size - reserved : 0;
}

// The placeholder header: not committed (signature erased), no successor.
VOID PlaceHeader(UINT8* at, UINT64 recordSize, UINT8 flags) {
  // While the signature is erased the walks do not take the span for a record, but the size field
  // already lets them step over it.
  WriteLe32(at + NVAR_SIGNATURE_OFFSET, NVAR_SIGNATURE_ERASED);
  // The cast loses nothing, because both writers refuse sizes above NVAR_MAX_SIZE first.
  WriteLe16(at + NVAR_SIZE_OFFSET, static_cast<UINT16>(recordSize));
  WriteLe24(at + NVAR_NEXT_OFFSET, NVAR_NEXT_NONE);
  at[NVAR_FLAGS_OFFSET] = flags;
}

// This is the commit step. It must follow the programming of the whole record: a signature written
// earlier could make a half-written record look valid after a power loss.
bool ProgramSignature(VarDriver* d, const StoreAccess* ops, UINT8* record) {
  UINT8 signature[4];
  WriteLe32(signature, NVAR_SIGNATURE);
  return ops->Program(d, ops, record + NVAR_SIGNATURE_OFFSET, sizeof(signature), signature);
}

// Fills the last bytes of a record and returns the position behind them. With size 43 the flags
// are at 0, the stamp at 1 to 8, the digest at 9 to 40 and the size at 41 and 42. With size 11 and
// no digest the size field follows the stamp directly, at 9 and 10.
UINT8* PlaceAuthExtension(UINT8* at, UINT8 extensionFlags, UINT64 stamp, const UINT8* keyDigest, UINT32 size) {
  at[0] = extensionFlags;
  WriteLe64(at + NVAR_EXT_FLAGS_SIZE, stamp);
  if (keyDigest != nullptr) CopyMem(at + NVAR_EXT_FLAGS_SIZE + NVAR_STAMP_SIZE, keyDigest, NVAR_KEY_DIGEST_SIZE);
  WriteLe16(at + size - NVAR_EXT_SIZE_FIELD, static_cast<UINT16>(size));
  return at + size;
}

// True when an authenticated write would store another stamp than the newest record holds: such a
// write must be recorded even with unchanged data, or an older signed update would pass again.
bool StampMoves(const NvarRecord* newest, bool authenticated, const NvarAuthInfo* auth) {
  if (!authenticated || auth == nullptr) return false;
  UINT32 extensionSize = 0;
  const UINT8* extension = NvarExtensionOf(newest, &extensionSize);
  // A newest record without a readable stamp counts as different, so the new stamp gets recorded.
  if (extension == nullptr || extensionSize < NVAR_AUTH_UPDATE_EXT_SIZE) return true;
  // Only inequality is tested. Whether the new stamp is later than the stored one is not decided
  // here.
  return ReadLe64(extension + NVAR_EXT_FLAGS_SIZE) != auth->stamp;
}

}  // namespace

EFI_STATUS NvarPlanHeadRecord(const VarStoreInfo* store, UINTN nameChars, bool asciiName, const EFI_GUID* guid,
                              UINT32 attributes, UINT64 dataSize, UINT64 prefixSize, bool templateInline,
                              bool haveAuth, NvarHeadPlan* plan) {
  bool authenticated = IsAuthenticated(attributes);
  if (authenticated && !haveAuth) return EFI_INVALID_PARAMETER;
  UINT64 extensionSize = authenticated ? NVAR_AUTH_HEAD_EXT_SIZE : 0;

  UINTN guidCount = store->guidCount > 0 ? static_cast<UINTN>(store->guidCount) : 0;
  UINTN guidIndex = guidCount;
  for (UINTN i = 0; i < guidCount; ++i) {
    if (CompareGuid(reinterpret_cast<const EFI_GUID*>(GuidTableEntry(store, i)), guid)) {
      guidIndex = i;
      break;
    }
  }
  bool newGuid = guidIndex == guidCount;
  bool inlineGuid = templateInline || (guidCount > MaxGuidIndex && newGuid) || guidIndex > MaxGuidIndex;
  UINT64 guidReferenceSize = inlineGuid ? NVAR_GUID_SIZE : 1;

  UINT64 nameBytes = (static_cast<UINT64>(nameChars) + 1) * (asciiName ? 1 : sizeof(CHAR16));
  UINT64 headSize = NVAR_HEADER_SIZE + guidReferenceSize;
  UINT64 valueSize = 0;
  if (__builtin_add_overflow(headSize, nameBytes, &headSize) || __builtin_add_overflow(headSize, extensionSize, &headSize) ||
      __builtin_add_overflow(prefixSize, dataSize, &valueSize)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The size field is 16 bits wide and 0xFFFF is its erased value.
  UINT64 recordSize = headSize + valueSize;
  if (headSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
  if (valueSize > NVAR_MAX_SIZE || recordSize > NVAR_MAX_SIZE) {
    // The split form: the value goes into an update record behind an empty head.
    UINT64 updateSize = NVAR_HEADER_SIZE + (authenticated ? NVAR_AUTH_UPDATE_EXT_SIZE : 0) + valueSize;
    if (valueSize > NVAR_MAX_SIZE || updateSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;
    recordSize = headSize + updateSize;
  } else {
    headSize = recordSize;
  }

  UINT64 freeOffset = static_cast<UINT64>(store->freePtr - store->base);
  UINT64 needed = recordSize + (newGuid ? NVAR_GUID_SIZE : 0);
  if (freeOffset + needed > RecordLimit(store)) return EFI_OUT_OF_RESOURCES;
  *plan = NvarHeadPlan{recordSize, headSize, guidIndex, newGuid, inlineGuid};
  return EFI_SUCCESS;
}

EFI_STATUS NvarCreateRecord(VarDriver* d, VarStoreInfo* store, const CHAR16* name, const EFI_GUID* guid,
                            UINT32 attributes, UINTN dataSize, const VOID* data, const NvarRecord* templateRecord,
                            const NvarAuthInfo* auth, const VOID* prefix, UINTN prefixSize) {
  const StoreAccess* ops = store->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;

  bool asciiName = NvarNameFitsAscii(name);
  UINTN nameChars = 0;
  while (name[nameChars] != 0) ++nameChars;
  bool templateInline = templateRecord != nullptr && (NvarFlagsOf(templateRecord) & NVAR_INLINE_GUID) != 0;
  UINT64 usedPrefix = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0 ? prefixSize : 0;
  NvarHeadPlan plan;
  EFI_STATUS planned = NvarPlanHeadRecord(store, nameChars, asciiName, guid, attributes, dataSize, usedPrefix,
                                          templateInline, auth != nullptr, &plan);
  if (EFI_ERROR(planned)) return planned;
  bool authenticated = IsAuthenticated(attributes);
  UINT8 flags = NVAR_LIVE;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) flags |= NVAR_RUNTIME;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) flags |= NVAR_HW_ERROR;
  if (authenticated) flags |= NVAR_EXTENSION | NVAR_AUTHENTICATED;
  bool inlineGuid = plan.inlineGuid;
  if (inlineGuid) flags |= NVAR_INLINE_GUID;
  if (asciiName) flags |= NVAR_ASCII_NAME;
  UINTN guidCount = store->guidCount > 0 ? static_cast<UINTN>(store->guidCount) : 0;
  UINTN guidIndex = plan.guidIndex;
  bool newGuid = plan.newGuid;
  UINT64 recordSize = plan.recordSize;
  const UINT64 headSize = plan.headSize;
  const bool split = headSize != recordSize;

  UINT8* record = store->freePtr;
  UINT8* stop = record;
  bool ok = ops->BeginWrite(d, ops, store->base, store->size);
  if (ok) {
    PlaceHeader(record, headSize, flags);
    // The split form's head is linked before it is committed: its signature is the pair's commit.
    if (split) WriteLe24(record + NVAR_NEXT_OFFSET, static_cast<UINT32>(headSize));
    if (!inlineGuid && newGuid) {
      ok = ops->Program(d, ops, GuidTableEntry(store, guidCount), NVAR_GUID_SIZE, guid);
      store->guidCount = static_cast<INT16>(store->guidCount + 1);
      if (!ok) SetMem(record, NVAR_HEADER_SIZE, 0xFF);
    }
  }
  if (ok) {
    UINT8* at = record + NVAR_GUID_REF_OFFSET;
    if (inlineGuid) {
      CopyMem(at, guid, NVAR_GUID_SIZE);
      at += NVAR_GUID_SIZE;
    } else {
      *at++ = static_cast<UINT8>(guidIndex);
    }
    for (UINTN i = 0; i <= nameChars; ++i) {
      if (asciiName) {
        *at++ = static_cast<UINT8>(name[i]);
      } else {
        WriteLe16(at, name[i]);
        at += sizeof(CHAR16);
      }
    }
    UINT8* update = nullptr;
    if (split) {
      // The empty head first, then the update record that holds the value.
      if (authenticated) {
        at = PlaceAuthExtension(at, static_cast<UINT8>(attributes & NVAR_EXT_AUTH_MASK), auth->stamp,
                                auth->keyDigest, NVAR_AUTH_HEAD_EXT_SIZE);
      }
      update = at;
      PlaceHeader(update, recordSize - headSize, authenticated ? NVAR_AUTH_UPDATE_FLAGS : NVAR_PLAIN_UPDATE_FLAGS);
      at = update + NVAR_UPDATE_DATA_OFFSET;
    }
    if (usedPrefix != 0) CopyMem(at, prefix, usedPrefix);
    at += usedPrefix;
    if (dataSize != 0) CopyMem(at, data, dataSize);
    at += dataSize;
    if (authenticated && split) {
      at = PlaceAuthExtension(at, 0, auth->stamp, nullptr, NVAR_AUTH_UPDATE_EXT_SIZE);
    } else if (authenticated) {
      at = PlaceAuthExtension(at, static_cast<UINT8>(attributes & NVAR_EXT_AUTH_MASK), auth->stamp, auth->keyDigest,
                              NVAR_AUTH_HEAD_EXT_SIZE);
    }
    stop = at;
    ok = ops->Program(d, ops, record, recordSize, record) && (update == nullptr || ProgramSignature(d, ops, update)) &&
         ProgramSignature(d, ops, record);
  }
  ops->EndWrite(d, ops, store->base, store->size);

  if (ok) {
    store->freePtr += recordSize;
    store->lastRecordSize = static_cast<UINT16>(recordSize - (split ? headSize : 0));
    return EFI_SUCCESS;
  }
  // For the split form the head's size is not the pair's: the repair then leaves freePtr at the head,
  // the store unclean, and the next write rebuilds it.
  NvarRecoverFreePointer(store, stop, recordSize, NvarAt(record));
  return EFI_DEVICE_ERROR;
}

bool NvarUpdateAttributesMatch(const NvarRecord* head, const VarStoreInfo* store, UINT32 attributes) {
  UINT8 headFlags = NvarFlagsOf(head);
  return ((headFlags & NVAR_RUNTIME) != 0) == ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0) &&
         ((store->flags & STORE_NV) != 0) == ((attributes & EFI_VARIABLE_NON_VOLATILE) != 0) &&
         ((headFlags & NVAR_HW_ERROR) != 0) == ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) &&
         ((headFlags & NVAR_AUTHENTICATED) != 0) == IsAuthenticated(attributes);
}

EFI_STATUS NvarAppendUpdate(VarDriver* d, VarStoreInfo* store, NvarRecord* head, UINTN nameLength, UINT32 attributes,
                            UINTN dataSize, const VOID* data, NvarRecord* newest, const NvarAuthInfo* auth) {
  bool authenticated = IsAuthenticated(attributes);
  if (!NvarUpdateAttributesMatch(head, store, attributes)) return EFI_INVALID_PARAMETER;
  if (authenticated && auth == nullptr) return EFI_INVALID_PARAMETER;

  UINTN currentSize = 0;
  UINT8* current = NvarDataOf(newest, nameLength, store, &currentSize);
  if (current == nullptr) return EFI_ABORTED;

  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!append && currentSize == dataSize && (dataSize == 0 || CompareMem(current, data, dataSize) == 0) &&
      !StampMoves(newest, authenticated, auth)) {
    return EFI_SUCCESS;
  }
  // Appending nothing leaves the value as it is. Written, the update record of an empty variable would
  // be a bare header, shorter than any record a walk accepts, and every record after it would be lost
  // at the next start.
  if (append && dataSize == 0 && !StampMoves(newest, authenticated, auth)) return EFI_SUCCESS;

  const StoreAccess* ops = store->ops;
  if (ops == nullptr) return EFI_UNSUPPORTED;

  UINT8 flags = authenticated ? NVAR_AUTH_UPDATE_FLAGS : NVAR_PLAIN_UPDATE_FLAGS;
  UINT64 extensionSize = authenticated ? NVAR_AUTH_UPDATE_EXT_SIZE : 0;
  UINT64 recordSize =
      NVAR_HEADER_SIZE + extensionSize + static_cast<UINT64>(dataSize) + (append ? static_cast<UINT64>(currentSize) : 0);
  // The size field is 16 bits wide and 0xFFFF is its erased value.
  if (recordSize > NVAR_MAX_SIZE) return EFI_OUT_OF_RESOURCES;

  UINT64 freeOffset = static_cast<UINT64>(store->freePtr - store->base);
  if (freeOffset + recordSize > RecordLimit(store)) return EFI_OUT_OF_RESOURCES;
  // A newest record whose next field is not erased holds a torn link: programming a new distance
  // over it would mix both. Only a rebuild of the chain can extend it.
  if (NvarNextOf(newest) != NVAR_NEXT_NONE) return EFI_OUT_OF_RESOURCES;
  // The link is 24 bits wide.
  UINT8* newestBytes = NvarBytes(newest);
  UINT64 linkDistance = static_cast<UINT64>(store->freePtr - newestBytes);
  if (linkDistance > NVAR_NEXT_MAX) return EFI_OUT_OF_RESOURCES;

  UINT8* record = store->freePtr;
  UINT8* stop = record;
  NvarRecord* chainStart = head;
  bool ok = ops->BeginWrite(d, ops, store->base, store->size);
  if (ok) {
    PlaceHeader(record, recordSize, flags);
    UINT8* at = record + NVAR_UPDATE_DATA_OFFSET;
    if (append && currentSize != 0) CopyMem(at, current, currentSize);
    if (append) at += currentSize;
    if (dataSize != 0) CopyMem(at, data, dataSize);
    at += dataSize;
    if (authenticated) at = PlaceAuthExtension(at, 0, auth->stamp, nullptr, NVAR_AUTH_UPDATE_EXT_SIZE);
    stop = at;
    ok = ops->Program(d, ops, record, recordSize, record) && ProgramSignature(d, ops, record);
    if (ok) {
      UINT8 link[3];
      WriteLe24(link, static_cast<UINT32>(linkDistance));
      chainStart = newest;
      ok = ops->Program(d, ops, newestBytes + NVAR_NEXT_OFFSET, sizeof(link), link);
    }
  }
  ops->EndWrite(d, ops, store->base, store->size);

  if (ok) {
    store->freePtr += recordSize;
    store->lastRecordSize = static_cast<UINT16>(recordSize);
    return EFI_SUCCESS;
  }
  NvarRecoverFreePointer(store, stop, recordSize, chainStart);
  return EFI_DEVICE_ERROR;
}

// Decides after a failed write whether the space at freePtr can be used again, must be stepped
// over, or has to wait for a rebuild.
VOID NvarRecoverFreePointer(VarStoreInfo* store, const UINT8* stopPosition, UINTN recordSize,
                            NvarRecord* chainStart) {
  UINT8* freePtr = store->freePtr;
  if (stopPosition == freePtr) return;
  // A matching size field means the span can be stepped over as one piece.
  if (ReadLe16(freePtr + NVAR_SIZE_OFFSET) == recordSize) {
    bool committed = ReadLe32(freePtr + NVAR_SIGNATURE_OFFSET) == NVAR_SIGNATURE;
    bool reached = false;
    if (committed) {
      // The record lies behind freePtr; a chain can reach it only while freePtr covers it.
      store->freePtr = freePtr + recordSize;
      // NvarNewest returns null for a malformed chain start, which also counts as not reached.
      reached = NvarBytes(NvarNewest(chainStart, store)) == freePtr;
      store->freePtr = freePtr;
    }
    // A start-up walk does not step over an uncommitted record at the first-record position: a
    // record placed behind it would be lost at the next start. Such a store is left unclean, so
    // the next write rebuilds it.
    bool atFirstRecord = freePtr == store->base + store->firstRecordOffset;
    // freePtr stays in front of a committed record that its chain does not reach. A committed
    // record that is reached is kept as valid, and an uncommitted one elsewhere becomes dead space
    // that walks skip by its size.
    if ((committed && !reached) || (!committed && atFirstRecord)) {
      store->lastRecordSize = static_cast<UINT16>(recordSize);
    } else {
      store->freePtr = freePtr + recordSize;
      store->lastRecordSize = 0;
    }
    return;
  }
  // The size field did not arrive intact, so the first byte that is not erased decides. If all
  // bytes up to stopPosition are 0xFF, freePtr and lastRecordSize stay as they were.
  for (UINT8* at = freePtr; at < stopPosition; ++at) {
    if (*at != 0xFF) {
      store->freePtr = at;
      store->lastRecordSize = static_cast<UINT16>(recordSize);
      return;
    }
  }
}

VOID NvarReadAuthInfo(NvarRecord* head, const VarStoreInfo* store, NvarAuthInfo* info) {
  if (store == nullptr || info == nullptr || head == nullptr) return;
  // Bits are added to info and fields without a source are left alone, so the caller must
  // initialise the structure first.
  if ((store->flags & STORE_NV) != 0) info->attributes |= EFI_VARIABLE_NON_VOLATILE;
  if ((NvarFlagsOf(head) & (NVAR_EXTENSION | NVAR_AUTHENTICATED)) == 0) return;

  // Extensions too small for their fields, or not inside their record, are not read.
  UINT32 headExtensionSize = 0;
  const UINT8* headExtension = NvarExtensionOf(head, &headExtensionSize);
  if (headExtension == nullptr) return;
  info->attributes |= static_cast<UINT8>(headExtension[0] & NVAR_EXT_AUTH_MASK);

  NvarRecord* newest = NvarNewest(head, store);
  UINT32 newestExtensionSize = 0;
  const UINT8* newestExtension = newest != nullptr ? NvarExtensionOf(newest, &newestExtensionSize) : nullptr;
  // The stamp is taken from the newest record, since each authenticated update brings its own. A
  // variable without updates has its head as the newest record, and the 43-byte extension there
  // passes this test as well.
  if (newestExtension != nullptr && newestExtensionSize >= NVAR_AUTH_UPDATE_EXT_SIZE) {
    info->stamp = ReadLe64(newestExtension + NVAR_EXT_FLAGS_SIZE);
  }
  // The digest exists only in the head's extension, so it is never looked for in an update record.
  if (headExtensionSize >= NVAR_AUTH_HEAD_EXT_SIZE) {
    CopyMem(info->keyDigest, headExtension + NVAR_EXT_FLAGS_SIZE + NVAR_STAMP_SIZE, NVAR_KEY_DIGEST_SIZE);
  }
}
