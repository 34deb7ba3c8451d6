// Layout of the certificate arena: one 64 KiB SMM pool block, a 40-byte header at its start,
// blocks of 128-byte units growing upward after the header and 16-byte block entries growing
// downward from the top. The header and the entries live inside the block itself.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

inline constexpr UINTN CERT_ARENA_SIZE = 65536;
inline constexpr UINTN CERT_ARENA_HEADER_SIZE = 40;
inline constexpr UINTN CERT_ARENA_DATA_SIZE = CERT_ARENA_SIZE - CERT_ARENA_HEADER_SIZE;  // 65496
inline constexpr UINTN CERT_ARENA_UNIT = 128;
inline constexpr UINTN CERT_ARENA_MAX_UNITS = 255;
inline constexpr UINTN CERT_ARENA_ENTRY_SIZE = 16;

struct CertArenaHeader {
  UINT64 dataBase;     // block + 40: first byte for allocations
  UINT64 dataSize;     // 65496
  UINT64 lowestEntry;  // lowest block entry in use; 0 = not yet reset
  UINT64 topEntry;     // block + 65536 - 16: the first (highest) entry slot
  UINT64 highWater;    // highest end of any block handed out
};
static_assert(sizeof(CertArenaHeader) == CERT_ARENA_HEADER_SIZE);

struct CertArenaEntry {
  UINT64 address;
  UINT8 units;  // 1..255; 0 only in the empty starting entry
  UINT8 inUse;
  UINT8 unused[6];
};
static_assert(sizeof(CertArenaEntry) == CERT_ARENA_ENTRY_SIZE);

// 64 KiB in 128-byte units, zero-filled blocks, first fit, emptied by ArenaReset.
VOID* ArenaAllocate(VarDriver* d, UINTN size);
VOID ArenaFree(VarDriver* d, VOID* address);
VOID ArenaReset(VarDriver* d);

// Allocates the arena block and writes its header; no arena when the pool is exhausted.
VOID CertArenaSetUp(VarDriver* d);
// Releases the arena block.
VOID CertArenaRelease(VarDriver* d);
