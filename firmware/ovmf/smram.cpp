// The emulated SMRAM: one range of runtime pages that the SMM access protocol describes and buffer
// validation refuses. SMRAM pages come from a bitmap over its first part; the SMM pool is a first-fit
// list of blocks over the rest, so that what a request takes and releases is reused.
#include "common/bytes.h"
#include "firmware/ovmf/ovmf_platform.h"

namespace ovmf {

namespace {

struct PoolBlock {
  UINT64 size;  // bytes of the block, this header included
  UINT64 free;
};
static_assert(sizeof(PoolBlock) == kPoolBlockAlign);

UINT64 AlignUp(UINT64 value, UINT64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

PoolBlock* BlockAt(UINT8* at) { return reinterpret_cast<PoolBlock*>(at); }

bool PageUsed(const Smram& s, UINT64 page) { return (s.pageMap[page / 8] & (1u << (page % 8))) != 0; }
VOID MarkPage(Smram& s, UINT64 page, bool used) {
  if (used) {
    s.pageMap[page / 8] = static_cast<UINT8>(s.pageMap[page / 8] | (1u << (page % 8)));
  } else {
    s.pageMap[page / 8] = static_cast<UINT8>(s.pageMap[page / 8] & ~(1u << (page % 8)));
  }
}

// Joins every run of free blocks into one.
VOID Coalesce(Smram& s) {
  UINT8* at = s.poolBase;
  UINT8* end = s.poolBase + s.poolSize;
  while (at < end) {
    PoolBlock* b = BlockAt(at);
    while (b->free != 0 && at + b->size < end && BlockAt(at + b->size)->free != 0) b->size += BlockAt(at + b->size)->size;
    at += b->size;
  }
}

}  // namespace


EFI_STATUS SmramSetUp(UINT64 bytes) {
  Platform& p = P();
  Smram& s = p.smram;
  const UINT64 pages = EFI_SIZE_TO_PAGES(bytes);
  EFI_PHYSICAL_ADDRESS base = 0;
  EFI_STATUS status = p.bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &base);
  if (EFI_ERROR(status)) return status;
  s.base = reinterpret_cast<UINT8*>(base);
  s.size = pages * EFI_PAGE_SIZE;
  ZeroMem(s.base, s.size);
  // Half for pages, half for the pool.
  s.pageCount = pages / 2;
  if (s.pageCount > sizeof s.pageMap * 8) s.pageCount = sizeof s.pageMap * 8;
  s.poolBase = s.base + s.pageCount * EFI_PAGE_SIZE;
  s.poolSize = s.size - s.pageCount * EFI_PAGE_SIZE;
  PoolBlock* first = BlockAt(s.poolBase);
  first->size = s.poolSize;
  first->free = 1;

  p.smramDescriptor.PhysicalStart = base;
  p.smramDescriptor.CpuStart = base;
  p.smramDescriptor.PhysicalSize = s.size;
  p.smramDescriptor.RegionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED;
  return EFI_SUCCESS;
}

EFI_STATUS SmramAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  Smram& s = P().smram;
  if (size > s.poolSize) return EFI_OUT_OF_RESOURCES;
  const UINT64 need = AlignUp(size, kPoolBlockAlign) + sizeof(PoolBlock);
  UINT8* at = s.poolBase;
  UINT8* end = s.poolBase + s.poolSize;
  while (at < end) {
    PoolBlock* b = BlockAt(at);
    if (b->free != 0 && b->size >= need) {
      if (b->size - need >= 2 * sizeof(PoolBlock)) {
        PoolBlock* rest = BlockAt(at + need);
        rest->size = b->size - need;
        rest->free = 1;
        b->size = need;
      }
      b->free = 0;
      *buffer = at + sizeof(PoolBlock);
      return EFI_SUCCESS;
    }
    at += b->size;
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SmramFreePool(VOID* buffer) {
  Smram& s = P().smram;
  UINT8* at = static_cast<UINT8*>(buffer);
  if (at < s.poolBase + sizeof(PoolBlock) || at >= s.poolBase + s.poolSize) return EFI_INVALID_PARAMETER;
  PoolBlock* b = BlockAt(at - sizeof(PoolBlock));
  if (b->free != 0) return EFI_INVALID_PARAMETER;
  b->free = 1;
  Coalesce(s);
  return EFI_SUCCESS;
}

EFI_STATUS SmramAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  Smram& s = P().smram;
  UINT64 run = 0;
  for (UINT64 page = 0; page < s.pageCount; ++page) {
    run = PageUsed(s, page) ? 0 : run + 1;
    if (run == pages) {
      const UINT64 first = page + 1 - pages;
      for (UINT64 i = first; i <= page; ++i) MarkPage(s, i, true);
      *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(s.base + first * EFI_PAGE_SIZE);
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS SmramFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  Smram& s = P().smram;
  const UINT64 base = reinterpret_cast<UINT64>(s.base);
  if (memory < base || (memory - base) % EFI_PAGE_SIZE != 0) return EFI_NOT_FOUND;
  const UINT64 first = (memory - base) / EFI_PAGE_SIZE;
  if (first + pages > s.pageCount) return EFI_NOT_FOUND;
  for (UINT64 i = first; i < first + pages; ++i) MarkPage(s, i, false);
  return EFI_SUCCESS;
}

bool OverlapsSmram(const VOID* buffer, UINTN size) {
  const Smram& s = P().smram;
  const UINT64 a = reinterpret_cast<UINT64>(buffer);
  const UINT64 base = reinterpret_cast<UINT64>(s.base);
  if (a + size < a) return true;  // wraps
  return a < base + s.size && a + size > base;
}

}  // namespace ovmf
