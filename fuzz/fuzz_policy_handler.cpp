// Arbitrary bytes as a sequence of "VCPC" requests to the policy SMI handler (each a 16-bit length
// and that many bytes, in a buffer of exactly that size outside SMRAM), then writes checked against
// the policies that got in and a paged dump of the table. Every input starts from a snapshot of the
// same constructed instance (SMRAM and the driver state), restored after each run, so a policy never
// outlives the input that registered it; AddressSanitizer sees every buffer exactly sized. Checked at
// the end: nothing was written into free SMRAM, and the policy engine's teardown gives back every SMM
// allocation the requests made it take (its SMI handler stays registered, so that the snapshot can be
// restored). Once, on an instance of its own, the whole teardown is checked to leave no SMM allocation.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "entry/constructor_list.h"
#include "platform/platform.h"
#include "smm/variable_policy.h"

namespace {

constexpr EFI_GUID kProbeGuids[] = {
    {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}},
    {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}},
};
const CHAR16* const kProbeNames[] = {u"Boot0001", u"Boot00ff", u"A", u"", u"HwErrRecSupport"};

void Dispatch(sim::Platform& platform, const uint8_t* bytes, size_t size) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(buffer.get(), bytes, size);
  platform.DispatchSmi(gVarCheckPolicyMmiGuid, buffer.get(), size);
}

void DumpEveryPage(sim::Platform& platform) {
  std::vector<uint8_t> request(kPolicyDumpMinimumBuffer, 0);
  const uint32_t head[3] = {VAR_CHECK_POLICY_COMM_SIG, VAR_CHECK_POLICY_COMM_REVISION, VAR_CHECK_POLICY_COMMAND_DUMP};
  for (uint32_t page = 0; page < 8; ++page) {
    std::memcpy(request.data(), head, sizeof head);
    std::memcpy(request.data() + kPolicyCommHeadSize, &page, sizeof page);
    platform.DispatchSmi(gVarCheckPolicyMmiGuid, request.data(), request.size());
    if (page > 0 && request[32] == 0) break;
  }
}

sim::PlatformOptions Options() {
  sim::PlatformOptions options;
  options.timerReadyHob = true;
  options.smramSize = 1u << 20;
  return options;
}

// Frees what the policy engine holds (its table, dump cache and request copy) but leaves its SMI
// handler registered.
void ReleasePolicyMemory(VarDriver* d) {
  void* const handle = d->access.policy.mmiHandle;
  d->access.policy.mmiHandle = nullptr;
  PolicyEngineTearDown(d);
  d->access.policy.mmiHandle = handle;
}

struct Instance {
  std::unique_ptr<sim::Platform> platform;
  VarDriver* d = nullptr;
  std::shared_ptr<const sim::Platform::MemoryState> constructed;
  size_t engineReleased = 0;  // live SMM allocations once the engine gave back its memory
};

Instance& Constructed(bool fresh) {
  static Instance instance = [] {
    // The whole teardown gives back every SMM allocation the constructors took.
    sim::Platform platform(Options());
    VarDriver* d = static_cast<VarDriver*>(platform.AllocateImageData(sizeof(VarDriver)));
    SmmGlueConstructor(d, platform.ImageHandle(), platform.SystemTable());
    SmmGlueTeardown(d);
    platform.FreeImageData(d);
    if (platform.LiveSmmAllocations() != 0 || platform.FirstWrittenFreeSmramByte().has_value()) __builtin_trap();
    return Instance{};
  }();
  if (instance.platform == nullptr || fresh) {
    instance.platform.reset();
    instance.platform = std::make_unique<sim::Platform>(Options());
    instance.d = static_cast<VarDriver*>(instance.platform->AllocateImageData(sizeof(VarDriver)));
    SmmGlueConstructor(instance.d, instance.platform->ImageHandle(), instance.platform->SystemTable());
    instance.constructed = instance.platform->SaveMemory();
    ReleasePolicyMemory(instance.d);
    instance.engineReleased = instance.platform->LiveSmmAllocations();
    if (!instance.platform->RestoreMemory(*instance.constructed)) __builtin_trap();
  }
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Instance& instance = Constructed(false);
  sim::Platform& platform = *instance.platform;
  VarDriver* d = instance.d;

  size_t at = 0;
  while (size - at >= 2) {
    size_t length = static_cast<size_t>(data[at] | data[at + 1] << 8) & 0x7FFF;
    at += 2;
    if (length > size - at) length = size - at;
    Dispatch(platform, data + at, length);
    at += length;
  }
  // The table may hold anything the handler accepted; matching every probe must stay inside it.
  // Lock types that read variables find none: this instance has no stores.
  for (const EFI_GUID& guid : kProbeGuids) {
    for (const CHAR16* name : kProbeNames) {
      ValidateSetVariable(d, name, &guid, 0x07, 4, "abcd");
      ValidateSetVariable(d, name, &guid, 0, 0, nullptr);
    }
  }
  DumpEveryPage(platform);
  if (platform.FirstWrittenFreeSmramByte().has_value()) __builtin_trap();
  // The engine gives back every SMM allocation the requests made it take.
  ReleasePolicyMemory(d);
  if (platform.LiveSmmAllocations() != instance.engineReleased || platform.FirstWrittenFreeSmramByte().has_value())
    __builtin_trap();
  if (!platform.RestoreMemory(*instance.constructed)) Constructed(true);
  return 0;
}
