// The port devices every simulated platform has: the ACPI power-management timer, the POST delay port
// and the CMOS RAM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/port_device.h"

namespace sim {

// ACPI PM timer: a 24-bit free-running counter. It advances by a fixed step on every read, so a
// driver that busy-waits on it finishes after a few reads instead of in real time.
class PmTimer : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0x1808;
  static constexpr uint32_t kMask = 0x00FFFFFF;
  PmTimer(uint32_t start, uint32_t ticksPerRead) : count_(start & kMask), step_(ticksPerRead) {}
  bool Claims(uint16_t port) const override { return port >= kPort && port < kPort + 4; }
  uint32_t In(uint16_t port, unsigned width) override;
  void Out(uint16_t, unsigned, uint32_t) override {}
  uint64_t Reads() const { return reads_; }
  uint32_t Count() const { return count_; }
  void SetTicksPerRead(uint32_t step) { step_ = step; }

 private:
  uint32_t count_;
  uint32_t step_;
  uint64_t reads_ = 0;
};

// Port 0xED: writes to it only cost time on real hardware. The recorder keeps every byte written.
class DelayPort : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xED;
  bool Claims(uint16_t port) const override { return port == kPort; }
  uint32_t In(uint16_t, unsigned) override { return 0xFFFFFFFFu; }
  void Out(uint16_t, unsigned, uint32_t value) override { writes_.push_back(static_cast<uint8_t>(value)); }
  const std::vector<uint8_t>& Writes() const { return writes_; }
  void Clear() { writes_.clear(); }

 private:
  std::vector<uint8_t> writes_;
};

// CMOS RAM behind the index port 0x70 and the data port 0x71: 128 bytes, all 0 at power-on. Bit 7 of
// the index is the NMI mask on a PC and does not take part in the address.
class Cmos : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;
  static constexpr size_t kSize = 128;
  bool Claims(uint16_t port) const override { return port == kIndexPort || port == kDataPort; }
  uint32_t In(uint16_t port, unsigned width) override;
  void Out(uint16_t port, unsigned width, uint32_t value) override;
  uint8_t Byte(uint8_t index) const { return ram_[index % kSize]; }
  void SetByte(uint8_t index, uint8_t value) { ram_[index % kSize] = value; }
  uint64_t DataReads() const { return dataReads_; }

 private:
  std::array<uint8_t, kSize> ram_{};
  uint8_t index_ = 0;
  uint64_t dataReads_ = 0;
};

}  // namespace sim
