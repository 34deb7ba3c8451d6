// SMRAM and its map, the SMM and boot-services pool and pages with their accounting, and the
// buffer-validation service that keeps callers out of SMRAM.
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <stdexcept>

#include "platform/platform_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace sim {

using detail::AlignUp;
using detail::kImageAlignment;
using detail::kPoolAlignment;
using detail::kSmramAlignment;

namespace detail {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define SMMVAR_ASAN_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SMMVAR_ASAN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without AddressSanitizer the arguments are still evaluated and discarded, so a caller's
// variables count as used.
#define SMMVAR_ASAN_POISON(p, n) ((void)(p), (void)(n))
#define SMMVAR_ASAN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

// Host blocks of platforms that are gone, kept for the next platform of the same size: a process that
// boots thousands of platforms (the power-loss harness) then fills resident memory instead of mapping
// and faulting in fresh pages every time. Every new platform fills its SMRAM afresh either way. Under
// AddressSanitizer a kept block is poisoned until it is handed out again, so that a stale pointer into
// a dead platform's SMRAM is still caught.
constexpr size_t kKeptSmramBlocks = 4;

// A released block with the size it was allocated with. A block only serves a request for exactly
// that size.
struct KeptBlock {
  uint8_t* block;
  size_t size;
};

// Guards gKept and gKeptCount, which all platforms of the process share.
std::mutex gKeptMutex;
// Only the first gKeptCount entries are valid, and their order means nothing.
std::array<KeptBlock, kKeptSmramBlocks> gKept{};
size_t gKeptCount = 0;

}  // namespace

// Prefers a kept block of exactly this size and asks the host only when there is none. Failure is
// reported by exception, so callers need no null check.
uint8_t* AllocateSmramBlock(size_t size) {
  {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    for (size_t i = 0; i < gKeptCount; ++i) {
      if (gKept[i].size != size) continue;
      uint8_t* block = gKept[i].block;
      // The last entry fills the gap: with three blocks kept and a match at index 0, entry 2 moves
      // to slot 0 and the count drops to 2.
      gKept[i] = gKept[--gKeptCount];
      // Must come before the block is returned, because the caller's first write to it would
      // otherwise be reported.
      SMMVAR_ASAN_UNPOISON(block, size);
      return block;
    }
  }
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(kSmramAlignment, size));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// Keeps the block while a slot is free. The size must be the one passed to AllocateSmramBlock,
// since later requests are matched against it.
void ReleaseSmramBlock(uint8_t* block, size_t size) {
  {
    std::lock_guard<std::mutex> lock(gKeptMutex);
    if (gKeptCount < kKeptSmramBlocks) {
      gKept[gKeptCount++] = {block, size};
      // Done while the lock is held: after it is dropped another thread may take and unpoison this
      // block, and poisoning it then would hit memory in use.
      SMMVAR_ASAN_POISON(block, size);
      return;
    }
  }
  std::free(block);
}

}  // namespace detail

// Lays out one host block as guard, region, guard. With a guard of 4096 bytes, a size of 5000 is
// rounded to 8192 and the block takes 16384 bytes.
void Platform::MapSmramRegion(size_t size) {
  // The minimum of 1 gives a request for zero bytes one whole page instead of an empty region.
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kSmramAlignment);
  const size_t guard = options_.smramGuardSize;
  const size_t blockSize = guard + rounded + guard;
  uint8_t* block = detail::AllocateSmramBlock(blockSize);
  // Fills the guards as well as the region, and overwrites what an earlier platform left in a
  // reused block.
  FillFresh(block, blockSize);
  // Both the block start and the region base are stored: the host block can only be released by
  // its start and full size, while address checks need the base behind the guard.
  smramRegions_.push_back({block, block + guard, rounded, blockSize});
  // The map describes SMRAM by its host address, used for both the physical and the CPU start, so
  // map addresses can be dereferenced directly.
  const uint64_t address = reinterpret_cast<uint64_t>(block + guard);
  smramMap_.push_back({address, address, rounded, EFI_SMRAM_CLOSED | EFI_CACHEABLE | EFI_ALLOCATED});
}

// True if at least one byte of the range lies in a region. The guards do not count as SMRAM, and
// an empty range is judged by its address alone.
bool Platform::InSmram(const void* address, size_t size) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (size != 0 && a + (size - 1) < a) return true;  // wraps: covers the whole top of the address space
  for (const SmramRegion& r : smramRegions_) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(r.base);
    const uintptr_t end = base + r.size;
    // Compares with the last byte, not one past it, so a range ending at the top of the address
    // space does not wrap. For a region from 0x1000 to 0x2000, address 0xFFF with size 1 misses it
    // and with size 2 overlaps.
    const bool overlaps = size == 0 ? (a >= base && a < end) : (a < end && a + (size - 1) >= base);
    if (overlaps) return true;
  }
  return false;
}

// Points into the lower guard, so the limit keeps the result inside the host block. An unknown
// region index also throws std::out_of_range, through at().
uint8_t* Platform::MemoryBelowSmram(size_t region, size_t bytes) const {
  if (bytes > options_.smramGuardSize) throw std::out_of_range("more bytes than the memory below SMRAM holds");
  return smramRegions_.at(region).base - bytes;
}

// The first byte after the region, where the upper guard starts; only smramGuardSize bytes from
// here belong to the block.
uint8_t* Platform::MemoryAboveSmram(size_t region) const {
  const SmramRegion& r = smramRegions_.at(region);
  return r.base + r.size;
}

uint8_t* Platform::FillFresh(void* p, size_t n) const {
  std::memset(p, options_.fillPattern, n);
  return static_cast<uint8_t*>(p);
}

// First fit over smramFree_, which maps each hole's offset from smram_ to its length. Recording
// the allocation and setting its contents are left to the caller; null means that no hole is large
// enough.
void* Platform::SmramAllocate(size_t size, size_t alignment) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(smram_);
  for (auto it = smramFree_.begin(); it != smramFree_.end(); ++it) {
    const size_t start = it->first;
    const size_t length = it->second;
    // Rounds the host address and not the offset, so the result is aligned however smram_ itself
    // lies.
    const size_t aligned = AlignUp(base + start, alignment) - base;
    // The order matters: each test ensures that the subtraction in the next one cannot wrap.
    if (aligned < start || aligned - start > length || length - (aligned - start) < size) continue;
    // With smram_ page-aligned, a hole at 0x10 of length 0x100 asked for 0x80 bytes aligned to
    // 0x40 yields offset 0x40, leaving 0x30 bytes in front and a tail of 0x50 at 0xC0.
    const size_t tail = length - (aligned - start) - size;
    // Erasing invalidates the iterator, which is why start and length were copied first. Up to two
    // smaller holes then replace the old one.
    smramFree_.erase(it);
    if (aligned > start) smramFree_[start] = aligned - start;
    if (tail != 0) smramFree_[aligned + size] = tail;
    return smram_ + aligned;
  }
  return nullptr;
}

// Puts a range back and merges it with the holes touching it, so that free space does not stay
// split. It checks nothing itself: callers must first find the address and size in their own
// records.
void Platform::SmramRelease(void* address, size_t size) {
  size_t start = static_cast<uint8_t*>(address) - smram_;
  size_t length = size;
  // Restoring the pattern is what lets FirstWrittenFreeSmramByte notice a later write through a
  // stale pointer.
  FillFresh(address, size);
  auto next = smramFree_.lower_bound(start);
  if (next != smramFree_.end() && start + length == next->first) {
    length += next->second;
    next = smramFree_.erase(next);
  }
  if (next != smramFree_.begin()) {
    auto prev = std::prev(next);
    // Freeing 0x20 bytes at 0x40 between a hole of 0x40 at 0 and one of 0x20 at 0x60 leaves a
    // single hole of 0x80 at 0.
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      smramFree_.erase(prev);
    }
  }
  smramFree_[start] = length;
}

size_t Platform::LiveSmmAllocations() const { return smmLive_.size(); }

// Finds the lowest changed byte in the holes, as an offset from smram_. It relies on free memory
// holding the fill pattern, so a write of that same value goes unnoticed.
std::optional<size_t> Platform::FirstWrittenFreeSmramByte() const {
  uint8_t pattern[4096];
  std::memset(pattern, options_.fillPattern, sizeof pattern);
  for (const auto& [start, length] : smramFree_) {
    const uint8_t* p = smram_ + start;
    for (size_t at = 0; at < length; at += sizeof pattern) {
      const size_t n = std::min(sizeof pattern, length - at);
      // Whole chunks are compared first; the search byte by byte runs only in a chunk known to
      // differ.
      if (std::memcmp(p + at, pattern, n) == 0) continue;
      for (size_t i = 0; i < n; ++i) {
        if (p[at + i] != options_.fillPattern) return start + at + i;
      }
    }
  }
  return std::nullopt;
}

// Adds up rounded sizes, so a one-byte pool request counts as 16. Image data is recorded elsewhere
// and is not included.
size_t Platform::LiveSmmBytes() const {
  size_t total = 0;
  for (const auto& [address, allocation] : smmLive_) total += allocation.size;
  return total;
}

size_t Platform::LiveBootAllocations() const { return bootLive_.size(); }

size_t Platform::LiveBootBytes() const {
  size_t total = 0;
  for (const auto& [address, allocation] : bootLive_) total += allocation.size;
  return total;
}

// Shares SMRAM with the pool but is recorded in imageData_, so it neither uses up
// smmAllocationsLeft_ nor shows in the live counts. The memory starts zeroed, not patterned.
void* Platform::AllocateImageData(size_t size) {
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kImageAlignment);
  void* p = SmramAllocate(rounded, kImageAlignment);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  imageData_[reinterpret_cast<uintptr_t>(p)] = rounded;
  return p;
}

void Platform::FreeImageData(void* data) {
  auto it = imageData_.find(reinterpret_cast<uintptr_t>(data));
  if (it == imageData_.end()) {
    ++invalidFrees_;
    return;
  }
  SmramRelease(data, it->second);
  imageData_.erase(it);
}

// The memory type is ignored. The output is cleared early, so each later failure leaves the caller
// with null.
EFI_STATUS Platform::SmmAllocatePool(EFI_MEMORY_TYPE, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // An unset limit means unlimited. Pool and page requests draw on the same budget, and only
  // successful ones reduce it.
  if (smmAllocationsLeft_ && *smmAllocationsLeft_ == 0) return EFI_OUT_OF_RESOURCES;
  // Checked before rounding, because a size near the top of its range would wrap to a tiny one.
  if (size > options_.smramSize) return EFI_OUT_OF_RESOURCES;
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kPoolAlignment);
  void* p = SmramAllocate(rounded, kPoolAlignment);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, rounded);
  // The flag marks a pool allocation, so that SmmFreePages refuses it.
  smmLive_[reinterpret_cast<uintptr_t>(p)] = {rounded, false};
  ++smmAllocationCount_;
  if (smmAllocationsLeft_) --*smmAllocationsLeft_;
  *buffer = p;
  return EFI_SUCCESS;
}

// Accepts only the exact start of a live pool allocation. Anything else, a second free included,
// is counted in invalidFrees_ and changes nothing.
EFI_STATUS Platform::SmmFreePool(VOID* buffer) {
  auto it = smmLive_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == smmLive_.end() || it->second.pages) {
    ++invalidFrees_;
    return EFI_INVALID_PARAMETER;
  }
  SmramRelease(buffer, it->second.size);
  smmLive_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  if (smmAllocationsLeft_ && *smmAllocationsLeft_ == 0) return EFI_OUT_OF_RESOURCES;
  // Bounding the count first keeps the multiplication below from wrapping.
  if (pages > options_.smramSize / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t size = pages * EFI_PAGE_SIZE;
  void* p = SmramAllocate(size, EFI_PAGE_SIZE);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, size);
  smmLive_[reinterpret_cast<uintptr_t>(p)] = {size, true};
  ++smmAllocationCount_;
  if (smmAllocationsLeft_) --*smmAllocationsLeft_;
  *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}

// Frees whole allocations only: returning one page of a three-page run is refused and counted as
// invalid.
EFI_STATUS Platform::SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = smmLive_.find(static_cast<uintptr_t>(memory));
  if (it == smmLive_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    ++invalidFrees_;
    return EFI_NOT_FOUND;
  }
  SmramRelease(reinterpret_cast<void*>(memory), it->second.size);
  smmLive_.erase(it);
  return EFI_SUCCESS;
}

// ---- Boot-services memory -------------------------------------------------------------------------

EFI_STATUS Platform::BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  *buffer = nullptr;
  // Rounding a size this close to the top of the address space would wrap to a tiny block.
  if (size > SIZE_MAX - kPoolAlignment) return EFI_OUT_OF_RESOURCES;
  const size_t rounded = AlignUp(std::max<size_t>(size, 1), kPoolAlignment);
  void* p = std::aligned_alloc(kPoolAlignment, rounded);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, rounded);
  bootLive_[reinterpret_cast<uintptr_t>(p)] = {rounded, false, type};
  *buffer = p;
  return EFI_SUCCESS;
}

// The lookup in bootLive_ comes first, so std::free only sees addresses that are recorded as live.
EFI_STATUS Platform::BsFreePool(VOID* buffer) {
  auto it = bootLive_.find(reinterpret_cast<uintptr_t>(buffer));
  if (buffer == nullptr || it == bootLive_.end() || it->second.pages) {
    ++invalidFrees_;
    return EFI_INVALID_PARAMETER;
  }
  std::free(buffer);
  bootLive_.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  // A page count whose byte size does not fit a size_t would wrap to a small run.
  if (pages > SIZE_MAX / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  const size_t size = pages * EFI_PAGE_SIZE;
  void* p = std::aligned_alloc(EFI_PAGE_SIZE, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  FillFresh(p, size);
  bootLive_[reinterpret_cast<uintptr_t>(p)] = {size, true, memoryType};
  *memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = bootLive_.find(static_cast<uintptr_t>(memory));
  if (it == bootLive_.end() || !it->second.pages || it->second.size != pages * EFI_PAGE_SIZE) {
    ++invalidFrees_;
    return EFI_NOT_FOUND;
  }
  std::free(reinterpret_cast<void*>(memory));
  bootLive_.erase(it);
  return EFI_SUCCESS;
}

std::optional<EFI_MEMORY_TYPE> Platform::BootMemoryTypeOf(const void* address, size_t size) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(address);
  auto it = bootLive_.upper_bound(a);
  if (it == bootLive_.begin()) return std::nullopt;
  --it;
  if (size > it->second.size || a - it->first > it->second.size - size) return std::nullopt;
  return it->second.type;
}

const char* MemoryTypeName(EFI_MEMORY_TYPE type) {
  static const char* const kNames[] = {
      "EfiReservedMemoryType", "EfiLoaderCode",          "EfiLoaderData",           "EfiBootServicesCode",
      "EfiBootServicesData",   "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory",
  };
  return static_cast<size_t>(type) < std::size(kNames) ? kNames[type] : "unknown";
}

// ---- SMM access protocol (SMRAM map) and buffer validation ----------------------------------------

EFI_STATUS EFIAPI Platform::SmmAccessOpen(EFI_SMM_ACCESS2_PROTOCOL* self) {
  if (self->LockState) return EFI_ACCESS_DENIED;
  self->OpenState = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::SmmAccessClose(EFI_SMM_ACCESS2_PROTOCOL* self) {
  self->OpenState = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::SmmAccessLock(EFI_SMM_ACCESS2_PROTOCOL* self) {
  self->LockState = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Platform::SmmAccessGetCapabilities(const EFI_SMM_ACCESS2_PROTOCOL* self, UINTN* size,
                                              EFI_SMRAM_DESCRIPTOR* map) {
  if (self == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const Platform* p = reinterpret_cast<const SmmAccessWithOwner*>(self)->owner;
  const size_t needed = p->smramMap_.size() * sizeof(EFI_SMRAM_DESCRIPTOR);
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(map, p->smramMap_.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::CheckBuffer(const void* buffer, size_t size) const {
  if (buffer == nullptr || size == 0) return EFI_INVALID_PARAMETER;
  const uintptr_t a = reinterpret_cast<uintptr_t>(buffer);
  // Tested before InSmram, which would answer true for a wrapping range and so give the wrong
  // status.
  if (a + (size - 1) < a) return EFI_INVALID_PARAMETER;
  if (InSmram(buffer, size)) return kBufferInSmramStatus;
  return EFI_SUCCESS;
}

// CheckBuffer alone leaves no trace; this entry point also logs each call, refused ones included,
// while recording is on.
EFI_STATUS Platform::ValidateBuffer(const VOID* buffer, UINTN size) {
  const EFI_STATUS answer = CheckBuffer(buffer, size);
  if (recordBufferValidation_) bufferValidationCalls_.push_back({reinterpret_cast<uint64_t>(buffer), size, answer});
  return answer;
}

}  // namespace sim

namespace sim {

struct Platform::MemoryState {
  struct Range {
    uintptr_t address;
    std::vector<uint8_t> bytes;
  };
  std::map<size_t, size_t> smramFree;
  std::map<uintptr_t, Allocation> smmLive;
  std::map<uintptr_t, size_t> imageData;
  std::map<uintptr_t, Allocation> bootLive;
  size_t smmAllocationCount = 0;
  size_t invalidFrees = 0;
  std::vector<Range> smram;  // every live SMRAM allocation and image data section
  std::vector<Range> boot;   // every live boot-services allocation
  size_t statusCodes = 0;
  PmTimer pmTimer{0, 0};
  Cmos cmos;
  DelayPort delayPort;
  bool inSmm = true;
  EFI_STATUS lastSmiHandlerStatus = EFI_SUCCESS;
  std::vector<uint8_t> hobs;  // the HOB list's bytes (the driver writes the area HOB's mode word)
  // What only a boot changes: compared, not restored.
  std::vector<size_t> structure;
  size_t handles = 0;
};

namespace {

template <typename Map>
void SaveRanges(const Map& live, std::vector<Platform::MemoryState::Range>& out, size_t (*sizeOf)(const typename Map::mapped_type&)) {
  for (const auto& [address, entry] : live) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(address);
    out.push_back({address, std::vector<uint8_t>(p, p + sizeOf(entry))});
  }
}

}  // namespace

// The sizes of what only a boot changes. Handles are left out: a handle whose last protocol was
// uninstalled stays behind, carries nothing and is found by no lookup, so a boot and a tear-down that
// leave one behind restore as well as one that does not.
std::vector<size_t> Platform::Structure() const {
  return {smmProtocols_.size(), bootProtocols_.size(), notifies_.size(),       smiHandlers_.size(),
          events_.size(),       protocolEvents_.size(), configTables_.size(),  smmConfigTables_.size(),
          variables_.size(),    firmwareVolumes_.size(), ports_.size(),        hobs_.UsedBytes()};
}

std::shared_ptr<const Platform::MemoryState> Platform::SaveMemory() const {
  auto state = std::make_shared<MemoryState>();
  state->smramFree = smramFree_;
  state->smmLive = smmLive_;
  state->imageData = imageData_;
  state->bootLive = bootLive_;
  state->smmAllocationCount = smmAllocationCount_;
  state->invalidFrees = invalidFrees_;
  SaveRanges(smmLive_, state->smram, +[](const Allocation& a) { return a.size; });
  SaveRanges(imageData_, state->smram, +[](const size_t& size) { return size; });
  SaveRanges(bootLive_, state->boot, +[](const Allocation& a) { return a.size; });
  state->statusCodes = statusCodes_.size();
  state->pmTimer = pmTimer_;
  state->cmos = cmos_;
  state->delayPort = delayPort_;
  state->inSmm = inSmm_;
  state->lastSmiHandlerStatus = lastSmiHandlerStatus_;
  const uint8_t* hobs = static_cast<const uint8_t*>(hobs_.ListStart());
  state->hobs.assign(hobs, hobs + hobs_.UsedBytes());
  state->structure = Structure();
  state->handles = handles_.size();
  return state;
}

bool Platform::RestoreMemory(const MemoryState& state) {
  if (Structure() != state.structure || statusCodes_.size() < state.statusCodes) return false;
  // Boot-services memory is the host's: the same blocks must still be there to take their bytes back.
  if (bootLive_.size() != state.bootLive.size()) return false;
  for (const auto& [address, allocation] : state.bootLive) {
    auto it = bootLive_.find(address);
    if (it == bootLive_.end() || it->second.size != allocation.size) return false;
  }
  // SMRAM given out since the save is free again: fresh memory's pattern.
  for (const auto& [address, allocation] : smmLive_)
    if (state.smmLive.count(address) == 0) FillFresh(reinterpret_cast<void*>(address), allocation.size);
  for (const auto& [address, size] : imageData_)
    if (state.imageData.count(address) == 0) FillFresh(reinterpret_cast<void*>(address), size);
  // Handles made since the save that carry no protocol go, so that a boot and tear-down per restore
  // leave nothing growing behind.
  const auto carriesProtocol = [&](const void* handle) {
    const auto on = [&](const auto& p) { return p.handle == handle; };
    return std::any_of(smmProtocols_.begin(), smmProtocols_.end(), on) ||
           std::any_of(bootProtocols_.begin(), bootProtocols_.end(), on);
  };
  for (size_t i = handles_.size(); i > state.handles; --i) {
    if (!carriesProtocol(handles_[i - 1].get())) handles_.erase(handles_.begin() + static_cast<std::ptrdiff_t>(i - 1));
  }
  smramFree_ = state.smramFree;
  smmLive_ = state.smmLive;
  imageData_ = state.imageData;
  smmAllocationCount_ = state.smmAllocationCount;
  invalidFrees_ = state.invalidFrees;
  for (const MemoryState::Range& r : state.smram) std::memcpy(reinterpret_cast<void*>(r.address), r.bytes.data(), r.bytes.size());
  for (const MemoryState::Range& r : state.boot) std::memcpy(reinterpret_cast<void*>(r.address), r.bytes.data(), r.bytes.size());
  statusCodes_.resize(state.statusCodes);
  pmTimer_ = state.pmTimer;
  cmos_ = state.cmos;
  delayPort_ = state.delayPort;
  inSmm_ = state.inSmm;
  lastSmiHandlerStatus_ = state.lastSmiHandlerStatus;
  std::memcpy(hobs_.ListStart(), state.hobs.data(), state.hobs.size());
  return true;
}

}  // namespace sim
