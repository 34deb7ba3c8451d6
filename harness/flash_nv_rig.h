// A driver instance with a flash-backed NV store and a volatile store, set up by the driver's own
// store set-up from a flash part that is one bank: the NV image is read from the flash part, served by
// FlashStoreAccess, and listed before the volatile store; scratch area and name index exist. Shared by the update tests and the
// flash benchmarks (header only, no test framework needed).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/core_state.h"
#include "core/name_index.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "platform/flash_provider.h"
#include "base/smm_pool.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "update/banks.h"
#include "update/scratch_area.h"
#include "update/set_variable_core.h"
#include "core/store_access.h"
#include "update/store_header.h"

namespace updatetest {

inline constexpr uint64_t kFlashBase = 0xFFC00000;
inline constexpr size_t kDefaultStoreSize = 0x10000;

// An erased bank of `size` bytes behind the store headers (no extended header), in use.
inline std::vector<uint8_t> EmptyBankImage(size_t size) {
  std::vector<uint8_t> image(size, 0xFF);
  WriteStoreHeaders(image.data(), size, size, BANK_STORED_IN_USE);
  return image;
}

class FlashNvRig {
 public:
  explicit FlashNvRig(size_t storeSize = kDefaultStoreSize) : FlashNvRig(EmptyBankImage(storeSize)) {}
  explicit FlashNvRig(std::vector<uint8_t> flashImage)
      : storeSize_(flashImage.size()), booted_(std::move(flashImage), OptionsFor(storeSize_)) {
    // The whole part is the one bank: the set-up loads it as start-up does.
    EFI_STATUS s = booted_.Boot();
    if (EFI_ERROR(s)) throw std::runtime_error("the flash rig did not boot: status " + std::to_string(s));
    booted_.part().ResetCounters();
  }

  VarDriver* d() { return booted_.d(); }
  sim::Platform& platform() { return booted_.platform(); }
  sim::FlashPart& part() { return booted_.part(); }
  VarStoreInfo* nv() { return booted_.NvStore(); }
  VarStoreInfo* vol() { return booted_.VolatileStore(); }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::vector<uint8_t>& data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    std::vector<uint8_t> copy = data;
    const uint64_t needingErase = part().Counters().bytesNeedingErase;
    EFI_STATUS s = SetVariableCore(d(), n.data(), &g, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
    if (part().Counters().bytesNeedingErase != needingErase) ++requestsNeedingErase_;
    return s;
  }
  // Set requests during which a program asked the flash part for a 1 where it held a 0 (a change
  // only an erase makes; the part keeps the 0). Programs only clear bits: tests assert this stays 0.
  uint64_t RequestsNeedingErase() const { return requestsNeedingErase_; }

  // The variable as the service reads it now.
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const EFI_GUID& guid,
                                          UINT32* attributes = nullptr) {
    std::vector<uint8_t> data(0x10000);
    UINTN size = data.size();
    UINT32 attrs = 0;
    if (GetVariableCore(d(), name.c_str(), &guid, &attrs, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
    if (attributes != nullptr) *attributes = attrs;
    data.resize(size);
    return data;
  }

  // The variable as a fresh start would read it from what the flash holds now.
  std::optional<std::vector<uint8_t>> GetFromFlash(const std::u16string& name, const EFI_GUID& guid) {
    return simtest::ReadBankVariable(std::vector<uint8_t>(part().Contents().begin(), part().Contents().end()), name,
                                     guid);
  }

  bool ImageEqualsFlash() { return std::equal(part().Contents().begin(), part().Contents().end(), NvImage()); }
  const UINT8* NvImage() { return nv()->base; }

 private:
  static harness::BootOptions OptionsFor(size_t size) {
    harness::BootOptions options;
    options.layout.storeSize = size;
    options.flashBase = kFlashBase;
    options.fullEntry = false;  // the store layers alone: the entry's own writes stay out of the counts
    return options;
  }

  uint64_t requestsNeedingErase_ = 0;
  size_t storeSize_;  // set before booted_, which takes the image
  harness::BootedPlatform booted_;
};

}  // namespace updatetest
