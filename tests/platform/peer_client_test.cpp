// The SMM communication transport, the firmware event triggers and the peer's client: what reaches a
// handler, what the client tells of the reply, and what it notices around the buffer.
#include "platform/peer_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/variable_interfaces.h"
#include "platform/platform.h"

namespace {

// Only has to differ from gVariableCommGuid, which the first test uses as a type without a
// handler.
constexpr EFI_GUID kHandlerType = {0xC3C3C3C3, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

// What the last call of the test handler saw, and what it writes.
struct Seen {
  // Kept for its address only: the client has released its buffer by the time a test looks, so do
  // not dereference it after SendTo.
  void* buffer = nullptr;
  UINTN size = 0;
  size_t calls = 0;
  long writeAt = 0;  // offset written with 0xEE (may lie outside the buffer)
  bool write = false;
};
// The handler is a plain function without captures, so it reports through this global; the
// fixture's constructor resets it before each test.
Seen gSeen;

EFI_STATUS EFIAPI TestHandler(EFI_HANDLE, const VOID*, VOID* buffer, UINTN* size) {
  gSeen.buffer = buffer;
  gSeen.size = *size;
  ++gSeen.calls;
  if (gSeen.write) static_cast<uint8_t*>(buffer)[gSeen.writeAt] = 0xEE;
  return EFI_SUCCESS;
}

// A new fixture is built for each test, so no test sees the platform, registration or call count
// of another.
class PeerClientTest : public testing::Test {
 protected:
  PeerClientTest() : platform_(Options()) {
    gSeen = {};
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_EQ(platform_.Smst()->SmiHandlerRegister(TestHandler, &kHandlerType, &handle_), EFI_SUCCESS);
  }
  // Static, since it runs in the initialiser of platform_, before the fixture's members exist.
  static sim::PlatformOptions Options() {
    sim::PlatformOptions o;
    o.extraSmramRegions = {0x2000};
    return o;
  }
  sim::Platform platform_;
  EFI_HANDLE handle_ = nullptr;
};

TEST_F(PeerClientTest, CommunicateHandsTheDataAreaAndItsLength) {
  // The message is the header followed by 20 data bytes. The checks below need sizeof header to
  // equal the offset of the data area.
  std::vector<uint8_t> message(sizeof(EFI_SMM_COMMUNICATE_HEADER) + 20, 0);
  EFI_SMM_COMMUNICATE_HEADER header = {kHandlerType, 20};
  std::memcpy(message.data(), &header, sizeof header);
  size_t size = message.size();
  EXPECT_EQ(platform_.Communicate(message.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(gSeen.buffer, message.data() + sizeof header);
  EXPECT_EQ(gSeen.size, 20u);
  EXPECT_EQ(size, message.size());

  size = message.size() - 1;  // MessageLength beyond what the caller holds
  EXPECT_EQ(platform_.Communicate(message.data(), &size), EFI_BAD_BUFFER_SIZE);
  // Still 1 from the first call: the message claiming 20 data bytes while the caller holds 19 was
  // refused before the handler ran.
  EXPECT_EQ(gSeen.calls, 1u);
  EXPECT_EQ(platform_.Communicate(nullptr, &size), EFI_INVALID_PARAMETER);
  // Only the GUID changes; the length of 20 still fits, so the lookup of the handler is what
  // fails.
  header.HeaderGuid = gVariableCommGuid;  // nobody listens there
  std::memcpy(message.data(), &header, sizeof header);
  EXPECT_EQ(platform_.Communicate(message.data()), EFI_NOT_FOUND);
}

TEST_F(PeerClientTest, PlacementsPutTheBufferWhereTheyName) {
  sim::PeerClient client(platform_);
  const std::vector<uint8_t> payload(24, 0x11);
  struct Case {
    sim::CommPlacement placement;
    bool inSmram;
    uintptr_t alignment;  // address modulo 8
  } cases[] = {{sim::CommPlacement::Normal, false, 0},
               {sim::CommPlacement::Unaligned, false, 4},
               {sim::CommPlacement::InSmram, true, 0},
               {sim::CommPlacement::Straddle, true, 0}};
  for (const Case& c : cases) {
    const sim::CommReply reply = client.SendTo(kHandlerType, payload, c.placement);
    EXPECT_EQ(reply.transport, EFI_SUCCESS);
    EXPECT_EQ(reply.buffer, payload);
    EXPECT_TRUE(reply.outsideUntouched);
    EXPECT_EQ(gSeen.size, payload.size());
    // InSmram answers true for a partial overlap: the straddling buffer has 8 of its 24 bytes
    // below SMRAM and 16 inside.
    EXPECT_EQ(platform_.InSmram(gSeen.buffer, payload.size()), c.inSmram);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(gSeen.buffer) % 8, c.alignment);
  }
  // Across the edge: the first 8 bytes lie below SMRAM, the rest inside.
  EXPECT_FALSE(platform_.InSmram(gSeen.buffer, 8));
  // gSeen still describes the last row of the table, so Straddle has to stay last for these edge
  // checks to mean anything.
  EXPECT_TRUE(platform_.InSmram(static_cast<uint8_t*>(gSeen.buffer) + 8, 1));
  // The client is still alive here, so the memory is returned after each send and not in its
  // destructor.
  EXPECT_EQ(platform_.LiveBootAllocations(), 0u) << "the client gives its memory back";
}

TEST_F(PeerClientTest, WritesNextToTheBufferAreNoticed) {
  sim::PeerClient client(platform_);
  const std::vector<uint8_t> payload(16, 0);
  gSeen.write = true;
  // Valid offsets are 0 to 15. The values cover a spot before the data, the first byte after it,
  // and one 54 bytes further on.
  for (long at : {-30L, 16L, 70L}) {
    gSeen.writeAt = at;
    EXPECT_FALSE(client.SendTo(kHandlerType, payload).outsideUntouched) << at;
  }
  // The last byte that belongs to the buffer: the write is allowed, and the reply has to carry it
  // back.
  gSeen.writeAt = 15;
  const sim::CommReply inside = client.SendTo(kHandlerType, payload);
  EXPECT_TRUE(inside.outsideUntouched);
  EXPECT_EQ(inside.buffer[15], 0xEE);
}

// An unaligned buffer starts at 4 modulo 8, so its first aligned offset is 4. With 12 bytes an
// 8-byte status fits in offsets 4 to 11; with 11 only 7 bytes remain and there is no status.
TEST_F(PeerClientTest, TheStatusWordIsReadFromTheAlignedStart) {
  sim::PeerClient client(platform_);
  std::vector<uint8_t> payload(12, 0);
  payload[4] = 0x2A;
  EXPECT_EQ(client.SendTo(kHandlerType, payload, sim::CommPlacement::Unaligned).status, 0x2Au);
  EXPECT_EQ(client.SendTo(kHandlerType, std::vector<uint8_t>(11, 0), sim::CommPlacement::Unaligned).status,
            std::nullopt);
}

TEST(FirmwareEvents, EachSignalRunsItsNotifications) {
  sim::Platform platform;
  static int readyToLock, readyToBoot, smmExitBootServices, exitBootServicesGroup;
  readyToLock = readyToBoot = smmExitBootServices = exitBootServicesGroup = 0;
  VOID* registration = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = platform.Smst();
  smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid,
                                  [](const EFI_GUID*, VOID*, EFI_HANDLE) EFIAPI -> EFI_STATUS { return ++readyToLock, EFI_SUCCESS; },
                                  &registration);
  smst->SmmRegisterProtocolNotify(&gEfiSmmReadyToBootProtocolGuid,
                                  [](const EFI_GUID*, VOID*, EFI_HANDLE) EFIAPI -> EFI_STATUS { return ++readyToBoot, EFI_SUCCESS; },
                                  &registration);
  smst->SmmRegisterProtocolNotify(&gEfiSmmExitBootServicesProtocolGuid,
                                  [](const EFI_GUID*, VOID*, EFI_HANDLE) EFIAPI -> EFI_STATUS {
                                    return ++smmExitBootServices, EFI_SUCCESS;
                                  },
                                  &registration);
  EFI_EVENT event = nullptr;
  platform.SystemTable()->BootServices->CreateEventEx(
      EVT_NOTIFY_SIGNAL, TPL_NOTIFY, [](EFI_EVENT, VOID*) EFIAPI { ++exitBootServicesGroup; }, nullptr,
      &gEfiEventExitBootServicesGuid, &event);
  platform.SignalSmmReadyToLock();
  EXPECT_EQ(readyToLock, 1);
  platform.SignalReadyToBoot();
  EXPECT_EQ(readyToBoot, 1);
  platform.SignalExitBootServices();
  EXPECT_EQ(smmExitBootServices, 1);
  EXPECT_EQ(exitBootServicesGroup, 1);
  platform.SignalSmmReadyToLock();
  EXPECT_EQ(readyToLock, 2) << "a repeated signal runs the notification again";
  EXPECT_EQ(readyToBoot + smmExitBootServices + exitBootServicesGroup, 3);
}

}  // namespace
