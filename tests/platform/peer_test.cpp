/*
 * Checks the hand-over from a simulated boot-phase peer to the driver that reads it. The peer
 * publishes a record as a firmware variable; the record leads to a context block, whose slots lead
 * to the descriptors of the non-volatile and volatile stores, and those lead to the images. The
 * tests fetch the record through the platform's GetVariable and then follow the raw addresses, so
 * the peer must stay alive while they do. The hostile cases alter the peer's blocks, publish again
 * and read. The last tests cover odd record sizes, withdrawal and the release of boot memory.
 */
#include "platform/peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "harness/store_builder.h"
#include "platform/platform.h"

namespace {

// Reads "NvramMailBox" as the driver does: through the boot-phase GetVariable, 32 bytes of room.
EFI_STATUS ReadMailBox(sim::Platform& p, NvramMailBoxRecord* record, UINTN* size, UINT32* attributes = nullptr) {
  // GetVariable takes non-const pointers for name and GUID, so both are copied into locals.
  CHAR16 name[sizeof(NvramMailBoxName) / sizeof(CHAR16)];
  std::memcpy(name, NvramMailBoxName, sizeof(name));
  EFI_GUID guid = gVariableCommGuid;
  *size = sizeof(*record);
  // On entry size is the room in the record; afterwards it is the length of the variable, also
  // when the room was too small.
  return p.SystemTable()->RuntimeServices->GetVariable(name, &guid, attributes, size, record);
}

// Reads the 64-bit address stored at an offset of the context. memcpy makes no demand on
// alignment. The result is not checked, so with a hostile hand-over it may only be compared, which
// is what T = void is used for.
template <typename T>
T* ContextSlot(uint64_t context, size_t offset) {
  uint64_t address = 0;
  std::memcpy(&address, reinterpret_cast<const uint8_t*>(context) + offset, sizeof(address));
  return reinterpret_cast<T*>(address);
}

TEST(Peer, HandOverLeadsFromTheRecordToEveryImageInBootMemory) {
  sim::Platform p;
  sim::PeerOptions options;
  options.nvSize = 0x40000;
  options.nvFirstRecordOffset = 0x60;
  sim::Peer peer(p, options);

  NvramMailBoxRecord record{};
  UINTN size = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(ReadMailBox(p, &record, &size, &attributes), EFI_SUCCESS);
  EXPECT_EQ(size, sizeof(record));
  EXPECT_EQ(attributes, sim::Peer::kMailBoxAttributes);
  EXPECT_EQ(record.RewriteNvStore, 0);

  auto* nv = ContextSlot<VarStoreInfo>(record.PeerContext, PEER_CONTEXT_NV_STORE_OFFSET);
  auto* vol = ContextSlot<PeerVolatileStore>(record.PeerContext, PEER_CONTEXT_VOLATILE_STORE_OFFSET);
  EXPECT_EQ(nv->base, peer.NvImage().data());
  EXPECT_EQ(nv->size, 0x40000u);
  EXPECT_EQ(nv->firstRecordOffset, 0x60u);
  EXPECT_EQ(nv->freePtr, nv->base + 0x60) << "an erased store: free space from the first record on";
  EXPECT_EQ(vol->Address, reinterpret_cast<uint64_t>(peer.VolatileImage().data()));
  EXPECT_EQ(vol->Size, VOLATILE_STORE_SIZE);
  EXPECT_EQ(record.SyncFlags, reinterpret_cast<uint64_t>(peer.SyncFlags().data()));
  // The OR is zero only if both flag bytes are zero.
  EXPECT_EQ(peer.SyncFlags()[0] | peer.SyncFlags()[1], 0);

  // Every block is boot-services memory of the platform, none of it in SMRAM.
  struct Block {
    // Lists each block a reader can reach from the record, with the length it would read, so that
    // a partial overlap with SMRAM is caught too.
    const void* at;
    size_t size;
  } blocks[] = {{reinterpret_cast<const void*>(record.PeerContext), sim::Peer::kContextSize},
                {nv, sizeof(*nv)},
                {vol, sizeof(*vol)},
                {nv->base, nv->size},
                {reinterpret_cast<const void*>(vol->Address), vol->Size},
                {reinterpret_cast<const void*>(record.SyncFlags), 2}};
  for (const Block& b : blocks) EXPECT_FALSE(p.InSmram(b.at, b.size));
  // A lower bound, since the descriptors and the sync flags take boot memory as well.
  EXPECT_GE(p.LiveBootBytes(), 0x40000u + VOLATILE_STORE_SIZE + sim::Peer::kContextSize);

  auto complete = reinterpret_cast<PEER_COMPLETION_FUNCTION>(record.CompletionFunction);
  EXPECT_EQ(complete(), EFI_SUCCESS);
  // Takes effect without another Publish: the record holds the address of the function, and the
  // status is looked up when it is called.
  peer.SetCompletionStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(complete(), EFI_DEVICE_ERROR);
  EXPECT_EQ(peer.CompletionCalls(), 2u);
}

TEST(Peer, EachPeerAnswersItsOwnCompletion) {
  sim::Platform p1, p2;
  sim::Peer a(p1), b(p2);
  b.SetCompletionStatus(EFI_ABORTED);
  // The completion function takes no argument that names its peer, so two live peers need two
  // different addresses.
  EXPECT_NE(a.CompletionFunction(), b.CompletionFunction());
  EXPECT_EQ(b.CompletionFunction()(), EFI_ABORTED);
  EXPECT_EQ(a.CompletionCalls(), 0u);
  EXPECT_EQ(b.CompletionCalls(), 1u);
}

TEST(Peer, LoadedNvImageIsDescribedFromItsRecords) {
  sim::Platform p;
  // Non-volatile size, first record offset, volatile size, and whether the peer publishes at once.
  sim::Peer peer(p, {0x10000, 0, VOLATILE_STORE_SIZE, true});
  simtest::StoreBuilder store(0x10000);
  store.Add(u"Lang", simtest::kGuidA, simtest::Bytes({'e', 'n'}));
  peer.LoadNvImage(store.Image());
  EXPECT_EQ(std::memcmp(peer.NvImage().data(), store.Image().data(), store.Image().size()), 0);
  // The free pointer must point into the peer's own copy, at the offset where the builder's
  // records end, and not into the builder's image.
  EXPECT_EQ(peer.NvDescriptor().freePtr, peer.NvImage().data() + store.End());
  EXPECT_EQ(peer.NvDescriptor().guidCount, 1);
  // One byte more than the non-volatile store of 0x10000. The volatile check also relies on
  // VOLATILE_STORE_SIZE being below 0x10001.
  const std::vector<uint8_t> tooBig(0x10001, 0);
  EXPECT_THROW(peer.LoadNvImage(tooBig), std::length_error);
  EXPECT_THROW(peer.LoadVolatileImage(tooBig), std::length_error);
}

// A hostile hand-over: what the test changes is exactly what the driver's reads find.
TEST(Peer, HostileHandOversReachTheReaderUnchanged) {
  sim::Platform p;
  uint8_t* smram = p.SmramBase();
  // This is 2^64 - 8: only 8 bytes remain up to the top of the address space, so a longer range
  // starting here wraps to 0.
  const uint64_t wraps = ~uint64_t{0} - 7;
  // make spoils one thing in a new peer, and check looks for exactly that value starting from the
  // record the reader received.
  struct Row {
    const char* what;
    std::function<void(sim::Peer&)> make;
    std::function<void(const NvramMailBoxRecord&)> check;
  } rows[] = {
      {"context in SMRAM", [&](sim::Peer& q) { q.Record().PeerContext = reinterpret_cast<uint64_t>(smram); },
       [&](const NvramMailBoxRecord& r) { EXPECT_EQ(r.PeerContext, reinterpret_cast<uint64_t>(smram)); }},
      {"NV descriptor wraps", [&](sim::Peer& q) { q.SetContextNvStore(wraps); },
       [&](const NvramMailBoxRecord& r) {
         EXPECT_EQ(reinterpret_cast<uint64_t>(ContextSlot<void>(r.PeerContext, PEER_CONTEXT_NV_STORE_OFFSET)), wraps);
       }},
      {"volatile pair in SMRAM", [&](sim::Peer& q) { q.SetContextVolatileStore(reinterpret_cast<uint64_t>(smram)); },
       [&](const NvramMailBoxRecord& r) {
         EXPECT_EQ(ContextSlot<void>(r.PeerContext, PEER_CONTEXT_VOLATILE_STORE_OFFSET), smram);
       }},
      {"NV image in SMRAM, size not the store's",
       [&](sim::Peer& q) {
         // The descriptor is changed in place; the reader finds the new values because the context
         // holds its address and not a copy.
         q.NvDescriptor().base = smram;
         q.NvDescriptor().size = 0x8000;
       },
       [&](const NvramMailBoxRecord& r) {
         auto* nv = ContextSlot<VarStoreInfo>(r.PeerContext, PEER_CONTEXT_NV_STORE_OFFSET);
         EXPECT_EQ(nv->base, smram);
         EXPECT_EQ(nv->size, 0x8000u);
       }},
      {"volatile image wraps with a short size",
       [&](sim::Peer& q) { q.VolatileStore() = {wraps, 0x100}; },
       [&](const NvramMailBoxRecord& r) {
         auto* vol = ContextSlot<PeerVolatileStore>(r.PeerContext, PEER_CONTEXT_VOLATILE_STORE_OFFSET);
         EXPECT_EQ(vol->Address, wraps);
         EXPECT_EQ(vol->Size, 0x100u);
       }},
      {"rewrite flag", [&](sim::Peer& q) { q.Record().RewriteNvStore = 1; },
       [&](const NvramMailBoxRecord& r) { EXPECT_EQ(r.RewriteNvStore, 1); }},
      {"SyncFlags stop byte set by the peer", [&](sim::Peer& q) { q.SyncFlags()[0] = 1; },
       [&](const NvramMailBoxRecord& r) { EXPECT_EQ(reinterpret_cast<uint8_t*>(r.SyncFlags)[0], 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // One peer per row, so a spoiled block cannot leak into the next case. It lives until check
    // has followed the addresses.
    sim::Peer peer(p);
    row.make(peer);
    // Published after make, so that changes to the record itself are in the variable that is read
    // next.
    peer.Publish();
    NvramMailBoxRecord record{};
    UINTN size = 0;
    ASSERT_EQ(ReadMailBox(p, &record, &size), EFI_SUCCESS);
    row.check(record);
  }
}

TEST(Peer, RecordOfAnotherSizeAndWithdrawal) {
  sim::Platform p;
  sim::Peer peer(p);
  NvramMailBoxRecord record{};
  UINTN size = 0;
  peer.Publish(24);
  ASSERT_EQ(ReadMailBox(p, &record, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 24u) << "a short record comes back short";
  // 40 bytes exceed the 32 bytes of room: the call fails, but size tells how much would be needed.
  peer.Publish(40);
  EXPECT_EQ(ReadMailBox(p, &record, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 40u);
  peer.Withdraw();
  EXPECT_EQ(ReadMailBox(p, &record, &size), EFI_NOT_FOUND);
  // The first peer's record is already withdrawn, so a record found now could only have come from
  // this one.
  sim::Peer silent(p, {NV_STORE_DEFAULT_SIZE, 0, VOLATILE_STORE_SIZE, false});
  EXPECT_EQ(ReadMailBox(p, &record, &size), EFI_NOT_FOUND) << "a peer that does not publish";
}

TEST(Peer, ManyPeersComeAndGoLeavingNoBootMemoryBehind) {
  sim::Platform p;
  for (int i = 0; i < 500; ++i) {
    {
      sim::Peer peer(p);
      ASSERT_GT(p.LiveBootAllocations(), 0u);
    }
    // Checked after the inner scope has destroyed the peer; ASSERT stops at the first cycle that
    // leaks.
    ASSERT_EQ(p.LiveBootAllocations(), 0u) << "cycle " << i;
  }
  EXPECT_EQ(p.InvalidFrees(), 0u);
  NvramMailBoxRecord record{};
  UINTN size = 0;
  EXPECT_EQ(ReadMailBox(p, &record, &size), EFI_NOT_FOUND) << "the record goes with its peer";
}

}  // namespace
