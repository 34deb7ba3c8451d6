// The platform's flash part as the driver sees it: the provider protocol hands out a table of
// operations on flash addresses (the bank addresses of the NVRAM area HOB and offsets from them).
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

inline constexpr EFI_GUID gFlashProviderProtocolGuid = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

struct FlashInterface {
  EFI_STATUS (EFIAPI* Read)(UINT64 address, UINTN size, VOID* destination);   // slot 0
  EFI_STATUS (EFIAPI* Erase)(UINT64 address, UINTN size);                      // slot 1: every 4 KiB block touched
  EFI_STATUS (EFIAPI* Write)(UINT64 address, UINTN size, const VOID* source);  // slot 2: clears bits only
  EFI_STATUS (EFIAPI* Reserved)(VOID);                                         // slot 3: not used
  EFI_STATUS (EFIAPI* WriteEnable)(VOID);                                      // slot 4
  EFI_STATUS (EFIAPI* WriteDisable)(VOID);                                     // slot 5
};

struct FlashProviderProtocol {
  EFI_STATUS (EFIAPI* GetFlashInterface)(FlashInterface** out);
};

inline constexpr UINTN FLASH_BLOCK_SIZE = 4096;
