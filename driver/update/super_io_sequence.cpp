#include "update/super_io_sequence.h"

#include "base/port_io.h"

namespace {

// Logical devices and registers the sequences touch.
constexpr UINT8 DeviceB = 0x0B;
constexpr UINT8 DeviceD = 0x0D;
constexpr UINT8 Device8 = 0x08;
constexpr UINT8 RegE6 = 0xE6;
constexpr UINT8 RegF0 = 0xF0;
constexpr UINT8 Reg30 = 0x30;
constexpr UINT8 RegF5 = 0xF5;
constexpr UINT8 RegF6 = 0xF6;
constexpr UINT8 RegF7 = 0xF7;

constexpr UINT8 IoDelayPattern[] = {0x55, 0xAA, 0x55, 0xAA};

VOID SelectDevice(VarDriver* d, UINT8 device) {
  IoWrite8(d, SuperIoIndexPort, SuperIoLogicalDeviceRegister);
  IoWrite8(d, SuperIoDataPort, device);
}

// Selects the device and the register; the data port then reads or writes it.
VOID SelectRegister(VarDriver* d, UINT8 device, UINT8 reg) {
  SelectDevice(d, device);
  IoWrite8(d, SuperIoIndexPort, reg);
}

UINT8 ReadRegister(VarDriver* d, UINT8 device, UINT8 reg) {
  SelectRegister(d, device, reg);
  return IoRead8(d, SuperIoDataPort);
}

VOID WriteRegister(VarDriver* d, UINT8 device, UINT8 reg, UINT8 value) {
  SelectRegister(d, device, reg);
  IoWrite8(d, SuperIoDataPort, value);
}

// Read-modify-write; the select is repeated in full before the write.
VOID SetBits(VarDriver* d, UINT8 device, UINT8 reg, UINT8 bits) {
  UINT8 value = ReadRegister(d, device, reg);
  WriteRegister(d, device, reg, static_cast<UINT8>(value | bits));
}

VOID ClearBits(VarDriver* d, UINT8 device, UINT8 reg, UINT8 bits) {
  UINT8 value = ReadRegister(d, device, reg);
  WriteRegister(d, device, reg, static_cast<UINT8>(value & ~bits));
}

// Reads the logical-device register back; 0xFF means configuration mode was closed, and the
// sequence then closes it again at its end. A mode someone else opened stays open.
bool OpenConfiguration(VarDriver* d) {
  bool wasClosed = ReadRegister(d, DeviceB, SuperIoLogicalDeviceRegister) == SuperIoClosedValue;
  IoWrite8(d, SuperIoIndexPort, SuperIoEnterConfigKey);
  IoWrite8(d, SuperIoIndexPort, SuperIoEnterConfigKey);
  return wasClosed;
}

VOID CloseConfiguration(VarDriver* d, bool wasClosed) {
  if (wasClosed) IoWrite8(d, SuperIoIndexPort, SuperIoExitConfigKey);
}

}  // namespace

VOID SuperIoPreWriteSequence(VarDriver* d) {
  bool wasClosed = OpenConfiguration(d);
  SetBits(d, DeviceB, RegE6, 0x40);
  SetBits(d, DeviceD, RegF0, 0x80);
  SetBits(d, Device8, Reg30, 0x01);
  ClearBits(d, Device8, RegF5, 0x02);
  WriteRegister(d, Device8, RegF6, 0x00);
  ClearBits(d, Device8, RegF7, 0x10);
  ClearBits(d, Device8, RegF5, 0x08);
  (VOID) ReadRegister(d, Device8, RegF6);
  WriteRegister(d, Device8, RegF6, 0x0F);
  CloseConfiguration(d, wasClosed);
}

VOID SuperIoPostWriteSequence(VarDriver* d) {
  bool wasClosed = OpenConfiguration(d);
  ClearBits(d, DeviceB, RegE6, 0x40);
  SetBits(d, Device8, Reg30, 0x01);
  WriteRegister(d, Device8, RegF6, 0x00);
  ClearBits(d, Device8, RegF7, 0x10);
  ClearBits(d, Device8, Reg30, 0x01);
  CloseConfiguration(d, wasClosed);
}

VOID IoDelayAfterWrite(VarDriver* d) {
  for (UINT32 i = 0; i < IoDelayRepeats; ++i) {
    for (UINT8 value : IoDelayPattern) IoWrite8(d, IoDelayPort, value);
  }
}
