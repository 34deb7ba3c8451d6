// SMM pool and SMRAM pages. Every allocation is EfiRuntimeServicesData from the SMM system table, so
// it lies in SMRAM; the release picks the SMM or the boot-services service by address, because
// callers also hand back blocks that a boot-time service allocated.
#include "common/bytes.h"
#include "driver_state.h"
#include "base/smm_pool.h"

namespace {

// An empty map places every address outside SMRAM, so the map must be filled before FreePool can
// send a block to the SMM service.
bool AddressInSmram(const VarDriver* d, const VOID* address) {
  const UINT64 a = reinterpret_cast<UINT64>(address);
  for (UINTN i = 0; i < d->smm.smramMapCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& r = d->smm.smramMap[i];
    // Subtracting the start first avoids the sum CpuStart + PhysicalSize, which could wrap for a
    // range at the top of the address space.
    if (a >= r.CpuStart && a - r.CpuStart < r.PhysicalSize) return true;
  }
  return false;
}

}  // namespace

VOID* AllocatePool(VarDriver* d, UINTN size) {
  if (d == nullptr || d->smm.smst == nullptr) return nullptr;
  VOID* buffer = nullptr;
  if (EFI_ERROR(d->smm.smst->SmmAllocatePool(EfiRuntimeServicesData, size, &buffer))) return nullptr;
  return buffer;
}

VOID* AllocateZeroPool(VarDriver* d, UINTN size) {
  VOID* buffer = AllocatePool(d, size);
  if (buffer != nullptr) ZeroMem(buffer, size);
  return buffer;
}

VOID* AllocateCopyPool(VarDriver* d, UINTN size, const VOID* source) {
  VOID* buffer = AllocatePool(d, size);
  if (buffer != nullptr) CopyMem(buffer, source, size);
  return buffer;
}

// The new block is obtained before the old one is touched, which is what keeps old usable on
// failure. A null old makes this a plain zero-filled allocation.
VOID* ReallocatePool(VarDriver* d, UINTN oldSize, UINTN newSize, VOID* old) {
  VOID* buffer = AllocateZeroPool(d, newSize);
  if (buffer == nullptr) return nullptr;
  if (old != nullptr) {
    // Growing from 16 to 64 bytes copies 16 and leaves 48 zero; shrinking copies only newSize.
    // oldSize must not exceed the real size of old.
    CopyMem(buffer, old, oldSize < newSize ? oldSize : newSize);
    FreePool(d, old);
  }
  return buffer;
}

VOID FreePool(VarDriver* d, VOID* address) {
  if (d == nullptr || address == nullptr) return;
  if (AddressInSmram(d, address)) {
    if (d->smm.smst != nullptr) d->smm.smst->SmmFreePool(address);
  } else if (d->smm.bootServices != nullptr) {
    d->smm.bootServices->FreePool(address);
  }
}

VOID* AllocateSmramPages(VarDriver* d, UINTN pages) {
  if (d == nullptr || d->smm.smst == nullptr) return nullptr;
  EFI_PHYSICAL_ADDRESS memory = 0;
  if (EFI_ERROR(d->smm.smst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &memory))) {
    return nullptr;
  }
  return reinterpret_cast<VOID*>(memory);
}

// There is no choice by address as in FreePool: the pages must come from AllocateSmramPages, with
// the same page count.
VOID FreeSmramPages(VarDriver* d, VOID* address, UINTN pages) {
  if (d == nullptr || address == nullptr || d->smm.smst == nullptr) return;
  d->smm.smst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(address), pages);
}
