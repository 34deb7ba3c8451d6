// A Super I/O controller on the port space: an index port and the data port right after it (0x2E and
// 0x2F by default). Writing the enter key 0x87 twice in a row to the index port opens configuration
// mode; writing 0xAA to the index port in configuration mode closes it. In configuration mode the
// index port selects a register and the data port reads or writes it: registers 0x00-0x2F are global
// (0x07 selects the logical device), registers 0x30-0xFF belong to the selected logical device.
// While configuration mode is closed the data port reads 0xFF and ignores writes, and the index port
// reads 0xFF and only listens for the enter key.
//
// Every byte access to the two ports is logged, so that tests can compare exact sequences. A wider
// access is split into byte accesses at consecutive ports, lowest byte first; bytes that fall on a
// port outside the device read 0xFF, are ignored and are not logged.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/port_device.h"

namespace sim {

class SuperIo : public PortDevice {
 public:
  static constexpr uint16_t kDefaultIndexPort = 0x2E;
  static constexpr uint8_t kEnterKey = 0x87;
  static constexpr uint8_t kExitKey = 0xAA;
  static constexpr uint8_t kLogicalDeviceSelect = 0x07;
  static constexpr unsigned kGlobalRegisters = 0x30;  // 0x00-0x2F
  static constexpr uint8_t kClosedRead = 0xFF;

  enum class Direction { In, Out };
  struct Access {
    uint16_t port;
    Direction direction;
    uint8_t value;
    bool configMode;  // configuration mode at the time of the access, before the access took effect
    bool operator==(const Access&) const = default;
    static Access Out(uint16_t port, uint8_t value, bool configMode) { return {port, Direction::Out, value, configMode}; }
    static Access In(uint16_t port, uint8_t value, bool configMode) { return {port, Direction::In, value, configMode}; }
  };

  explicit SuperIo(uint16_t indexPort = kDefaultIndexPort);

  uint16_t IndexPort() const { return indexPort_; }
  uint16_t DataPort() const { return static_cast<uint16_t>(indexPort_ + 1); }

  bool Claims(uint16_t port) const override;
  uint32_t In(uint16_t port, unsigned width) override;
  void Out(uint16_t port, unsigned width, uint32_t value) override;

  bool InConfigMode() const { return configMode_; }
  uint8_t SelectedDevice() const { return global_[kLogicalDeviceSelect]; }
  uint8_t SelectedIndex() const { return index_; }
  // Register contents without port accesses or log entries (set-up and checks). A register below
  // 0x30 is global whatever `device` says.
  uint8_t Register(uint8_t device, uint8_t reg) const;
  void SetRegister(uint8_t device, uint8_t reg, uint8_t value);
  // Opens or closes configuration mode without port accesses (another agent left it so).
  void SetConfigMode(bool open);

  const std::vector<Access>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  uint8_t ReadByte(uint16_t port);
  void WriteByte(uint16_t port, uint8_t value);
  uint8_t& Selected(uint8_t reg);

  uint16_t indexPort_;
  bool configMode_ = false;
  unsigned keyProgress_ = 0;  // enter keys seen in a row while closed
  uint8_t index_ = 0;
  std::array<uint8_t, kGlobalRegisters> global_{};
  std::array<std::array<uint8_t, 256 - kGlobalRegisters>, 256> devices_{};
  std::vector<Access> log_;
};

// "out 0x2E <- 0x87 (closed)", for failure messages and dumps.
std::string FormatAccess(const SuperIo::Access& access);
void PrintTo(const SuperIo::Access& access, std::ostream* os);

}  // namespace sim
