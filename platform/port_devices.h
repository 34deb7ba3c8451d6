// The port devices every simulated platform has: the ACPI power-management timer and the POST delay
// port.
#pragma once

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

}  // namespace sim
