// Status codes this subsystem reports while it maintains the flash store.
#pragma once

#include "common/efi_types.h"
#include "common/guid.h"

struct VarDriver;

// Status-code types (PI): EFI_PROGRESS_CODE, and EFI_ERROR_CODE | EFI_ERROR_MAJOR.
inline constexpr UINT32 StatusTypeProgress = 0x00000001;
inline constexpr UINT32 StatusTypeMajorError = 0x80000002;
// EFI_ERROR_CODE | EFI_ERROR_MINOR.
inline constexpr UINT32 StatusTypeMinorError = 0x40000002;
// Reported at the start of every store reset.
inline constexpr UINT32 StoreResetProgressCode = 0x03108001;
// EFI_COMPUTING_UNIT_MEMORY | EFI_CU_MEMORY_EC_UPDATE_FAIL: a flash write, write-enable or erase failed.
inline constexpr UINT32 FlashUpdateFailCode = 0x00051008;
// The NVRAM area (or the store image handed over) is NVAR_STORE_SIZE_LIMIT bytes or larger: start-up
// refuses it (reported as a major error).
inline constexpr UINT32 StoreTooLargeCode = 0x03108004;
// A reclaim's filtered attempt leaves a variable out of the store it commits: one report per variable,
// whose extended data (type gReclaimDroppedVariableDataGuid) is the variable's GUID (16 bytes) and
// its UTF-16 name with the terminator (a name longer than the data's 16-bit size allows is cut, and
// then has no terminator).
inline constexpr UINT32 ReclaimDroppedVariableCode = 0x03108003;
// {74FCDB3C-F845-41D8-8AC6-4D43CA4348DC}
inline constexpr EFI_GUID gReclaimDroppedVariableDataGuid = {
    0x74FCDB3C, 0xF845, 0x41D8, {0x8A, 0xC6, 0x4D, 0x43, 0xCA, 0x43, 0x48, 0xDC}};

// Reports the flash update failure, during the boot phase only unless `always`.
VOID ReportFlashUpdateFailure(VarDriver* d, bool always);
// Reports the start of a store reset, during the boot phase only.
VOID ReportStoreResetProgress(VarDriver* d);
