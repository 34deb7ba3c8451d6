// Record walks, single-store lookup and reads, cross-store lookup and single-store enumeration steps.
#include <gtest/gtest.h>

#include "common/bytes.h"
#include "core/record_walk.h"
#include "store_fixture.h"

using namespace simtest;

namespace {

// Turns record pointers into offsets from the start of the image, the form in which the builder
// returns them, so a walk can be compared with the list of added records.
std::vector<size_t> Offsets(const std::vector<NvarRecord*>& records, StoreBuilder& b) {
  std::vector<size_t> out;
  for (NvarRecord* r : records) out.push_back(static_cast<size_t>(NvarBytes(r) - b.At(0)));
  return out;
}

// The live walk yields variables, the full walk yields records. The update pu belongs to P and
// must not appear as a variable of its own, and Q is deleted, yet both are needed as steps to
// reach T.
TEST(StoreWalk, LiveWalkSkipsDeletedAndUpdateRecords) {
  StoreBuilder b(0x1000);
  size_t p = b.Add(u"P", kGuidA, Bytes({1}));
  size_t pu = b.AddUpdate(p, {.data = Bytes({2})});
  size_t q = b.AddVariable({.name = u"Q", .guid = kGuidA, .deleted = true});
  size_t t = b.Add(u"T", kGuidA, Bytes({3}));
  VarStoreInfo s = MakeStore(b.Image());
  std::vector<NvarRecord*> live, all;
  for (NvarRecord* r = StoreFirstLive(&s); r != nullptr; r = StoreNextLive(r, &s)) live.push_back(r);
  // The full walk starts at the first live record. P is live and comes first, so no record is left
  // out in front.
  for (NvarRecord* r = s.firstLive; r != nullptr; r = StoreNextRecord(r, &s)) all.push_back(r);
  EXPECT_EQ(Offsets(live, b), (std::vector<size_t>{p, t}));
  EXPECT_EQ(Offsets(all, b), (std::vector<size_t>{p, pu, q, t}));
}

// Neither damaged record is readable, but their size fields are still plausible, so the walk uses
// them to step on to "After". Stopping there would lose each variable stored behind an interrupted
// write.
TEST(StoreWalk, UncommittedRecordBetweenVariablesIsSteppedOver) {
  StoreBuilder b(0x1000);
  b.Add(u"Before", kGuidA, Bytes({1}));
  b.AddVariable({.name = u"Torn", .guid = kGuidA, .data = Bytes({9}), .committed = false});
  b.AddVariable({.name = u"BadSum", .guid = kGuidA, .data = Bytes({9}), .checksum = true, .badChecksum = true});
  b.Add(u"After", kGuidA, Bytes({2}));
  VarStoreInfo s = MakeStore(b.Image());
  // With size 0 and no buffer, a variable that has data answers EFI_BUFFER_TOO_SMALL, so that
  // status means "found" in the checks below.
  auto probe = [&](const CHAR16* name) {
    UINTN size = 0;
    return StoreReadVariable(name, &kGuidA, nullptr, &size, nullptr, &s, nullptr);
  };
  EXPECT_EQ(probe(u"Before"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(probe(u"After"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(probe(u"Torn"), EFI_NOT_FOUND);
  EXPECT_EQ(probe(u"BadSum"), EFI_NOT_FOUND);
  // New records go at freePtr, so it has to lie behind the damaged ones too, not at the first of
  // them.
  EXPECT_EQ(s.freePtr, b.At(b.End()));
}

// When the size of an unreadable span is itself implausible, there is no telling where the next
// record starts. 0xFFFF is no usable length, 10 covers just a header, and 0 would keep the walk on
// the same spot forever.
TEST(StoreWalk, ImplausibleSpanEndsTheWalk) {
  for (uint16_t spanSize : {uint16_t{0xFFFF}, uint16_t{10}, uint16_t{0}}) {
    StoreBuilder b(0x1000);
    b.Add(u"Before", kGuidA, Bytes({1}));
    std::vector<uint8_t> span(16, 0x00);
    WriteLe16(&span[4], spanSize);
    b.AddRaw(span);
    b.Add(u"Hidden", kGuidA, Bytes({2}));
    VarStoreInfo s = MakeStore(b.Image());
    s.freePtr = b.At(b.End());  // even with the records behind inside freePtr
    UINTN size = 0;
    EXPECT_EQ(StoreReadVariable(u"Hidden", &kGuidA, nullptr, &size, nullptr, &s, nullptr), EFI_NOT_FOUND) << spanSize;
  }
}

TEST(StoreRead, SizeQueryAndBufferChecks) {
  StoreBuilder b(0x1000);
  b.AddVariable({.name = u"Four", .guid = kGuidA, .data = Bytes({1, 2, 3, 4}), .attributes = 0x07});
  b.Add(u"Empty", kGuidA, {});
  VarStoreInfo s = MakeStore(b.Image());
  UINTN size = 0;
  UINT32 attributes = 0;
  NvarRecord* head = nullptr;
  // The size query also fills in the attributes and the head, although no data is returned.
  EXPECT_EQ(StoreReadVariable(u"Four", &kGuidA, &attributes, &size, nullptr, &s, &head), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(head, NvarAt(b.At(0)));
  size = 0;
  // Zero bytes fit in a size of 0, so an empty variable succeeds even with a null buffer.
  EXPECT_EQ(StoreReadVariable(u"Empty", &kGuidA, nullptr, &size, nullptr, &s, nullptr), EFI_SUCCESS);
  // Now the size suffices for the 4 bytes, but there is nowhere to put them: that is a bad
  // argument and no longer a size query.
  size = 4;
  EXPECT_EQ(StoreReadVariable(u"Four", &kGuidA, nullptr, &size, nullptr, &s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreReadVariable(u"Four", nullptr, nullptr, &size, nullptr, &s, nullptr), EFI_INVALID_PARAMETER);
  uint8_t out[4];
  EXPECT_EQ(StoreReadVariable(u"Four", &kGuidA, nullptr, nullptr, out, &s, nullptr), EFI_INVALID_PARAMETER);
  // size was last set to 4 above, so this read also depends on the refused calls not having
  // lowered it.
  EXPECT_EQ(StoreReadVariable(u"Four", &kGuidA, nullptr, &size, out, &s, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(NvarReadData(nullptr, 0, nullptr, &size, out, &s), EFI_NOT_FOUND);
}

// Two records are the same variable when name, name encoding, GUID value and store kind agree. How
// the GUID is stored, by table index or inline, makes no difference.
TEST(SameVariable, EncodingStoreKindGuidAndName) {
  StoreBuilder b(0x1000), c(0x1000);
  size_t a1 = b.Add(u"Lang", kGuidA, {});
  size_t a2 = b.AddVariable({.name = u"Lang", .guid = kGuidA, .nameForm = NameForm::Utf16});
  size_t a3 = b.Add(u"Lan", kGuidA, {});
  size_t c1 = c.AddVariable({.name = u"Lang", .guid = kGuidA, .inlineGuid = true});
  size_t c2 = c.Add(u"Lang", kGuidB, {});
  VarStoreInfo nv = MakeStore(b.Image());
  VarStoreInfo other = MakeStore(c.Image());
  // Covers the same image as other, but without the non-volatile flag. The last check therefore
  // differs from the first in the store kind alone.
  VarStoreInfo vol = MakeStore(c.Image(), 0, 0);
  auto R = [](StoreBuilder& x, size_t o) { return NvarAt(x.At(o)); };
  EXPECT_TRUE(SameVariable(R(b, a1), &nv, R(c, c1), &other));   // table GUID vs inline GUID
  EXPECT_FALSE(SameVariable(R(b, a1), &nv, R(b, a2), &nv));     // ASCII vs UTF-16
  EXPECT_FALSE(SameVariable(R(b, a1), &nv, R(b, a3), &nv));     // prefix only
  EXPECT_FALSE(SameVariable(R(b, a1), &nv, R(c, c2), &other));  // other GUID
  EXPECT_FALSE(SameVariable(R(b, a1), &nv, R(c, c1), &vol));    // non-volatile vs volatile
}

// Each call takes the previous name and GUID and replaces them with the next ones. Sizes are in
// bytes of CHAR16 with the terminator, whatever the stored encoding: "Lang" needs 5 * 2 = 10, the
// five-unit name 6 * 2 = 12.
TEST(StoreEnumeration, CopyNameSizesAndCursor) {
  StoreBuilder b(0x1000);
  b.Add(u"Lang", kGuidA, {});
  b.AddVariable({.name = u"Wide\u0101", .guid = kGuidB, .inlineGuid = true});
  VarStoreInfo s = MakeStore(b.Image());
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  UINTN size = 8;
  EXPECT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  // After a short buffer the name must still be empty, or the repeated call would resume from a
  // wrong place instead of starting over.
  EXPECT_EQ(name[0], 0);
  // The size is both input and output, so it has to be set back to the buffer's capacity before
  // each call.
  size = sizeof(name);
  ASSERT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Lang");
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(CompareGuid(&guid, &kGuidA));
  // The cursor remembers the record returned last; it is cleared once the enumeration reaches its
  // end.
  EXPECT_EQ(s.cursor, NvarAt(b.At(0)));
  size = sizeof(name);
  ASSERT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Wide\u0101");
  EXPECT_EQ(size, 12u);
  EXPECT_TRUE(CompareGuid(&guid, &kGuidB));
  size = sizeof(name);
  EXPECT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_NOT_FOUND);
  EXPECT_EQ(s.cursor, nullptr);
  // A name the store does not hold.
  CHAR16 missing[] = u"Nope";
  size = sizeof(missing);
  // There is no position to continue from, which is an error of the caller and distinct from
  // EFI_NOT_FOUND, the regular end.
  EXPECT_EQ(StoreGetNextName(&size, missing, &guid, &s), EFI_INVALID_PARAMETER);
}

// With the runtime flag set, "Boot" (0x03, no runtime bit 0x04) is passed over in favour of "Run"
// (0x07). It is also refused as a starting name, since a runtime caller can't have got it from an
// earlier call.
TEST(StoreEnumeration, RuntimeOnlySkipsBootServiceVariables) {
  StoreBuilder b(0x1000);
  b.AddVariable({.name = u"Boot", .guid = kGuidA, .attributes = 0x03});
  b.AddVariable({.name = u"Run", .guid = kGuidA, .attributes = 0x07});
  VarStoreInfo s = MakeStore(b.Image());
  CHAR16 empty[] = u"";
  NvarRecord* r = nullptr;
  ASSERT_EQ(StoreNextVariable(empty, &kGuidA, &s, true, &r), EFI_SUCCESS);
  EXPECT_EQ(r, StoreFindVariable(u"Run", &kGuidA, nullptr, &s));
  EXPECT_EQ(StoreNextVariable(u"Boot", &kGuidA, &s, true, &r), EFI_INVALID_PARAMETER);
  EXPECT_EQ(StoreNextVariable(u"Run", &kGuidA, &s, true, &r), EFI_NOT_FOUND);
  EXPECT_EQ(StoreNextVariable(u"Run", nullptr, &s, true, &r), EFI_INVALID_PARAMETER);
}

// The record has no name that could be returned, yet it must not end the enumeration for the
// variables behind it.
TEST(StoreEnumeration, NameWithoutTerminatorIsPassedOver) {
  StoreBuilder b(0x1000);
  b.AddVariable({.name = u"Broken", .guid = kGuidA, .omitTerminator = true});
  b.Add(u"Fine", kGuidA, {});
  VarStoreInfo s = MakeStore(b.Image());
  CHAR16 name[16] = {0};
  EFI_GUID guid{};
  UINTN size = sizeof(name);
  ASSERT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Fine");
}

class FindVariableTest : public StoreListTest {};

// The defaults are a complete store image kept as the data of an NV variable, and the view makes
// that image a store in the list. A lookup returns two copies: the visible one from the first
// store that holds the name, and the writable one, here from NV. For "Both" they differ.
TEST_F(FindVariableTest, DefaultViewCopyIsVisibleNvCopyIsWritable) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"OnlyDefault", kGuidA, Bytes({1}));
  defaults.Add(u"Both", kGuidA, Bytes({2}));
  StoreBuilder nvb(0x4000);
  nvb.Add(u"Both", kGuidA, Bytes({3}));
  nvb.AddVariable({.name = u"MfgDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo nv = MakeStore(nvb.Image());
  // "MfgDefaults" first (mode 0x01), then NV, then volatile.
  AppendView(&nv, MfgDefaultsName);
  // The view was appended first and so takes entry 0 of the list; NV follows it.
  VarStoreInfo* nvEntry = AppendStore(d(), nv);
  AppendVolatile();
  // The index may only speed up the lookup, so both passes expect the same results. The pass
  // without it runs first because WithIndex changes the fixture for good.
  for (bool indexed : {false, true}) {
    if (indexed) WithIndex();
    VariableCopy visible, writable;
    UINTN nameLength = 0;
    ASSERT_TRUE(FindVariable(d(), u"Both", &kGuidA, &nameLength, &visible, &writable)) << indexed;
    EXPECT_EQ(visible.store, &d()->core.storeList.stores[0]);
    EXPECT_EQ(writable.store, nvEntry);
    EXPECT_EQ(nameLength, 5u);
    ASSERT_TRUE(FindVariable(d(), u"OnlyDefault", &kGuidA, &nameLength, &visible, &writable));
    EXPECT_EQ(visible.store, &d()->core.storeList.stores[0]);
    // writable still holds the NV copy of "Both" from the call before, so this also proves that a
    // lookup clears what it does not find.
    EXPECT_EQ(writable.head, nullptr);
    EXPECT_EQ(writable.store, nullptr);
    EXPECT_FALSE(FindVariable(d(), u"Nothing", &kGuidA, &nameLength, &visible, &writable));
  }
}

// The same stores as above with NV ahead of the view. "Both" is now visible and writable in the
// same entry, so the position in the list decides and not the kind of store.
TEST_F(FindVariableTest, FirstStoreInListOrderWins) {
  StoreBuilder defaults(0x400);
  defaults.Add(u"Both", kGuidA, Bytes({2}));
  defaults.Add(u"OnlyDefault", kGuidA, Bytes({4}));
  StoreBuilder nvb(0x4000);
  nvb.Add(u"Both", kGuidA, Bytes({3}));
  nvb.AddVariable({.name = u"StdDefaults", .guid = DefaultsStoreGuid, .data = defaults.Image(), .attributes = 3});
  VarStoreInfo nv = MakeStore(nvb.Image());
  // Mode 0: NV, StdDefaults, volatile.
  VarStoreInfo* nvEntry = AppendStore(d(), nv);
  AppendView(nvEntry, StdDefaultsName);
  AppendVolatile();
  for (bool indexed : {false, true}) {
    if (indexed) WithIndex();
    VariableCopy visible, writable;
    ASSERT_TRUE(FindVariable(d(), u"Both", &kGuidA, nullptr, &visible, &writable)) << indexed;
    EXPECT_EQ(visible.store, nvEntry);
    EXPECT_EQ(writable.store, nvEntry);
    // "Both" has no update record, so its head is also the newest one.
    EXPECT_EQ(visible.newest, visible.head);
    // Held by the view behind the NV store only: visible there, no writable copy.
    ASSERT_TRUE(FindVariable(d(), u"OnlyDefault", &kGuidA, nullptr, &visible, &writable)) << indexed;
    EXPECT_EQ(visible.store, &d()->core.storeList.stores[1]);
    EXPECT_EQ(writable.head, nullptr);
    EXPECT_EQ(writable.store, nullptr);
  }
}

}  // namespace

namespace {

// A stored empty name would hand the caller "" back, which means "start over": the enumeration
// would never end. Such a record is passed over like one without a terminator.
TEST(StoreEnumeration, EmptyStoredNameIsPassedOver) {
  // Both forms are tried because the empty name is stored differently: one zero byte in ASCII, two
  // in UTF-16.
  for (NameForm form : {NameForm::Ascii, NameForm::Utf16}) {
    StoreBuilder b(0x1000);
    b.AddVariable({.name = u"", .guid = kGuidA, .nameForm = form});
    b.Add(u"After", kGuidA, {});
    VarStoreInfo s = MakeStore(b.Image());
    CHAR16 name[16] = {0};
    EFI_GUID guid{};
    UINTN size = sizeof(name);
    ASSERT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"After");
    size = sizeof(name);
    // The enumeration has to finish after "After"; this is the end that a returned empty name
    // would prevent.
    EXPECT_EQ(StoreGetNextName(&size, name, &guid, &s), EFI_NOT_FOUND);
  }
}

}  // namespace
