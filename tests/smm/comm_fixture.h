// A service booted through the module entry with its peer, reached as the OS reaches it: through the
// communication buffer. The platform has one extra SMRAM region, so that a test can place a buffer in
// SMRAM or across its edge.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/peer_client.h"

namespace commtest {

inline constexpr EFI_GUID kVendor = {0x5A3F1C20, 0x7B44, 0x4E0D, {0x9A, 0x61, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
inline constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kNvBootOnly = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr size_t kTestRegionSize = 0x10000;

harness::BootOptions CommBootOptions();

class CommTest : public testing::Test {
 protected:
  CommTest();

  harness::BootedPlatform& booted() { return booted_; }
  sim::Platform& platform() { return booted_.platform(); }
  sim::PeerClient& client() { return booted_.Client(); }
  VarDriver* d() { return booted_.d(); }

  // Both stores and the flash, byte for byte: what a refused request must leave as it was.
  std::vector<uint8_t> Stores();
  // Sends the bytes and checks what every request must keep: nothing written around the buffer and
  // every SMM allocation of the request given back.
  sim::CommReply Send(const std::vector<uint8_t>& bytes, sim::CommPlacement placement = sim::CommPlacement::Normal);

  harness::BootedPlatform booted_;
};

// Little-endian field access on request bytes.
template <typename T>
void PutAt(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace commtest
