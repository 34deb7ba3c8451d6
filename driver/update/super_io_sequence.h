// The Super I/O register sequences that bracket every SetVariable, and the I/O delay between the
// write and the closing sequence.
#pragma once

#include "common/efi_types.h"

struct VarDriver;

inline constexpr UINT16 SuperIoIndexPort = 0x2E;
inline constexpr UINT16 SuperIoDataPort = 0x2F;
inline constexpr UINT8 SuperIoLogicalDeviceRegister = 0x07;
inline constexpr UINT8 SuperIoEnterConfigKey = 0x87;
inline constexpr UINT8 SuperIoExitConfigKey = 0xAA;
// The data port reads this while configuration mode is closed.
inline constexpr UINT8 SuperIoClosedValue = 0xFF;

inline constexpr UINT16 IoDelayPort = 0xED;
inline constexpr UINT32 IoDelayRepeats = 5;

VOID SuperIoPreWriteSequence(VarDriver* d);
VOID SuperIoPostWriteSequence(VarDriver* d);
// 20 writes to the delay port: 0x55, 0xAA, 0x55, 0xAA, five times.
VOID IoDelayAfterWrite(VarDriver* d);
