// Arbitrary bytes as the communication handler's buffer, of any length, on a service booted through the
// module entry with a few variables: 8-aligned or 4 past a boundary in an exactly sized heap block (so
// that AddressSanitizer sees any access past its end), inside SMRAM, or across an SMRAM edge. The first
// input byte chooses the placement and may put a valid function code in front. Checked each run: no
// crash, nothing written outside the buffer, a buffer in SMRAM left alone, every SMM allocation given
// back (but for a property or lock that got in) and every boot-services one, no write into free SMRAM
// (memory the handler was not given, or gave back). Every input meets the same service: after each run
// the snapshot taken right after the boot is restored (SMRAM, the flash part, the peer's images and the
// driver state), and the service is booted again only when the snapshot cannot be restored.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "driver_state.h"
#include "fuzz_certificate_seeds.h"
#include "harness/booted_platform.h"
#include "platform/peer_client.h"
#include "smm/variable_comm_handler.h"

namespace {

using fuzzseed::Check;

constexpr EFI_GUID kVendor = {0x5A3F1C20, 0x7B44, 0x4E0D, {0x9A, 0x61, 0x13, 0x57, 0x9B, 0xDF, 0x24, 0x68}};
constexpr size_t kLargestBuffer = 0x8000;
constexpr size_t kHeader = sizeof(EFI_SMM_COMMUNICATE_HEADER);

struct Service {
  std::unique_ptr<harness::BootedPlatform> booted;
  size_t smmBaseline = 0;
  size_t bootBaseline = 0;
  std::shared_ptr<const harness::BootedPlatform::Snapshot> snapshot;  // right after the boot and the writes
};

Service& Booted(bool fresh) {
  static Service service;
  if (service.booted == nullptr || fresh) {
    service.booted.reset();
    harness::BootOptions options;
    options.layout.storeSize = 0x10000;
    options.smramSize = 3u << 20;  // small, so that checking its free part each run stays cheap
    options.platform.extraSmramRegions = {2 * kLargestBuffer};
    service.booted = std::make_unique<harness::BootedPlatform>(harness::FormattedFlash(options.layout), options);
    if (EFI_ERROR(service.booted->Boot())) __builtin_trap();
    sim::PeerClient& client = service.booted->Client();
    const uint8_t data[] = {1, 2, 3, 4};
    client.SetVariable(u"Alpha", kVendor, 0x07, data);
    client.SetVariable(u"Beta", kVendor, 0x03, std::span<const uint8_t>(data, 1));
    client.SetVariable(u"Gamma", kVendor, 0x06, data);
    service.smmBaseline = service.booted->platform().LiveSmmAllocations();
    service.bootBaseline = service.booted->platform().LiveBootAllocations();
    service.snapshot = service.booted->TakeSnapshot();
  }
  return service;
}

// True when the buffer held a variable-property set or a lock request, at the aligned start where the
// handler reads it, and the handler answered success.
bool KeepsWhatItRegistered(const uint8_t* buffer, const std::vector<uint8_t>& sent) {
  const size_t skip = (VAR_COMM_ALIGNMENT - reinterpret_cast<uintptr_t>(buffer) % VAR_COMM_ALIGNMENT) % VAR_COMM_ALIGNMENT;
  if (sent.size() < skip + sizeof(uint64_t)) return false;
  uint64_t code, status;
  std::memcpy(&code, sent.data() + skip, sizeof code);
  std::memcpy(&status, buffer + skip, sizeof status);
  return (code == VAR_COMM_VARIABLE_PROPERTY_SET || code == VAR_COMM_REQUEST_TO_LOCK) && status == EFI_SUCCESS;
}

}  // namespace

// The small requests of every function code are committed seeds; the one generated here is a
// SetVariable near the largest buffer, so that mutation reaches every buffer size.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzseed::Bytes large = {0};
  const fuzzseed::Bytes request = sim::SetVariableRequest(u"Large", kVendor, 0x07, fuzzseed::Bytes(0x7000, 0x5A));
  large.insert(large.end(), request.begin(), request.end());
  fuzzseed::WriteSeeds(*argc, *argv, {large});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kLargestBuffer) return 0;
  Service& service = Booted(false);
  sim::Platform& platform = service.booted->platform();
  const uint8_t control = data[0];
  std::vector<uint8_t> payload(data + 1, data + size);
  // Bit 3: a function code of the table in front, so that the handlers' own rules get most runs.
  if ((control & 0x08) != 0 && payload.size() >= 8) {
    const uint64_t code = VAR_COMM_GET_VARIABLE + (payload[0] % 10);
    std::memcpy(payload.data(), &code, sizeof code);
  }

  bool storedState = false;
  switch (control & 0x03) {
    case 0:
    case 1: {
      // Header and buffer in one exactly sized block; 4 bytes in front make the buffer start 4 past a boundary.
      const size_t front = (control & 0x03) == 1 ? 4 : 0;
      const size_t total = front + kHeader + payload.size();
      std::unique_ptr<uint8_t[]> block(new uint8_t[total]);
      std::memset(block.get(), 0x5C, front);
      EFI_SMM_COMMUNICATE_HEADER header = {gVariableCommGuid, payload.size()};
      std::memcpy(block.get() + front, &header, sizeof header);
      if (!payload.empty()) std::memcpy(block.get() + front + kHeader, payload.data(), payload.size());
      size_t commSize = kHeader + payload.size();
      platform.Communicate(block.get() + front, &commSize);
      storedState = KeepsWhatItRegistered(block.get() + front + kHeader, payload);
      for (size_t i = 0; i < front; ++i) Check(block[i] == 0x5C);
      Check(std::memcmp(block.get() + front, &header, sizeof header) == 0);
      break;
    }
    default: {
      // Across the edge the first 8 bytes lie below SMRAM, so only a longer buffer reaches into it.
      const bool inside = (control & 0x03) == 2;
      const sim::CommReply reply =
          service.booted->Client().Send(payload, inside ? sim::CommPlacement::InSmram : sim::CommPlacement::Straddle);
      Check(reply.outsideUntouched);
      if (inside || payload.size() > 8) Check(reply.buffer == payload);
      break;
    }
  }
  // A property or a lock that got in holds its SMM memory for the life of the platform.
  if (!storedState) Check(platform.LiveSmmAllocations() == service.smmBaseline);
  Check(!platform.FirstWrittenFreeSmramByte().has_value());
  Check(platform.LiveBootAllocations() == service.bootBaseline);
  if (!service.booted->Restore(*service.snapshot)) Booted(true);
  return 0;
}
