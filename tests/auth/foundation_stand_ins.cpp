// Stand-ins for the platform glue that the foundation branch provides; removed when it is merged.
#include <cstring>

#include "smm/glue.h"

namespace {
alignas(16) unsigned char gArena[65536];
size_t gUsed = 0;
}  // namespace

VOID* ArenaAllocate(VarDriver*, UINTN size) {
  size_t units = (size + 127) / 128;
  if (units > 255 || gUsed + units * 128 > sizeof(gArena) - 4096) return nullptr;
  void* p = gArena + gUsed;
  std::memset(p, 0, units * 128);
  gUsed += units * 128;
  return p;
}
VOID ArenaFree(VarDriver*, VOID*) {}
VOID ArenaReset(VarDriver*) { gUsed = 0; }
INTN CompareMem(const VOID* a, const VOID* b, UINTN n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (UINTN i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] - y[i];
  return 0;
}
bool CompareGuid(const EFI_GUID* a, const EFI_GUID* b) { return CompareMem(a, b, 16) == 0; }
EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, CHAR8**, UINT64* value) {
  while (*s == ' ' || *s == '\t') ++s;
  while (*s == '0') ++s;
  UINT64 v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<UINT64>(*s++ - '0');
  *value = v;
  return EFI_SUCCESS;
}
