// The peer's hand-over and the mirroring of the stores into the peer's images.
#include "entry/peer_sync.h"

#include "common/bytes.h"
#include "common/variable_interfaces.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "smm/setup_lock.h"
#include "update/image_changes.h"
#include "update/default_stores.h"
#include "update/reclaim.h"
#include "update/scratch_area.h"
#include "update/set_variable_entry.h"

// Ties the service's stores in SMRAM to the images the peer keeps outside it. ReadHandOver must
// succeed before ReadPeerStores, which follows the record's addresses, range-checks them and sets
// hasPeer last; the other functions act on the peer only once that is set. RewriteNvStoreFromPeer
// and AdoptPeerImages then pull images in, while SetVariableAndSync pushes changes out through
// SyncToPeer. The checked addresses and sizes stay in EntryState, and each later copy first
// compares the kept size with the store's own.
bool PeerRangeValid(VarDriver* d, UINT64 address, UINT64 size) {
  // The sum catches wrap-around: address 0xFFFFFFFFFFFFF000 with size 0x1000 gives 0, which is
  // below the address, so a range that ends exactly at the top of the address space is refused
  // too.
  if (address == 0 || size == 0 || address + size < address) return false;
  BUFFER_VALIDATION_PROTOCOL* validation = d->smm.bufferValidation;
  if (validation == nullptr || validation->ValidateBuffer == nullptr) return false;
  return validation->ValidateBuffer(reinterpret_cast<const VOID*>(static_cast<UINTN>(address)),
                                    static_cast<UINTN>(size)) == EFI_SUCCESS;
}

EFI_STATUS ReadHandOver(VarDriver* d) {
  EntryState& e = d->entry;
  EFI_RUNTIME_SERVICES* rt = e.bootRuntimeServices;
  if (rt == nullptr || rt->GetVariable == nullptr) return EFI_NOT_FOUND;
  // GetVariable takes non-const pointers, so the name and the GUID are passed as local copies.
  CHAR16 name[sizeof NvramMailBoxName / sizeof(CHAR16)];
  CopyMem(name, NvramMailBoxName, sizeof name);
  EFI_GUID guid = gVariableCommGuid;
  // One byte more than the record, so that a longer variable is seen as such rather than cut.
  UINT8 buffer[sizeof(NvramMailBoxRecord) + 1];
  UINTN size = sizeof(NvramMailBoxRecord);
  UINT32 attributes = 0;
  EFI_STATUS s = rt->GetVariable(name, &guid, &attributes, &size, buffer);
  // The call is offered exactly the record's size, so a longer variable comes back as too small
  // and is reported as a malformed record. A shorter one succeeds and is caught by the size
  // comparison below.
  if (s == EFI_BUFFER_TOO_SMALL) return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(s)) return s;
  if (size != sizeof(NvramMailBoxRecord)) return EFI_INVALID_PARAMETER;
  // The entry state is written only after every check, so a failed read leaves the earlier mailBox
  // as it was.
  CopyMem(&e.mailBox, buffer, sizeof e.mailBox);
  return EFI_SUCCESS;
}

EFI_STATUS ReadPeerStores(VarDriver* d) {
  EntryState& e = d->entry;
  const NvramMailBoxRecord& r = e.mailBox;
  // Two bytes are checked for SyncFlags because SyncToPeer uses both: byte 0 for the stop, byte 1
  // for the refresh bits.
  if (!PeerRangeValid(d, r.PeerContext, PEER_CONTEXT_SIZE) || !PeerRangeValid(d, r.SyncFlags, 2)) {
    return EFI_SECURITY_VIOLATION;
  }
  // Every value is fetched once from peer memory into SMRAM and used from there.
  const UINT8* context = reinterpret_cast<const UINT8*>(static_cast<UINTN>(r.PeerContext));
  const UINT64 descriptorAddress = ReadLe64(context + PEER_CONTEXT_NV_STORE_OFFSET);
  const UINT64 pairAddress = ReadLe64(context + PEER_CONTEXT_VOLATILE_STORE_OFFSET);
  // These addresses came out of peer memory, so they need their own check before anything is read
  // through them.
  if (!PeerRangeValid(d, descriptorAddress, sizeof(VarStoreInfo)) || !PeerRangeValid(d, pairAddress, 16)) {
    return EFI_SECURITY_VIOLATION;
  }
  VarStoreInfo descriptor;
  CopyMem(&descriptor, reinterpret_cast<const VOID*>(static_cast<UINTN>(descriptorAddress)), sizeof descriptor);
  UINT64 pair[2];
  CopyMem(pair, reinterpret_cast<const VOID*>(static_cast<UINTN>(pairAddress)), sizeof pair);
  // The descriptor's base is a peer address and is kept as a number; its size is just as much the
  // peer's word, hence the next check.
  const UINT64 nvImage = reinterpret_cast<UINT64>(descriptor.base);
  if (!PeerRangeValid(d, nvImage, descriptor.size) || !PeerRangeValid(d, pair[0], pair[1])) {
    return EFI_SECURITY_VIOLATION;
  }
  // Nothing is stored until all ranges have passed, so a refusal leaves no half-filled peer
  // description and hasPeer unchanged.
  e.peerNvImage = nvImage;
  e.peerNvSize = descriptor.size;
  e.peerNvFirstRecordOffset = descriptor.firstRecordOffset;
  e.peerVolatileImage = pair[0];
  e.peerVolatileSize = pair[1];
  e.syncFlags = reinterpret_cast<UINT8*>(static_cast<UINTN>(r.SyncFlags));
  e.hasPeer = true;
  return EFI_SUCCESS;
}

EFI_STATUS RewriteNvStoreFromPeer(VarDriver* d) {
  EntryState& e = d->entry;
  VarStoreInfo* nv = d->core.storeList.nvStore;
  if (!e.hasPeer || nv == nullptr) return EFI_NOT_READY;
  // Equal sizes also keep the copy below, which reads nv->size bytes, inside the peer range that
  // ReadPeerStores validated.
  if (e.peerNvSize != nv->size || e.peerNvFirstRecordOffset != nv->firstRecordOffset) return EFI_INVALID_PARAMETER;
  VarStoreInfo copy;
  EFI_STATUS s = MakeScratchStore(d, nv, &copy);
  if (EFI_ERROR(s)) return s;
  // The image is judged and committed from the scratch copy, so a change the peer makes in the
  // meantime cannot get between the check and the commit.
  CopyMem(copy.base, reinterpret_cast<const VOID*>(static_cast<UINTN>(e.peerNvImage)), nv->size);
  StoreReset(&copy);
  ScanStoreEnd(&copy);
  if (!StoreFreeSpaceClean(&copy)) {
    FreeScratch(d, copy.base);
    return EFI_VOLUME_CORRUPTED;
  }
  s = CommitImage(d, nv, &copy);
  FreeScratch(d, copy.base);
  // Runs whether or not CommitImage succeeded; the commit's own status is what the caller gets.
  RelocateDefaultStores(d);
  return s;
}

namespace {

// Copies a peer image into a store's SMRAM image and rescans the store.
VOID AdoptImage(VarDriver* d, VarStoreInfo* store, UINT64 peerImage) {
  ForgetKnownCleanSpace(d, store->base);
  CopyMem(store->base, reinterpret_cast<const VOID*>(static_cast<UINTN>(peerImage)), store->size);
  StoreReset(store);
  ScanStoreEnd(store);
}

}  // namespace

EFI_STATUS AdoptPeerImages(VarDriver* d) {
  EntryState& e = d->entry;
  StoreList& list = d->core.storeList;
  if (!e.hasPeer || list.volatileStore == nullptr || list.nvStore == nullptr) return EFI_NOT_READY;
  if (e.peerVolatileSize != list.volatileStore->size) return EFI_INVALID_PARAMETER;
  AdoptImage(d, list.volatileStore, e.peerVolatileImage);
  if ((list.StoreMode & STORE_MODE_MEMORY_ONLY) != 0) {
    if (e.peerNvSize != list.nvStore->size) return EFI_INVALID_PARAMETER;
    AdoptImage(d, list.nvStore, e.peerNvImage);
    RelocateDefaultStores(d);
  }
  return EFI_SUCCESS;
}

namespace {

// A change below the free space of the last refresh can only be a record's state, flags or link (the
// writers append records and never rewrite data in place); anything larger is taken as a change of
// the whole image, so that no record data is copied without its password fields blanked.
constexpr UINT32 kHeaderChangeBytes = NVAR_HEADER_SIZE;

VOID BlankRecordFields(const VarStoreInfo* store, UINT8* peer, NvarRecord* r, UINTN nameLength,
                       const ShieldedVariable& v) {
  const UINT8 flags = NvarFlagsOf(r);
  UINT64 offset = (flags & NVAR_UPDATE) ? NVAR_UPDATE_DATA_OFFSET : NvarNameOffsetOf(r) + static_cast<UINT64>(nameLength);
  UINT64 end = NvarSizeOf(r);
  UINT32 extension = 0;
  if ((flags & NVAR_EXTENSION) != 0 && NvarExtensionOf(r, &extension) != nullptr) end -= extension;
  const UINT64 from = offset + v.fieldsStart;
  const UINT64 to = offset + v.fieldsEnd < end ? offset + v.fieldsEnd : end;
  if (from >= to) return;
  ZeroMem(peer + (NvarBytes(r) - store->base) + from, static_cast<UINTN>(to - from));
}

// Blanks, in the peer's copy, the password fields of record r when it belongs to a variable that
// carries them: a head record of such a name with every record of its chain, or an update record
// appended to the live chain of one.
VOID ShieldRecord(VarDriver* d, const VarStoreInfo* store, UINT8* peer, UINT8 kind, NvarRecord* r) {
  EntryState& e = d->entry;
  const UINT32 at = static_cast<UINT32>(NvarBytes(r) - store->base);
  for (UINTN i = 0; i < SHIELDED_VARIABLE_COUNT; ++i) {
    const ShieldedVariable& v = SetupLockShieldedVariables[i];
    UINT32& newest = e.peerShieldedNewest[kind][i];
    if ((NvarFlagsOf(r) & NVAR_UPDATE) != 0) {
      if (newest == 0 || newest >= at) continue;
      NvarRecord* last = NvarAt(store->base + newest);
      if (!NvarIsWellFormed(last, store) || !NvarLinkUsable(last, store) || newest + NvarNextOf(last) != at) continue;
      BlankRecordFields(store, peer, r, 0, v);
      newest = at;
      continue;
    }
    UINTN nameLength = 0;
    if (!NvarMatch(r, v.name, v.guid, store, &nameLength)) continue;
    NvarRecord* m = r;
    while (NvarIsWellFormed(m, store)) {
      BlankRecordFields(store, peer, m, nameLength, v);
      if ((NvarFlagsOf(r) & NVAR_LIVE) != 0) newest = static_cast<UINT32>(NvarBytes(m) - store->base);
      if (!NvarLinkUsable(m, store)) break;
      m = NvarAt(NvarBytes(m) + NvarNextOf(m));
    }
  }
}

// Every record from position `from` up to the free space, stepped over by size as the walks do. A
// record that was begun and never completed (a torn signature, a failed checksum) belongs to no
// variable that could be told: its bytes after the header read zero in the copy, since they may be
// a password state's.
VOID ShieldRecordsFrom(VarDriver* d, const VarStoreInfo* store, UINT8* peer, UINT8 kind, UINT8* from) {
  for (UINT8* at = from; static_cast<UINT64>(store->freePtr - at) >= NVAR_HEADER_SIZE;) {
    NvarRecord* r = NvarAt(at);
    const UINT16 size = NvarSizeOf(r);
    if (size == NVAR_SIZE_ERASED || size < NVAR_MIN_SIZE || size > static_cast<UINT64>(store->freePtr - at)) return;
    if (NvarIsWellFormed(r, store)) {
      ShieldRecord(d, store, peer, kind, r);
    } else {
      ZeroMem(peer + (at - store->base) + NVAR_HEADER_SIZE, size - NVAR_HEADER_SIZE);
    }
    at += size;
  }
}

// Bytes of the free space that are not erased belong to a record that was begun and never
// completed: the copy holds zeros there, since such a record may carry a password field.
VOID CopyRange(const VarStoreInfo* store, UINT8* peer, UINT32 start, UINT32 end) {
  CopyMem(peer + start, store->base + start, end - start);
  const UINT64 freeStart = static_cast<UINT64>(store->freePtr - store->base);
  const UINT64 guidCount = store->guidCount > 0 ? static_cast<UINT64>(store->guidCount) : 0;
  const UINT64 freeEnd = store->size - GUID_TABLE_ENTRY_SIZE * guidCount;
  const UINT64 from = start > freeStart ? start : freeStart;
  const UINT64 to = end < freeEnd ? end : freeEnd;
  // The free space is erased nearly everywhere: erased stretches are passed over 32 bytes at a time.
  UINT64 i = from;
  for (; i < to && to - i >= 32; i += 32) {
    UINT64 words[4];
    CopyMem(words, peer + i, sizeof words);
    if ((words[0] & words[1] & words[2] & words[3]) == ~0ull) continue;
    for (UINT64 j = i; j < i + 32; ++j) {
      if (peer[j] != 0xFF) peer[j] = 0;
    }
  }
  for (; i < to; ++i) {
    if (peer[i] != 0xFF) peer[i] = 0;
  }
}

// Brings one of the peer's images up to date with the changes noted since the last refresh.
VOID RefreshPeerImage(VarDriver* d, const VarStoreInfo* store, UINT8* peer, UINT8 kind, ImageChanges* c) {
  EntryState& e = d->entry;
  UINT32& syncedFree = e.peerSyncedFree[kind];
  for (UINT32 i = 0; i < c->count && !c->whole; ++i) {
    const ImageRange& r = c->ranges[i];
    if (r.start < syncedFree && (r.end > syncedFree ? syncedFree : r.end) - r.start > kHeaderChangeBytes) c->whole = true;
  }
  if (c->whole) {
    CopyRange(store, peer, 0, static_cast<UINT32>(store->size));
    for (UINT32& newest : e.peerShieldedNewest[kind]) newest = 0;
    ShieldRecordsFrom(d, store, peer, kind, store->base + store->firstRecordOffset);
  } else {
    for (UINT32 i = 0; i < c->count; ++i) CopyRange(store, peer, c->ranges[i].start, c->ranges[i].end);
    ShieldRecordsFrom(d, store, peer, kind, store->base + syncedFree);
  }
  syncedFree = static_cast<UINT32>(store->freePtr - store->base);
}

}  // namespace

bool PeerMirrorEnded(VarDriver* d) { return d->smm.AtRuntime || d->smm.BootEndSeen; }

VOID SyncToPeer(VarDriver* d, bool nvChanged, bool volatileChanged) {
  EntryState& e = d->entry;
  if (!e.hasPeer || e.SyncStopped) return;
  // The peer's images and flags are boot-services memory, which the OS owns once the boot has ended:
  // from then on nothing of them is written, not even the flags.
  if (PeerMirrorEnded(d)) {
    e.SyncStopped = true;
    return;
  }
  const VarStoreInfo* nv = d->core.storeList.nvStore;
  const VarStoreInfo* vol = d->core.storeList.volatileStore;
  if (nv == nullptr || vol == nullptr || e.peerNvSize != nv->size || e.peerVolatileSize != vol->size ||
      e.peerNvFirstRecordOffset != nv->firstRecordOffset) {
    e.SyncStopped = true;
    e.syncFlags[0] = 1;
    return;
  }
  struct Image {
    const VarStoreInfo* store;
    UINT64 peer;
    bool asked;
    UINT8 refreshedBit;
  };
  const Image images[IMAGE_KINDS] = {{nv, e.peerNvImage, nvChanged, SYNC_REFRESHED_NV},
                                     {vol, e.peerVolatileImage, volatileChanged, SYNC_REFRESHED_VOLATILE}};
  for (UINT8 kind = 0; kind < IMAGE_KINDS; ++kind) {
    ImageChanges changes;
    TakeImageChanges(d, kind, &changes);
    if (!e.peerCopiesTaken) changes.whole = true;
    const bool changed = changes.whole || changes.count != 0;
    if (images[kind].asked || changed) e.syncFlags[1] |= images[kind].refreshedBit;
    if (changed) {
      RefreshPeerImage(d, images[kind].store, reinterpret_cast<UINT8*>(static_cast<UINTN>(images[kind].peer)), kind,
                       &changes);
    }
  }
  e.peerCopiesTaken = true;
}

EFI_STATUS SetVariableAndSync(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              VOID* data) {
  EntryState& e = d->entry;
  d->auth.sideWrites = false;
  EFI_STATUS s = SetVariableEntry(d, name, guid, attributes, dataSize, data);
  // A key-variable write may have written both stores (the mode and vendor-keys flags), and may have
  // stored the key although a write after it failed: both copies are refreshed then. Whatever the
  // answer, what the write changed is copied, so that the copies never fall behind the stores.
  const bool sideWrites = d->auth.sideWrites;
  d->auth.sideWrites = false;
  if (e.SyncStopped || !e.hasPeer) return s;
  const bool asked = !EFI_ERROR(s) || sideWrites;
  // Only a write that took effect looks at the peer's stop byte.
  if (asked && !PeerMirrorEnded(d) && e.syncFlags[0] != 0) {
    e.SyncStopped = true;
    return s;
  }
  const bool both =
      ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && dataSize == 0) || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  SyncToPeer(d, asked && (both || nonVolatile || sideWrites), asked && (both || !nonVolatile || sideWrites));
  return s;
}
