/*
 * Lends out fixed slots of one SMRAM block and tracks them in a busy mask in d->update, where bit
 * i stands for slot i. The slot size is not stored but derived from scratchSize, so base, size and
 * mask must change together. While scratchBase is null, each allocation fails.
 */
#include "update/scratch_area.h"

#include "driver_state.h"
#include "base/smm_pool.h"

EFI_STATUS ScratchAreaSetUp(VarDriver* d, UINT32 slotSize) {
  // The old pages go back before the arguments are checked, so a failed set-up leaves no area at
  // all, unlike ScratchAreaGrow.
  ScratchAreaRelease(d);
  UINT64 areaSize = static_cast<UINT64>(slotSize) * ScratchSlotCount;
  if (slotSize == 0 || areaSize > 0xFFFFFFFFull) return EFI_INVALID_PARAMETER;
  VOID* base = AllocateSmramPages(d, EFI_SIZE_TO_PAGES(areaSize));
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  d->update.scratchBase = static_cast<UINT8*>(base);
  d->update.scratchSize = static_cast<UINT32>(areaSize);
  d->update.scratchBusy = 0;
  return EFI_SUCCESS;
}

VOID ScratchAreaRelease(VarDriver* d) {
  if (d->update.scratchBase == nullptr) return;
  FreeSmramPages(d, d->update.scratchBase, EFI_SIZE_TO_PAGES(d->update.scratchSize));
  d->update.scratchBase = nullptr;
  d->update.scratchSize = 0;
  d->update.scratchBusy = 0;
}

EFI_STATUS ScratchAreaGrow(VarDriver* d, UINT64 slotSize) {
  // This product could wrap for a huge slotSize, but it is used only after the test below has
  // limited slotSize to 0x55555555.
  const UINT64 areaSize = slotSize * ScratchSlotCount;
  if (slotSize == 0 || slotSize > 0xFFFFFFFFull / ScratchSlotCount) return EFI_INVALID_PARAMETER;
  // A lent slot is a pointer into the old pages, which are about to be freed.
  if (d->update.scratchBusy != 0) return EFI_ACCESS_DENIED;
  VOID* base = AllocateSmramPages(d, EFI_SIZE_TO_PAGES(areaSize));
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  ScratchAreaRelease(d);
  d->update.scratchBase = static_cast<UINT8*>(base);
  d->update.scratchSize = static_cast<UINT32>(areaSize);
  d->update.scratchBusy = 0;
  return EFI_SUCCESS;
}

UINT32 ScratchSlotSize(const VarDriver* d) { return d->update.scratchSize / ScratchSlotCount; }

VOID* AllocScratch(VarDriver* d, UINTN size) {
  if (d->update.scratchBase == nullptr) return nullptr;
  UINT32 slotSize = ScratchSlotSize(d);
  if (size > slotSize) return nullptr;
  for (UINT32 i = 0; i < ScratchSlotCount; ++i) {
    UINT8 bit = static_cast<UINT8>(1u << i);
    // With slotSize 0x1000 and mask 0b001, slot 1 is taken: the mask becomes 0b011 and the result
    // is base + 0x1000.
    if ((d->update.scratchBusy & bit) == 0) {
      d->update.scratchBusy |= bit;
      return d->update.scratchBase + static_cast<UINTN>(i) * slotSize;
    }
  }
  return nullptr;
}

VOID FreeScratch(VarDriver* d, VOID* address) {
  if (d->update.scratchBase == nullptr || address == nullptr) return;
  UINT32 slotSize = ScratchSlotSize(d);
  for (UINT32 i = 0; i < ScratchSlotCount; ++i) {
    if (address == d->update.scratchBase + static_cast<UINTN>(i) * slotSize) {
      d->update.scratchBusy &= static_cast<UINT8>(~(1u << i));
      return;
    }
  }
}
