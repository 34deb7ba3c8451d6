// Arbitrary bytes as an EDK II variable store in both header forms (the first input byte chooses: bit 0
// the form, bit 1 a valid store header in place of the first bytes, its size field kept): walked from an exactly sized heap copy, so that AddressSanitizer sees any read outside the
// store, then handed over as the variable store HOB of the platform's HOB list. The writer checks what
// reaches SetVariable: a name terminated inside its SMRAM copy, data inside the store, no delete.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>

#include "base/smm_pool.h"
#include "core/pre_smm_import.h"
#include "driver_state.h"
#include "entry/constructor_list.h"
#include "harness/sim_driver.h"
#include "platform/platform.h"
#include "platform/pre_smm_variables.h"

namespace {

// One driver instance on its own platform, with the constructor list run, for the whole fuzzing run.
simtest::SimDriver& Booted() {
  static simtest::SimDriver instance;
  return instance;
}

size_t storeBytes = 0;

EFI_STATUS CheckWrite(VarDriver*, CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == 0 || data == nullptr || attributes == 0) __builtin_trap();
  if (dataSize > storeBytes) __builtin_trap();
  size_t n = 0;
  while (name[n] != 0) ++n;  // AddressSanitizer catches a name that runs out of its copy
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < dataSize; ++i) sum = static_cast<uint8_t>(sum + static_cast<const uint8_t*>(data)[i]);
  (void)sum;
  return (n & 1) != 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  simtest::SimDriver& instance = Booted();
  const bool authenticated = (data[0] & 1) != 0;
  const bool validHeader = (data[0] & 2) != 0;
  ++data;
  --size;
  storeBytes = size;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  if (validHeader && size >= VARIABLE_STORE_HEADER_SIZE) {
    const EFI_GUID& signature = authenticated ? sim::kEdkAuthenticatedVariableGuid : sim::kEdkVariableGuid;
    std::memcpy(exact.get(), &signature, sizeof signature);
    exact[VARIABLE_STORE_FORMAT_OFFSET] = sim::kEdkFormatted;
    exact[VARIABLE_STORE_STATE_OFFSET] = sim::kEdkHealthy;
  }
  if (size >= VARIABLE_STORE_HEADER_SIZE) StoreHeaderState(exact.get());
  const size_t pool = instance.platform().LiveSmmAllocations();
  ImportVariableStore(instance.d(), exact.get(), size, authenticated ? &AuthenticatedVariableHeader : &PlainVariableHeader,
                      CheckWrite);

  sim::HobListBuilder& hobs = instance.platform().Hobs();
  hobs.Clear();
  if (size + 24 <= 0xFFF8) {
    hobs.AddGuidHob(authenticated ? sim::kEdkAuthenticatedVariableGuid : sim::kEdkVariableGuid, exact.get(), size);
    ImportVariableStoreHob(instance.d(), CheckWrite);
  }
  if (instance.platform().LiveSmmAllocations() != pool) __builtin_trap();
  return 0;
}
