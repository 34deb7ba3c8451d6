// Store descriptors: reset, scan for the end, default views and the in-place append test.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/record_walk.h"
#include "core/variable_store.h"
#include "harness/store_builder.h"

using namespace simtest;

namespace {

// With no records, the free space begins right behind the 96 bytes of headers. The GUID table
// grows down from the end of the store, so its first 16-byte entry is at 0x2000 - 16.
TEST(StoreScan, ErasedImageAfterHeadersIsEmpty) {
  StoreBuilder b(0x2000);
  b.WithFvHeader();
  VarStoreInfo s = MakeStore(b.Image(), 96);
  EXPECT_EQ(s.freePtr, b.At(96));
  EXPECT_EQ(s.firstLive, NvarAt(b.At(96)));
  EXPECT_EQ(s.guidCount, 0);
  EXPECT_EQ(s.lastRecordSize, 0);
  EXPECT_EQ(s.guidTop, b.At(0x2000 - 16));
  EXPECT_TRUE(StoreFreeSpaceClean(&s));
}

TEST(StoreScan, GuidCountComesFromTheRecords) {
  StoreBuilder b(0x2000);
  b.AddVariable({.name = u"A", .guid = kGuidA, .inlineGuid = true});
  b.AddVariable({.name = u"B", .guid = kGuidB, .inlineGuid = true});
  VarStoreInfo s = MakeStore(b.Image());
  EXPECT_EQ(s.guidCount, 1);  // inline GUIDs only: still 1
  EXPECT_EQ(s.freePtr, b.At(b.End()));

  // These records refer to the GUID table by index, 0 to 2, and the count is the highest index in
  // use plus one. The stray fourth entry therefore does not raise it.
  StoreBuilder c(0x2000);
  c.Add(u"A", kGuidA, {});
  c.Add(u"B", kGuidB, {});
  c.Add(u"C", kGuidC, {});
  c.SetGuidEntry(3, kGuidA);  // an entry written for a record that never got committed
  VarStoreInfo t = MakeStore(c.Image());
  EXPECT_EQ(t.guidCount, 3);
  EXPECT_FALSE(StoreFreeSpaceClean(&t));  // next entry to add is not erased
}

TEST(StoreScan, InterruptedLastRecordIsSteppedOver) {
  StoreBuilder b(0x2000);
  b.Add(u"First", kGuidA, Bytes({1, 2}));
  size_t last = b.Add(u"Second", kGuidA, Bytes({3}));
  size_t lastSize = b.End() - last;
  size_t begun = b.AddVariable({.name = u"Third", .guid = kGuidA, .data = Bytes({4, 4}), .committed = false});
  size_t begunSize = b.End() - begun;
  VarStoreInfo s = MakeStore(b.Image());
  EXPECT_EQ(s.freePtr, b.At(b.End()));
  // Both sizes are added so that stepping back from freePtr skips the interrupted record and
  // reaches Second.
  EXPECT_EQ(s.lastRecordSize, lastSize + begunSize);
  EXPECT_TRUE(StoreFreeSpaceClean(&s));  // freePtr - lastRecordSize is the last committed record
  UINTN size = 0;
  // A match would answer this size-0 query with EFI_BUFFER_TOO_SMALL, so EFI_NOT_FOUND shows that
  // the uncommitted record is ignored.
  EXPECT_EQ(StoreReadVariable(u"Third", &kGuidA, nullptr, &size, nullptr, &s, nullptr), EFI_NOT_FOUND);
}

TEST(StoreScan, InterruptedRecordTooLargeForTheFreeSpaceIsNotSteppedOver) {
  StoreBuilder b(256);
  b.Add(u"A", kGuidA, Bytes({1}));
  std::vector<uint8_t> begun(10, 0xFF);
  // Only the size field is written, as if the write had stopped there. It claims 0x4000 bytes in a
  // 256-byte store, so the scan cannot step over it and leaves freePtr in front of it.
  WriteLe16(&begun[4], 0x4000);
  size_t at = b.AddRaw(begun);
  VarStoreInfo s = MakeStore(b.Image());
  EXPECT_EQ(s.freePtr, b.At(at));
  EXPECT_FALSE(StoreFreeSpaceClean(&s));  // the header at freePtr is not erased
}

TEST(StoreScan, DeletedFirstRecordMovesFirstLive) {
  StoreBuilder b(0x2000);
  size_t q = b.AddVariable({.name = u"Gone", .guid = kGuidB, .deleted = true});
  size_t p = b.Add(u"Kept", kGuidA, Bytes({1}));
  b.Add(u"Also", kGuidC, Bytes({2}));
  VarStoreInfo s = MakeStore(b.Image());
  EXPECT_NE(q, p);
  // Walks can start at the first live record and skip the deleted one, while freePtr still ends up
  // behind the last record.
  EXPECT_EQ(s.firstLive, NvarAt(b.At(p)));
  EXPECT_EQ(s.freePtr, b.At(b.End()));
  // Records before firstLive are not scanned: kGuidB's index 0 is not counted, but index 2 is.
  EXPECT_EQ(s.guidCount, 3);
}

TEST(StoreScan, StoreWhoseOnlyRecordIsDeletedKeepsItInTheWalk) {
  StoreBuilder b(0x1000);
  b.AddVariable({.name = u"Gone", .guid = kGuidA, .deleted = true});
  VarStoreInfo s = MakeStore(b.Image());
  // With no live record to move to, firstLive stays on the deleted one, so a walk from there still
  // reaches freePtr. StoreFirstLive tests for a live record and returns null.
  EXPECT_EQ(s.firstLive, NvarAt(b.At(0)));
  EXPECT_EQ(s.freePtr, b.At(b.End()));
  EXPECT_EQ(StoreFirstLive(&s), nullptr);
}

TEST(StoreScan, MalformedFirstRecordMakesTheStoreEmpty) {
  StoreBuilder b(0x1000);
  b.AddVariable({.name = u"Begun", .guid = kGuidA, .committed = false});
  b.Add(u"Behind", kGuidA, Bytes({1}));
  VarStoreInfo s = MakeStore(b.Image());
  // Unlike an interrupted record at the end, one in first place with another behind it is not
  // stepped over. The scan stops at offset 0, and the committed record behind it does not count.
  EXPECT_EQ(s.freePtr, b.At(0));
  EXPECT_EQ(s.guidCount, 0);
  EXPECT_FALSE(StoreFreeSpaceClean(&s));
}

TEST(StoreReset, StoreSmallerThanItsHeadersOrThanOneGuidEntry) {
  std::vector<uint8_t> tiny(8, 0xFF);
  VarStoreInfo s = MakeStore(tiny, 96);
  // The 96 header bytes do not fit into 8, so freePtr is held at the end of the store instead of
  // pointing beyond it.
  EXPECT_EQ(s.freePtr, tiny.data() + tiny.size());
  EXPECT_EQ(StoreFirstLive(&s), nullptr);
  EXPECT_FALSE(StoreFreeSpaceClean(&s));
  // A GUID entry takes 16 bytes, so not even entry 0 fits.
  EXPECT_EQ(StoreGuidEntry(&s, 0), nullptr);

  VarStoreInfo empty = MakeStore(tiny.data(), 0, 0, STORE_DEFAULT_VIEW_FLAGS, false);
  EXPECT_EQ(empty.freePtr, tiny.data());
  EXPECT_EQ(StoreFirstLive(&empty), nullptr);
}

TEST(StoreFreeSpaceClean, FailsWhenTheLastRecordIsDamaged) {
  StoreBuilder b(0x1000);
  size_t last = b.Add(u"A", kGuidA, Bytes({1}));
  VarStoreInfo s = MakeStore(b.Image());
  EXPECT_TRUE(StoreFreeSpaceClean(&s));
  b.At(last)[9] = 0xFF;  // flags erased: no longer well-formed
  // The descriptor has not changed since the scan; the check reads the last record from the image
  // again on each call.
  EXPECT_FALSE(StoreFreeSpaceClean(&s));
}

TEST(DefaultStore, ViewOverTheVariablesData) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Lang", kGuidA, Bytes("eng"));
  defaults.Add(u"Timeout", kGuidB, Bytes({5, 0}));
  StoreBuilder nv(0x4000);
  nv.Add(u"Other", kGuidA, Bytes({1}));
  nv.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 0x03});
  nv.AddVariable({.name = u"MfgDefaults", .guid = DefaultsStoreGuid, .data = {}, .attributes = 0x03});
  VarStoreInfo s = MakeStore(nv.Image());
  VarStoreInfo view{};
  ASSERT_EQ(FindDefaultStore(StdDefaultsName, &s, &view), &view);
  // The view spans exactly the variable's data. Its records use the GUID table at the end of that
  // data, not the one of the surrounding NV store.
  EXPECT_EQ(view.size, 0x400u);
  EXPECT_EQ(view.flags, STORE_DEFAULT_VIEW_FLAGS);
  EXPECT_EQ(view.ops, nullptr);
  EXPECT_EQ(view.freePtr, view.base + view.size);  // never scanned
  UINT8 buffer[8];
  UINTN size = sizeof(buffer);
  UINT32 attributes = 0;
  ASSERT_EQ(StoreReadVariable(u"Timeout", &kGuidB, &attributes, &size, buffer, &view, nullptr), EFI_SUCCESS);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(attributes, 0x07u);

  VarStoreInfo mfg{};
  // A variable with empty data still counts as found and gives a view of size 0; null is kept for
  // a missing variable, as the last check shows.
  ASSERT_EQ(FindDefaultStore(MfgDefaultsName, &s, &mfg), &mfg);
  EXPECT_EQ(mfg.size, 0u);
  EXPECT_EQ(StoreFirstLive(&mfg), nullptr);

  StoreBuilder none(0x400);
  VarStoreInfo n = MakeStore(none.Image());
  EXPECT_EQ(FindDefaultStore(StdDefaultsName, &n, &view), nullptr);
}

}  // namespace

namespace {

TEST(StoreList, AppendUntilFull) {
  StoreList list{};
  VarStoreInfo store{};
  store.flags = STORE_NV;
  for (UINT32 i = 0; i < STORE_LIST_CAPACITY; ++i) {
    // A different size marks each entry, so the test can tell that the descriptor's contents
    // landed in slot i.
    store.size = i;
    VarStoreInfo* entry = StoreListAppend(&list, &store);
    ASSERT_EQ(entry, &list.stores[i]);
    EXPECT_EQ(entry->size, i);
  }
  // A full list refuses the entry and keeps its count, so a caller must check for null.
  EXPECT_EQ(StoreListAppend(&list, &store), nullptr);
  EXPECT_EQ(list.count, STORE_LIST_CAPACITY);
}

}  // namespace
