// A driver instance with a flash-backed NV store and a volatile store, set up the way start-up
// will: the NV image is read from the flash part, served by FlashStoreAccess, scanned, and listed
// before the volatile store; scratch area and name index exist. Shared by the update tests and the
// flash benchmarks (header only, no test framework needed).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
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
#include "harness/sim_driver.h"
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
      : part_(kFlashBase, std::move(flashImage)), flash_(sim_.platform(), part_) {
    VarDriver* d = sim_.d();
    CoreStateInit(d);
    size_t size = part_.Size();
    ScratchAreaSetUp(d, static_cast<UINT32>(std::max<size_t>(size, 0x10000)));
    nvImage_ = static_cast<UINT8*>(AllocateSmramPages(d, EFI_SIZE_TO_PAGES(size)));
    std::memcpy(nvImage_, part_.Contents().data(), size);
    volImage_ = static_cast<UINT8*>(AllocateSmramPages(d, EFI_SIZE_TO_PAGES(VOLATILE_STORE_SIZE)));
    std::memset(volImage_, 0xFF, VOLATILE_STORE_SIZE);
    FlashStoreAccessSetUp(d, flash_.Provider().Interface(), kFlashBase, 0, nvImage_);

    StoreList& list = d->core.storeList;
    VarStoreInfo& nv = list.stores[0];
    nv.base = nvImage_;
    nv.size = size;
    nv.flags = STORE_NV;
    nv.firstRecordOffset = StoreHeaderLength(nvImage_) + FFS_FILE_HEADER_SIZE;
    nv.ops = &d->update.flashStoreAccess.operations;
    StoreReset(&nv);
    ScanStoreEnd(&nv);
    VarStoreInfo& vol = list.stores[1];
    vol.base = volImage_;
    vol.size = VOLATILE_STORE_SIZE;
    vol.flags = 0;
    vol.firstRecordOffset = 0;
    vol.ops = &MemoryStoreAccess;
    StoreReset(&vol);
    ScanStoreEnd(&vol);
    list.count = 2;
    list.nvStore = &nv;
    list.volatileStore = &vol;
    if (IndexCreate(d) == EFI_SUCCESS) IndexRebuild(d);
    part_.ResetCounters();
  }
  ~FlashNvRig() {
    VarDriver* d = sim_.d();
    IndexDestroy(d);
    ScratchAreaRelease(d);
    FreeSmramPages(d, nvImage_, EFI_SIZE_TO_PAGES(part_.Size()));
    FreeSmramPages(d, volImage_, EFI_SIZE_TO_PAGES(VOLATILE_STORE_SIZE));
  }

  VarDriver* d() { return sim_.d(); }
  sim::Platform& platform() { return sim_.platform(); }
  sim::FlashPart& part() { return part_; }
  VarStoreInfo* nv() { return sim_.d()->core.storeList.nvStore; }
  VarStoreInfo* vol() { return sim_.d()->core.storeList.volatileStore; }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                 const std::vector<uint8_t>& data) {
    std::u16string n = name;
    EFI_GUID g = guid;
    std::vector<uint8_t> copy = data;
    const uint64_t needingErase = part_.Counters().bytesNeedingErase;
    EFI_STATUS s = SetVariableCore(d(), n.data(), &g, attributes, copy.size(), copy.empty() ? nullptr : copy.data());
    if (part_.Counters().bytesNeedingErase != needingErase) ++requestsNeedingErase_;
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
    return simtest::ReadBankVariable(std::vector<uint8_t>(part_.Contents().begin(), part_.Contents().end()), name,
                                     guid);
  }

  bool ImageEqualsFlash() const { return std::equal(part_.Contents().begin(), part_.Contents().end(), nvImage_); }
  const UINT8* NvImage() const { return nvImage_; }

 private:
  simtest::SimDriver sim_;
  sim::FlashPart part_;
  sim::PlatformFlash flash_;
  UINT8* nvImage_ = nullptr;
  UINT8* volImage_ = nullptr;
  uint64_t requestsNeedingErase_ = 0;
};

}  // namespace updatetest
