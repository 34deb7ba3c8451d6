// The record writers: exact bytes of new and update records, the GUID-table rules, room checks, and
// the repair of the descriptor after a failed write.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "core/record_format.h"
#include "core/record_walk.h"
#include "core/record_writers.h"
#include "core/variable_store.h"
#include "harness/flash_nv_rig.h"
#include "harness/sim_driver.h"
#include "core/store_access.h"

namespace {

// Distinct n give distinct GUIDs, because n goes into both the first field and the ninth byte, so
// each new n needs a table entry of its own.
EFI_GUID TestGuid(UINT8 n) { return {0xA0000000u + n, 0x1000, 0x2000, {n, 1, 2, 3, 4, 5, 6, 7}}; }

// A memory store in a plain buffer.
class MemoryStore {
 public:
  // The buffer starts as 0xFF, the erased state of flash, so untouched bytes can be told from
  // written ones. store_.base points into image_, so the vector must not be resized, and a copy of
  // this object would still point at the first one's buffer.
  explicit MemoryStore(size_t size, UINT8 flags = STORE_NV) : image_(size, 0xFF) {
    store_.base = image_.data();
    store_.size = size;
    store_.flags = flags;
    store_.firstRecordOffset = 0;
    store_.ops = &MemoryStoreAccess;
    StoreReset(&store_);
    // Runs after StoreReset, on a blank image, and leaves freePtr at the start of the buffer,
    // which tests that read their first record from image().data() depend on.
    ScanStoreEnd(&store_);
  }
  VarStoreInfo* s() { return &store_; }
  std::vector<UINT8>& image() { return image_; }
  // Puts GUIDs into the table as earlier writes would have.
  void AddGuids(VarDriver* d, UINT8 count) {
    // With UINT8 for both the counter and the limit, 255 is the largest count possible; a table of
    // 256 entries needs one more create by the caller.
    for (UINT8 i = 0; i < count; ++i) {
      EFI_GUID g = TestGuid(i);
      // Each of these records takes 13 bytes: 10 of header, 1 of GUID index and 2 for "G" with its
      // terminator. The ASSERT leaves only this helper, not the test that called it.
      ASSERT_EQ(NvarCreateRecord(d, &store_, u"G", &g, 0x03, 0, nullptr, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
    }
  }

 private:
  std::vector<UINT8> image_;
  VarStoreInfo store_{};
};

class RecordWriters : public ::testing::Test {
 protected:
  VarDriver* d() { return sim_.d(); }
  simtest::SimDriver sim_;
};

// GUIDs are added in the order 0 to 3, so TestGuid(3) must be found at index 3 instead of being
// entered again.
TEST_F(RecordWriters, NewRecordUnderAKnownGuidUsesItsIndexAndAnAsciiName) {
  MemoryStore m(0x4000);
  m.AddGuids(d(), 4);
  UINT8* at = m.s()->freePtr;
  INT16 guids = m.s()->guidCount;
  EFI_GUID g = TestGuid(3);
  UINT8 data[3] = {0xE, 0xF, 0x0};
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"Lang", &g, 0x07, sizeof(data), data, nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(m.s()->guidCount, guids);
  // Size 19 is 10 header bytes, 1 index byte, 5 for "Lang" with its terminator and 3 of data. The
  // three 0xFF bytes are the next field, left erased so that a later update can still program its
  // link there.
  const UINT8 expected[] = {'N', 'V', 'A', 'R', 19, 0, 0xFF, 0xFF, 0xFF, NVAR_LIVE | NVAR_RUNTIME | NVAR_ASCII_NAME,
                            3,   'L', 'a', 'n', 'g', 0, 0xE, 0xF, 0x0};
  EXPECT_EQ(std::vector<UINT8>(at, at + sizeof(expected)), std::vector<UINT8>(expected, expected + sizeof(expected)));
  EXPECT_EQ(m.s()->freePtr, at + 19);
  EXPECT_EQ(m.s()->lastRecordSize, 19);
  // The byte behind the record must still be erased, since the next record starts there.
  EXPECT_EQ(at[19], 0xFF);
}

// U+4E2D does not fit in one byte, so the whole name is stored as UTF-16, including U+00E9, which
// would fit.
TEST_F(RecordWriters, NewGuidGoesIntoTheNextTableEntryAndUtf16NamesKeepTwoBytes) {
  MemoryStore m(0x1000);
  EFI_GUID g = TestGuid(9);
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"\u00e9\u4e2d", &g, 0x03, 0, nullptr, nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(m.s()->guidCount, 1);
  // The table grows down from the end of the store: entry 0 is the last 16 bytes, while records
  // grow up from the start.
  EXPECT_EQ(std::memcmp(m.image().data() + 0x1000 - 16, &g, 16), 0);
  UINT8* r = m.image().data();
  // Header, GUID index, then two characters and a terminator at 2 bytes each: 17 bytes, with the
  // name starting at offset 11.
  EXPECT_EQ(ReadLe16(r + NVAR_SIZE_OFFSET), 10 + 1 + 6);
  EXPECT_EQ(r[NVAR_FLAGS_OFFSET], NVAR_LIVE);
  EXPECT_EQ(ReadLe16(r + 11), 0x00E9);
  EXPECT_EQ(ReadLe16(r + 13), 0x4E2D);
  EXPECT_EQ(ReadLe16(r + 15), 0);
}

// The GUID index in a record is one byte, so it reaches entries 0 to 255. A further GUID goes into
// the record itself, and the table stays at 256 entries.
TEST_F(RecordWriters, NewGuidInAStoreWith256EntriesIsStoredInline) {
  MemoryStore m(0x8000);
  m.AddGuids(d(), 255);
  EFI_GUID g255 = TestGuid(255);
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"L", &g255, 0x03, 0, nullptr, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ(m.s()->guidCount, 256);
  UINT8* at = m.s()->freePtr;
  EFI_GUID fresh = {0xBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"X", &fresh, 0x03, 1, "z", nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(m.s()->guidCount, 256);
  EXPECT_EQ(at[NVAR_FLAGS_OFFSET] & NVAR_INLINE_GUID, NVAR_INLINE_GUID);
  // The 16 GUID bytes stand where the index byte would be, directly behind the 10-byte header, and
  // push the name to offset 26.
  EXPECT_EQ(std::memcmp(at + 10, &fresh, 16), 0);
  EXPECT_EQ(ReadLe16(at + NVAR_SIZE_OFFSET), 10 + 16 + 2 + 1);
}

// The extension closes the record: 1 kind byte, 8 of stamp, 32 of key digest and 2 holding its own
// size, 43 in total. With header, index, name and data the record has 58 bytes.
TEST_F(RecordWriters, AuthenticatedHeadCarriesKindStampDigestAndSize43) {
  MemoryStore m(0x1000);
  EFI_GUID g = TestGuid(1);
  NvarAuthInfo auth{};
  auth.stamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; ++i) auth.keyDigest[i] = static_cast<UINT8>(i);
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"A", &g, 0x27, 2, "hi", nullptr, &auth, nullptr, 0), EFI_SUCCESS);
  UINT8* r = m.image().data();
  UINT16 size = ReadLe16(r + NVAR_SIZE_OFFSET);
  EXPECT_EQ(size, 10 + 1 + 2 + 2 + 43);
  EXPECT_EQ(r[NVAR_FLAGS_OFFSET], NVAR_LIVE | NVAR_RUNTIME | NVAR_ASCII_NAME | NVAR_EXTENSION | NVAR_AUTHENTICATED);
  // The extension is located from the end of the record, so its position does not depend on the
  // lengths of name and data.
  UINT8* ext = r + size - 43;
  EXPECT_EQ(ext[0], 0x20);
  EXPECT_EQ(ReadLe64(ext + 1), auth.stamp);
  EXPECT_EQ(ext[9], 0);
  EXPECT_EQ(ext[40], 31);
  EXPECT_EQ(ReadLe16(r + size - 2), 43);

  NvarAuthInfo back{};
  NvarReadAuthInfo(NvarAt(r), m.s(), &back);
  // The stored kind byte is 0x20; the non-volatile bit 0x01 is not part of it, yet is present in
  // what the reader returns.
  EXPECT_EQ(back.attributes, 0x21);
  EXPECT_EQ(back.stamp, auth.stamp);
  EXPECT_EQ(std::memcmp(back.keyDigest, auth.keyDigest, 32), 0);
}

// The record would need 10 + 1 + 4 + 32 + 65520 = 65567 bytes, above the 65535 a 16-bit size can
// hold. The store has 128 KiB, so lack of room cannot be the reason for the refusal. Cut to 16
// bits, the size would read as 31.
TEST_F(RecordWriters, RecordLargerThanTheSizeFieldIsRefused) {
  MemoryStore m(0x20000);
  EFI_GUID g = TestGuid(1);
  std::vector<UINT8> data(0xFFF0, 0x11), prefix(0x20, 0x22);
  EXPECT_EQ(NvarCreateRecord(d(), m.s(), u"Big", &g, 0x43, data.size(), data.data(), nullptr, nullptr, prefix.data(),
                             prefix.size()),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(m.s()->freePtr, m.image().data());
  EXPECT_EQ(m.image()[4], 0xFF);
}

// Starts each test with one committed head record, "Var", holding 1, 2, 3, 4. Attributes and auth
// info are members so that a derived fixture can change them before this SetUp writes the head.
class UpdateRecords : public RecordWriters {
 protected:
  void SetUp() override {
    ASSERT_EQ(NvarCreateRecord(d(), m_.s(), u"Var", &g_, attributes_, 4, "\x01\x02\x03\x04", nullptr, &auth_, nullptr,
                               0),
              EFI_SUCCESS);
    // The head is the first record in the store and stays the entry point of the variable; updates
    // are reached from it through links.
    head_ = NvarAt(m_.image().data());
  }
  EFI_STATUS Update(UINT32 attributes, const std::vector<UINT8>& data) {
    // The 4 is the stored name size, "Var" plus terminator in ASCII. The newest record is looked
    // up on every call because the new link has to go into the last record of the chain, not into
    // the head.
    return NvarAppendUpdate(d(), m_.s(), head_, 4, attributes, data.size(), data.data(), NvarNewest(head_, m_.s()),
                            &auth_);
  }
  std::vector<UINT8> Current() {
    UINTN size = 0;
    // Reads through the head, so the result shows whether the chain really leads to the newest
    // data.
    UINT8* p = NvarDataOf(head_, 4, m_.s(), &size);
    return std::vector<UINT8>(p, p + size);
  }

  MemoryStore m_{0x1000};
  EFI_GUID g_ = TestGuid(5);
  UINT32 attributes_ = 0x07;
  NvarAuthInfo auth_{};
  NvarRecord* head_ = nullptr;
};

// Writing the current value again reports success but uses no space. Tests that expect a record or
// a refusal must therefore pass data that differs from the current value.
TEST_F(UpdateRecords, SameDataWritesNothing) {
  std::vector<UINT8> before = m_.image();
  UINT8* freePtr = m_.s()->freePtr;
  EXPECT_EQ(Update(0x07, {1, 2, 3, 4}), EFI_SUCCESS);
  EXPECT_EQ(m_.image(), before);
  EXPECT_EQ(m_.s()->freePtr, freePtr);
}

TEST_F(UpdateRecords, AppendWritesOneRecordWithOldAndNewData) {
  UINT8* at = m_.s()->freePtr;
  ASSERT_EQ(Update(0x47, {5, 6}), EFI_SUCCESS);
  // An update has no GUID index and no name: data follows the 10-byte header directly. The append
  // stores the 4 old bytes together with the 2 new ones, which gives 16, so reading needs only the
  // newest record.
  const UINT8 expected[] = {'N', 'V', 'A', 'R', 16, 0, 0xFF, 0xFF, 0xFF, 0x88, 1, 2, 3, 4, 5, 6};
  EXPECT_EQ(std::vector<UINT8>(at, at + 16), std::vector<UINT8>(expected, expected + 16));
  // A link is the distance from the record that holds it to the next one, here 19, the size of the
  // head (10 + 1 + 4 + 4).
  EXPECT_EQ(ReadLe24(NvarBytes(head_) + NVAR_NEXT_OFFSET), static_cast<UINT32>(at - NvarBytes(head_)));
  EXPECT_EQ(Current(), (std::vector<UINT8>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(m_.s()->lastRecordSize, 16);
  // A second update links behind the first one.
  UINT8* second = m_.s()->freePtr;
  // Without the append bit 0x40 the data replaces the old value. The link goes into the first
  // update, as the head's own next field is already programmed.
  ASSERT_EQ(Update(0x07, {9}), EFI_SUCCESS);
  EXPECT_EQ(ReadLe24(at + NVAR_NEXT_OFFSET), static_cast<UINT32>(second - at));
  EXPECT_EQ(Current(), std::vector<UINT8>{9});
}

// Each attribute value differs from the head's 0x07 in a single bit. The data differs from the
// current value and would fit, so neither the same-data shortcut nor the room check can decide the
// result.
TEST_F(UpdateRecords, IncompatibleAttributesAreRefusedBeforeWriting) {
  std::vector<UINT8> before = m_.image();
  EXPECT_EQ(Update(0x03, {7}), EFI_INVALID_PARAMETER);  // runtime flag differs
  EXPECT_EQ(Update(0x06, {7}), EFI_INVALID_PARAMETER);  // not non-volatile in an NV store
  EXPECT_EQ(Update(0x0F, {7}), EFI_INVALID_PARAMETER);  // hardware-error flag differs
  EXPECT_EQ(Update(0x27, {7}), EFI_INVALID_PARAMETER);  // authenticated flag differs
  EXPECT_EQ(m_.image(), before);
}

TEST_F(UpdateRecords, RoomIsCountedBelowTheGuidTableWithOneSpareEntry) {
  // One GUID in use; the next entry is reserved, plus 10 bytes: records end at or below size - 42.
  UINT8* limit = m_.image().data() + 0x1000 - 16 * 2 - 10;
  // The 10 is the header of the filler's own record and the 14 is the room to leave. The limit is
  // at offset 4054 and freePtr at 19, so the filler has 4011 bytes and its record ends at 4040.
  std::vector<UINT8> filler(limit - m_.s()->freePtr - 10 - 14, 0xAB);
  ASSERT_EQ(Update(0x07, filler), EFI_SUCCESS);
  ASSERT_EQ(limit - m_.s()->freePtr, 14);
  std::vector<UINT8> before = m_.image();
  EXPECT_EQ(Update(0x07, std::vector<UINT8>(5, 1)), EFI_OUT_OF_RESOURCES);  // 15 bytes
  EXPECT_EQ(m_.image(), before);
  // The refused write left freePtr alone, so the same 14 bytes are still there: 10 of header and 4
  // of data end exactly at the limit.
  EXPECT_EQ(Update(0x07, std::vector<UINT8>(4, 1)), EFI_SUCCESS);  // 14 bytes
  EXPECT_EQ(m_.s()->freePtr, limit);
}

TEST_F(UpdateRecords, TornLinkIsNeverProgrammedOver) {
  // The head's next field was cut after one of its three bytes.
  NvarBytes(head_)[NVAR_NEXT_OFFSET] = 0x05;
  std::vector<UINT8> before = m_.image();
  EFI_STATUS status = Update(0x07, {7, 7});
  // Either status is accepted; what counts is that the image stays as it was, with no record
  // written and the torn field untouched.
  EXPECT_TRUE(status == EFI_OUT_OF_RESOURCES || status == EFI_ABORTED) << status;
  EXPECT_EQ(m_.image(), before);
}

// Room at the top of a store with a two-entry GUID table: every record stays below the table with
// one spare entry and 10 bytes, and a record that brings a new GUID also needs that entry's 16 bytes.
enum class RoomWrite { Update, CreateUnderKnownGuid, CreateUnderNewGuid };

struct RoomCase {
  const char* label;
  RoomWrite write;
  UINT64 room;        // bytes between freePtr and the limit for records
  UINT64 recordSize;  // size of the record the write needs
  EFI_STATUS expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a case instead of
// the raw bytes of the struct.
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.label; }

class RecordRoom : public RecordWriters, public ::testing::WithParamInterface<RoomCase> {};

// Records are laid out up to a chosen distance from the limit, then one write is tried there. For
// a room of 14 the limit is 4096 - 48 - 10 = 4038, the target 4024, and the filler carries 3966
// bytes behind the 45 already used.
TEST_P(RecordRoom, RecordsStayBelowTheGuidTable) {
  const RoomCase& c = GetParam();
  constexpr UINT64 kSize = 0x1000;
  MemoryStore m(kSize);
  m.AddGuids(d(), 2);
  EFI_GUID known = TestGuid(1);
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"Var", &known, 0x03, 4, "\x01\x02\x03\x04", nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  // lastRecordSize describes the latest write only, so the head has to be located before the
  // filler is written.
  NvarRecord* head = NvarAt(m.s()->freePtr - m.s()->lastRecordSize);
  // A filler record brings freePtr to `room` bytes below the limit.
  UINT64 limit = kSize - 16 * 3 - 10;
  UINT64 target = limit - c.room;
  // The 13 is what the filler record needs besides its data: header, GUID index and the 2-byte
  // name "F".
  UINT64 fillerData = target - static_cast<UINT64>(m.s()->freePtr - m.s()->base) - 13;
  std::vector<UINT8> filler(fillerData, 0xAB);
  ASSERT_EQ(NvarCreateRecord(d(), m.s(), u"F", &known, 0x03, filler.size(), filler.data(), nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  ASSERT_EQ(static_cast<UINT64>(m.s()->freePtr - m.s()->base), target);
  ASSERT_EQ(m.s()->guidCount, 2);

  std::vector<UINT8> before = m.image();
  EFI_STATUS status;
  if (c.write == RoomWrite::Update) {
    // An update spends 10 bytes besides its data and a create 13, so a 14-byte record carries 4
    // data bytes here and 1 in the create branch.
    std::vector<UINT8> data(c.recordSize - 10, 0x5C);
    status = NvarAppendUpdate(d(), m.s(), head, 4, 0x03, data.size(), data.data(), NvarNewest(head, m.s()), nullptr);
  } else {
    // The table holds TestGuid(0) and TestGuid(1), so TestGuid(9) forces a new entry.
    EFI_GUID guid = c.write == RoomWrite::CreateUnderKnownGuid ? known : TestGuid(9);
    std::vector<UINT8> data(c.recordSize - 13, 0x5C);
    status = NvarCreateRecord(d(), m.s(), u"X", &guid, 0x03, data.size(), data.data(), nullptr, nullptr, nullptr, 0);
  }
  EXPECT_EQ(status, c.expected) << c.label;
  // A new entry lowers the limit by 16. With a room of 30 the record starts at 4008 and ends at
  // 4022, exactly the limit for three entries plus the spare (4096 - 64 - 10).
  INT16 expectedGuids = c.write == RoomWrite::CreateUnderNewGuid && c.expected == EFI_SUCCESS ? 3 : 2;
  EXPECT_EQ(m.s()->guidCount, expectedGuids) << c.label;
  if (c.expected == EFI_SUCCESS) {
    EXPECT_EQ(static_cast<UINT64>(m.s()->freePtr - m.s()->base), target + c.recordSize) << c.label;
  } else {
    // The comparison covers the GUID table too: a create that is refused for lack of room must not
    // have entered its GUID first.
    EXPECT_EQ(m.image(), before) << c.label;
    EXPECT_EQ(static_cast<UINT64>(m.s()->freePtr - m.s()->base), target) << c.label;
  }
}

// With 14 bytes of room freePtr lies 40 bytes below the table's lowest entry.
INSTANTIATE_TEST_SUITE_P(
    Limits, RecordRoom,
    ::testing::Values(RoomCase{"update that fills the room", RoomWrite::Update, 14, 14, EFI_SUCCESS},
                      RoomCase{"update one byte too large", RoomWrite::Update, 14, 15, EFI_OUT_OF_RESOURCES},
                      RoomCase{"create that fills the room", RoomWrite::CreateUnderKnownGuid, 14, 14, EFI_SUCCESS},
                      RoomCase{"create one byte too large", RoomWrite::CreateUnderKnownGuid, 14, 15,
                               EFI_OUT_OF_RESOURCES},
                      RoomCase{"create with a new GUID that fills the room", RoomWrite::CreateUnderNewGuid, 30, 14,
                               EFI_SUCCESS},
                      RoomCase{"create with a new GUID one byte too large", RoomWrite::CreateUnderNewGuid, 30, 15,
                               EFI_OUT_OF_RESOURCES},
                      RoomCase{"create with a new GUID in the room of a known one", RoomWrite::CreateUnderNewGuid, 14,
                               14, EFI_OUT_OF_RESOURCES}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return "case" + std::to_string(info.index); });

class AuthUpdateRecords : public UpdateRecords {
 protected:
  void SetUp() override {
    // Both values must be set before the base SetUp runs, because that call writes the head with
    // them; the head gets stamp 100.
    attributes_ = 0x27;
    auth_.stamp = 100;
    UpdateRecords::SetUp();
  }
};

TEST_F(AuthUpdateRecords, UpdateCarriesFlagsD8AndTheNewStamp) {
  UINT8* at = m_.s()->freePtr;
  auth_.stamp = 200;
  ASSERT_EQ(Update(0x27, {8, 9}), EFI_SUCCESS);
  EXPECT_EQ(at[NVAR_FLAGS_OFFSET], 0xD8);
  // The extension of an update has 11 bytes: a kind byte at offset 12, the stamp at 13 and its
  // size at 21. It carries no key digest, unlike the 43 bytes in a head.
  EXPECT_EQ(ReadLe16(at + NVAR_SIZE_OFFSET), 10 + 2 + 11);
  EXPECT_EQ(at[12], 0x00);
  EXPECT_EQ(ReadLe64(at + 13), 200u);
  EXPECT_EQ(ReadLe16(at + 21), 11);
  EXPECT_EQ(Current(), (std::vector<UINT8>{8, 9}));
  NvarAuthInfo back{};
  NvarReadAuthInfo(head_, m_.s(), &back);
  EXPECT_EQ(back.stamp, 200u);  // from the newest record
  // The update's kind byte is 0, so 0x21 cannot come from the newest record as the stamp does.
  EXPECT_EQ(back.attributes, 0x21);
}

// Failed programs on the flash store: the descriptor is repaired and the image follows the flash.
class WriterFaults : public ::testing::Test {
 protected:
  updatetest::FlashNvRig rig_;
  EFI_GUID g_ = TestGuid(7);
};

// Record "A" goes first so that the GUID is already in the table and the failing create is not the
// store's first record. FailCall counts writes from the moment it is called, so A's writes do not
// matter.
TEST_F(WriterFaults, FailedSignatureLeavesFreePtrBehindTheUncommittedRecord) {
  ASSERT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"A", &g_, 0x07, 1, "a", nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  UINT8* at = rig_.nv()->freePtr;
  rig_.part().FailCall(sim::FlashOp::Write, 2);  // record body, signature
  EXPECT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"V", &g_, 0x07, 2, "ab", nullptr, nullptr, nullptr, 0),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  // The 15 body bytes are programmed and cannot be written again without an erase, so freePtr has
  // to move past them.
  EXPECT_EQ(rig_.nv()->freePtr, at + 15);
  EXPECT_EQ(rig_.nv()->lastRecordSize, 0);
  // The signature is written after the body and commits the record; while it is erased, the record
  // does not count.
  EXPECT_EQ(ReadLe32(at), 0xFFFFFFFFu);
  // The store takes the next record in place, and a fresh start steps over the uncommitted one.
  EXPECT_TRUE(StoreFreeSpaceClean(rig_.nv()));
  EXPECT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"W", &g_, 0x07, 1, "c", nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  EXPECT_EQ(rig_.GetFromFlash(u"W", g_), std::vector<UINT8>{'c'});
  EXPECT_EQ(rig_.GetFromFlash(u"A", g_), std::vector<UINT8>{'a'});
  EXPECT_EQ(rig_.GetFromFlash(u"V", g_), std::nullopt);
}

TEST_F(WriterFaults, UncommittedFirstRecordLeavesTheStoreUnclean) {
  // A start-up walk does not step over an uncommitted first record, so nothing may follow it.
  UINT8* at = rig_.nv()->freePtr;
  // The store is empty, so the GUID entry is programmed first and the signature is the third
  // write, not the second.
  rig_.part().FailCall(sim::FlashOp::Write, 3);  // GUID entry, record body, signature
  EXPECT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"V", &g_, 0x07, 2, "ab", nullptr, nullptr, nullptr, 0),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  // Unlike behind a committed record, freePtr stays in front of the programmed body. The free
  // space therefore contains programmed bytes, and the clean check fails.
  EXPECT_EQ(rig_.nv()->freePtr, at);
  EXPECT_EQ(rig_.nv()->lastRecordSize, 15);
  EXPECT_FALSE(StoreFreeSpaceClean(rig_.nv()));
}

TEST_F(WriterFaults, FailedGuidEntryWritesNoRecord) {
  UINT8* at = rig_.nv()->freePtr;
  rig_.part().FailCall(sim::FlashOp::Write, 1);
  EXPECT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"V", &g_, 0x07, 2, "ab", nullptr, nullptr, nullptr, 0),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  // The GUID entry is programmed before the record body, so its failure ends the create with no
  // record space used.
  EXPECT_EQ(rig_.nv()->freePtr, at);
  EXPECT_EQ(rig_.nv()->guidCount, 1);  // counted although its program failed
  EXPECT_EQ(at[0], 0xFF);
}

TEST_F(WriterFaults, TornRecordBodyMovesFreePtrToItsFirstProgrammedByte) {
  ASSERT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"A", &g_, 0x07, 1, "a", nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  UINT8* at = rig_.nv()->freePtr;
  // The body program stops after the signature bytes (still 0xFF) and the size's low byte.
  rig_.part().FailCall(sim::FlashOp::Write, 1, {.completed = 5});
  EXPECT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"B", &g_, 0x07, 2, "bb", nullptr, nullptr, nullptr, 0),
            EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  EXPECT_EQ(rig_.nv()->freePtr, at + 4);
  EXPECT_EQ(rig_.nv()->lastRecordSize, 15);
  EXPECT_FALSE(StoreFreeSpaceClean(rig_.nv()));  // the next write must rebuild the store
}

TEST_F(WriterFaults, FailedLinkLeavesTheOldDataCurrent) {
  ASSERT_EQ(NvarCreateRecord(rig_.d(), rig_.nv(), u"A", &g_, 0x07, 1, "a", nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  NvarRecord* head = NvarAt(rig_.nv()->freePtr - rig_.nv()->lastRecordSize);
  UINT8* at = rig_.nv()->freePtr;
  // The link is programmed last, and only then can a reader get from the head to the new record. A
  // failure at this point leaves the head's next field erased and "a" current.
  rig_.part().FailCall(sim::FlashOp::Write, 3);  // body, signature, link
  EXPECT_EQ(NvarAppendUpdate(rig_.d(), rig_.nv(), head, 2, 0x07, 1, "b", head, nullptr), EFI_DEVICE_ERROR);
  EXPECT_TRUE(rig_.ImageEqualsFlash());
  EXPECT_EQ(rig_.GetFromFlash(u"A", g_), std::vector<UINT8>{'a'});
  // Committed but unreachable: freePtr stays, the store is not clean.
  EXPECT_EQ(rig_.nv()->freePtr, at);
  // Header plus 1 data byte: the size of the update that was committed but never linked.
  EXPECT_EQ(rig_.nv()->lastRecordSize, 11);
  EXPECT_FALSE(StoreFreeSpaceClean(rig_.nv()));
}

}  // namespace
