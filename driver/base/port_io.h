// Port I/O through the SMM CPU I/O service, and the ACPI power-management timer wait.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

UINT8 IoRead8(VarDriver* d, UINT16 port);
VOID IoWrite8(VarDriver* d, UINT16 port, UINT8 value);
UINT32 IoRead32(VarDriver* d, UINT16 port);

inline constexpr UINT16 ACPI_PM_TIMER_PORT = 0x1808;
inline constexpr UINT32 ACPI_PM_TIMER_MASK = 0x00FFFFFF;

// Waits for the given number of ACPI power-management timer ticks (24-bit counter at port 0x1808)
// with interrupts disabled.
VOID PmTimerWait(VarDriver* d, UINT32 ticks);
