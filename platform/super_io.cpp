// The Super I/O configuration interface: enter key, register index/data pair, logical devices.
#include "platform/super_io.h"

#include <cstdio>

namespace sim {

SuperIo::SuperIo(uint16_t indexPort) : indexPort_(indexPort) {}

bool SuperIo::Claims(uint16_t port) const { return port == indexPort_ || port == DataPort(); }

uint32_t SuperIo::In(uint16_t port, unsigned width) {
  uint32_t value = 0;
  // In configuration mode a two-byte read at 0x2E takes the index port as its low byte and the
  // data port as the next: index 0x20 with register value 0x85 gives 0x8520.
  for (unsigned i = 0; i < width && i < 4; ++i) {
    const uint16_t p = static_cast<uint16_t>(port + i);
    const uint8_t byte = Claims(p) ? ReadByte(p) : kClosedRead;
    value |= uint32_t{byte} << (8 * i);
  }
  return value;
}

void SuperIo::Out(uint16_t port, unsigned width, uint32_t value) {
  // Bytes take effect in order, so in configuration mode the word 0x0307 written to 0x2E first
  // selects register 0x07 and then stores 3 there, which selects logical device 3.
  for (unsigned i = 0; i < width && i < 4; ++i) {
    const uint16_t p = static_cast<uint16_t>(port + i);
    if (Claims(p)) WriteByte(p, static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint8_t SuperIo::ReadByte(uint16_t port) {
  uint8_t value = kClosedRead;
  if (configMode_) value = port == indexPort_ ? index_ : Selected(index_);
  log_.push_back(Access::In(port, value, configMode_));
  return value;
}

void SuperIo::WriteByte(uint16_t port, uint8_t value) {
  // Logged before anything changes, so the second enter key is logged as closed and the exit key
  // as open.
  log_.push_back(Access::Out(port, value, configMode_));
  if (!configMode_) {
    // Closed: only the enter key on the index port matters; anything else breaks a key in progress.
    if (port != indexPort_) return;
    // 0x87, 0x87 opens the mode; 0x87, 0x55, 0x87 leaves the count at 1. Data-port writes have
    // already returned and do not change the count.
    keyProgress_ = value == kEnterKey ? keyProgress_ + 1 : 0;
    if (keyProgress_ == 2) {
      configMode_ = true;
      keyProgress_ = 0;
    }
    return;
  }
  if (port == indexPort_) {
    // The exit key is tested first, so register 0xAA cannot be selected through the port. index_
    // keeps its value for the next time the mode opens.
    if (value == kExitKey) {
      configMode_ = false;
      return;
    }
    index_ = value;
    return;
  }
  Selected(index_) = value;
}

uint8_t& SuperIo::Selected(uint8_t reg) {
  if (reg < kGlobalRegisters) return global_[reg];
  // Register 0x60 sits at 0x60 - 0x30 = 0x30 in the device's array. The device number is a byte,
  // so each value it can take has an entry.
  return devices_[SelectedDevice()][reg - kGlobalRegisters];
}

uint8_t SuperIo::Register(uint8_t device, uint8_t reg) const {
  if (reg < kGlobalRegisters) return global_[reg];
  return devices_[device][reg - kGlobalRegisters];
}

void SuperIo::SetRegister(uint8_t device, uint8_t reg, uint8_t value) {
  if (reg < kGlobalRegisters)
    global_[reg] = value;
  else
    devices_[device][reg - kGlobalRegisters] = value;
}

void SuperIo::SetConfigMode(bool open) {
  configMode_ = open;
  keyProgress_ = 0;
}

std::string FormatAccess(const SuperIo::Access& a) {
  char text[48];
  std::snprintf(text, sizeof text, "%s 0x%02X %s 0x%02X (%s)", a.direction == SuperIo::Direction::Out ? "out" : "in",
                a.port, a.direction == SuperIo::Direction::Out ? "<-" : "->", a.value, a.configMode ? "open" : "closed");
  return text;
}

void PrintTo(const SuperIo::Access& access, std::ostream* os) { *os << FormatAccess(access); }

}  // namespace sim
