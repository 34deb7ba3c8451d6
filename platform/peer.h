// The non-SMM half of the variable driver (the peer) as the SMM service meets it at start: a context,
// an NV store descriptor and image, a volatile image, the 2-byte SyncFlags, all in boot-services
// memory of the platform (counted boot allocations), a completion function, and the "NvramMailBox"
// record that hands them over through the boot-phase runtime services' GetVariable.
//
// The completion function is a plain function pointer, as the driver calls it; each peer takes one
// slot of a fixed process-wide table (kMaxPeers) whose per-slot trampolines find it.
//
// Everything handed over is honest by default. A test makes the hand-over hostile by editing the
// record and publishing it again (any address, the rewrite flag, a record of another size), by
// replacing the two addresses in the context, or by editing the descriptor and the volatile pair.
// The peer must not outlive its platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/pi_tables.h"
#include "core/variable_store.h"

namespace sim {

class Platform;

struct PeerOptions {
  size_t nvSize = NV_STORE_DEFAULT_SIZE;
  uint32_t nvFirstRecordOffset = 0;  // offset of the first record in the NV image
  size_t volatileSize = VOLATILE_STORE_SIZE;
  bool publish = true;  // publish the record at construction
};

class Peer {
 public:
  static constexpr size_t kMaxPeers = 64;
  static constexpr size_t kContextSize = 0x300;  // holds the two addresses at 0x2E0 and 0x2E8

  // Throws std::runtime_error when every slot is taken or boot-services memory runs out.
  explicit Peer(Platform& platform, const PeerOptions& options = {});
  ~Peer();  // withdraws the record and releases every block it took
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The images the service keeps in step, and the flags it sets.
  std::span<uint8_t> NvImage() { return {nvImage_, options_.nvSize}; }
  std::span<uint8_t> VolatileImage() { return {volatileImage_, options_.volatileSize}; }
  std::span<uint8_t, 2> SyncFlags() { return std::span<uint8_t, 2>(syncFlags_, 2); }
  // Copies bytes to the start of an image (the rest erased) and derives the NV descriptor again.
  // Throws std::length_error when they do not fit.
  void LoadNvImage(std::span<const uint8_t> bytes);
  void LoadVolatileImage(std::span<const uint8_t> bytes);

  // The completion function: counts its calls and answers what the test set (EFI_SUCCESS at first).
  size_t CompletionCalls() const { return completionCalls_; }
  void SetCompletionStatus(EFI_STATUS status) { completionStatus_ = status; }
  PEER_COMPLETION_FUNCTION CompletionFunction() const;

  // What is handed over. The descriptor and the volatile pair live in the peer's memory, where the
  // service reads them; a test may point them anywhere.
  uint8_t* Context() const { return context_; }
  VarStoreInfo& NvDescriptor() { return *nvDescriptor_; }
  PeerVolatileStore& VolatileStore() { return *volatileStore_; }
  // Replace the addresses the context holds (honest: NvDescriptor() and VolatileStore()).
  void SetContextNvStore(uint64_t address);
  void SetContextVolatileStore(uint64_t address);

  // The record; after editing it, Publish again. Publish stores the first `size` bytes as
  // "NvramMailBox" (zero bytes beyond the record when size is larger); Withdraw removes the variable.
  NvramMailBoxRecord& Record() { return record_; }
  void Publish(size_t size = sizeof(NvramMailBoxRecord));
  void Withdraw();

  static constexpr uint32_t kMailBoxAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

 private:
  template <size_t Slot>
  friend struct PeerSlotThunks;

  void* AllocatePool(size_t size);
  uint8_t* AllocatePages(size_t size);
  void ResetNvDescriptor();
  void Release();

  Platform& platform_;
  PeerOptions options_;
  size_t slot_ = kMaxPeers;
  uint8_t* context_ = nullptr;
  VarStoreInfo* nvDescriptor_ = nullptr;
  PeerVolatileStore* volatileStore_ = nullptr;
  uint8_t* nvImage_ = nullptr;
  uint8_t* volatileImage_ = nullptr;
  uint8_t* syncFlags_ = nullptr;
  NvramMailBoxRecord record_ = {};
  size_t completionCalls_ = 0;
  EFI_STATUS completionStatus_ = EFI_SUCCESS;
};

}  // namespace sim
