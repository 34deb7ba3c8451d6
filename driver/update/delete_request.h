// What a SetVariable request does to the store, judged as the write path executes it: a request with
// size 0 and no append, with attributes 0, or without boot-service access (data or not) deletes the
// variable. Every rule that protects a variable asks this, not the data, whether a request is a delete.
#pragma once

#include "common/efi_types.h"

inline constexpr bool IsDeleteRequest(UINT32 attributes, UINTN dataSize) {
  return (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0 ||
         (dataSize == 0 && (attributes & EFI_VARIABLE_APPEND_WRITE) == 0);
}
