// The peer: the non-SMM half of the variable service as the SMM half meets it at start. Its context,
// NV and volatile images and flags lie in runtime pages outside SMRAM (the service keeps them in step
// at OS runtime too), and its hand-over record is the "NvramMailBox" variable it sets in OVMF's
// variable store, which the driver reads through OVMF's runtime services.
#include "firmware/ovmf/ovmf_platform.h"

#include "common/bytes.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace ovmf {

namespace {

EFI_STATUS Completion() { return EFI_SUCCESS; }

UINT8* RuntimePages(UINT64 bytes) {
  EFI_PHYSICAL_ADDRESS at = 0;
  if (EFI_ERROR(P().bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(bytes), &at))) {
    return nullptr;
  }
  return reinterpret_cast<UINT8*>(at);
}

VOID PutAddress(UINT8* context, UINTN offset, UINT64 address) { CopyMem(context + offset, &address, sizeof address); }

}  // namespace

EFI_STATUS PeerSetUp() {
  Platform& p = P();
  Peer& peer = p.peer;
  const UINT64 size = p.layout.storeSize;
  peer.nvImage = RuntimePages(size);
  peer.volatileImage = RuntimePages(VOLATILE_STORE_SIZE);
  if (peer.nvImage == nullptr || peer.volatileImage == nullptr) return EFI_OUT_OF_RESOURCES;

  // The NV image the peer has read: the bank the bank states choose, as the service will choose it.
  UINT8* bank = peer.nvImage;
  FlashInterface& flash = p.flashInterface;
  flash.Read(p.flash.address, size, bank);
  if (p.layout.banks > 1) {
    UINT8* backup = RuntimePages(size);
    if (backup == nullptr) return EFI_OUT_OF_RESOURCES;
    flash.Read(p.flash.address + size, size, backup);
    if (!Prefer(BankState(bank, size), BankState(backup, size))) CopyMem(bank, backup, size);
    p.bs->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(backup), EFI_SIZE_TO_PAGES(size));
  }
  const UINT32 header = StoreHeaderLengthBounded(bank, size);
  SetMem(peer.volatileImage, VOLATILE_STORE_SIZE, 0xFF);

  VarStoreInfo& nv = peer.nvDescriptor;
  ZeroMem(&nv, sizeof nv);
  nv.base = peer.nvImage;
  nv.size = size;
  nv.flags = STORE_NV;
  nv.firstRecordOffset = header != 0 ? header + FFS_FILE_HEADER_SIZE : 0;
  StoreReset(&nv);
  ScanStoreEnd(&nv);
  peer.volatileStore = {reinterpret_cast<UINT64>(peer.volatileImage), VOLATILE_STORE_SIZE};
  PutAddress(peer.context, PEER_CONTEXT_NV_STORE_OFFSET, reinterpret_cast<UINT64>(&peer.nvDescriptor));
  PutAddress(peer.context, PEER_CONTEXT_VOLATILE_STORE_OFFSET, reinterpret_cast<UINT64>(&peer.volatileStore));
  peer.record.PeerContext = reinterpret_cast<UINT64>(peer.context);
  peer.record.CompletionFunction = reinterpret_cast<UINT64>(&Completion);
  peer.record.SyncFlags = reinterpret_cast<UINT64>(peer.syncFlags);
  peer.record.RewriteNvStore = 0;

  // The hand-over goes where a peer leaves it: a volatile variable in the firmware's own variable
  // store, which the driver reads through the runtime services it is handed (OVMF's, at this point).
  CHAR16 name[sizeof NvramMailBoxName / sizeof(CHAR16)];
  CopyMem(name, NvramMailBoxName, sizeof name);
  EFI_GUID guid = gVariableCommGuid;
  return p.rt->SetVariable(name, &guid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof peer.record, &peer.record);
}

}  // namespace ovmf
