// The peer's hand-over through the real module entry: a fuzzed "NvramMailBox" record and a fuzzed peer
// memory (context, NV descriptor, volatile pair, SyncFlags and both store images) on a platform whose
// flash holds a real store. The only ordinary memory the buffer-validation service accepts is the peer
// arena (and the two completion functions); SMRAM is refused as always. Every byte of the arena is
// poisoned for AddressSanitizer except the ranges the hand-over names, so any read or write outside
// them is a finding. Checked each run: a refused range ends the entry; a failed entry gives every SMM
// allocation back; an entry that succeeded left the peer's images equal to its stores (or stopped the
// mirroring and said so), and its stores enumerate with every listed variable readable and a fresh
// write reading back.
//
// Input: a fixed head (below), then patches of the arena: a 24-bit offset, a length byte, that many bytes.
#include <sanitizer/asan_interface.h>
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/variable_interfaces.h"
#include "fuzz_certificate_seeds.h"
#include "core/variable_read.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "update/banks.h"
#include "update/store_header.h"

namespace {

using fuzzseed::Check;
using fuzzseed::Reader;

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStoreSize = 0x4000;
constexpr EFI_GUID kVendor = {0x7E4D0A11, 0x5C2B, 0x4F6E, {0x81, 0x3A, 0x6B, 0x2C, 0x9D, 0x0E, 0x1F, 0x70}};

// The honest layout of the peer arena.
constexpr size_t kContextAt = 0;
constexpr size_t kDescriptorAt = 0x300;
constexpr size_t kPairAt = 0x380;
constexpr size_t kSyncFlagsAt = 0x3C0;
constexpr size_t kNvAt = 0x1000;
constexpr size_t kVolatileAt = kNvAt + kStoreSize;
constexpr size_t kArenaSize = kVolatileAt + VOLATILE_STORE_SIZE + 0x1000;

uint8_t* gArena = nullptr;
sim::Platform* gPlatform = nullptr;
bool gRefused = false;

EFI_STATUS EFIAPI Complete() { return EFI_SUCCESS; }
EFI_STATUS EFIAPI CompleteFails() { return EFI_DEVICE_ERROR; }

bool InArena(uint64_t address, uint64_t size) {
  const uint64_t base = reinterpret_cast<uint64_t>(gArena);
  return address >= base && size <= kArenaSize && address - base <= kArenaSize - size;
}

// The platform's memory map as this target sees it: the arena and the peer's code, nothing else.
EFI_STATUS EFIAPI ValidatePeerBuffer(const VOID* buffer, UINTN size) {
  const uint64_t a = reinterpret_cast<uint64_t>(buffer);
  EFI_STATUS answer = EFI_ACCESS_DENIED;
  if (buffer == nullptr || size == 0 || a + (size - 1) < a) {
    answer = EFI_INVALID_PARAMETER;
  } else if (gPlatform->InSmram(buffer, size)) {
    answer = EFI_SECURITY_VIOLATION;
  } else if (InArena(a, size) || (size == 1 && (a == reinterpret_cast<uint64_t>(&Complete) ||
                                                a == reinterpret_cast<uint64_t>(&CompleteFails)))) {
    answer = EFI_SUCCESS;
  }
  if (answer != EFI_SUCCESS) gRefused = true;
  return answer;
}
BUFFER_VALIDATION_PROTOCOL gValidation = {&ValidatePeerBuffer};

uint64_t Get64(size_t offset) {
  uint64_t v;
  std::memcpy(&v, gArena + offset, sizeof v);
  return v;
}
void Put64(size_t offset, uint64_t v) {
  if (offset + sizeof v <= kArenaSize) std::memcpy(gArena + offset, &v, sizeof v);
}

// An address the hand-over names: honest (0), or moved, zero, in SMRAM, across its lower edge, wrapping,
// or close to the arena's end.
uint64_t Address(Reader& in, uint64_t honest) {
  const uint8_t kind = in.Byte();
  const uint16_t n = in.Word();
  const uint64_t arena = reinterpret_cast<uint64_t>(gArena);
  switch (kind % 8) {
    case 1: return honest + static_cast<int16_t>(n);
    case 2: return arena + n;
    case 3: return 0;
    case 4: return reinterpret_cast<uint64_t>(gPlatform->SmramBase()) + n;
    case 5: return reinterpret_cast<uint64_t>(gPlatform->SmramBase()) - 1 - (n % 64);
    case 6: return ~0ull - n;
    case 7: return arena + kArenaSize - (n % 0x100);
    default: return honest;
  }
}

uint64_t Size(Reader& in, uint64_t honest) {
  const uint8_t kind = in.Byte();
  const uint16_t n = in.Word();
  switch (kind % 4) {
    case 1: return honest + static_cast<int16_t>(n);
    case 2: return n;
    case 3: return ~0ull - n;
    default: return honest;
  }
}

struct Images {
  Bytes flash;
  Bytes nv;  // the bank as the peer read it
  uint32_t nvFirstRecordOffset = 0;
  Bytes volatileImage;
};

const Images& Honest() {
  static const Images images = [] {
    Images i;
    simtest::StoreBuilder nv(kStoreSize);
    nv.WithFvHeader(0, 0, BANK_STORED_IN_USE);
    nv.Add(u"Lang", kVendor, simtest::Bytes("eng"));
    nv.Add(u"BootOrder", kVendor, {1, 0, 2, 0});
    nv.Add(u"Timeout", kVendor, {5, 0});
    i.nv = nv.Image();
    i.flash = i.nv;
    const UINT32 header = StoreHeaderLengthBounded(i.nv.data(), i.nv.size());
    i.nvFirstRecordOffset = header + FFS_FILE_HEADER_SIZE;
    simtest::StoreBuilder vol(VOLATILE_STORE_SIZE);
    simtest::VarDescription v;
    v.name = u"VolatileOne";
    v.guid = kVendor;
    v.data = {9, 8, 7};
    vol.AddVariable(v);
    v.name = u"VolatileTwo";
    v.data = {6};
    vol.AddVariable(v);
    i.volatileImage = vol.Image();
    return i;
  }();
  return images;
}

void Unpoison(uint64_t address, uint64_t size) {
  if (InArena(address, size) && size != 0) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), size);
  }
}

// The ranges the hand-over names, followed as the service follows them, made addressable.
void UnpoisonNamedRanges(const NvramMailBoxRecord& record) {
  ASAN_POISON_MEMORY_REGION(gArena, kArenaSize);
  const uint64_t arena = reinterpret_cast<uint64_t>(gArena);
  Unpoison(record.SyncFlags, 2);
  if (!InArena(record.PeerContext, PEER_CONTEXT_SIZE)) return;
  const size_t context = record.PeerContext - arena;
  Unpoison(record.PeerContext, PEER_CONTEXT_SIZE);
  const uint64_t descriptor = Get64(context + PEER_CONTEXT_NV_STORE_OFFSET);
  const uint64_t pair = Get64(context + PEER_CONTEXT_VOLATILE_STORE_OFFSET);
  if (InArena(descriptor, sizeof(VarStoreInfo))) {
    Unpoison(descriptor, sizeof(VarStoreInfo));
    VarStoreInfo info;
    std::memcpy(&info, gArena + (descriptor - arena), sizeof info);
    Unpoison(reinterpret_cast<uint64_t>(info.base), info.size);
  }
  if (InArena(pair, 16)) {
    Unpoison(pair, 16);
    Unpoison(Get64(pair - arena), Get64(pair - arena + 8));
  }
}

bool Disjoint(uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) { return a + aSize <= b || b + bSize <= a; }

// GetNextVariableName over everything; every name it gives must read.
void CheckReadable(harness::BootedPlatform& booted) {
  VarDriver* d = booted.d();
  std::vector<CHAR16> name(0x800, 0);
  std::vector<uint8_t> data(0x20000);
  EFI_GUID guid{};
  const size_t bound = (kStoreSize + VOLATILE_STORE_SIZE) / NVAR_MIN_SIZE + STORE_LIST_CAPACITY;
  for (size_t steps = 0;; ++steps) {
    Check(steps <= bound);
    UINTN size = name.size() * sizeof(CHAR16);
    if (GetNextVariableName(d, &size, name.data(), &guid) != EFI_SUCCESS) break;
    UINTN dataSize = data.size();
    UINT32 attributes = 0;
    Check(GetVariable(d, name.data(), &guid, &attributes, &dataSize, data.data()) == EFI_SUCCESS);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<uint8_t[]> arena(new uint8_t[kArenaSize]);
  gArena = arena.get();
  ASAN_UNPOISON_MEMORY_REGION(gArena, kArenaSize);
  const Images& honest = Honest();
  Reader in{data, size};
  const uint8_t control = in.Byte();
  const uint8_t recordSizeByte = in.Byte();

  harness::BootOptions options;
  options.layout.storeSize = kStoreSize;
  options.layout.mode = ((control & 0x02) != 0 ? STORE_MODE_MEMORY_ONLY : 0) |
                        ((control & 0x40) != 0 ? STORE_MODE_STD_DEFAULTS_FIRST : 0);
  options.smramSize = 3u << 20;
  options.peer = false;
  options.platform.bufferValidation = false;
  options.platform.timerReadyHob = true;
  harness::BootedPlatform booted((control & 0x80) != 0 ? harness::FormattedFlash(options.layout) : honest.flash,
                                 options);
  sim::Platform& platform = booted.platform();
  gPlatform = &platform;
  platform.InstallSmmProtocol(gBufferValidationProtocolGuid, &gValidation);

  // The honest peer memory, then the head's changes to the addresses and sizes, then the patches.
  std::memset(gArena, 0, kArenaSize);
  const uint64_t arenaAddress = reinterpret_cast<uint64_t>(gArena);
  std::memcpy(gArena + kNvAt, honest.nv.data(), honest.nv.size());
  std::memcpy(gArena + kVolatileAt, honest.volatileImage.data(), honest.volatileImage.size());
  NvramMailBoxRecord record = {};
  record.PeerContext = Address(in, arenaAddress + kContextAt);
  record.SyncFlags = Address(in, arenaAddress + kSyncFlagsAt);
  record.RewriteNvStore = (control & 0x01) != 0 ? 1 : 0;
  switch ((control >> 2) & 0x03) {
    case 0: record.CompletionFunction = reinterpret_cast<uint64_t>(&Complete); break;
    case 1: record.CompletionFunction = reinterpret_cast<uint64_t>(&CompleteFails); break;
    case 2: record.CompletionFunction = 0; break;
    default: record.CompletionFunction = reinterpret_cast<uint64_t>(platform.SmramBase()); break;
  }
  const uint64_t descriptor = Address(in, arenaAddress + kDescriptorAt);
  const uint64_t pair = Address(in, arenaAddress + kPairAt);
  const uint64_t nvImage = Address(in, arenaAddress + kNvAt);
  const uint64_t nvSize = Size(in, kStoreSize);
  const uint64_t volatileImage = Address(in, arenaAddress + kVolatileAt);
  const uint64_t volatileSize = Size(in, VOLATILE_STORE_SIZE);
  const uint32_t firstRecordOffset = honest.nvFirstRecordOffset + static_cast<int16_t>(in.Word());
  if (InArena(record.PeerContext, PEER_CONTEXT_SIZE)) {
    Put64(record.PeerContext - arenaAddress + PEER_CONTEXT_NV_STORE_OFFSET, descriptor);
    Put64(record.PeerContext - arenaAddress + PEER_CONTEXT_VOLATILE_STORE_OFFSET, pair);
  }
  if (InArena(descriptor, sizeof(VarStoreInfo))) {
    VarStoreInfo info = {};
    info.base = reinterpret_cast<UINT8*>(static_cast<uintptr_t>(nvImage));
    info.size = nvSize;
    info.flags = STORE_NV;
    info.firstRecordOffset = firstRecordOffset;
    std::memcpy(gArena + (descriptor - arenaAddress), &info, sizeof info);
  }
  if (InArena(pair, 16)) {
    Put64(pair - arenaAddress, volatileImage);
    Put64(pair - arenaAddress + 8, volatileSize);
  }
  while (in.at + 4 <= size) {
    const size_t low = in.Word();
    const size_t offset = (low | static_cast<size_t>(in.Byte()) << 16) % kArenaSize;
    size_t length = in.Byte();
    if (length > size - in.at) length = size - in.at;
    if (length > kArenaSize - offset) length = kArenaSize - offset;
    std::memcpy(gArena + offset, data + in.at, length);
    in.at += length;
  }

  // The record as published: its own size, or (control bit 4) another.
  size_t recordSize = sizeof record;
  if ((control & 0x10) != 0) recordSize = recordSizeByte % 64 == sizeof record ? 0 : recordSizeByte % 64;
  if ((control & 0x20) == 0) {
    Bytes published(recordSize, 0);
    std::memcpy(published.data(), &record, std::min(recordSize, sizeof record));
    platform.SetFirmwareVariable(NvramMailBoxName, gVariableCommGuid, sim::Peer::kMailBoxAttributes, published);
  }

  UnpoisonNamedRanges(record);
  const size_t smmBefore = platform.LiveSmmAllocations();
  gRefused = false;
  const EFI_STATUS status = booted.Boot();
  const bool refused = gRefused;
  if (EFI_ERROR(status)) {
    Check(platform.LiveSmmAllocations() == smmBefore);
  } else {
    Check(!refused);
    VarDriver* d = booted.d();
    const EntryState& e = d->entry;
    const VarStoreInfo* nv = booted.NvStore();
    const VarStoreInfo* vol = booted.VolatileStore();
    const uint64_t flags = reinterpret_cast<uint64_t>(e.syncFlags);
    if (e.SyncStopped) {
      Check(e.syncFlags[0] != 0);
    } else if (Disjoint(e.peerNvImage, e.peerNvSize, e.peerVolatileImage, e.peerVolatileSize) &&
               Disjoint(flags, 2, e.peerNvImage, e.peerNvSize) && Disjoint(flags, 2, e.peerVolatileImage, e.peerVolatileSize)) {
      // Ranges that overlap each other hold whatever was written last.
      Check(e.peerNvSize == nv->size && e.peerVolatileSize == vol->size);
      // The copies equal the stores but where password fields (or a record never completed) read zero.
      auto copyOf = [](uint64_t peer, const VarStoreInfo* store) {
        const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(peer));
        for (size_t i = 0; i < store->size; ++i) {
          if (p[i] != store->base[i] && p[i] != 0) return false;
        }
        return true;
      };
      Check(copyOf(e.peerNvImage, nv));
      Check(copyOf(e.peerVolatileImage, vol));
    }
    CheckReadable(booted);
    const Bytes probe = {0x50, 0x52, 0x4F, 0x42};
    for (UINT32 attributes : {0x07u, 0x06u}) {
      if (booted.Set(u"FuzzProbe", kVendor, attributes, probe) == EFI_SUCCESS) {
        Check(booted.Get(u"FuzzProbe", kVendor) == probe);
        booted.Set(u"FuzzProbe", kVendor, attributes, {});
      }
    }
    CheckReadable(booted);
  }
  booted.ShutDown();
  ASAN_UNPOISON_MEMORY_REGION(gArena, kArenaSize);
  return 0;
}
