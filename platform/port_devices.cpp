#include "platform/port_devices.h"

namespace sim {

uint32_t PmTimer::In(uint16_t port, unsigned width) {
  ++reads_;
  const uint32_t value = count_ >> (8 * (port - kPort));
  count_ = (count_ + step_) & kMask;
  if (width >= 4) return value;
  return value & ((1u << (8 * width)) - 1);
}

}  // namespace sim
