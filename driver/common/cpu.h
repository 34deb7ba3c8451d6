// Processor operations the driver cannot express in portable C++. On real hardware these are single
// instructions (cli/sti, pushf); the platform supplies them. They are the only functions, besides
// the four memory primitives, that the driver library may leave undefined.
#pragma once

#include "common/efi_types.h"

extern "C" {
// Disables interrupts and returns whether they were enabled before.
bool PlatformSaveAndDisableInterrupts(void);
// Restores the interrupt state returned by PlatformSaveAndDisableInterrupts.
void PlatformSetInterruptState(bool enabled);
}
