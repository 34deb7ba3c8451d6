/*
 * PmTimer reads return the count before advancing it, and Cmos data accesses use the index last
 * written.
 */
#include "platform/port_devices.h"

namespace sim {

uint32_t PmTimer::In(uint16_t port, unsigned width) {
  ++reads_;
  const uint32_t value = count_ >> (8 * (port - kPort));
  count_ = (count_ + step_) & kMask;
  // Width 4 returns early because shifting a 32-bit value by 32 is undefined.
  if (width >= 4) return value;
  return value & ((1u << (8 * width)) - 1);
}

uint32_t Cmos::In(uint16_t port, unsigned) {
  if (port == kIndexPort) return 0xFF;  // the index register cannot be read back
  ++dataReads_;
  return ram_[index_];
}

void Cmos::Out(uint16_t port, unsigned, uint32_t value) {
  if (port == kIndexPort) {
    index_ = static_cast<uint8_t>(value & (kSize - 1));
  } else {
    ram_[index_] = static_cast<uint8_t>(value);
  }
}

}  // namespace sim
