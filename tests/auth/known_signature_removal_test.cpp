// RemoveKnownSignatures: in-place removal of entries, whole lists and the "nothing left" answer.
#include <gtest/gtest.h>

#include "auth/signature_list_format.h"
#include "auth/signature_lists.h"
#include "harness/esl_builder.h"

namespace {

using esltest::Bytes;
using esltest::Cat;
using esltest::Entry;
using esltest::Hash;
using esltest::List;
using esltest::Owner;

List Sha256(std::initializer_list<uint8_t> fills, uint8_t owner = 1) {
  List l;
  for (uint8_t f : fills) l.entries.push_back({Owner(owner), Hash(f)});
  return l;
}

// Runs the removal on a copy of `incoming` and answers the status and what is left.
struct Outcome {
  EFI_STATUS status;
  Bytes left;
};

Outcome Remove(const Bytes& incoming, const Bytes& stored) {
  // The request buffer keeps its full size; only the reported size shrinks.
  Bytes buffer = incoming;
  UINTN size = buffer.size();
  auto storedCopy = std::make_unique<uint8_t[]>(stored.size() + 1);
  std::copy(stored.begin(), stored.end(), storedCopy.get());
  const EFI_STATUS status =
      RemoveKnownSignatures(buffer.data(), &size, stored.empty() ? nullptr : storedCopy.get(), stored.size());
  EXPECT_LE(size, incoming.size());
  buffer.resize(size);
  return {status, buffer};
}

TEST(RemoveKnownSignatures, KnownEntryLeavesTheNewOneInAShorterList) {
  const Outcome o = Remove(Sha256({1, 2}).Build(), Sha256({2}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, Sha256({1}).Build());
  EXPECT_EQ(esltest::GetLe32(o.left, SIGNATURE_LIST_SIZE_OFFSET), 28u + 48u);
}

TEST(RemoveKnownSignatures, SameKnownSignatureTwiceLeavesABareHeader) {
  const Outcome o = Remove(Sha256({5, 5}).Build(), Sha256({5}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  ASSERT_EQ(o.left.size(), SIGNATURE_LIST_HEADER_LENGTH);
  EXPECT_EQ(esltest::GetLe32(o.left, SIGNATURE_LIST_SIZE_OFFSET), SIGNATURE_LIST_HEADER_LENGTH);
  EXPECT_EQ(esltest::GetLe32(o.left, SIGNATURE_LIST_SIGNATURE_SIZE_OFFSET), 48u);
}

TEST(RemoveKnownSignatures, ListOfOneKnownEntryGoesWholeAndTheNextMovesUp) {
  const Bytes incoming = Cat({Sha256({7}).Build(), Sha256({7}).Build(), Sha256({8}).Build()});
  const Outcome o = Remove(incoming, Sha256({7}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, Sha256({8}).Build());
}

TEST(RemoveKnownSignatures, NothingLeftAnswersAlreadyStarted) {
  const Outcome o = Remove(Cat({Sha256({1}).Build(), Sha256({2}).Build()}), Sha256({2, 1}).Build());
  EXPECT_EQ(o.status, EFI_ALREADY_STARTED);
  EXPECT_TRUE(o.left.empty());
}

TEST(RemoveKnownSignatures, OwnersAreIgnored) {
  const Outcome o = Remove(Sha256({3, 4}, /*owner=*/9).Build(), Sha256({3}, /*owner=*/1).Build());
  EXPECT_EQ(o.left, Sha256({4}, 9).Build());
}

TEST(RemoveKnownSignatures, OtherTypeOrSignatureSizeIsNeverCompared) {
  List otherType = Sha256({3});
  otherType.type = gEfiCertX509Sha256Guid;
  // Same first 32 data bytes, but entries of 49 bytes: a different SignatureSize.
  List longer;
  longer.entries.push_back({Owner(1), Cat({Hash(3), {0}})});
  const Bytes incoming = Cat({otherType.Build(), longer.Build()});
  const Outcome o = Remove(incoming, Sha256({3}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, incoming);
}

TEST(RemoveKnownSignatures, EveryStoredEntryOfEveryStoredListIsLookedFor) {
  const Bytes stored = Cat({Sha256({1, 2}).Build(), List(gEfiCertRsa2048Guid, {{Owner(1), Bytes(256, 4)}}).Build(), Sha256({3}).Build()});
  const Bytes incoming = Cat({Sha256({3, 9, 1}).Build(), List(gEfiCertRsa2048Guid, {{Owner(2), Bytes(256, 4)}}).Build(),
                              Sha256({2}).Build()});
  const Outcome o = Remove(incoming, stored);
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, Sha256({9}).Build());
}

TEST(RemoveKnownSignatures, ComparesOnlyTheEntriesAListHadWhenReached) {
  // Three equal entries and a trailing different one: all known ones go, the last stays.
  const Outcome o = Remove(Sha256({6, 6, 6, 7}).Build(), Sha256({6}).Build());
  EXPECT_EQ(o.left, Sha256({7}).Build());
}

TEST(RemoveKnownSignatures, AListCutToOneEntryByAnEarlierStoredEntryGoesWholeOnTheNext) {
  // The first stored entry leaves the list with one entry; the walk for the second stored entry
  // finds a list of one entry and removes the whole list, header included.
  const Outcome o = Remove(Cat({Sha256({1, 2}).Build(), Sha256({9}).Build()}), Sha256({1, 2}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, Sha256({9}).Build());
  EXPECT_EQ(Remove(Sha256({1, 2}).Build(), Sha256({1, 2}).Build()).status, EFI_ALREADY_STARTED);
}

TEST(RemoveKnownSignatures, NoStoredDataOrTheSameBufferChangesNothing) {
  Bytes incoming = Sha256({1}).Build();
  UINTN size = incoming.size();
  EXPECT_EQ(RemoveKnownSignatures(incoming.data(), &size, nullptr, 100), EFI_SUCCESS);
  EXPECT_EQ(RemoveKnownSignatures(incoming.data(), &size, incoming.data(), 0), EFI_SUCCESS);
  EXPECT_EQ(RemoveKnownSignatures(incoming.data(), &size, incoming.data(), size), EFI_SUCCESS);
  EXPECT_EQ(size, incoming.size());
}

TEST(RemoveKnownSignatures, MalformedStoredListEndsTheWalk) {
  List zeroSize = Sha256({1});
  zeroSize.signatureSize = 0;
  List tooShort = Sha256({1});
  tooShort.listSize = 20;
  List shortEntries = Sha256({1});
  shortEntries.signatureSize = 8;
  for (const List& bad : {zeroSize, tooShort, shortEntries}) {
    const Bytes stored = Cat({bad.Build(), Sha256({2}).Build()});
    const Outcome o = Remove(Sha256({1, 2}).Build(), stored);
    EXPECT_EQ(o.status, EFI_SUCCESS);
    EXPECT_EQ(o.left, Sha256({1, 2}).Build());
  }
  // A stored list longer than the stored bytes ends the walk too.
  Bytes cut = Sha256({1}).Build();
  cut.pop_back();
  EXPECT_EQ(Remove(Sha256({1}).Build(), cut).left, Sha256({1}).Build());
}

TEST(RemoveKnownSignatures, MalformedOrCutNewListsAreLeftAsTheyAre) {
  // The walk over the new lists stops at a list that does not fit or cannot hold its header; the
  // bytes from there on stay untouched.
  List zeroLength = Sha256({1});
  zeroLength.listSize = 0;
  const Bytes incoming = Cat({Sha256({1}).Build(), zeroLength.Build(), Sha256({1}).Build()});
  const Outcome o = Remove(incoming, Sha256({1}).Build());
  EXPECT_EQ(o.status, EFI_SUCCESS);
  EXPECT_EQ(o.left, Cat({zeroLength.Build(), Sha256({1}).Build()}));

  Bytes tail = Cat({Sha256({1}).Build(), {1, 2, 3}});
  EXPECT_EQ(Remove(tail, Sha256({1}).Build()).left, Bytes({1, 2, 3}));
}

TEST(RemoveKnownSignatures, ListHeaderBytesStayWithTheirList) {
  // A stored list header (SignatureHeaderSize 8) shifts where the entries start.
  List storedWithHeader = Sha256({4});
  storedWithHeader.headerSize = 8;
  Bytes stored = storedWithHeader.Build();
  List incomingWithHeader = Sha256({4, 5});
  incomingWithHeader.headerSize = 8;
  const Outcome o = Remove(incomingWithHeader.Build(), stored);
  List expected = Sha256({5});
  expected.headerSize = 8;
  EXPECT_EQ(o.left, expected.Build());
}

}  // namespace
