// Status codes this subsystem reports while it maintains the flash store.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Status-code types (PI): EFI_PROGRESS_CODE, and EFI_ERROR_CODE | EFI_ERROR_MAJOR.
inline constexpr UINT32 StatusTypeProgress = 0x00000001;
inline constexpr UINT32 StatusTypeMajorError = 0x80000002;
// Reported at the start of every store reset.
inline constexpr UINT32 StoreResetProgressCode = 0x03108001;
// EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UPDATE_FAIL: a flash write, write-enable or erase failed.
inline constexpr UINT32 FlashUpdateFailCode = 0x00051008;

// Reports the flash update failure, during the boot phase only unless `always`.
VOID ReportFlashUpdateFailure(VarDriver* d, bool always);
// Reports the start of a store reset, during the boot phase only.
VOID ReportStoreResetProgress(VarDriver* d);
