// The I/O port space with its devices, and the SMM CPU I/O services that reach it and memory.
#include "platform/platform.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace sim {

namespace {

// Gives 0 for a width not listed, which the callers turn into EFI_INVALID_PARAMETER.
size_t WidthBytes(EFI_SMM_IO_WIDTH width) {
  switch (width) {
    case SMM_IO_UINT8:
      return 1;
    case SMM_IO_UINT16:
      return 2;
    case SMM_IO_UINT32:
      return 4;
  }
  return 0;
}

}  // namespace

// Takes no ownership: the device must outlive its place in the list or be detached first.
void Platform::AttachPort(PortDevice* device) {
  if (device != nullptr) ports_.push_back(device);
}

// An owned device is only unlisted here; ownedPorts_ keeps it alive.
void Platform::DetachPort(PortDevice* device) {
  ports_.erase(std::remove(ports_.begin(), ports_.end(), device), ports_.end());
}

PortDevice& Platform::AddPortDevice(std::unique_ptr<PortDevice> device) {
  // Taken before the move empties the pointer; the device itself stays where it is.
  PortDevice& ref = *device;
  ownedPorts_.push_back(std::move(device));
  AttachPort(&ref);
  return ref;
}

// The most recently attached device that claims a port answers it, so a test can shadow a built-in one.
PortDevice* Platform::DeviceFor(uint16_t port) {
  for (auto it = ports_.rbegin(); it != ports_.rend(); ++it) {
    if ((*it)->Claims(port)) return *it;
  }
  return nullptr;
}

// A port that no device claims reads as all ones, cut to the width: 0xFF for one byte.
uint32_t Platform::PortIn(uint16_t port, unsigned width) {
  // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
  // 0xFFFF.
  const uint32_t mask = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  PortDevice* device = DeviceFor(port);
  return (device != nullptr ? device->In(port, width) : 0xFFFFFFFFu) & mask;
}

// A write to an unclaimed port is dropped silently.
void Platform::PortOut(uint16_t port, unsigned width, uint32_t value) {
  PortDevice* device = DeviceFor(port);
  if (device != nullptr) device->Out(port, width, value);
}

// Reads the same port count times without advancing the address, while the buffer does advance.
EFI_STATUS Platform::SmmIoRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    const uint32_t value = PortIn(static_cast<uint16_t>(address), static_cast<unsigned>(bytes));
    // Copies the low bytes of the value, which relies on a little-endian host.
    std::memcpy(out + i * bytes, &value, bytes);
  }
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmIoWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address > 0xFFFF) return EFI_INVALID_PARAMETER;
  const auto* in = static_cast<const uint8_t*>(buffer);
  for (UINTN i = 0; i < count; ++i) {
    // Cleared so that the upper bytes are zero for narrow widths.
    uint32_t value = 0;
    std::memcpy(&value, in + i * bytes, bytes);
    PortOut(static_cast<uint16_t>(address), static_cast<unsigned>(bytes), value);
  }
  return EFI_SUCCESS;
}

// The address is used directly as a host pointer. Three 16-bit units copy 6 bytes in one block,
// not as separate accesses.
EFI_STATUS Platform::SmmMemRead(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address == 0) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, reinterpret_cast<const void*>(address), bytes * count);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmMemWrite(EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, const VOID* buffer) {
  const size_t bytes = WidthBytes(width);
  if (bytes == 0 || buffer == nullptr || address == 0) return EFI_INVALID_PARAMETER;
  std::memcpy(reinterpret_cast<void*>(address), buffer, bytes * count);
  return EFI_SUCCESS;
}

}  // namespace sim
