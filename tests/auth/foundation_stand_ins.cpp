// Stand-in for the text-formatting layer's decimal parser until it is merged; removed then.
#include "common/efi_types.h"

EFI_STATUS AsciiStrDecimalToUint64S(const CHAR8* s, CHAR8**, UINT64* value) {
  while (*s == ' ' || *s == '\t') ++s;
  while (*s == '0') ++s;
  UINT64 v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + static_cast<UINT64>(*s++ - '0');
  *value = v;
  return EFI_SUCCESS;
}
