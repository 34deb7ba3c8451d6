// State of the variable-update subsystem inside VarDriver: the flash access object of the NV store,
// the scratch area, and the flags of the write path.
#pragma once

#include "common/efi_types.h"
#include "core/store_access.h"

struct UpdateState {
  // The NV store's flash access object; filled by start-up, changed by bank swaps and relocation.
  FlashStoreAccessData flashStoreAccess;

  // Scratch area: three slots of scratchSize / 3 bytes each, lent out for temporary images.
  UINT8* scratchBase;
  UINT32 scratchSize;
  UINT8 scratchBusy;  // bit i set: slot i is lent out

  // Set by the SMM ready-to-lock notification; from then on requests are untrusted by default.
  bool ReadyToLock;
  // Set by the SMM ready-to-lock notification when the memory-overwrite request is in force.
  bool MorEnabled;
  // True while a SetVariable made through the SMM variable protocol runs (a trusted caller).
  bool ViaSmmProtocol;
};
