#include "platform/peer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace sim {

namespace {

// Entry i points to the peer whose slot_ is i and is null when the slot is free. Writers hold
// gPeerMutex; the completion thunks read without it, which is why the entries are atomic.
std::atomic<Peer*> gPeers[Peer::kMaxPeers];
std::mutex gPeerMutex;

}  // namespace

template <size_t N>
struct PeerSlotThunks {
  static EFI_STATUS EFIAPI Complete() {
    Peer* peer = gPeers[N].load(std::memory_order_acquire);
    if (peer == nullptr) return EFI_NOT_READY;  // called after the peer went away
    ++peer->completionCalls_;
    return peer->completionStatus_;
  }
};

namespace {

template <size_t... I>
constexpr std::array<PEER_COMPLETION_FUNCTION, sizeof...(I)> MakeCompletions(std::index_sequence<I...>) {
  return {&PeerSlotThunks<I>::Complete...};
}
// Turns the run-time slot_ into a template instance: entry 5 is the Complete for N = 5, which
// reads gPeers[5].
constexpr auto kCompletions = MakeCompletions(std::make_index_sequence<Peer::kMaxPeers>{});

// An image of size 0 still gets a page, so that its address is real memory.
UINTN PagesFor(size_t size) { return size == 0 ? 1 : EFI_SIZE_TO_PAGES(size); }

void WriteAddress(uint8_t* context, size_t offset, uint64_t address) {
  std::memcpy(context + offset, &address, sizeof(address));
}

}  // namespace

Peer::Peer(Platform& platform, const PeerOptions& options) : platform_(platform), options_(options) {
  {
    std::lock_guard<std::mutex> lock(gPeerMutex);
    // slot_ equal to kMaxPeers means no slot yet, so the loop ends with the first free entry it
    // claims.
    for (size_t i = 0; i < kMaxPeers && slot_ == kMaxPeers; ++i) {
      Peer* expected = nullptr;
      if (gPeers[i].compare_exchange_strong(expected, this)) slot_ = i;
    }
  }
  if (slot_ == kMaxPeers) throw std::runtime_error("too many peers at once");
  try {
    context_ = static_cast<uint8_t*>(AllocatePool(kContextSize));
    nvDescriptor_ = static_cast<VarStoreInfo*>(AllocatePool(sizeof(VarStoreInfo)));
    volatileStore_ = static_cast<PeerVolatileStore*>(AllocatePool(sizeof(PeerVolatileStore)));
    syncFlags_ = static_cast<uint8_t*>(AllocatePool(2));
    nvImage_ = AllocatePages(options_.nvSize);
    volatileImage_ = AllocatePages(options_.volatileSize);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the slot and the blocks taken so far
    // go back here.
    Release();
    throw;
  }
  std::memset(context_, 0, kContextSize);
  std::memset(syncFlags_, 0, 2);
  std::memset(nvImage_, 0xFF, options_.nvSize);
  std::memset(volatileImage_, 0xFF, options_.volatileSize);
  ResetNvDescriptor();
  *volatileStore_ = {reinterpret_cast<uint64_t>(volatileImage_), options_.volatileSize};
  SetContextNvStore(reinterpret_cast<uint64_t>(nvDescriptor_));
  SetContextVolatileStore(reinterpret_cast<uint64_t>(volatileStore_));
  record_.PeerContext = reinterpret_cast<uint64_t>(context_);
  record_.CompletionFunction = reinterpret_cast<uint64_t>(CompletionFunction());
  record_.SyncFlags = reinterpret_cast<uint64_t>(syncFlags_);
  if (options_.publish) Publish();
}

Peer::~Peer() {
  // The variable goes first, so that no published record points at freed blocks.
  Withdraw();
  Release();
}

void Peer::Release() {
  EFI_BOOT_SERVICES* bs = platform_.SystemTable()->BootServices;
  for (void* block : {static_cast<void*>(context_), static_cast<void*>(nvDescriptor_),
                      static_cast<void*>(volatileStore_), static_cast<void*>(syncFlags_)}) {
    if (block != nullptr) bs->FreePool(block);
  }
  // The page count must come from the same PagesFor as at allocation: 4097 bytes took 2 pages, 0
  // bytes took 1.
  if (nvImage_ != nullptr) bs->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(nvImage_), PagesFor(options_.nvSize));
  if (volatileImage_ != nullptr) {
    bs->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(volatileImage_), PagesFor(options_.volatileSize));
  }
  context_ = nullptr;
  nvDescriptor_ = nullptr;
  volatileStore_ = nullptr;
  syncFlags_ = nullptr;
  nvImage_ = volatileImage_ = nullptr;
  std::lock_guard<std::mutex> lock(gPeerMutex);
  if (slot_ < kMaxPeers) gPeers[slot_].store(nullptr, std::memory_order_release);
  slot_ = kMaxPeers;
}

void* Peer::AllocatePool(size_t size) {
  VOID* block = nullptr;
  if (EFI_ERROR(platform_.SystemTable()->BootServices->AllocatePool(EfiBootServicesData, size, &block))) {
    throw std::bad_alloc();
  }
  return block;
}

uint8_t* Peer::AllocatePages(size_t size) {
  EFI_PHYSICAL_ADDRESS memory = 0;
  if (EFI_ERROR(platform_.SystemTable()->BootServices->AllocatePages(AllocateAnyPages, EfiBootServicesData,
                                                                       PagesFor(size), &memory))) {
    throw std::bad_alloc();
  }
  return reinterpret_cast<uint8_t*>(memory);
}

void Peer::ResetNvDescriptor() {
  // Clears what an earlier image left behind. Base, size and first record offset must be in place
  // before the two store calls, which get nothing but the descriptor.
  std::memset(nvDescriptor_, 0, sizeof(VarStoreInfo));
  nvDescriptor_->base = nvImage_;
  nvDescriptor_->size = options_.nvSize;
  nvDescriptor_->flags = STORE_NV;
  nvDescriptor_->firstRecordOffset = options_.nvFirstRecordOffset;
  StoreReset(nvDescriptor_);
  ScanStoreEnd(nvDescriptor_);
}

void Peer::LoadNvImage(std::span<const uint8_t> bytes) {
  if (bytes.size() > options_.nvSize) throw std::length_error("image larger than the peer's NV store");
  // Comes after the size check, so a refused image leaves the old content whole.
  std::memset(nvImage_, 0xFF, options_.nvSize);
  if (!bytes.empty()) std::memcpy(nvImage_, bytes.data(), bytes.size());
  ResetNvDescriptor();
}

void Peer::LoadVolatileImage(std::span<const uint8_t> bytes) {
  if (bytes.size() > options_.volatileSize) throw std::length_error("image larger than the peer's volatile store");
  std::memset(volatileImage_, 0xFF, options_.volatileSize);
  if (!bytes.empty()) std::memcpy(volatileImage_, bytes.data(), bytes.size());
}

PEER_COMPLETION_FUNCTION Peer::CompletionFunction() const { return kCompletions[slot_]; }

void Peer::SetContextNvStore(uint64_t address) { WriteAddress(context_, PEER_CONTEXT_NV_STORE_OFFSET, address); }

void Peer::SetContextVolatileStore(uint64_t address) {
  WriteAddress(context_, PEER_CONTEXT_VOLATILE_STORE_OFFSET, address);
}

void Peer::Publish(size_t size) {
  std::vector<uint8_t> data(size, 0);
  if (size != 0) std::memcpy(data.data(), &record_, std::min(size, sizeof(record_)));
  platform_.SetFirmwareVariable(NvramMailBoxName, gVariableCommGuid, kMailBoxAttributes, std::move(data));
}

void Peer::Withdraw() { platform_.RemoveFirmwareVariable(NvramMailBoxName, gVariableCommGuid); }

}  // namespace sim
