// A device on the simulated I/O port space. The port space routes each access to the device that
// claims the port; unclaimed ports read all ones and ignore writes, as on a PC.
#pragma once

#include <cstdint>

namespace sim {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual bool Claims(uint16_t port) const = 0;
  // width is 1, 2 or 4 bytes.
  virtual uint32_t In(uint16_t port, unsigned width) = 0;
  virtual void Out(uint16_t port, unsigned width, uint32_t value) = 0;
};

}  // namespace sim
