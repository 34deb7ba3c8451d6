// The Super I/O device: configuration mode, logical devices and registers, closed-port behaviour
// and the access log.
#include "platform/super_io.h"

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim {
namespace {

constexpr uint16_t kIndex = 0x2E;
constexpr uint16_t kData = 0x2F;
using A = SuperIo::Access;

class SuperIoTest : public ::testing::Test {
 protected:
  void OutB(uint16_t port, uint8_t value) { sio.Out(port, 1, value); }
  uint8_t InB(uint16_t port) { return static_cast<uint8_t>(sio.In(port, 1)); }
  void Enter() {
    OutB(kIndex, 0x87);
    OutB(kIndex, 0x87);
  }
  // Register R of logical device L, the four-step select.
  void WriteRegister(uint8_t device, uint8_t reg, uint8_t value) {
    OutB(kIndex, 0x07);
    OutB(kData, device);
    OutB(kIndex, reg);
    OutB(kData, value);
  }
  uint8_t ReadRegister(uint8_t device, uint8_t reg) {
    OutB(kIndex, 0x07);
    OutB(kData, device);
    OutB(kIndex, reg);
    return InB(kData);
  }

  SuperIo sio;
};

TEST_F(SuperIoTest, ClaimsTheIndexAndDataPortsOnly) {
  EXPECT_TRUE(sio.Claims(0x2E));
  EXPECT_TRUE(sio.Claims(0x2F));
  EXPECT_FALSE(sio.Claims(0x2D));
  EXPECT_FALSE(sio.Claims(0x30));
  SuperIo other(0x4E);
  EXPECT_TRUE(other.Claims(0x4E));
  EXPECT_TRUE(other.Claims(0x4F));
  EXPECT_FALSE(other.Claims(0x2E));
  EXPECT_EQ(other.DataPort(), 0x4F);
}

TEST_F(SuperIoTest, ClosedPortsReadAllOnesAndIgnoreWrites) {
  sio.SetRegister(0x0B, 0xE6, 0x12);
  sio.SetRegister(0, 0x07, 0x0B);
  EXPECT_FALSE(sio.InConfigMode());
  WriteRegister(0x08, 0xE6, 0x34);
  EXPECT_EQ(ReadRegister(0x0B, 0xE6), 0xFF);
  EXPECT_EQ(InB(kIndex), 0xFF);
  EXPECT_EQ(sio.In(kIndex, 2), 0xFFFFu);
  EXPECT_EQ(sio.SelectedDevice(), 0x0B) << "the device select was not written while closed";
  EXPECT_EQ(sio.Register(0x0B, 0xE6), 0x12);
  EXPECT_EQ(sio.Register(0x08, 0xE6), 0x00);
  for (const A& access : sio.Log()) EXPECT_FALSE(access.configMode) << FormatAccess(access);
}

TEST_F(SuperIoTest, EnterKeyMustComeTwiceInARowAndExitKeyCloses) {
  struct Case {
    std::vector<uint8_t> indexWrites;
    bool open;
  };
  const Case cases[] = {
      {{0x87}, false},
      {{0x87, 0x87}, true},
      {{0x87, 0x07, 0x87}, false},
      {{0x55, 0x87, 0x87}, true},
      {{0x87, 0x87, 0xAA}, false},
      {{0x87, 0x87, 0xAA, 0x87}, false},
      {{0x87, 0x87, 0xAA, 0x87, 0x87}, true},
      {{0x87, 0x87, 0x87, 0x87}, true},  // keys while open only select register 0x87
      {{0xAA}, false},                    // exit key while closed does nothing
      {{0xAA, 0x87, 0x87}, true},
  };
  for (const Case& c : cases) {
    SuperIo device;
    for (uint8_t v : c.indexWrites) device.Out(kIndex, 1, v);
    EXPECT_EQ(device.InConfigMode(), c.open) << ::testing::PrintToString(c.indexWrites);
  }
}

TEST_F(SuperIoTest, LogicalDevicesHaveTheirOwnRegistersAndGlobalsAreShared) {
  Enter();
  WriteRegister(0x0B, 0xE6, 0x40);
  WriteRegister(0x08, 0xE6, 0x01);
  WriteRegister(0x08, 0x30, 0x01);
  WriteRegister(0x0D, 0x22, 0x5A);  // global register, reached while device 0x0D is selected
  EXPECT_EQ(ReadRegister(0x0B, 0xE6), 0x40);
  EXPECT_EQ(ReadRegister(0x08, 0xE6), 0x01);
  EXPECT_EQ(ReadRegister(0x0B, 0x30), 0x00);
  EXPECT_EQ(ReadRegister(0x08, 0x22), 0x5A);
  EXPECT_EQ(ReadRegister(0x0B, 0x07), 0x0B) << "register 0x07 reads back the selected device";
  EXPECT_EQ(InB(kIndex), 0x07) << "the index port reads back the selected index while open";
  EXPECT_EQ(sio.Register(0x0B, 0xE6), 0x40);
  EXPECT_EQ(sio.Register(0x08, 0x30), 0x01);
  EXPECT_EQ(sio.Register(0x42, 0x22), 0x5A);

  // Closing keeps the registers; reopening finds them again.
  OutB(kIndex, 0xAA);
  EXPECT_FALSE(sio.InConfigMode());
  EXPECT_EQ(ReadRegister(0x08, 0xE6), 0xFF);
  Enter();
  EXPECT_EQ(ReadRegister(0x08, 0xE6), 0x01);
}

// The exact log of a set-bit read-modify-write bracketed by the was-closed probe, as a driver runs
// it: select device 0x0B, read back 0x07 (0xFF = closed), enter, read and rewrite 0xE6, exit.
TEST_F(SuperIoTest, LogsEveryAccessInOrderWithTheModeItFound) {
  sio.SetRegister(0x0B, 0xE6, 0x05);
  OutB(kIndex, 0x07);
  OutB(kData, 0x0B);
  OutB(kIndex, 0x07);
  const bool wasClosed = InB(kData) == 0xFF;
  Enter();
  const uint8_t value = ReadRegister(0x0B, 0xE6);
  WriteRegister(0x0B, 0xE6, value | 0x40);
  if (wasClosed) OutB(kIndex, 0xAA);

  const std::vector<A> expected = {
      A::Out(kIndex, 0x07, false), A::Out(kData, 0x0B, false), A::Out(kIndex, 0x07, false),
      A::In(kData, 0xFF, false),   A::Out(kIndex, 0x87, false), A::Out(kIndex, 0x87, false),
      A::Out(kIndex, 0x07, true),  A::Out(kData, 0x0B, true),   A::Out(kIndex, 0xE6, true),
      A::In(kData, 0x05, true),    A::Out(kIndex, 0x07, true),  A::Out(kData, 0x0B, true),
      A::Out(kIndex, 0xE6, true),  A::Out(kData, 0x45, true),   A::Out(kIndex, 0xAA, true),
  };
  EXPECT_EQ(sio.Log(), expected);
  EXPECT_EQ(sio.Register(0x0B, 0xE6), 0x45);
  EXPECT_FALSE(sio.InConfigMode());
  sio.ClearLog();
  EXPECT_TRUE(sio.Log().empty());
}

TEST_F(SuperIoTest, AModeLeftOpenByAnotherAgentShowsInTheProbe) {
  sio.SetConfigMode(true);
  OutB(kIndex, 0x07);
  OutB(kData, 0x0B);
  OutB(kIndex, 0x07);
  EXPECT_EQ(InB(kData), 0x0B);
  Enter();  // harmless while open: selects register 0x87
  EXPECT_TRUE(sio.InConfigMode());
  EXPECT_EQ(sio.SelectedIndex(), 0x87);
  EXPECT_EQ(sio.Log().front(), A::Out(kIndex, 0x07, true));
}

TEST_F(SuperIoTest, WideAccessesSplitIntoBytesAtConsecutivePorts) {
  Enter();
  sio.ClearLog();
  sio.Out(kIndex, 2, 0x4107);  // index 0x07, then device 0x41 on the data port
  EXPECT_EQ(sio.SelectedDevice(), 0x41);
  sio.Out(kIndex, 2, 0x9930);
  EXPECT_EQ(sio.Register(0x41, 0x30), 0x99);
  // Bytes beyond the data port fall outside the device: all ones, not logged.
  EXPECT_EQ(sio.In(kIndex, 4), 0xFFFF9930u);
  EXPECT_EQ(sio.In(kData, 2), 0xFF99u);
  sio.Out(kData, 4, 0x11223344);
  EXPECT_EQ(sio.Register(0x41, 0x30), 0x44);
  const std::vector<A> expected = {
      A::Out(kIndex, 0x07, true), A::Out(kData, 0x41, true), A::Out(kIndex, 0x30, true),
      A::Out(kData, 0x99, true),  A::In(kIndex, 0x30, true), A::In(kData, 0x99, true),
      A::In(kData, 0x99, true),   A::Out(kData, 0x44, true),
  };
  EXPECT_EQ(sio.Log(), expected);
}

// Reached through the platform's port space, as the driver's port accesses are.
TEST(SuperIoOnPlatform, AnswersThroughThePlatformPortSpace) {
  Platform platform;
  SuperIo sio;
  platform.AttachPort(&sio);
  EXPECT_EQ(platform.PortIn(kData, 1), 0xFFu);
  for (uint8_t v : {0x87, 0x87, 0x07}) platform.PortOut(kIndex, 1, v);
  platform.PortOut(kData, 1, 0x0B);
  platform.PortOut(kIndex, 1, 0xE6);
  platform.PortOut(kData, 1, 0x40);
  EXPECT_EQ(platform.PortIn(kData, 1), 0x40u);
  EXPECT_EQ(sio.Register(0x0B, 0xE6), 0x40);
  platform.PortOut(kIndex, 1, 0xAA);
  EXPECT_EQ(platform.PortIn(kData, 1), 0xFFu);
  EXPECT_EQ(sio.Log().size(), 10u);
  EXPECT_EQ(sio.Log()[0], A::In(kData, 0xFF, false));
  EXPECT_EQ(sio.Log()[7], A::In(kData, 0x40, true));
  // Neighbouring ports are not the device's.
  EXPECT_EQ(platform.PortIn(0x30, 1), 0xFFu);
  platform.PortOut(0x2D, 1, 0x87);
  EXPECT_EQ(sio.Log().size(), 10u);
  platform.DetachPort(&sio);
  EXPECT_EQ(platform.PortIn(kData, 1), 0xFFu);
  EXPECT_EQ(sio.Log().size(), 10u);
}

TEST(SuperIoFormat, DescribesAnAccessInWords) {
  EXPECT_EQ(FormatAccess(SuperIo::Access::Out(0x2E, 0x87, false)), "out 0x2E <- 0x87 (closed)");
  EXPECT_EQ(FormatAccess(SuperIo::Access::In(0x2F, 0x0B, true)), "in 0x2F -> 0x0B (open)");
}

}  // namespace
}  // namespace sim
