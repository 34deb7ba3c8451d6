// Little-endian loads and stores on unaligned byte pointers; every stored format is little-endian.
#pragma once

#include "common/efi_types.h"

inline UINT16 ReadLe16(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT16>(b[0] | b[1] << 8);
}
inline UINT32 ReadLe32(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | static_cast<UINT32>(b[1]) << 8 | static_cast<UINT32>(b[2]) << 16 |
         static_cast<UINT32>(b[3]) << 24;
}
inline UINT64 ReadLe64(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT64>(ReadLe32(b)) | static_cast<UINT64>(ReadLe32(b + 4)) << 32;
}
inline UINT32 ReadLe24(const void* p) {
  const UINT8* b = static_cast<const UINT8*>(p);
  return static_cast<UINT32>(b[0]) | static_cast<UINT32>(b[1]) << 8 | static_cast<UINT32>(b[2]) << 16;
}
inline void WriteLe16(void* p, UINT16 v) {
  UINT8* b = static_cast<UINT8*>(p);
  b[0] = static_cast<UINT8>(v);
  b[1] = static_cast<UINT8>(v >> 8);
}
inline void WriteLe32(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteLe24(void* p, UINT32 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 3; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}
inline void WriteLe64(void* p, UINT64 v) {
  UINT8* b = static_cast<UINT8*>(p);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<UINT8>(v >> (8 * i));
}

// True when every byte of the range holds value. Compares eight bytes at a time over the aligned
// middle of the range (whole free spaces are checked this way).
inline bool AllBytesAre(const void* p, UINTN n, UINT8 value) {
  const UINT8* b = static_cast<const UINT8*>(p);
  UINTN i = 0;
  for (; i < n && (reinterpret_cast<UINTN>(b + i) & 7) != 0; ++i) {
    if (b[i] != value) return false;
  }
  const UINT64 word = 0x0101010101010101ull * value;
  for (; n - i >= 8; i += 8) {
    UINT64 w;
    __builtin_memcpy(&w, b + i, sizeof w);
    if (w != word) return false;
  }
  for (; i < n; ++i) {
    if (b[i] != value) return false;
  }
  return true;
}

// True when every byte of the range reads as erased flash (0xFF).
inline bool IsErased(const void* p, UINTN n) { return AllBytesAre(p, n, 0xFF); }

// Memory primitives; the compiler lowers these to the four allowed C library symbols.
inline void CopyMem(void* dst, const void* src, UINTN n) { __builtin_memmove(dst, src, n); }
inline void SetMem(void* dst, UINTN n, UINT8 value) { __builtin_memset(dst, value, n); }
inline void ZeroMem(void* dst, UINTN n) { __builtin_memset(dst, 0, n); }
