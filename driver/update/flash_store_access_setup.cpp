// Start-up's fill of the NV store's flash access object. Kept apart from the operation table so that
// the table is copied as data rather than rebuilt from function addresses.
#include "driver_state.h"
#include "core/store_access.h"

VOID FlashStoreAccessSetUp(VarDriver* d, FlashInterface* flash, UINT64 mainBank, UINT64 backupBank,
                           const UINT8* image) {
  FlashStoreAccessData* access = &d->update.flashStoreAccess;
  access->operations = FlashStoreAccessOperations;
  access->backupBank = backupBank;
  access->mainBank = mainBank;
  access->delta = static_cast<INT64>(mainBank - static_cast<UINT64>(reinterpret_cast<UINTN>(image)));
  access->flash = flash;
}

