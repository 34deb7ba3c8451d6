// Per-record rules: well-formedness, chains, data location, attributes, name and GUID matching.
#include <gtest/gtest.h>

#include <cstring>

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/variable_store.h"
#include "harness/store_builder.h"

using namespace simtest;

namespace {

// A store over `image` whose free pointer is the end of the records written so far.
VarStoreInfo StoreOver(StoreBuilder& b, uint8_t flags = STORE_NV) {
  VarStoreInfo s = MakeStore(b.Image(), static_cast<uint32_t>(b.FirstRecordOffset()), flags, false);
  // Ending the store right behind the last written byte makes the bounds cases exact: a record
  // that claims one byte more than it has already runs past freePtr. Tests that need room behind
  // the records move the pointer on afterwards.
  s.freePtr = b.At(b.End());
  return s;
}

// Reads the data of the whole chain that starts at r, since NvarDataOf follows the links itself.
// nameLength is the stored size of the head's name in bytes, terminator included. A null result
// and zero-length data both come back as an empty vector, so a test that must tell them apart
// calls NvarDataOf directly.
std::vector<uint8_t> DataOf(NvarRecord* r, UINTN nameLength, const VarStoreInfo& s) {
  UINTN size = 0;
  UINT8* p = NvarDataOf(r, nameLength, &s, &size);
  if (p == nullptr) return {};
  return std::vector<uint8_t>(p, p + size);
}

// A raw record: header fields as given, then body.
std::vector<uint8_t> Raw(uint32_t signature, uint16_t size, uint32_t next, uint8_t flags, std::vector<uint8_t> body) {
  // The header takes 10 bytes, little-endian: signature at 0, size at 4, the 3-byte next at 6,
  // flags at 9. The size is written as given and not compared with the body, so a caller can build
  // a record that claims more or less than it holds.
  std::vector<uint8_t> r(10 + body.size());
  WriteLe32(&r[0], signature);
  WriteLe16(&r[4], size);
  WriteLe24(&r[6], next);
  r[9] = flags;
  for (size_t i = 0; i < body.size(); ++i) r[10 + i] = body[i];
  return r;
}

struct WellFormedCase {
  const char* what;
  uint32_t signature;
  uint16_t size;      // 0 = the record's real length
  // Distance from the start of this record to its successor, not an offset in the store.
  uint32_t next;
  uint8_t flags;
  size_t bodyBytes;
  size_t freeSlack;   // bytes of free pointer beyond the record's real length
  bool wellFormed;
};

class WellFormed : public testing::TestWithParam<WellFormedCase> {};

TEST_P(WellFormed, FollowsTheTestList) {
  const WellFormedCase& c = GetParam();
  StoreBuilder b(4096);
  std::vector<uint8_t> body(c.bodyBytes, 0x41);
  // One body byte and a size of 0 give 10 + 1 = 11. Because 0 is the marker for this, a record
  // with a literal size of 0 cannot be expressed in the table.
  uint16_t size = c.size != 0 ? c.size : static_cast<uint16_t>(10 + c.bodyBytes);
  size_t at = b.AddRaw(Raw(c.signature, size, c.next, c.flags, body));
  VarStoreInfo s = StoreOver(b);
  // Slack has to be added after StoreOver, which puts freePtr at the record's end. A 16-byte
  // record with 14 bytes of slack leaves 30 bytes from its start to freePtr.
  s.freePtr += c.freeSlack;
  EXPECT_EQ(NvarIsWellFormed(NvarAt(b.At(at)), &s), c.wellFormed) << c.what;
}

// Several rows sit on both sides of a limit. With 5 body bytes the record takes 15 bytes: size 15
// reaches freePtr and passes, size 16 goes one past it and fails. The 0xFFFF row gets 0x10000
// bytes of slack so that freePtr is not what rejects it. The rows with next 15, 16, 30 and 31 all
// pass, because the link is judged apart from the record, by NvarLinkUsable.
INSTANTIATE_TEST_SUITE_P(
    Records, WellFormed,
    testing::Values(
        WellFormedCase{"11-byte update record", NVAR_SIGNATURE, 0, NVAR_NEXT_NONE, 0x88, 1, 0, true},
        WellFormedCase{"uncommitted", NVAR_SIGNATURE_ERASED, 0, NVAR_NEXT_NONE, 0x88, 1, 0, false},
        WellFormedCase{"wrong signature", 0x5241564F, 0, NVAR_NEXT_NONE, 0x88, 1, 0, false},
        WellFormedCase{"erased flags", NVAR_SIGNATURE, 0, NVAR_NEXT_NONE, 0xFF, 1, 0, false},
        WellFormedCase{"size 10 (header only)", NVAR_SIGNATURE, 10, NVAR_NEXT_NONE, 0x88, 0, 0, false},
        WellFormedCase{"size 0xFFFF", NVAR_SIGNATURE, 0xFFFF, NVAR_NEXT_NONE, 0x88, 1, 0x10000, false},
        WellFormedCase{"ends exactly at the free pointer", NVAR_SIGNATURE, 0, NVAR_NEXT_NONE, 0x88, 5, 0, true},
        WellFormedCase{"ends one byte beyond the free pointer", NVAR_SIGNATURE, 16, NVAR_NEXT_NONE, 0x88, 5, 0, false},
        WellFormedCase{"next = own size", NVAR_SIGNATURE, 0, 16, 0x88, 6, 0, true},
        WellFormedCase{"next below own size (link not tested)", NVAR_SIGNATURE, 0, 15, 0x88, 6, 0, true},
        WellFormedCase{"next = room up to the free pointer", NVAR_SIGNATURE, 0, 30, 0x88, 6, 14, true},
        WellFormedCase{"next beyond the free pointer (link not tested)", NVAR_SIGNATURE, 0, 31, 0x88, 6, 14, true},
        WellFormedCase{"deleted head still well-formed", NVAR_SIGNATURE, 0, NVAR_NEXT_NONE, 0x02, 4, 0, true}));

// A wrong checksum rejects a live record but not a deleted one, and a record whose extension
// carries no checksum is accepted without a sum being tested.
TEST(Checksum, TestedOnlyOnLiveRecordsThatCarryOne) {
  StoreBuilder b(4096);
  VarDescription good{.name = u"Good", .guid = kGuidA, .data = Bytes({1, 2, 3}), .checksum = true};
  VarDescription bad = good;
  bad.name = u"Bad";
  bad.badChecksum = true;
  VarDescription deletedBad = bad;
  deletedBad.name = u"Gone";
  deletedBad.deleted = true;
  size_t g = b.AddVariable(good), x = b.AddVariable(bad), del = b.AddVariable(deletedBad);
  // Extension without NVAR_EXT_CHECKSUM: a 3-byte extension whose flags say "no checksum".
  std::vector<uint8_t> noCheck = Raw(NVAR_SIGNATURE, 10 + 1 + 3 + 2 + 3, NVAR_NEXT_NONE,
                                     NVAR_LIVE | NVAR_UPDATE | NVAR_EXTENSION, {9, 9, 9, 0x00, 0xEE, 3, 0});
  // The size field gets the vector's real length, 10 + 7 = 17. Writing the low byte is enough, as
  // the high byte is already 0 for a value below 256.
  noCheck[4] = static_cast<uint8_t>(noCheck.size());
  size_t n = b.AddRaw(noCheck);
  VarStoreInfo s = StoreOver(b);
  EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(g)), &s));
  EXPECT_FALSE(NvarIsWellFormed(NvarAt(b.At(x)), &s));
  EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(del)), &s));
  EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(n)), &s));
  // The signature and next field are not covered: linking keeps the checksum valid.
  b.Link(g, x);
  // Link has just rewritten g's next field. If the sum covered it, appending an update would make
  // the record before it malformed and cut the chain there.
  EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(g)), &s));
}

// The chain is head, good, bad. The walk stops in front of the bad record and keeps the last good
// one, so a damaged update costs only the newest value. The data lengths 1, 2 and 3 show which
// record was read.
TEST(Checksum, UpdateRecordWithBadChecksumEndsTheChain) {
  StoreBuilder b(4096);
  size_t head = b.AddVariable({.name = u"Sum", .guid = kGuidA, .data = Bytes({1}), .checksum = true});
  size_t good = b.AddUpdate(head, {.data = Bytes({2, 2}), .checksum = true});
  size_t bad = b.AddUpdate(head, {.data = Bytes({3, 3, 3}), .checksum = true, .badChecksum = true});
  VarStoreInfo s = StoreOver(b);
  EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(good)), &s));
  EXPECT_FALSE(NvarIsWellFormed(NvarAt(b.At(bad)), &s));
  EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), NvarAt(b.At(good)));
  EXPECT_EQ(DataOf(NvarAt(b.At(head)), 4, s), Bytes({2, 2}));  // the checksum extension is not data
}

// The extension size sits in the last two bytes of the record and counts itself. Sizes 0 to 2 are
// too small to hold it plus a flags byte. The 14-byte record has 14 - 10 = 4 bytes behind its
// header, so 12 is refused although it is smaller than the record: such an extension would start
// inside the header.
TEST(Extension, ImplausibleSizeIsMalformedAndNeverReadOutside) {
  for (uint16_t e : {0, 1, 2, 12, 0x7FFF, 0xFFFF}) {
    // Update record of 12 bytes: 10 header + data byte + one byte that is the low size byte... the
    // last two bytes are the extension size.
    StoreBuilder b(64);
    // The size is split low byte first, so 0x7FFF is stored as FF 7F.
    std::vector<uint8_t> r = Raw(NVAR_SIGNATURE, 14, NVAR_NEXT_NONE, NVAR_LIVE | NVAR_UPDATE | NVAR_EXTENSION,
                                 {0x00, 0x00, static_cast<uint8_t>(e), static_cast<uint8_t>(e >> 8)});
    size_t at = b.AddRaw(r);
    VarStoreInfo s = StoreOver(b);
    EXPECT_FALSE(NvarIsWellFormed(NvarAt(b.At(at)), &s)) << e;
    UINTN size = 77;
    EXPECT_EQ(NvarDataOf(NvarAt(b.At(at)), 0, &s, &size), nullptr) << e;
  }
}

TEST(Extension, HeadWhoseNameRunsIntoTheExtensionHasNoName) {
  // Head, index GUID, a name that ends inside the extension: the extension size is plausible for the
  // record (E <= size - 10), but data would start behind the extension's first byte. Such a head
  // could be listed by its name and never read, so it has no name at all: nothing matches or lists it.
  struct Case {
    const char* what;
    uint8_t flags;
    std::vector<uint8_t> body;  // GUID index, name, extension
    bool named;
  };
  const std::vector<Case> cases = {
      {"ASCII name ends inside", NVAR_LIVE | NVAR_ASCII_NAME | NVAR_EXTENSION, {0, 'A', 0, 0x00, 0x00, 5, 0}, false},
      {"UTF-16 name ends inside", NVAR_LIVE | NVAR_EXTENSION, {0, 0x10, 0x3B, 0, 0, 0xFB, 0x08, 6, 0}, false},
      {"name ends at the extension", NVAR_LIVE | NVAR_ASCII_NAME | NVAR_EXTENSION, {0, 'A', 0, 0x00, 3, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreBuilder b(256);
    std::vector<uint8_t> r = Raw(NVAR_SIGNATURE, static_cast<uint16_t>(10 + c.body.size()), NVAR_NEXT_NONE,
                                 c.flags, c.body);
    b.SetGuidEntry(0, kGuidA);
    size_t at = b.AddRaw(r);
    VarStoreInfo s = StoreOver(b);
    ASSERT_TRUE(NvarIsWellFormed(NvarAt(b.At(at)), &s));
    const std::u16string name = (c.flags & NVAR_ASCII_NAME) != 0 ? u"A" : u"\u3B10";
    UINTN nameLength = 0;
    EXPECT_EQ(NvarNameLengthOf(NvarAt(b.At(at)), &nameLength), c.named);
    EXPECT_EQ(NvarMatch(NvarAt(b.At(at)), name.c_str(), &kGuidA, &s, &nameLength), c.named);
    if (c.named) {
      UINTN size = 77;
      EXPECT_NE(NvarDataOf(NvarAt(b.At(at)), nameLength, &s, &size), nullptr);
      EXPECT_EQ(size, 0u);
    }
  }
}

// Commitment is decided by the signature alone: u2 is fully written and linked from u1 but does
// not count until its signature is set, and the same length from the head's name serves before and
// after. Erasing the head's signature takes the whole variable away, even though its updates are
// still intact.
TEST(Chain, NewestIsTheLastWellFormedRecord) {
  StoreBuilder b(4096);
  size_t head = b.Add(u"Var", kGuidA, Bytes({1}));
  size_t u1 = b.AddUpdate(head, {.data = Bytes({2, 2})});
  size_t u2 = b.AddUpdate(head, {.data = Bytes({3, 3, 3}), .committed = false});  // linked, never committed
  VarStoreInfo s = StoreOver(b);
  EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), NvarAt(b.At(u1)));
  UINTN nameLength = 0;
  ASSERT_TRUE(NvarMatch(NvarAt(b.At(head)), u"Var", &kGuidA, &s, &nameLength));
  EXPECT_EQ(DataOf(NvarAt(b.At(head)), nameLength, s), Bytes({2, 2}));
  // Once committed, the second update is the newest.
  WriteLe32(b.At(u2), NVAR_SIGNATURE);
  EXPECT_EQ(DataOf(NvarAt(b.At(head)), nameLength, s), Bytes({3, 3, 3}));
  // A malformed head has no newest record.
  WriteLe32(b.At(head), NVAR_SIGNATURE_ERASED);
  EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), nullptr);
  // The size pointer is null as well; the call still has to return null rather than write through
  // it.
  EXPECT_EQ(NvarDataOf(NvarAt(b.At(head)), nameLength, &s, nullptr), nullptr);
}

// A link program cut after one or two of its three bytes leaves next = 0xFFFFxx or 0xFFxxxx. The record
// stays readable and the chain ends there, so the variable keeps its previous value; the successor that
// was committed before the link is not reached.
TEST(Chain, TornLinkEndsTheChainAtTheLinkingRecord) {
  // The low byte is stored first. 0xFFFF2A is a link with only 2A programmed, 0xFF002A one with 2A
  // and 00 programmed; the bytes not reached still read FF.
  for (UINT32 torn : {0xFFFF00u | 0x2A, 0xFF0000u | 0x2A}) {
    StoreBuilder b(4096);
    size_t head = b.Add(u"Var", kGuidA, Bytes({1}));
    size_t u1 = b.AddUpdate(head, {.data = Bytes({2})});
    // With link = false the record is committed but u1 still has no successor, which is the state
    // just before the link is programmed.
    size_t u2 = b.AddUpdate(head, {.data = Bytes({3}), .link = false});
    WriteLe24(b.At(u1) + NVAR_NEXT_OFFSET, torn);
    VarStoreInfo s = StoreOver(b);
    // The two checks must disagree here. If the unusable link also made u1 malformed, the walk
    // would fall back to the head and return the old value 1 instead of 2.
    EXPECT_TRUE(NvarIsWellFormed(NvarAt(b.At(u1)), &s));
    EXPECT_FALSE(NvarLinkUsable(NvarAt(b.At(u1)), &s));
    EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), NvarAt(b.At(u1)));
    EXPECT_EQ(DataOf(NvarAt(b.At(head)), 4, s), Bytes({2}));
    // A torn link in the head keeps the head's own data.
    WriteLe24(b.At(head) + NVAR_NEXT_OFFSET, torn);
    EXPECT_EQ(DataOf(NvarAt(b.At(head)), 4, s), Bytes({1}));
    EXPECT_NE(u2, u1);
  }
}

// A step of 5 from u1 would land inside its own header. The walk must end at u1 and neither read a
// record there nor loop.
TEST(Chain, BackwardLinkIsNotFollowed) {
  StoreBuilder b(4096);
  size_t head = b.Add(u"Var", kGuidA, Bytes({1}));
  size_t u1 = b.AddUpdate(head, {.data = Bytes({2})});
  WriteLe24(b.At(u1) + NVAR_NEXT_OFFSET, 5);  // shorter than the record: never forward to a new record
  VarStoreInfo s = StoreOver(b);
  EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), NvarAt(b.At(u1)));
}

TEST(Chain, LinkIntoErasedSpaceEndsAtTheLinkingRecord) {
  StoreBuilder b(4096);
  size_t head = b.Add(u"Var", kGuidA, Bytes({1, 1}));
  b.Link(head, b.End());  // successor never written
  VarStoreInfo s = StoreOver(b);
  // The link target now lies below freePtr, so the bounds no longer end the chain. It ends because
  // the erased bytes at the target are not a well-formed record.
  s.freePtr += 64;
  EXPECT_EQ(NvarNewest(NvarAt(b.At(head)), &s), NvarAt(b.At(head)));
  EXPECT_EQ(DataOf(NvarAt(b.At(head)), 4, s), Bytes({1, 1}));
}

// The attributes a variable is written with, the flags of the store that holds it, and the
// attributes read back.
struct AttributeCase {
  uint32_t attributes;
  uint8_t storeFlags;
  uint32_t expected;
};

class Attributes : public testing::TestWithParam<AttributeCase> {};

TEST_P(Attributes, DerivedFromHeadAndStore) {
  const AttributeCase& c = GetParam();
  StoreBuilder b(4096);
  size_t at = b.AddVariable({.name = u"V", .guid = kGuidA, .data = Bytes({1}), .attributes = c.attributes});
  VarStoreInfo s = StoreOver(b, c.storeFlags);
  UINT32 a = 0;
  ASSERT_EQ(NvarAttributesOf(NvarAt(b.At(at)), &s, &a), EFI_SUCCESS);
  EXPECT_EQ(a, c.expected);
}

// The non-volatile bit 0x01 comes from the store, not from the record: 0x02 reads back as 0x03 in
// a STORE_NV store, while 0x06 stays 0x06 in a store without that flag. Bit 0x40 is not reported,
// so 0x47 gives 0x07.
INSTANTIATE_TEST_SUITE_P(
    Records, Attributes,
    testing::Values(AttributeCase{0x02, STORE_NV, 0x03}, AttributeCase{0x07, STORE_NV, 0x07},
                    AttributeCase{0x06, 0, 0x06}, AttributeCase{0x0F, STORE_NV, 0x0F},
                    AttributeCase{0x27, STORE_NV, 0x27}, AttributeCase{0x17, STORE_NV, 0x17},
                    AttributeCase{0x47, STORE_NV, 0x07}));

// Attributes belong to the head, so an update record is refused even though it is well-formed. The
// other calls pass one null argument each and keep the rest valid.
TEST(Attributes, UpdateRecordOrMissingArgumentIsInvalid) {
  StoreBuilder b(4096);
  size_t head = b.Add(u"V", kGuidA, Bytes({1}));
  size_t up = b.AddUpdate(head, {.data = Bytes({2})});
  VarStoreInfo s = StoreOver(b);
  UINT32 a = 0;
  EXPECT_EQ(NvarAttributesOf(NvarAt(b.At(up)), &s, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvarAttributesOf(nullptr, &s, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvarAttributesOf(NvarAt(b.At(head)), nullptr, &a), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NvarAttributesOf(NvarAt(b.At(head)), &s, nullptr), EFI_INVALID_PARAMETER);
}

// The length returned is in stored bytes with the terminator: "Lang" gives 4 + 1 = 5 in ASCII and
// (4 + 1) * 2 = 10 in UTF-16, and the three-unit name gives 8. Case counts, and a prefix is no
// match in either direction. The length pointer may be null.
TEST(Match, ExactNamesInEitherEncoding) {
  StoreBuilder b(4096);
  size_t ascii = b.AddVariable({.name = u"Lang", .guid = kGuidA, .nameForm = NameForm::Ascii});
  size_t wide = b.AddVariable({.name = u"Lang", .guid = kGuidB, .nameForm = NameForm::Utf16, .inlineGuid = true});
  size_t unicode = b.AddVariable({.name = u"Ω\u1234x", .guid = kGuidA});
  VarStoreInfo s = StoreOver(b);
  UINTN length = 0;
  EXPECT_TRUE(NvarMatch(NvarAt(b.At(ascii)), u"Lang", &kGuidA, &s, &length));
  EXPECT_EQ(length, 5u);
  EXPECT_FALSE(NvarMatch(NvarAt(b.At(ascii)), u"lang", &kGuidA, &s, nullptr));
  EXPECT_FALSE(NvarMatch(NvarAt(b.At(ascii)), u"Lan", &kGuidA, &s, nullptr));
  EXPECT_FALSE(NvarMatch(NvarAt(b.At(ascii)), u"Langs", &kGuidA, &s, nullptr));
  EXPECT_FALSE(NvarMatch(NvarAt(b.At(ascii)), u"Lang", &kGuidB, &s, nullptr));
  EXPECT_TRUE(NvarMatch(NvarAt(b.At(wide)), u"Lang", &kGuidB, &s, &length));
  EXPECT_EQ(length, 10u);
  EXPECT_TRUE(NvarMatch(NvarAt(b.At(unicode)), u"Ω\u1234x", &kGuidA, &s, &length));
  EXPECT_EQ(length, 8u);
}

// The terminator search has to stop at the record's end. Reading on would take bytes of whatever
// follows as part of the name.
TEST(Match, NameWithoutTerminatorInsideTheRecordNeverMatches) {
  for (NameForm form : {NameForm::Ascii, NameForm::Utf16}) {
    StoreBuilder b(4096);
    size_t at = b.AddVariable({.name = u"Lang", .guid = kGuidA, .nameForm = form, .omitTerminator = true});
    VarStoreInfo s = StoreOver(b);
    EXPECT_FALSE(NvarMatch(NvarAt(b.At(at)), u"Lang", &kGuidA, &s, nullptr));
    UINTN length = 0;
    EXPECT_FALSE(NvarNameLengthOf(NvarAt(b.At(at)), &length));
  }
}

TEST(Match, GuidIndexBeyondTheStoreMatchesNothing) {
  // A 64-byte store cannot hold GUID-table entry 200; the index must not be followed below base.
  StoreBuilder b(64);
  size_t at = b.AddVariable({.name = u"X", .guid = kGuidA, .guidIndex = 200});
  VarStoreInfo s = StoreOver(b);
  // A null GUID has to mean no match; NvarMatch must not compare through it.
  EXPECT_EQ(NvarGuidOf(NvarAt(b.At(at)), &s), nullptr);
  EXPECT_FALSE(NvarMatch(NvarAt(b.At(at)), u"X", &kGuidA, &s, nullptr));
}

// The GUID table grows down from the end of the store with 16 bytes per entry, so entry i starts
// at size - 16 * (i + 1). Entry 200 of an 8192-byte store is at 8192 - 3216 = 4976.
TEST(Match, GuidTableIndex200) {
  StoreBuilder b(8192);
  b.SetGuidEntry(200, kGuidC);
  size_t at = b.AddVariable({.name = u"X", .guid = kGuidC, .guidIndex = 200});
  VarStoreInfo s = StoreOver(b);
  EXPECT_EQ(b.At(at)[NVAR_GUID_REF_OFFSET], 200);
  EXPECT_TRUE(NvarMatch(NvarAt(b.At(at)), u"X", &kGuidC, &s, nullptr));
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(NvarGuidOf(NvarAt(b.At(at)), &s)), b.At(8192 - 16 * 201));
}

// An authenticated variable spreads its state over the chain: the key digest stays in the head's
// extension, while the current stamp and data are those of the newest record. The stamps 100, 200
// and 300 differ so that reading the wrong record shows.
TEST(AuthExtension, StampFromNewestDigestFromHead) {
  StoreBuilder b(4096);
  std::array<uint8_t, 32> digest{};
  // The values 1 to 32 are distinct, so a digest copied with a shift fails the comparison.
  for (int i = 0; i < 32; ++i) digest[i] = static_cast<uint8_t>(i + 1);
  size_t head = b.AddVariable({.name = u"db", .guid = kGuidA, .data = Bytes({1}),
                               .attributes = 0x27, .stamp = 100, .keyDigest = digest});
  b.AddUpdate(head, {.data = Bytes({2}), .authenticated = true, .stamp = 200});
  size_t last = b.AddUpdate(head, {.data = Bytes({3, 3}), .authenticated = true, .stamp = 300});
  VarStoreInfo s = StoreOver(b);
  NvarRecord* h = NvarAt(b.At(head));
  EXPECT_EQ(NvarFlagsOf(h), NVAR_LIVE | NVAR_RUNTIME | NVAR_ASCII_NAME | NVAR_EXTENSION | NVAR_AUTHENTICATED);
  NvarRecord* newest = NvarNewest(h, &s);
  ASSERT_EQ(newest, NvarAt(b.At(last)));
  EXPECT_EQ(NvarFlagsOf(newest), NVAR_AUTH_UPDATE_FLAGS);
  UINT32 e = 0;
  const UINT8* ext = NvarExtensionOf(newest, &e);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(e, NVAR_AUTH_UPDATE_EXT_SIZE);
  // The stamp is 8 bytes, little-endian, right behind the extension's flags byte.
  EXPECT_EQ(ReadLe64(ext + 1), 300u);
  // This call overwrites e, so the size of the update's extension has to be checked before it.
  const UINT8* headExt = NvarExtensionOf(h, &e);
  ASSERT_NE(headExt, nullptr);
  EXPECT_EQ(e, NVAR_AUTH_HEAD_EXT_SIZE);
  EXPECT_EQ(headExt[0], 0x20);
  // The digest starts at 9, behind 1 flags byte and the 8-byte stamp.
  EXPECT_EQ(0, std::memcmp(headExt + 1 + 8, digest.data(), 32));
  UINTN length = 0;
  ASSERT_TRUE(NvarMatch(h, u"db", &kGuidA, &s, &length));
  EXPECT_EQ(DataOf(h, length, s), Bytes({3, 3}));
}

// The limit is one byte per unit, not 7-bit ASCII: 0x00FF still fits, 0x0100 is the first value
// that does not.
TEST(NameEncoding, AsciiWhenEveryUnitHasAZeroHighByte) {
  EXPECT_TRUE(NvarNameFitsAscii(u"BootOrder"));
  EXPECT_TRUE(NvarNameFitsAscii(u"\u00ff"));
  EXPECT_FALSE(NvarNameFitsAscii(u"Boot\u0100"));
}

}  // namespace
