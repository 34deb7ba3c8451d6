// The name index: buckets, prefix filter, exhausted pool, stale nodes, deletions and rebuilds.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/record_walk.h"
#include "core/variable_read.h"
#include "store_fixture.h"

using namespace simtest;

namespace {

class NameIndexTest : public StoreListTest {
 protected:
  UINT64 BucketCount(UINT32 bucket) { return d()->core.nameIndex->buckets[bucket].count; }
  size_t LinkedNodes(UINT32 bucket) {
    size_t n = 0;
    for (IndexNode* x = d()->core.nameIndex->buckets[bucket].head; x != nullptr; x = x->next) ++n;
    return n;
  }
  IndexNode* Lookup(const CHAR16* name, const EFI_GUID& guid, bool* uncertain) {
    UINTN length = 0;
    UINT32 position = 0;
    return IndexLookup(d(), name, &guid, &length, &position, uncertain);
  }
};

TEST_F(NameIndexTest, BucketsFoldCaseAndSendOtherCharactersToTheLastBucket) {
  StoreBuilder b(0x4000);
  b.Add(u"BootOrder", kGuidA, Bytes({1}));
  b.Add(u"bootOrder", kGuidA, Bytes({2}));
  b.Add(u"$Dollar", kGuidA, Bytes({3}));
  b.Add(u"9Digit", kGuidA, Bytes({4}));
  b.AddVariable({.name = u"\u00c4rger", .guid = kGuidA, .data = Bytes({5})});
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  EXPECT_EQ(BucketCount('b' - 'a'), 2u);
  EXPECT_EQ(BucketCount(INDEX_OTHER_BUCKET), 3u);
  EFI_STATUS s;
  EXPECT_EQ(Get(u"BootOrder", kGuidA, &s), Bytes({1}));
  EXPECT_EQ(Get(u"bootOrder", kGuidA, &s), Bytes({2}));
  EXPECT_EQ(Get(u"9Digit", kGuidA, &s), Bytes({4}));
  bool uncertain = true;
  EXPECT_EQ(Lookup(u"BOOTORDER", kGuidA, &uncertain), nullptr);
  EXPECT_FALSE(uncertain);  // every variable of the bucket has a node: a certain miss
  EXPECT_EQ(Lookup(u"BootOrder", kGuidB, &uncertain), nullptr);
  EXPECT_FALSE(uncertain);
}

TEST_F(NameIndexTest, SharedPrefixNamesAreBothCandidates) {
  StoreBuilder b(0x4000);
  b.Add(u"PlatformLangCodes", kGuidA, Bytes("codes"));
  b.Add(u"PlatformLang", kGuidA, Bytes("en"));
  b.Add(u"Pla", kGuidA, Bytes("short"));
  b.Add(u"P", kGuidA, Bytes("one"));
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  EFI_STATUS s;
  EXPECT_EQ(Get(u"PlatformLang", kGuidA, &s), Bytes("en"));
  EXPECT_EQ(Get(u"PlatformLangCodes", kGuidA, &s), Bytes("codes"));
  EXPECT_EQ(Get(u"Pla", kGuidA, &s), Bytes("short"));
  EXPECT_EQ(Get(u"P", kGuidA, &s), Bytes("one"));
  EXPECT_EQ(Get(u"PlatformLangX", kGuidA, &s), std::vector<uint8_t>());
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"", kGuidA, &s), std::vector<uint8_t>());
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

// The prefix filter compares four characters at a time: names that agree up to each position and then
// differ (also only in a character's high byte, or by ending) must each be found by the index itself,
// and a name that differs from all must be a certain miss.
TEST_F(NameIndexTest, PrefixFilterFindsEveryNameThatDiffersAtAnyPosition) {
  const std::u16string base = u"Abcdefghijk";
  std::vector<std::u16string> names;
  for (size_t length = 1; length <= base.size(); ++length) {
    names.push_back(base.substr(0, length));
    for (size_t k = 1; k < length; ++k) {
      std::u16string wide = base.substr(0, length);
      wide[k] = static_cast<char16_t>(wide[k] | 0x0100);  // same low byte, stored as UTF-16
      names.push_back(wide);
    }
  }
  StoreBuilder b(0x8000);
  for (size_t i = 0; i < names.size(); ++i) b.Add(names[i], kGuidA, Bytes({static_cast<uint8_t>(i)}));
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(std::string(names[i].begin(), names[i].end()));
    bool uncertain = true;
    EXPECT_NE(Lookup(names[i].c_str(), kGuidA, &uncertain), nullptr);
    EFI_STATUS s;
    EXPECT_EQ(Get(names[i], kGuidA, &s), Bytes({static_cast<uint8_t>(i)}));
  }
  for (const std::u16string& absent : {std::u16string(u"Abcdefghijkl"), std::u16string(u"Abcdefghijz"),
                                       std::u16string(u"Abcdz"), std::u16string(u"Az")}) {
    bool uncertain = true;
    EXPECT_EQ(Lookup(absent.c_str(), kGuidA, &uncertain), nullptr);
    EXPECT_FALSE(uncertain);
  }
}

TEST_F(NameIndexTest, ExhaustedPoolFallsBackToTheStoreWalk) {
  // More variables than the pool holds nodes (1170), all in bucket 'v'.
  StoreBuilder b(0x30000);
  const int count = 1200;
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"Var";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    b.Add(name, kGuidA, Bytes({i & 0xFF}));
  }
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  UINT32 bucket = 'v' - 'a';
  EXPECT_EQ(BucketCount(bucket), static_cast<UINT64>(count));
  EXPECT_EQ(LinkedNodes(bucket), INDEX_POOL_SIZE / INDEX_NODE_SIZE);
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Var1199", kGuidA, &s), Bytes({1199 & 0xFF}));  // has no node
  EXPECT_EQ(s, EFI_SUCCESS);
  bool uncertain = false;
  EXPECT_EQ(Lookup(u"VarAbsent", kGuidA, &uncertain), nullptr);
  EXPECT_TRUE(uncertain);
  // A removed node is reused for the next insertion, after the pool is used up.
  bool u2 = false;
  IndexNode* first = Lookup(u"Var0", kGuidA, &u2);
  ASSERT_NE(first, nullptr);
  IndexRemove(d(), first);
  EXPECT_EQ(d()->core.nameIndex->freeList.count, 1u);
  VarStoreInfo* nv = &d()->core.storeList.stores[0];
  IndexInsert(d(), StoreFindVariable(u"Var1199", &kGuidA, nullptr, nv), 0);
  EXPECT_EQ(d()->core.nameIndex->freeList.count, 0u);
  EXPECT_NE(Lookup(u"Var1199", kGuidA, &u2), nullptr);
}

// One bucket of many names, nodes removed and filed again in random order: the bucket stays ordered by
// the name hash, every node's express link is the next express node behind it, every filed name is a
// hit and every removed one a certain miss.
TEST_F(NameIndexTest, OrderedBucketAndExpressLinksSurviveRandomRemovalsAndInsertions) {
  StoreBuilder b(0x20000);
  const int count = 900;
  std::vector<std::u16string> names;
  for (int i = 0; i < count; ++i) {
    std::u16string name = u"Var";
    for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
    names.push_back(name);
    b.Add(name, kGuidA, Bytes({i & 0xFF}));
  }
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  NameIndex* index = d()->core.nameIndex;
  const IndexBucket& bucket = index->buckets['v' - 'a'];
  VarStoreInfo* nv = &d()->core.storeList.stores[0];
  auto nodeAt = [&](UINT16 skip) {
    return skip == 0 ? nullptr : reinterpret_cast<IndexNode*>(index->poolBase + (skip - 1) * INDEX_NODE_SIZE);
  };
  auto checkBucket = [&] {
    size_t linked = 0;
    for (IndexNode* n = bucket.head; n != nullptr; n = n->next, ++linked) {
      if (n->next != nullptr) {
        ASSERT_LE(n->hash, n->next->hash);
      }
      IndexNode* express = n->next;
      while (express != nullptr && (express->hash & INDEX_EXPRESS_MASK) != 0) express = express->next;
      ASSERT_EQ(nodeAt(n->skip), express);
    }
    ASSERT_EQ(linked, bucket.count);
  };
  checkBucket();
  std::mt19937 random(26);
  std::vector<bool> filed(count, true);
  for (int step = 0; step < 3000; ++step) {
    const int i = static_cast<int>(random() % count);
    bool uncertain = true;
    IndexNode* node = Lookup(names[i].c_str(), kGuidA, &uncertain);
    EXPECT_FALSE(uncertain);
    ASSERT_EQ(node != nullptr, static_cast<bool>(filed[i])) << "step " << step;
    if (node != nullptr) {
      IndexRemove(d(), node);
    } else {
      IndexInsert(d(), StoreFindVariable(names[i].c_str(), &kGuidA, nullptr, nv), 0);
    }
    filed[i] = !filed[i];
    if (step % 100 == 0) checkBucket();
  }
  checkBucket();
  for (int i = 0; i < count; ++i) {
    bool uncertain = true;
    EXPECT_EQ(Lookup(names[i].c_str(), kGuidA, &uncertain) != nullptr, static_cast<bool>(filed[i]));
    EXPECT_FALSE(uncertain);
  }
}

TEST_F(NameIndexTest, StaleNodeMakesTheMissUncertain) {
  StoreBuilder b(0x4000);
  size_t a = b.Add(u"Alpha", kGuidA, Bytes({1}));
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  VarStoreInfo* nv = &d()->core.storeList.stores[0];
  // The record is overwritten behind the index's back (as after an interrupted rewrite).
  nv->base[a + 9] = 0xFF;
  bool uncertain = false;
  EXPECT_EQ(Lookup(u"Alpha", kGuidA, &uncertain), nullptr);
  EXPECT_TRUE(uncertain);
  EFI_STATUS s;
  Get(u"Alpha", kGuidA, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST_F(NameIndexTest, CachedNewestFollowsLaterUpdates) {
  StoreBuilder b(0x4000);
  size_t head = b.Add(u"Counter", kGuidA, Bytes({1}));
  b.AddUpdate(head, {.data = Bytes({2})});
  VarStoreInfo* nv = Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Counter", kGuidA, &s), Bytes({2}));
  // Append an update record in the image the way a writer would: write, commit, link.
  std::vector<uint8_t> up = EncodeUpdateRecord({.data = Bytes({3, 3})});
  UINT8* at = nv->freePtr;
  std::copy(up.begin(), up.end(), at);
  NvarRecord* previous = NvarNewest(NvarAt(nv->base + head), nv);
  nv->freePtr += up.size();
  WriteLe24(NvarBytes(previous) + NVAR_NEXT_OFFSET, static_cast<UINT32>(at - NvarBytes(previous)));
  EXPECT_EQ(Get(u"Counter", kGuidA, &s), Bytes({3, 3}));
}

TEST_F(NameIndexTest, DeletingAnNvVariableFallsBackToTheDefaultCopy) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Timeout", kGuidA, Bytes({5}));
  StoreBuilder nvb(0x4000);
  size_t mine = nvb.Add(u"Timeout", kGuidA, Bytes({9}));
  size_t solo = nvb.Add(u"Solo", kGuidA, Bytes({7}));
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo* nv = Append(nvb, STORE_NV);
  AppendView(nv, StdDefaultsName);
  AppendVolatile();
  WithIndex();
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Timeout", kGuidA, &s), Bytes({9}));
  nv->base[mine + 9] &= static_cast<UINT8>(~NVAR_LIVE);
  IndexDropDeleted(d(), u"Timeout", &kGuidA, 0);
  bool uncertain = true;
  IndexNode* node = Lookup(u"Timeout", kGuidA, &uncertain);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->store, 1u);
  EXPECT_EQ(Get(u"Timeout", kGuidA, &s), Bytes({5}));
  // Without a default copy the node goes to the free list and the miss is certain.
  nv->base[solo + 9] &= static_cast<UINT8>(~NVAR_LIVE);
  IndexDropDeleted(d(), u"Solo", &kGuidA, 0);
  EXPECT_EQ(d()->core.nameIndex->freeList.count, 1u);
  EXPECT_EQ(Lookup(u"Solo", kGuidA, &uncertain), nullptr);
  EXPECT_FALSE(uncertain);
  Get(u"Solo", kGuidA, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST_F(NameIndexTest, NodeOfADeletedRecordIsNeverAHit) {
  StoreBuilder b(0x4000);
  size_t a = b.Add(u"Ghost", kGuidA, Bytes({1}));
  VarStoreInfo* nv = Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  nv->base[a + 9] &= static_cast<UINT8>(~NVAR_LIVE);  // deleted, index not told
  EFI_STATUS s;
  Get(u"Ghost", kGuidA, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST_F(NameIndexTest, RebuildFilesNoDeletedOrUpdateRecords) {
  StoreBuilder b(0x4000);
  b.AddVariable({.name = u"Gone", .guid = kGuidA, .deleted = true});
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  for (UINT32 i = 0; i < INDEX_BUCKET_COUNT; ++i) EXPECT_EQ(BucketCount(i), 0u);
  EFI_STATUS s;
  Get(u"Gone", kGuidA, &s);
  EXPECT_EQ(s, EFI_NOT_FOUND);
}

TEST_F(NameIndexTest, RebuildPointsEachNodeAtTheFirstStoreInListOrder) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Both", kGuidA, Bytes({1}));
  StoreBuilder nvb(0x4000);
  nvb.Add(u"Both", kGuidA, Bytes({2}));
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo nv = MakeStore(nvb.Image());
  // Mode 0x04: StdDefaults, NV (skip shadowed), volatile.
  AppendView(&nv, StdDefaultsName);
  nv.flags |= STORE_SKIP_SHADOWED;
  AppendStore(d(), nv);
  AppendVolatile();
  WithIndex();
  bool uncertain = false;
  IndexNode* node = Lookup(u"Both", kGuidA, &uncertain);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->store, 0u);
  EXPECT_EQ(LinkedNodes('b' - 'a'), 1u);
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Both", kGuidA, &s), Bytes({1}));
}

// A default view holding "Lang" in ASCII and the NV store holding it in UTF-16 are different
// variables for SameVariable, but one name for lookups: the index must answer the copy a store walk
// answers (the first store in list order), whatever the order of the list.
// Crash dumps share their first characters, so their nodes share a bucket and a prefix: a rebuild
// must still leave one node per name, on the copy the store walk answers (the first store in list
// order, the first copy in a store), for every one of them.
TEST_F(NameIndexTest, RebuildOfManyNamesWithOneLongPrefixAnswersLikeTheWalk) {
  auto dump = [](unsigned i) { return u"dump-type0-" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                      std::u16string(1, static_cast<char16_t>(u'A' + i / 26)); };
  StoreBuilder defaults(0x4000);
  for (unsigned i = 0; i < 300; i += 3) defaults.Add(dump(i), kGuidA, Bytes({1}));
  StoreBuilder nvb(0x8000);
  for (unsigned i = 0; i < 300; ++i) nvb.Add(dump(i), kGuidA, Bytes({2}));
  for (unsigned i = 0; i < 300; i += 7) nvb.AddVariable({.name = dump(i), .guid = kGuidA, .data = Bytes({3}), .nameForm = NameForm::Utf16});
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo nv = MakeStore(nvb.Image());
  // Mode 0x04: StdDefaults, NV (skip shadowed), volatile.
  AppendView(&nv, StdDefaultsName);
  nv.flags |= STORE_SKIP_SHADOWED;
  AppendStore(d(), nv);
  AppendVolatile();
  WithIndex();
  EXPECT_EQ(LinkedNodes('d' - 'a'), 300u) << "one node per name";
  for (unsigned i = 0; i < 300; ++i) {
    bool uncertain = false;
    IndexNode* node = Lookup(dump(i).c_str(), kGuidA, &uncertain);
    ASSERT_NE(node, nullptr) << i;
    EXPECT_EQ(node->store, i % 3 == 0 ? 0u : 1u) << i;
    EFI_STATUS s;
    EXPECT_EQ(Get(dump(i).c_str(), kGuidA, &s), Bytes({static_cast<UINT8>(i % 3 == 0 ? 1 : 2)})) << i;
  }
}

TEST_F(NameIndexTest, NameStoredInBothEncodingsAnswersLikeTheStoreWalk) {
  for (bool viewFirst : {true, false}) {
    CoreStateInit(d());
    StoreBuilder defaults(0x400);
    defaults.AddVariable({.name = u"Lang", .guid = kGuidA, .data = Bytes("def"), .nameForm = NameForm::Ascii});
    StoreBuilder nvb(0x4000);
    nvb.AddVariable({.name = u"Lang", .guid = kGuidA, .data = Bytes("nv"), .nameForm = NameForm::Utf16});
    nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
    images_.push_back(nvb.Image());
    VarStoreInfo nv = MakeStore(images_.back());
    if (viewFirst) {
      AppendView(&nv, StdDefaultsName);
      nv.flags |= STORE_SKIP_SHADOWED;
      AppendStore(d(), nv);
    } else {
      VarStoreInfo* entry = AppendStore(d(), nv);
      AppendView(entry, StdDefaultsName);
    }
    AppendVolatile();
    EFI_STATUS s;
    std::vector<uint8_t> walked = Get(u"Lang", kGuidA, &s);
    ASSERT_EQ(s, EFI_SUCCESS);
    EXPECT_EQ(walked, viewFirst ? Bytes("def") : Bytes("nv"));
    WithIndex();
    EXPECT_EQ(Get(u"Lang", kGuidA, &s), walked) << viewFirst;
    IndexDestroy(d());
  }
}

TEST_F(NameIndexTest, RuntimePhaseGivesTheSameAnswersWithoutTheIndex) {
  StoreBuilder b(0x4000);
  for (const char16_t* n : {u"Alpha", u"Beta", u"Gamma", u"alpha"}) b.Add(n, kGuidA, Bytes({n[0] & 0xFF}));
  Append(b, STORE_NV);
  AppendVolatile();
  WithIndex();
  std::vector<std::vector<uint8_t>> before, after;
  std::vector<EFI_STATUS> sb, sa;
  for (const char16_t* n : {u"Alpha", u"Beta", u"Gamma", u"alpha", u"Delta"}) {
    EFI_STATUS s;
    before.push_back(Get(n, kGuidA, &s));
    sb.push_back(s);
  }
  IndexDetach(d());
  EXPECT_EQ(d()->core.nameIndex, nullptr);
  for (const char16_t* n : {u"Alpha", u"Beta", u"Gamma", u"alpha", u"Delta"}) {
    EFI_STATUS s;
    after.push_back(Get(n, kGuidA, &s));
    sa.push_back(s);
  }
  EXPECT_EQ(before, after);
  EXPECT_EQ(sb, sa);
}

TEST_F(NameIndexTest, PoolComesFromSmramAndIsReleased) {
  size_t live = sim_.platform().LiveSmmAllocations();
  ASSERT_EQ(IndexCreate(d()), EFI_SUCCESS);
  EXPECT_EQ(sim_.platform().LiveSmmAllocations(), live + 1);
  IndexDestroy(d());
  EXPECT_EQ(sim_.platform().LiveSmmAllocations(), live);
}

}  // namespace

namespace {

TEST_F(NameIndexTest, FailedPoolAllocationLeavesNoIndex) {
  sim_.platform().FailSmmAllocationsAfter(0);
  EXPECT_EQ(IndexCreate(d()), EFI_OUT_OF_RESOURCES);
  sim_.platform().FailSmmAllocationsAfter(std::nullopt);
  EXPECT_EQ(d()->core.nameIndex, nullptr);
  StoreBuilder b(0x1000);
  b.Add(u"Alpha", kGuidA, Bytes({1}));
  Append(b, STORE_NV);
  IndexRebuild(d());  // no index: nothing to do
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Alpha", kGuidA, &s), Bytes({1}));
}

}  // namespace

namespace {

// The two index updates SetVariable makes: a new variable is inserted; a writable NV copy of a
// variable that only a default view held (NV store in front of the views) replaces the view's node.
TEST_F(NameIndexTest, InsertAndReplaceKeepLookupsInStepWithNewRecords) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Timeout", kGuidA, Bytes({5}));
  StoreBuilder nvb(0x4000);
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo* nv = Append(nvb, STORE_NV);
  AppendView(nv, StdDefaultsName);
  AppendVolatile();
  WithIndex();
  EFI_STATUS s;
  EXPECT_EQ(Get(u"Timeout", kGuidA, &s), Bytes({5}));
  bool uncertain = true;
  EXPECT_EQ(Lookup(u"Fresh", kGuidA, &uncertain), nullptr);
  EXPECT_FALSE(uncertain);

  auto appendHead = [&](const std::u16string& name, std::vector<uint8_t> data) {
    VarDescription desc{.name = name, .guid = kGuidA, .data = std::move(data), .inlineGuid = true};
    std::vector<uint8_t> record = EncodeHeadRecord(desc, 0);
    NvarRecord* r = NvarAt(nv->freePtr);
    std::copy(record.begin(), record.end(), nv->freePtr);
    nv->freePtr += record.size();
    return r;
  };
  IndexInsert(d(), appendHead(u"Fresh", Bytes({1})), 0);
  EXPECT_EQ(Get(u"Fresh", kGuidA, &s), Bytes({1}));
  IndexReplace(d(), appendHead(u"Timeout", Bytes({9})), 0);
  IndexNode* node = Lookup(u"Timeout", kGuidA, &uncertain);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->store, 0u);
  EXPECT_EQ(Get(u"Timeout", kGuidA, &s), Bytes({9}));
  EXPECT_EQ(LinkedNodes('t' - 'a'), 1u);
}

}  // namespace

namespace {

// An image can hold two live copies of one variable in the same store (written by another tool, or
// damaged). A store walk answers the first; the index must answer the same, before and after the
// runtime phase drops it.
struct TwinCase {
  const char* what;
  NameForm first;
  NameForm second;
};

class TwinCopies : public StoreListTest, public testing::WithParamInterface<TwinCase> {};

TEST_P(TwinCopies, IndexAnswersTheFirstCopyLikeTheWalk) {
  const TwinCase& c = GetParam();
  StoreBuilder b(0x4000);
  b.AddVariable({.name = u"Twin", .guid = kGuidA, .data = Bytes({1}), .nameForm = c.first});
  b.Add(u"Between", kGuidA, Bytes({7}));
  b.AddVariable({.name = u"Twin", .guid = kGuidA, .data = Bytes({2, 2}), .nameForm = c.second});
  Append(b, STORE_NV);
  AppendVolatile();
  EFI_STATUS s;
  ASSERT_EQ(Get(u"Twin", kGuidA, &s), Bytes({1})) << c.what;
  WithIndex();
  EXPECT_EQ(Get(u"Twin", kGuidA, &s), Bytes({1})) << c.what;
  EXPECT_EQ(s, EFI_SUCCESS);
  IndexDetach(d());
  EXPECT_EQ(Get(u"Twin", kGuidA, &s), Bytes({1})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Encodings, TwinCopies,
                         testing::Values(TwinCase{"both ASCII", NameForm::Ascii, NameForm::Ascii},
                                         TwinCase{"both UTF-16", NameForm::Utf16, NameForm::Utf16},
                                         TwinCase{"ASCII then UTF-16", NameForm::Ascii, NameForm::Utf16},
                                         TwinCase{"UTF-16 then ASCII", NameForm::Utf16, NameForm::Ascii}));

}  // namespace
