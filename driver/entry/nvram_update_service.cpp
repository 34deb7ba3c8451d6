#include "entry/nvram_update_service.h"

#include "base/instance_slots.h"
#include "entry/peer_sync.h"
#include "update/nvram_update.h"

namespace {

EFI_STATUS ProtocolMergeIntoImage(VarDriver* d, NVRAM_UPDATE_PROTOCOL*, VOID* image, UINT64 size, BOOLEAN replace) {
  EFI_STATUS s = MergeIntoImage(d, image, size, replace);
  // A replace that got as far as the commit may have changed the store, also when it failed later.
  if (replace) SyncToPeer(d, true, false);
  return s;
}

EFI_STATUS ProtocolSwitchNvramRegion(VarDriver* d, NVRAM_UPDATE_PROTOCOL*, UINT64 mainBank, UINT64 backupBank,
                                     UINT64 size) {
  bool moved = false;
  EFI_STATUS s = SwitchNvramRegion(d, mainBank, backupBank, size, &moved);
  if (moved) SyncToPeer(d, true, true);
  return s;
}

}  // namespace

bool FillNvramUpdateProtocol(VarDriver* d, NVRAM_UPDATE_PROTOCOL* protocol) {
  protocol->MergeIntoImage = InstanceThunk<ProtocolMergeIntoImage>(d);
  protocol->SwitchNvramRegion = InstanceThunk<ProtocolSwitchNvramRegion>(d);
  return protocol->MergeIntoImage != nullptr && protocol->SwitchNvramRegion != nullptr;
}
