// Status-code reports through the SMM or the boot-time status-code protocol.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

// Called once by the driver entry when it runs in SMM: marks the instance as the SMM one and looks
// the SMM status-code protocol up while the one-time set-up window is open.
VOID SmmLibrarySetUp(VarDriver* d);
EFI_STATUS LocateStatusCode(VarDriver* d);
EFI_STATUS ReportStatusCode(VarDriver* d, UINT32 type, UINT32 value);
