// The certificate parser's arena: first fit over the block entries, from the lowest (newest) entry
// upward; blocks keep their length for life and the arena is only emptied as a whole.
#include "base/cert_arena.h"

#include "common/bytes.h"
#include "driver_state.h"
#include "base/smm_pool.h"

namespace {

// The header sits at the very start of the pool block, so the block pointer doubles as the header
// pointer.
CertArenaHeader* HeaderOf(VarDriver* d) { return reinterpret_cast<CertArenaHeader*>(d->smm.certArena); }

CertArenaEntry* EntryAt(UINT64 address) { return reinterpret_cast<CertArenaEntry*>(address); }

UINTN UnitsFor(UINTN size) {
  // A zero-byte request still takes one unit, so that no block has length 0 and no two live
  // blocks share an address.
  if (size == 0) return 1;
  // Adding one for a remainder, after dividing, cannot wrap for huge sizes as size + 127 could:
  // 300 bytes give 2 + 1 = 3 units.
  return size / CERT_ARENA_UNIT + (size % CERT_ARENA_UNIT != 0 ? 1 : 0);
}

}  // namespace

VOID CertArenaSetUp(VarDriver* d) {
  UINT8* block = static_cast<UINT8*>(AllocatePool(d, CERT_ARENA_SIZE));
  d->smm.certArena = block;
  if (block == nullptr) return;
  CertArenaHeader* h = HeaderOf(d);
  const UINT64 base = reinterpret_cast<UINT64>(block);
  h->dataBase = base + CERT_ARENA_HEADER_SIZE;
  h->dataSize = CERT_ARENA_DATA_SIZE;
  // 0 marks the arena as not yet reset; the first ArenaAllocate or ArenaFree then runs ArenaReset
  // before it reads an entry.
  h->lowestEntry = 0;
  h->topEntry = base + CERT_ARENA_SIZE - CERT_ARENA_ENTRY_SIZE;
  h->highWater = h->dataBase;
}

VOID CertArenaRelease(VarDriver* d) {
  if (d->smm.certArena == nullptr) return;
  FreePool(d, d->smm.certArena);
  d->smm.certArena = nullptr;
}

VOID ArenaReset(VarDriver* d) {
  if (d == nullptr || d->smm.certArena == nullptr) return;
  CertArenaHeader* h = HeaderOf(d);
  // The cleared range runs to the end of the block and takes in the entry slots, so the starting
  // entry must be written after it.
  ZeroMem(reinterpret_cast<VOID*>(h->dataBase), h->dataSize);
  h->lowestEntry = h->topEntry;
  CertArenaEntry* e = EntryAt(h->topEntry);
  e->address = h->dataBase;
  e->units = 0;
  e->inUse = 0;
  h->highWater = h->dataBase;
}

VOID* ArenaAllocate(VarDriver* d, UINTN size) {
  if (d == nullptr || d->smm.certArena == nullptr) return nullptr;
  CertArenaHeader* h = HeaderOf(d);
  if (h->lowestEntry == 0) ArenaReset(d);
  const UINTN units = UnitsFor(size);
  // The count is stored in a UINT8, so one block holds at most 255 units, or 32640 bytes.
  if (units > CERT_ARENA_MAX_UNITS) return nullptr;
  if (h->lowestEntry > h->topEntry) return nullptr;

  for (UINT64 at = h->lowestEntry; at <= h->topEntry; at += CERT_ARENA_ENTRY_SIZE) {
    CertArenaEntry* e = EntryAt(at);
    // A reused block keeps its full length even for a smaller request. The starting entry has 0
    // units and so never fits.
    if (!e->inUse && e->units >= units) {
      e->inUse = 1;
      return reinterpret_cast<VOID*>(e->address);
    }
  }

  CertArenaEntry* lowest = EntryAt(h->lowestEntry);
  const UINT64 address = lowest->address + static_cast<UINT64>(lowest->units) * CERT_ARENA_UNIT;
  // The starting entry is filled in place; later blocks take the next slot down. After a reset,
  // 200 bytes get topEntry and dataBase, and the next block gets topEntry - 16 and dataBase + 256.
  const UINT64 entryAddress = lowest->units == 0 ? h->lowestEntry : h->lowestEntry - CERT_ARENA_ENTRY_SIZE;
  const UINT64 end = address + units * CERT_ARENA_UNIT;
  if (end > h->highWater) h->highWater = end;
  // Blocks grow up towards the entries growing down; a block that would reach its own entry is
  // refused.
  if (end >= entryAddress) return nullptr;
  CertArenaEntry* e = EntryAt(entryAddress);
  e->address = address;
  e->units = static_cast<UINT8>(units);
  e->inUse = 1;
  h->lowestEntry = entryAddress;
  return reinterpret_cast<VOID*>(address);
}

VOID ArenaFree(VarDriver* d, VOID* address) {
  if (d == nullptr || d->smm.certArena == nullptr) return;
  CertArenaHeader* h = HeaderOf(d);
  if (h->lowestEntry == 0) ArenaReset(d);
  const UINT64 wanted = reinterpret_cast<UINT64>(address);
  for (UINT64 at = h->lowestEntry; at <= h->topEntry; at += CERT_ARENA_ENTRY_SIZE) {
    CertArenaEntry* e = EntryAt(at);
    if (e->inUse && e->address == wanted) {
      e->inUse = 0;
      // First fit hands the block out again without clearing it, so it is cleared here.
      ZeroMem(address, static_cast<UINTN>(e->units) * CERT_ARENA_UNIT);
      return;
    }
  }
}
