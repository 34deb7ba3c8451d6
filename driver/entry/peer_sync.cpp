// The peer's hand-over and the mirroring of the stores into the peer's images.
#include "entry/peer_sync.h"

#include "common/bytes.h"
#include "common/variable_interfaces.h"
#include "core/variable_store.h"
#include "driver_state.h"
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
VOID AdoptImage(VarStoreInfo* store, UINT64 peerImage) {
  // Reads store->size bytes from the peer, so the caller must first have matched that size with
  // the validated one.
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
  AdoptImage(list.volatileStore, e.peerVolatileImage);
  // Outside memory-only mode the NV store keeps its own content here and only the volatile image
  // is taken over.
  if ((list.StoreMode & STORE_MODE_MEMORY_ONLY) != 0) {
    if (e.peerNvSize != list.nvStore->size) return EFI_INVALID_PARAMETER;
    AdoptImage(list.nvStore, e.peerNvImage);
    RelocateDefaultStores(d);
  }
  return EFI_SUCCESS;
}

VOID SyncToPeer(VarDriver* d, bool nvChanged, bool volatileChanged) {
  EntryState& e = d->entry;
  if (!e.hasPeer || e.SyncStopped) return;
  const VarStoreInfo* nv = d->core.storeList.nvStore;
  const VarStoreInfo* vol = d->core.storeList.volatileStore;
  if (nv == nullptr || vol == nullptr || e.peerNvSize != nv->size || e.peerVolatileSize != vol->size ||
      e.peerNvFirstRecordOffset != nv->firstRecordOffset) {
    // A mismatch ends the mirroring before a copy could run past the smaller image. Byte 0 tells
    // the peer so.
    e.SyncStopped = true;
    e.syncFlags[0] = 1;
    return;
  }
  if (nvChanged) {
    // The bit is ORed in, so a refresh bit already standing for the other store is kept.
    e.syncFlags[1] |= SYNC_REFRESHED_NV;
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(e.peerNvImage)), nv->base, e.peerNvSize);
  }
  if (volatileChanged) {
    e.syncFlags[1] |= SYNC_REFRESHED_VOLATILE;
    CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(e.peerVolatileImage)), vol->base, e.peerVolatileSize);
  }
}

EFI_STATUS SetVariableAndSync(VarDriver* d, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize,
                              VOID* data) {
  EntryState& e = d->entry;
  // Cleared before the write so that a value left by an earlier call cannot cause a needless
  // refresh.
  d->auth.sideWrites = false;
  EFI_STATUS s = SetVariableEntry(d, name, guid, attributes, dataSize, data);
  // A key-variable write may have written both stores (the mode and vendor-keys flags), and may have
  // stored the key although a write after it failed: both copies are refreshed then.
  const bool sideWrites = d->auth.sideWrites;
  d->auth.sideWrites = false;
  if ((EFI_ERROR(s) && !sideWrites) || e.SyncStopped || !e.hasPeer) return s;
  // Byte 0 can also be set from the peer's side. It is taken as a lasting stop: SyncStopped stays
  // set even if the byte later returns to 0.
  if (e.syncFlags[0] != 0) {
    e.SyncStopped = true;
    return s;
  }
  // A delete may hit either store, so both are copied. With attributes 7 (non-volatile, boot,
  // runtime), 4 bytes of data refresh the NV image alone, while 0 bytes refresh both; attributes 6
  // with 4 bytes refresh the volatile image alone. An append of 0 bytes is no delete and follows
  // the non-volatile bit.
  const bool both =
      ((attributes & EFI_VARIABLE_APPEND_WRITE) == 0 && dataSize == 0) || (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  SyncToPeer(d, both || nonVolatile || sideWrites, both || !nonVolatile || sideWrites);
  return s;
}
