// What a freestanding image supplies for itself: the four memory primitives the compiler and the
// driver call, the two processor operations of common/cpu.h, and text output (the debug port at any
// time, the console while boot services last).
#include "common/cpu.h"
#include "firmware/ovmf/ovmf_platform.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) {
  UINT8* d = static_cast<UINT8*>(dest);
  const UINT8* s = static_cast<const UINT8*>(src);
  while (n-- != 0) *d++ = *s++;
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  UINT8* d = static_cast<UINT8*>(dest);
  const UINT8* s = static_cast<const UINT8*>(src);
  if (d < s) {
    while (n-- != 0) *d++ = *s++;
  } else {
    while (n != 0) {
      --n;
      d[n] = s[n];
    }
  }
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  volatile UINT8* d = static_cast<UINT8*>(dest);  // volatile: the compiler must not turn this into memset
  while (n-- != 0) *d++ = static_cast<UINT8>(c);
  return dest;
}

int memcmp(const void* a, const void* b, size_t n) {
  const UINT8* x = static_cast<const UINT8*>(a);
  const UINT8* y = static_cast<const UINT8*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

bool PlatformSaveAndDisableInterrupts(void) {
  UINT64 flags;
  __asm__ volatile("pushfq; popq %0; cli" : "=r"(flags)::"memory");
  return (flags & 0x200) != 0;
}

void PlatformSetInterruptState(bool enabled) {
  if (enabled) __asm__ volatile("sti" ::: "memory");
}

}  // extern "C"

namespace ovmf {

namespace {

// QEMU's debug console: a byte written here goes to the host's log file.
constexpr UINT16 kDebugPort = 0x402;

VOID OutByte(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }

}  // namespace

VOID DebugText(const CHAR8* text) {
  while (*text != 0) OutByte(kDebugPort, static_cast<UINT8>(*text++));
}

VOID DebugHex(const CHAR8* label, UINT64 value) {
  DebugText(label);
  CHAR8 digits[20];
  digits[0] = '0';
  digits[1] = 'x';
  for (int i = 0; i < 16; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 0xF];
  digits[18] = '\n';
  digits[19] = 0;
  DebugText(digits);
}

VOID Print(const CHAR16* text) {
  Platform& p = P();
  if (!p.bootServicesGone && p.st != nullptr && p.st->ConOut != nullptr) {
    p.st->ConOut->OutputString(p.st->ConOut, text);
  }
}

}  // namespace ovmf
