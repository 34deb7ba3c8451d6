// Status-code reports through the SMM or the boot-time status-code protocol.
#pragma once

#include "common/efi_types.h"
#include "common/pi_tables.h"

struct VarDriver;

// Called once by the driver entry when it runs in SMM: marks the instance as the SMM one and looks
// the SMM status-code protocol up while the one-time set-up window is open.
VOID SmmLibrarySetUp(VarDriver* d);
EFI_STATUS LocateStatusCode(VarDriver* d);
EFI_STATUS ReportStatusCode(VarDriver* d, UINT32 type, UINT32 value);
// A report with extended data: data (or null) is the head, followed by data->Size bytes.
EFI_STATUS ReportStatusCodeWithData(VarDriver* d, UINT32 type, UINT32 value, const EFI_STATUS_CODE_DATA* data);
