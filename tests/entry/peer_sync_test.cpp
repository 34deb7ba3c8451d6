// The peer's copies of the stores after the service's writes: each write copies only what it changed
// (the copies stay equal to the stores byte for byte, a mark the service never wrote stays), the
// refresh bits in SyncFlags, no password field in any copy, and the end of the mirroring once the peer
// asks for it or the boot has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/setup_password.h"
#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "platform/flash_part.h"
#include "platform/platform.h"
#include "driver_state.h"
#include "entry/entry_rig.h"

namespace entrytest {
namespace {

constexpr uint8_t kMark = 0x00;

class PeerSync : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(rig_.Boot(), EFI_SUCCESS); }

  // A byte in the free space of each of the peer's images that only a refresh puts back.
  static size_t MarkOffset(size_t size) { return size / 2; }
  void MarkPeerImages() {
    rig_.peer().NvImage()[MarkOffset(kStoreSize)] = kMark;
    rig_.peer().VolatileImage()[MarkOffset(VOLATILE_STORE_SIZE)] = kMark;
    rig_.peer().SyncFlags()[1] = 0;
  }
  bool NvEqual() { return std::memcmp(rig_.peer().NvImage().data(), rig_.nv()->base, kStoreSize) == 0; }
  bool VolatileEqual() {
    return std::memcmp(rig_.peer().VolatileImage().data(), rig_.vol()->base, VOLATILE_STORE_SIZE) == 0;
  }
  // The image holds the service's bytes except the mark, which is still there.
  bool NvKept() {
    Bytes expected(rig_.nv()->base, rig_.nv()->base + kStoreSize);
    expected[MarkOffset(kStoreSize)] = kMark;
    return std::memcmp(rig_.peer().NvImage().data(), expected.data(), kStoreSize) == 0;
  }
  bool VolatileKept() {
    Bytes expected(rig_.vol()->base, rig_.vol()->base + VOLATILE_STORE_SIZE);
    expected[MarkOffset(VOLATILE_STORE_SIZE)] = kMark;
    return std::memcmp(rig_.peer().VolatileImage().data(), expected.data(), VOLATILE_STORE_SIZE) == 0;
  }

  EntryRig rig_{QuietFlash()};
};

struct Write {
  const char* what;
  std::u16string name;
  UINT32 attributes;
  Bytes data;
  EFI_STATUS expected;
  UINT8 refreshed;  // SyncFlags byte 1 afterwards
};

const UINT32 kNv = kNvBsRt;
const UINT32 kVolatile = kBsRt;
const UINT32 kNvOnly = EFI_VARIABLE_NON_VOLATILE;

// One write after the other on the same service; each refreshes exactly the images its kind asks for.
const Write kWrites[] = {
    {"NV create", u"NvVar", kNv, {1, 2, 3}, EFI_SUCCESS, SYNC_REFRESHED_NV},
    {"volatile create", u"VolVar", kVolatile, {4, 5}, EFI_SUCCESS, SYNC_REFRESHED_VOLATILE},
    {"NV update", u"NvVar", kNv, {6, 6, 6, 6}, EFI_SUCCESS, SYNC_REFRESHED_NV},
    {"NV append", u"NvVar", kNv | EFI_VARIABLE_APPEND_WRITE, {7}, EFI_SUCCESS, SYNC_REFRESHED_NV},
    {"volatile update", u"VolVar", kVolatile, {8}, EFI_SUCCESS, SYNC_REFRESHED_VOLATILE},
    {"empty append is no delete", u"VolVar", kVolatile | EFI_VARIABLE_APPEND_WRITE, {}, EFI_SUCCESS,
     SYNC_REFRESHED_VOLATILE},
    {"write without access attributes, a delete", u"NvVar", kNvOnly, {9}, EFI_SUCCESS,
     SYNC_REFRESHED_NV | SYNC_REFRESHED_VOLATILE},
    {"NV create again", u"NvVar", kNv, {1}, EFI_SUCCESS, SYNC_REFRESHED_NV},
    {"delete of an NV variable", u"NvVar", 0, {}, EFI_SUCCESS, SYNC_REFRESHED_NV | SYNC_REFRESHED_VOLATILE},
    {"delete of a volatile variable", u"VolVar", kVolatile, {}, EFI_SUCCESS,
     SYNC_REFRESHED_NV | SYNC_REFRESHED_VOLATILE},
    {"refused write", u"Bad", EFI_VARIABLE_RUNTIME_ACCESS, {1}, EFI_INVALID_PARAMETER, 0},
    {"delete of nothing", u"Absent", 0, {}, EFI_NOT_FOUND, 0},
};

// The mark lies in free space that none of these writes reaches: a write that copied a whole image
// would put the erased byte back.
TEST_F(PeerSync, EachWriteCopiesOnlyWhatItChanged) {
  ASSERT_TRUE(NvEqual());
  ASSERT_TRUE(VolatileEqual());
  for (const Write& w : kWrites) {
    SCOPED_TRACE(w.what);
    MarkPeerImages();
    ASSERT_EQ(rig_.Set(w.name, simtest::kGuidA, w.attributes, w.data), w.expected);
    EXPECT_EQ(rig_.peer().SyncFlags()[1], w.refreshed);
    EXPECT_TRUE(NvKept());
    EXPECT_TRUE(VolatileKept());
    EXPECT_EQ(rig_.peer().SyncFlags()[0], 0);
  }
}

// Writes that fill the store until reclaims rewrite it: the peer's NV image follows every one.
TEST_F(PeerSync, NvImageFollowsThroughReclaims) {
  const UINT8* firstFree = rig_.nv()->freePtr;
  int reclaims = 0;
  const UINT8* lastFree = firstFree;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(rig_.Set(u"Counter", simtest::kGuidB, kNv, Bytes(700, static_cast<uint8_t>(i))), EFI_SUCCESS);
    ASSERT_TRUE(NvEqual()) << "after write " << i;
    if (rig_.nv()->freePtr < lastFree) ++reclaims;
    lastFree = rig_.nv()->freePtr;
  }
  EXPECT_GE(reclaims, 2);
}

// Other SMM drivers write through the EFI SMM variable protocol; the peer's copies follow those too.
TEST_F(PeerSync, WritesThroughTheSmmVariableProtocolAreMirrored) {
  auto* smmVariable =
      static_cast<VARIABLE_FUNCTIONS*>(rig_.platform().FindSmmProtocol(gEfiSmmVariableProtocolGuid));
  ASSERT_NE(smmVariable, nullptr);
  CHAR16 name[] = u"FromSmm";
  EFI_GUID guid = simtest::kGuidA;
  UINT8 value[] = {1, 2};
  MarkPeerImages();
  ASSERT_EQ(smmVariable->SetVariable(name, &guid, kVolatile, sizeof value, value), EFI_SUCCESS);
  EXPECT_EQ(rig_.peer().SyncFlags()[1], SYNC_REFRESHED_VOLATILE);
  EXPECT_TRUE(VolatileKept());
  EXPECT_TRUE(NvKept());
  MarkPeerImages();
  ASSERT_EQ(smmVariable->SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rig_.peer().SyncFlags()[1], SYNC_REFRESHED_NV | SYNC_REFRESHED_VOLATILE);
  EXPECT_TRUE(NvKept());
  EXPECT_TRUE(VolatileKept());
}

// The peer stops the mirroring: the next successful write notices, and nothing is copied from then on,
// even when the peer clears the byte again.
TEST_F(PeerSync, StopByteEndsTheMirroringForGood) {
  rig_.peer().SyncFlags()[0] = 1;
  MarkPeerImages();
  const Bytes nv(rig_.peer().NvImage().begin(), rig_.peer().NvImage().end());
  const Bytes vol(rig_.peer().VolatileImage().begin(), rig_.peer().VolatileImage().end());
  auto untouched = [&] {
    return Bytes(rig_.peer().NvImage().begin(), rig_.peer().NvImage().end()) == nv &&
           Bytes(rig_.peer().VolatileImage().begin(), rig_.peer().VolatileImage().end()) == vol &&
           rig_.peer().SyncFlags()[1] == 0;
  };
  ASSERT_EQ(rig_.Set(u"NvVar", simtest::kGuidA, kNv, {1}), EFI_SUCCESS);
  EXPECT_TRUE(untouched());

  rig_.peer().SyncFlags()[0] = 0;
  for (const Write& w : kWrites) {
    SCOPED_TRACE(w.what);
    rig_.Set(w.name, simtest::kGuidA, w.attributes, w.data);
    EXPECT_TRUE(untouched());
  }
}

// Only a successful write looks at the stop byte: a refused one leaves the mirroring running.
TEST_F(PeerSync, RefusedWriteDoesNotTakeTheStopByte) {
  rig_.peer().SyncFlags()[0] = 1;
  MarkPeerImages();
  ASSERT_EQ(rig_.Set(u"Bad", simtest::kGuidA, EFI_VARIABLE_RUNTIME_ACCESS, {1}), EFI_INVALID_PARAMETER);
  rig_.peer().SyncFlags()[0] = 0;
  ASSERT_EQ(rig_.Set(u"NvVar", simtest::kGuidA, kNv, {1}), EFI_SUCCESS);
  EXPECT_TRUE(NvKept());
  EXPECT_EQ(rig_.peer().SyncFlags()[1], SYNC_REFRESHED_NV);
}

// A peer whose NV image is laid out unlike the store is never written: the service stops the mirroring
// at start and says so in SyncFlags.
TEST(PeerSyncMismatch, PeerImagesOfAnotherLayoutAreNeverWritten) {
  EntryRig rig(QuietFlash());
  Bytes peerNv, peerVolatile;
  rig.beforeBoot = [&](EntryRig& r) {
    r.peer().NvDescriptor().firstRecordOffset += 8;
    peerNv.assign(r.peer().NvImage().begin(), r.peer().NvImage().end());
    peerVolatile.assign(r.peer().VolatileImage().begin(), r.peer().VolatileImage().end());
  };
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  EXPECT_EQ(rig.peer().SyncFlags()[0], 1);
  ASSERT_EQ(rig.Set(u"NvVar", simtest::kGuidA, kNv, {1}), EFI_SUCCESS);
  ASSERT_EQ(rig.Set(u"VolVar", simtest::kGuidA, kVolatile, {1}), EFI_SUCCESS);
  EXPECT_EQ(Bytes(rig.peer().NvImage().begin(), rig.peer().NvImage().end()), peerNv);
  EXPECT_EQ(Bytes(rig.peer().VolatileImage().begin(), rig.peer().VolatileImage().end()), peerVolatile);
  EXPECT_EQ(rig.peer().SyncFlags()[1], 0);
}


// A rewrite of the password state whose record is programmed and signed but whose link from the
// record before it fails: the record stays in the store as one no chain reaches, and its password
// fields must not reach the peer's copy, whichever write call of the rewrite fails and however far.
TEST_F(PeerSync, AFailedLinkLeavesNoPasswordFieldInTheCopy) {
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    for (size_t completed : {size_t{0}, size_t{1}, size_t{2}}) {
      SCOPED_TRACE("write call " + std::to_string(nth) + ", bytes " + std::to_string(completed));
      Bytes first(SETUP_STATE_SIZE, 0x11);
      ASSERT_EQ(rig_.Set(SetupStateName, gSetupStateGuid, kNv, first), EFI_SUCCESS);
      Bytes field(PASSWORD_FIELDS_END);
      for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<uint8_t>(0x40 + nth * 16 + completed * 5 + i);
      Bytes second(SETUP_STATE_SIZE, 0x22);
      std::copy(field.begin(), field.end(), second.begin());
      sim::FlashFaultEffect effect;
      effect.completed = completed;
      rig_.booted().part().FailCall(sim::FlashOp::Write, nth, effect);
      rig_.Set(SetupStateName, gSetupStateGuid, kNv, second);
      rig_.booted().part().ClearFaults();
      const std::span<uint8_t> peer = rig_.peer().NvImage();
      for (size_t i = 0; i < kStoreSize; ++i) {
        ASSERT_TRUE(peer[i] == rig_.nv()->base[i] || peer[i] == 0) << "the copy differs at " << i;
      }
      for (size_t piece = 0; piece + 8 <= field.size(); piece += 8) {
        EXPECT_EQ(std::search(peer.begin(), peer.end(), field.begin() + piece, field.begin() + piece + 8), peer.end())
            << "the copy holds a piece of the field at " << piece;
      }
    }
  }
}

// A seeded workload on one or two banks: creates, rewrites, appends, deletes in every form, in both
// stores, failed flash programs and erases, reclaims; the password-carrying variables among them. After
// every write each byte of the peer's images is the store's or zero (a password field, or a record
// begun and never completed), and no piece of a field appears anywhere in them.
class PeerSyncWorkload : public ::testing::TestWithParam<unsigned> {};

TEST_P(PeerSyncWorkload, CopiesFollowEveryWrite) {
  EntryRig rig(QuietFlash(GetParam()), Options(GetParam()));
  ASSERT_EQ(rig.Boot(), EFI_SUCCESS);
  std::mt19937 random(20270104u + GetParam());
  auto bytes = [&](size_t n) {
    Bytes b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(random());
    return b;
  };
  // A few field patterns, taken again and again.
  std::vector<Bytes> fields;
  for (int i = 0; i < 6; ++i) fields.push_back(bytes(PASSWORD_FIELDS_END));
  const std::u16string names[] = {u"A", u"Bb", u"Ccc", u"D4", u"Long variable name", u"F"};
  for (int op = 0; op < 1200; ++op) {
    SCOPED_TRACE(op);
    const UINT32 kind = random() % 2 == 0 ? kNv : kVolatile;
    if (random() % 23 == 0) {
      sim::FlashFaultEffect effect;
      effect.completed = random() % 64;
      rig.booted().part().FailCall(random() % 3 == 0 ? sim::FlashOp::Erase : sim::FlashOp::Write, 1 + random() % 3, effect);
    }
    const unsigned what = random() % 10;
    if (what < 2) {
      // The password state or its saved copy: the fields a pattern of its own.
      const bool saved = what == 1;
      const Bytes& field = fields[random() % fields.size()];
      Bytes data = bytes(saved ? SETUP_STATE_SIZE + 1 : SETUP_STATE_SIZE);
      std::copy(field.begin(), field.end(), data.begin() + (saved ? 1 : 0));
      const UINT32 attributes = random() % 5 == 0 ? EFI_VARIABLE_NON_VOLATILE : kind;  // a delete form now and then
      rig.Set(saved ? SavedSetupStateName : SetupStateName, saved ? gSavedSetupStateGuid : gSetupStateGuid, attributes, data);
    } else {
      const std::u16string& name = names[random() % std::size(names)];
      const unsigned form = random() % 6;
      const UINT32 attributes = form == 0 ? 0 : form == 1 ? kind | EFI_VARIABLE_APPEND_WRITE : kind;
      rig.Set(name, simtest::kGuidB, attributes, form == 2 ? Bytes{} : bytes(1 + random() % 900));
    }
    rig.booted().part().ClearFaults();
    for (const VarStoreInfo* store : {rig.nv(), rig.vol()}) {
      const std::span<uint8_t> peer = store == rig.nv() ? rig.peer().NvImage() : rig.peer().VolatileImage();
      const char* image = store == rig.nv() ? "NV" : "volatile";
      // Every byte is the store's, or zero where a field, or a record begun and never completed, lay.
      for (size_t i = 0; i < store->size; ++i) {
        ASSERT_TRUE(peer[i] == store->base[i] || peer[i] == 0) << image << " image differs at " << i;
      }
      // No piece of a field is left.
      for (const Bytes& f : fields) {
        for (size_t piece = 0; piece < f.size(); piece += 20) {
          ASSERT_EQ(std::search(peer.begin(), peer.end(), f.begin() + piece, f.begin() + piece + 20), peer.end())
              << image << " image holds a field";
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Banks, PeerSyncWorkload, ::testing::Values(1u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                           return info.param == 1 ? std::string("OneBank") : std::string("TwoBanks");
                         });

}  // namespace
}  // namespace entrytest
