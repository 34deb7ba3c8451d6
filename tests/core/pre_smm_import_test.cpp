// The variables of earlier boot phases, taken over at start-up: the variable-entry HOBs gathered into
// "OrvPeiVarStr", and the variable store HOB in both header forms. The HOBs come from the platform's
// own encoder; the service is booted through the module entry as firmware starts it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/variable_guids.h"
#include "common/variable_interfaces.h"
#include "core/pre_smm_import.h"
#include "core/variable_store.h"
#include "driver_state.h"
#include "harness/booted_platform.h"
#include "platform/pre_smm_variables.h"
#include "update/set_variable_entry.h"

namespace {

using sim::EdkHeaderForm;
using sim::EdkVariable;
using sim::EdkVariableStore;
using sim::PeiVariableEntry;

constexpr EFI_GUID kVendor = {0x5C1A0E2B, 0x7D3F, 0x4E81, {0x9A, 0x44, 0x12, 0x6B, 0xC0, 0xDE, 0x31, 0x07}};
// A second vendor GUID, so that one name can exist twice: "Lang" under kVendor and "Lang" under
// kOther are different entries and both must be gathered.
constexpr EFI_GUID kOther = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};
// The attributes "OrvPeiVarStr" itself must carry. Without runtime access the variable is not
// visible to the operating system.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// The default of Var(). Its value is 1 | 2 | 4 = 0x07, the number the hand-built unfinished
// records below spell out.
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;

using HobSetUp = std::function<void(sim::HobListBuilder&)>;

// A platform booted through the module entry with the HOBs the set-up leaves, over the flash given
// (an empty formatted store when none is).
std::unique_ptr<harness::BootedPlatform> BootWith(const HobSetUp& hobs, std::vector<uint8_t> flash = {}) {
  harness::BootOptions options;
  options.layout.storeSize = 0x20000;
  // An empty vector stands for "no flash given", so a caller cannot ask for a zero-length part.
  // The layout is set before this line because formatting depends on it.
  if (flash.empty()) flash = harness::FormattedFlash(options.layout);
  // The set-up is captured by value, so the callback does not depend on the parameter's lifetime.
  // Callers may still capture their own locals by reference, since Boot() runs before this
  // function returns.
  options.beforeBoot = [hobs](sim::Platform& p) {
    // BootWith(nullptr) yields an empty std::function, and calling one throws
    // std::bad_function_call.
    if (hobs) hobs(p.Hobs());
  };
  auto booted = std::make_unique<harness::BootedPlatform>(std::move(flash), options);
  // EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. After a
  // failed boot the platform is still returned, and the caller's own checks then fail too.
  EXPECT_EQ(booted->Boot(), EFI_SUCCESS);
  return booted;
}

// Copies the flash as one boot left it, to hand to BootWith() as the start of the next. The copy
// is independent, so the two platforms do not share storage.
std::vector<uint8_t> FlashOf(harness::BootedPlatform& p) {
  return std::vector<uint8_t>(p.part().Contents().begin(), p.part().Contents().end());
}

std::optional<std::vector<uint8_t>> PeiStore(harness::BootedPlatform& p, UINT32* attributes = nullptr) {
  return p.Get(u"OrvPeiVarStr", gPeiVariableStoreGuid, attributes);
}

// "OrvPeiVarStr" as it must read: the count, then the entries' bytes.
std::vector<uint8_t> Gathered(const std::vector<PeiVariableEntry>& entries) {
  // The count is 16 bits, low byte first: two entries give 02 00. These two bytes count towards
  // the size limit, which is why the limit cases subtract 2.
  std::vector<uint8_t> out = {static_cast<uint8_t>(entries.size()), static_cast<uint8_t>(entries.size() >> 8)};
  for (const PeiVariableEntry& e : entries) {
    std::vector<uint8_t> bytes = sim::EncodePeiVariableEntry(e);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Builds a well-formed entry; length and omitTerminator keep their defaults until WithLength() or
// Unterminated() spoils them. The trailer is whatever follows the name.
PeiVariableEntry Entry(const std::u16string& name, const EFI_GUID& guid, std::vector<uint8_t> trailer = {}) {
  PeiVariableEntry e;
  e.name = name;
  e.guid = guid;
  e.trailer = std::move(trailer);
  return e;
}

// An entry of exactly `bytes` bytes (18 + L).
PeiVariableEntry EntryOfSize(const std::u16string& name, size_t bytes) {
  // The trailer fills what the 18 fixed bytes and the terminated UTF-16 name leave. For "A" and
  // 0x6000 that is 24576 - 18 - 4 = 24554 bytes. A size below 18 plus the name would wrap the
  // unsigned subtraction and ask for a huge vector.
  return Entry(name, kVendor, std::vector<uint8_t>(bytes - 18 - 2 * (name.size() + 1), 0x5A));
}

// One gathering case: the entry HOBs in list order (each an entry, or raw HOB data when `raw` is set)
// and the entries "OrvPeiVarStr" must hold; nullopt: it is not written.
struct HobData {
  // When an entry is set, raw is ignored; the test looks at raw only for an empty optional.
  std::optional<PeiVariableEntry> entry{};
  std::vector<uint8_t> raw{};
};
struct GatherCase {
  const char* name;
  std::vector<HobData> hobs;
  // With nullopt the test expects the value of the earlier boot to be still there, not an absent
  // variable.
  std::optional<std::vector<PeiVariableEntry>> expected;
};

// Takes the entry by value, so the shared constants in GatherCases() stay intact. Only the stated
// length changes: the entry then claims more or fewer bytes than its name and trailer need.
PeiVariableEntry WithLength(PeiVariableEntry e, uint16_t length) {
  e.length = length;
  return e;
}
PeiVariableEntry Unterminated(PeiVariableEntry e) {
  e.omitTerminator = true;
  return e;
}

std::vector<GatherCase> GatherCases() {
  // The entries differ in one respect at a time. langAgain has the name and GUID of lang but
  // another trailer, so it must be dropped; langOther differs only in the GUID; langs has the
  // whole of "Lang" as a prefix; wide has characters outside ASCII.
  const PeiVariableEntry lang = Entry(u"Lang", kVendor, {1, 2, 3});
  const PeiVariableEntry langAgain = Entry(u"Lang", kVendor, {9});
  const PeiVariableEntry langOther = Entry(u"Lang", kOther);
  const PeiVariableEntry langs = Entry(u"Langs", kVendor, {4});
  const PeiVariableEntry wide = Entry(u"\u00C9t\u00E9\u4E2D", kVendor, {0, 0, 0});
  // The limit is 0xC000 bytes for the whole variable, count included. Two entries of 0x6000 and
  // 0x5FFE bytes give 2 + 0x6000 + 0x5FFE = 0xC000 and are written; one byte more gives 0xC001 and
  // nothing is written, not even the entry that fitted. In the duplicate case the two "A" entries
  // alone would make 0xD000, so success shows that the second one was not counted.
  return {
      {"FirstOfEachNameAndGuidWins", {{lang}, {langAgain}, {langOther}, {langs}, {wide}}, {{lang, langOther, langs, wide}}},
      {"EntriesBeyondTheirHobAreSkipped",
       {{WithLength(lang, 0x200)}, {Unterminated(Entry(u"NoEnd", kVendor))}, {WithLength(Entry(u"Cut", kVendor), 3)},
        {std::nullopt, {0x02, 0x00, 0x41}}, {WithLength(langs, 0)}, {langOther}},
       {{langOther}}},
      {"SkippedEntriesDoNotShadowLaterOnes", {{Unterminated(Entry(u"Lang", kVendor))}, {lang}}, {{lang}}},
      {"ExactlyFillsTheLimit", {{EntryOfSize(u"A", 0x6000)}, {EntryOfSize(u"B", 0xC000 - 2 - 0x6000)}},
       {{EntryOfSize(u"A", 0x6000), EntryOfSize(u"B", 0xC000 - 2 - 0x6000)}}},
      {"OneByteOverTheLimitWritesNothing", {{EntryOfSize(u"A", 0x6000)}, {EntryOfSize(u"B", 0xC000 - 1 - 0x6000)}},
       std::nullopt},
      {"DuplicatesDoNotCountTowardsTheLimit",
       {{EntryOfSize(u"A", 0x6000)}, {EntryOfSize(u"A", 0x7000)}, {EntryOfSize(u"B", 0xC000 - 2 - 0x6000)}},
       {{EntryOfSize(u"A", 0x6000), EntryOfSize(u"B", 0xC000 - 2 - 0x6000)}}},
  };
}

class GatherEntries : public testing::TestWithParam<GatherCase> {};

// Boots twice: the first boot leaves a known value in flash, the second starts from that flash
// with the HOBs of the case.
TEST_P(GatherEntries, OrvPeiVarStrHoldsTheGatheredEntries) {
  const GatherCase& c = GetParam();
  // A value from an earlier boot, so that "not written" can be seen.
  const PeiVariableEntry earlier = Entry(u"Earlier", kVendor);
  auto first = BootWith([&](sim::HobListBuilder& hobs) { sim::AddPeiVariableEntryHob(hobs, earlier); });
  // Fatal, because without the seeded value the "not written" cases would have nothing to compare
  // with.
  ASSERT_EQ(PeiStore(*first), Gathered({earlier}));

  auto p = BootWith(
      [&](sim::HobListBuilder& hobs) {
        for (const HobData& h : c.hobs) {
          if (h.entry) {
            sim::AddPeiVariableEntryHob(hobs, *h.entry);
          } else {
            // Raw bytes go in under the entry HOB's name without the encoder, which makes data
            // possible that is too short to be an entry at all.
            hobs.AddGuidHob(sim::kPeiVariableEntryHobName, h.raw.data(), h.raw.size());
          }
        }
      },
      FlashOf(*first));
  UINT32 attributes = 0;
  // Where entries are gathered, the expected value does not include the earlier entry: a new boot
  // replaces the variable and does not append to it.
  EXPECT_EQ(PeiStore(*p, &attributes), Gathered(c.expected.value_or(std::vector<PeiVariableEntry>{earlier})));
  EXPECT_EQ(attributes, kNvBs);
}

// gtest needs test names that are unique and made of letters, digits and underscores, so a new
// case must be named accordingly.
INSTANTIATE_TEST_SUITE_P(PreSmmImport, GatherEntries, testing::ValuesIn(GatherCases()),
                         [](const testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

TEST(PreSmmImport, WithoutEntryHobsOrvPeiVarStrStaysAsItWas) {
  const PeiVariableEntry earlier = Entry(u"Earlier", kVendor, {7});
  auto first = BootWith([&](sim::HobListBuilder& hobs) { sim::AddPeiVariableEntryHob(hobs, earlier); });
  auto again = BootWith(nullptr, FlashOf(*first));
  EXPECT_EQ(PeiStore(*again), Gathered({earlier}));
  // The boot shows only the effect; the direct call shows that having no entry HOBs is reported as
  // its own status.
  EXPECT_EQ(GatherPeiVariableEntries(again->d(), SetVariableEntry), EFI_NOT_FOUND);
}

TEST(PreSmmImport, GatheringGivesItsBufferBack) {
  auto p = BootWith(nullptr);
  sim::Platform& platform = p->platform();
  // The baseline is taken after the boot, so allocations the running service keeps do not disturb
  // the comparison.
  const size_t before = platform.LiveBootAllocations();
  sim::AddPeiVariableEntryHob(platform.Hobs(), Entry(u"One", kVendor));
  EXPECT_EQ(GatherPeiVariableEntries(p->d(), SetVariableEntry), EFI_SUCCESS);
  EXPECT_EQ(platform.LiveBootAllocations(), before);
  // Together with the two count bytes this entry already exceeds the limit: 0xC000 + 2. The
  // failing path must leave the allocation count where it was, just as the successful one does.
  sim::AddPeiVariableEntryHob(platform.Hobs(), EntryOfSize(u"Big", 0xC000));
  EXPECT_EQ(GatherPeiVariableEntries(p->d(), SetVariableEntry), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform.LiveBootAllocations(), before);
}

// The store import.

EdkVariable Var(const std::u16string& name, std::vector<uint8_t> data, uint32_t attributes = kNvBsRt,
                uint8_t state = sim::kEdkAdded) {
  EdkVariable v;
  v.name = name;
  // The GUID is fixed to match GetVendor(), so a test that needs another one has to overwrite it
  // afterwards.
  v.guid = kVendor;
  v.attributes = attributes;
  v.data = std::move(data);
  v.state = state;
  return v;
}

// Sets only the form and the records. Tests that want a wrong signature, size, format or state
// change those fields before calling Encode().
EdkVariableStore Store(EdkHeaderForm form, std::vector<EdkVariable> variables) {
  EdkVariableStore s;
  s.form = form;
  s.variables = std::move(variables);
  return s;
}

HobSetUp StoreHob(EdkHeaderForm form, const std::vector<uint8_t>& bytes) {
  // The closure owns a copy of the bytes, because it runs later, in the beforeBoot callback, and
  // callers pass the temporary that Encode() returns.
  return [form, bytes](sim::HobListBuilder& hobs) { sim::AddVariableStoreHob(hobs, form, bytes); };
}

std::optional<std::vector<uint8_t>> GetVendor(harness::BootedPlatform& p, const std::u16string& name,
                                              UINT32* attributes = nullptr) {
  return p.Get(name, kVendor, attributes);
}

class BothHeaderForms : public testing::TestWithParam<EdkHeaderForm> {};

TEST_P(BothHeaderForms, EveryAddedVariableArrivesWithItsAttributesAndData) {
  // The deleted record lies between two added ones, so "Long" arrives only if the walk steps over
  // "Gone" by its full size.
  EdkVariableStore store = Store(GetParam(), {Var(u"First", {1, 2, 3, 4, 5}), Var(u"Second", {6}, kNvBs),
                                              Var(u"Gone", {7, 7}, kNvBsRt, sim::kEdkDeleted),
                                              Var(u"Long", std::vector<uint8_t>(3001, 0xA5))});
  store.variables[0].monotonicCount = 0x1122334455667788ull;  // fields the import carries no further
  store.variables[0].publicKeyIndex = 7;
  auto p = BootWith(StoreHob(GetParam(), store.Encode(0x8000)));
  UINT32 attributes = 0;
  EXPECT_EQ(GetVendor(*p, u"First", &attributes), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(attributes, kNvBsRt);
  EXPECT_EQ(GetVendor(*p, u"Second", &attributes), (std::vector<uint8_t>{6}));
  EXPECT_EQ(attributes, kNvBs);
  EXPECT_EQ(GetVendor(*p, u"Gone"), std::nullopt);
  EXPECT_EQ(GetVendor(*p, u"Long"), std::vector<uint8_t>(3001, 0xA5));
}

TEST_P(BothHeaderForms, TheHobsNameChoosesTheHeaderFormNotTheSignature) {
  const EdkHeaderForm form = GetParam();
  // The signature is set to that of the opposite form while the records keep their own layout. The
  // two record headers differ in size, so an import that trusted the signature would look for the
  // name in the wrong place.
  const EdkHeaderForm other = form == EdkHeaderForm::Plain ? EdkHeaderForm::Authenticated : EdkHeaderForm::Plain;
  EdkVariableStore store = Store(form, {Var(u"Named", {0x42})});
  store.signature = sim::EdkFormGuid(other);
  auto p = BootWith(StoreHob(form, store.Encode()));
  EXPECT_EQ(GetVendor(*p, u"Named"), (std::vector<uint8_t>{0x42}));
}

INSTANTIATE_TEST_SUITE_P(PreSmmImport, BothHeaderForms,
                         testing::Values(EdkHeaderForm::Plain, EdkHeaderForm::Authenticated),
                         [](const testing::TestParamInfo<EdkHeaderForm>& info) {
                           return info.param == EdkHeaderForm::Plain ? "Plain" : "Authenticated";
                         });

// The plain store comes first in the list, so list order alone would choose it. Among
// authenticated stores the first wins, and the stores not chosen are ignored, not merged.
TEST(PreSmmImport, AnAuthenticatedStoreHobWinsOverAPlainOne) {
  auto p = BootWith([](sim::HobListBuilder& hobs) {
    sim::AddVariableStoreHob(hobs, EdkHeaderForm::Plain, Store(EdkHeaderForm::Plain, {Var(u"FromPlain", {1})}).Encode());
    sim::AddVariableStoreHob(hobs, EdkHeaderForm::Authenticated,
                             Store(EdkHeaderForm::Authenticated, {Var(u"FromAuth", {2})}).Encode());
    sim::AddVariableStoreHob(hobs, EdkHeaderForm::Authenticated,
                             Store(EdkHeaderForm::Authenticated, {Var(u"SecondAuth", {3})}).Encode());
  });
  EXPECT_EQ(GetVendor(*p, u"FromAuth"), (std::vector<uint8_t>{2}));
  EXPECT_EQ(GetVendor(*p, u"FromPlain"), std::nullopt);
  EXPECT_EQ(GetVendor(*p, u"SecondAuth"), std::nullopt);
}

struct StateCase {
  uint8_t state;
  bool imported;
};

class RecordStates : public testing::TestWithParam<StateCase> {};

// "After" is checked in each case: a record in another state is passed over and does not end the
// walk.
TEST_P(RecordStates, OnlyAnAddedRecordIsWrittenAndTheWalkGoesOn) {
  auto p = BootWith(StoreHob(EdkHeaderForm::Authenticated,
                             Store(EdkHeaderForm::Authenticated,
                                   {Var(u"Probe", {1, 2, 3}, kNvBsRt, GetParam().state), Var(u"After", {4})})
                                 .Encode()));
  EXPECT_EQ(GetVendor(*p, u"Probe").has_value(), GetParam().imported);
  EXPECT_EQ(GetVendor(*p, u"After"), (std::vector<uint8_t>{4}));
}

INSTANTIATE_TEST_SUITE_P(PreSmmImport, RecordStates,
                         testing::Values(StateCase{sim::kEdkAdded, true}, StateCase{sim::kEdkInDeletedTransition, false},
                                         StateCase{sim::kEdkDeleted, false}, StateCase{0x3C, false},
                                         StateCase{sim::kEdkHeaderValidOnly, false}),
                         [](const testing::TestParamInfo<StateCase>& info) {
                           // The text needs 8 bytes with its terminator, such as "State3C". The
                           // states are distinct, so the test names are too.
                           char text[16];
                           std::snprintf(text, sizeof text, "State%02X", info.param.state);
                           return std::string(text);
                         });

TEST(PreSmmImport, RecordsWhoseHeaderWasNotFinishedAreSteppedOverByTheirHeader) {
  // State erased: the sizes do not count, the next record follows the header. An added record whose
  // data size is still erased is refused the same way.
  EdkVariable unfinished = Var(u"", {}, 0x07, 0xFF);
  unfinished.omitTerminator = true;
  // The two fields claim 0x40 + 0x80 = 192 bytes that are not there. A walk that believed them
  // would jump beyond "Next" and lose it.
  unfinished.nameSizeField = 0x40;
  unfinished.dataSizeField = 0x80;
  EdkVariable noDataSize = Var(u"", {}, 0x07, sim::kEdkAdded);
  noDataSize.omitTerminator = true;
  noDataSize.nameSizeField = 0x10;
  // A fully erased size is treated differently from one that is merely too large: here the walk
  // goes on to "Last", while 0xFFFFFFF0 in DataSizePastTheEnd ends it with EFI_VOLUME_CORRUPTED.
  noDataSize.dataSizeField = 0xFFFFFFFF;
  const std::vector<uint8_t> bytes =
      Store(EdkHeaderForm::Plain, {unfinished, Var(u"Next", {5}), noDataSize, Var(u"Last", {6})}).Encode();
  auto p = BootWith(StoreHob(EdkHeaderForm::Plain, bytes));
  EXPECT_EQ(GetVendor(*p, u"Next"), (std::vector<uint8_t>{5}));
  EXPECT_EQ(GetVendor(*p, u"Last"), (std::vector<uint8_t>{6}));
  // The same bytes given straight to the walk show the status: the refused record decides the
  // result although "Last" is taken after it.
  EXPECT_EQ(ImportVariableStore(p->d(), bytes.data(), bytes.size(), &PlainVariableHeader, SetVariableEntry),
            EFI_INVALID_PARAMETER);
}

struct HeaderCase {
  const char* name;
  // Changes a well-formed store before it is encoded, so a case differs from a valid one only in
  // the fields it names.
  std::function<void(EdkVariableStore&)> shape;
  uint8_t state;
};

class StoreHeaders : public testing::TestWithParam<HeaderCase> {};

// Checks one header at three levels: the classification, what a boot imports, and the status of
// the import.
TEST_P(StoreHeaders, OnlyAValidHeaderIsImported) {
  EdkVariableStore store = Store(EdkHeaderForm::Authenticated, {Var(u"Inside", {1})});
  GetParam().shape(store);
  std::vector<uint8_t> bytes = store.Encode();
  EXPECT_EQ(StoreHeaderState(bytes.data()), GetParam().state);
  auto p = BootWith(StoreHob(EdkHeaderForm::Authenticated, bytes));
  EXPECT_EQ(GetVendor(*p, u"Inside").has_value(), GetParam().state == STORE_HEADER_VALID);
  sim::AddVariableStoreHob(p->platform().Hobs(), EdkHeaderForm::Authenticated, bytes);
  // Both sides are truth values, so for a valid header this asks only that the status is not
  // EFI_INVALID_PARAMETER.
  EXPECT_EQ(ImportVariableStoreHob(p->d(), SetVariableEntry) == EFI_INVALID_PARAMETER,
            GetParam().state != STORE_HEADER_VALID);
}

INSTANTIATE_TEST_SUITE_P(
    PreSmmImport, StoreHeaders,
    testing::Values(HeaderCase{"Valid", [](EdkVariableStore&) {}, STORE_HEADER_VALID},
                    HeaderCase{"PlainSignature", [](EdkVariableStore& s) { s.signature = sim::kEdkVariableGuid; },
                               STORE_HEADER_VALID},
                    HeaderCase{"StateErasedFormatSet", [](EdkVariableStore& s) { s.state = 0xFF; }, STORE_HEADER_INVALID},
                    HeaderCase{"NotFormatted", [](EdkVariableStore& s) { s.format = 0x5B; }, STORE_HEADER_INVALID},
                    HeaderCase{"OtherSignature", [](EdkVariableStore& s) { s.signature = kVendor; }, STORE_HEADER_INVALID},
                    HeaderCase{"Erased",
                               [](EdkVariableStore& s) {
                                 // Signature, size, format and state are erased together. An
                                 // erased state alone counts as invalid, as StateErasedFormatSet
                                 // shows. Neither kind is imported, and the import reports both as
                                 // EFI_INVALID_PARAMETER.
                                 s.signature = EFI_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
                                 s.sizeField = 0xFFFFFFFF;
                                 s.format = 0xFF;
                                 s.state = 0xFF;
                               },
                               STORE_HEADER_ERASED}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST(PreSmmImport, WithoutAStoreHobNothingIsImported) {
  auto p = BootWith(nullptr);
  EXPECT_EQ(ImportVariableStoreHob(p->d(), SetVariableEntry), EFI_NOT_FOUND);
  // Here a HOB exists, but its data is one byte shorter than a store header. The status must
  // differ from the EFI_NOT_FOUND of an absent HOB.
  std::vector<uint8_t> shortHob(VARIABLE_STORE_HEADER_SIZE - 1, 0);
  p->platform().Hobs().AddGuidHob(sim::kEdkVariableGuid, shortHob.data(), shortHob.size());
  EXPECT_EQ(ImportVariableStoreHob(p->d(), SetVariableEntry), EFI_INVALID_PARAMETER);
}

// Hostile stores, given to the walk in buffers of exactly their size: what lies inside is taken, the
// walk never reads past the end, and what the NV store held before stays.
struct HostileCase {
  const char* name;
  std::function<std::vector<uint8_t>()> bytes;
  EFI_STATUS status;
  // Which of "A" and "B" must exist afterwards. The test looks only at these two and at "Kept", so
  // other names listed here would not be checked.
  std::vector<std::u16string> imported;
};

std::vector<uint8_t> Encoded(std::vector<EdkVariable> variables, size_t total = 0) {
  return Store(EdkHeaderForm::Authenticated, std::move(variables)).Encode(total);
}

// A nullopt leaves that field without an override. The record's real bytes stay as they are; only
// the size it claims changes.
EdkVariable Sized(EdkVariable v, std::optional<uint32_t> nameSize, std::optional<uint32_t> dataSize) {
  v.nameSizeField = nameSize;
  v.dataSizeField = dataSize;
  return v;
}

std::vector<HostileCase> HostileCases() {
  return {
      {"SizeFieldBeyondTheBytesIsCut",
       [] {
         std::vector<uint8_t> b = Encoded({Var(u"A", {1}), Var(u"B", {2})});
         // The size field follows the 16-byte signature, low byte first, so these bytes read
         // 0x00100000. The buffer is far smaller, and its end then bounds the walk.
         b[16] = 0x00, b[17] = 0x00, b[18] = 0x10, b[19] = 0x00;  // claims 1 MiB
         return b;
       },
       EFI_SUCCESS, {u"A", u"B"}},
      {"SizeFieldEndsTheWalk",
       [] {
         std::vector<uint8_t> b = Encoded({Var(u"A", {1}), Var(u"B", {2})});
         // 28 bytes of store header, 60 of authenticated record header, 4 for "A" with its
         // terminator and 1 of data make 93. "B" is still in the buffer but outside the stated
         // size, and leaving it out is no error.
         b[16] = static_cast<uint8_t>(28 + 60 + 4 + 1), b[17] = 0, b[18] = 0, b[19] = 0;  // ends after A
         return b;
       },
       EFI_SUCCESS, {u"A"}},
      {"CutHeader",
       [] {
         std::vector<uint8_t> b = Encoded({Var(u"A", {1}), Var(u"B", {2})});
         // "B" takes 60 + 4 + 1 = 65 bytes, so cutting 40 leaves less than its 60-byte header.
         // "A", in front of the damage, is kept.
         b.resize(b.size() - 40);
         return b;
       },
       EFI_VOLUME_CORRUPTED, {u"A"}},
      {"NameSizePastTheEnd", [] { return Encoded({Var(u"A", {1}), Sized(Var(u"B", {2}), 0x7FFFFFF0, std::nullopt)}); },
       EFI_VOLUME_CORRUPTED, {u"A"}},
      {"DataSizePastTheEnd", [] { return Encoded({Var(u"A", {1}), Sized(Var(u"B", {2}), std::nullopt, 0xFFFFFFF0)}); },
       EFI_VOLUME_CORRUPTED, {u"A"}},
      {"DataSizesThatWrap",
       [] { return Encoded({Sized(Var(u"A", {1}), 0xFFFFFFF0, 0x20), Var(u"B", {2})}); }, EFI_VOLUME_CORRUPTED, {}},
      {"NameWithoutTerminator",
       [] {
         EdkVariable v = Var(u"NoEnd", {1});
         // The sizes still fit the store, so only this record is refused and the walk reaches "B".
         // Cases whose sizes point past the end stop instead, because the next record cannot be
         // found.
         v.omitTerminator = true;
         return Encoded({v, Var(u"B", {2})});
       },
       EFI_INVALID_PARAMETER, {u"B"}},
      {"OddNameSize", [] { return Encoded({Sized(Var(u"A", {1, 2}), 5, 1), Var(u"B", {2})}); }, EFI_INVALID_PARAMETER,
       {u"B"}},
      {"NoDataWouldDelete", [] { return Encoded({Var(u"Kept", {}), Var(u"B", {2})}); }, EFI_INVALID_PARAMETER, {u"B"}},
      {"NoAttributesWouldDelete", [] { return Encoded({Var(u"Kept", {9}, 0), Var(u"B", {2})}); }, EFI_INVALID_PARAMETER,
       {u"B"}},
      {"RefusedWriteIsTheResult",
       [] {
         // UEFI defines "Lang" with runtime access, which is missing here. The record itself is
         // well formed, so the error comes from the write and must be passed on as the result,
         // while "B" is still taken.
         EdkVariable lang = Var(u"Lang", {'e', 'n', 'g'}, kNvBs);  // not the attributes "Lang" must have
         lang.guid = gEfiGlobalVariableGuid;
         return Encoded({lang, Var(u"B", {2})});
       },
       EFI_INVALID_PARAMETER, {u"B"}},
  };
}

class HostileStores : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileStores, WhatLiesInsideIsTakenAndNothingElseChanges) {
  const HostileCase& c = GetParam();
  auto p = BootWith(nullptr);
  // Two cases carry a record named "Kept" with no data or no attributes. As a plain SetVariable
  // call either would delete the variable, so this value shows whether the import refused them.
  ASSERT_EQ(p->Set(u"Kept", kVendor, kNvBsRt, {0x4B}), EFI_SUCCESS);
  const std::vector<uint8_t> bytes = c.bytes();
  EXPECT_EQ(ImportVariableStore(p->d(), bytes.data(), bytes.size(), &AuthenticatedVariableHeader, SetVariableEntry),
            c.status);
  for (const char16_t* name : {u"A", u"B"}) {
    // The element type is std::u16string, so std::find compares the characters of the name, not
    // pointers.
    const bool expected = std::find(c.imported.begin(), c.imported.end(), name) != c.imported.end();
    // The label is spelled in plain char because C++20 does not allow char16_t text to be streamed
    // into a narrow message.
    EXPECT_EQ(GetVendor(*p, name).has_value(), expected) << "variable " << (name[0] == u'A' ? "A" : "B");
  }
  EXPECT_EQ(GetVendor(*p, u"Kept"), (std::vector<uint8_t>{0x4B}));
}

INSTANTIATE_TEST_SUITE_P(PreSmmImport, HostileStores, testing::ValuesIn(HostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(PreSmmImport, BothFormsArriveInOneStart) {
  auto p = BootWith([](sim::HobListBuilder& hobs) {
    sim::AddPeiVariableEntryHob(hobs, Entry(u"Entry", kVendor, {1}));
    sim::AddVariableStoreHob(hobs, EdkHeaderForm::Authenticated,
                             Store(EdkHeaderForm::Authenticated, {Var(u"Stored", {2})}).Encode());
  });
  EXPECT_EQ(PeiStore(*p), Gathered({Entry(u"Entry", kVendor, {1})}));
  EXPECT_EQ(GetVendor(*p, u"Stored"), (std::vector<uint8_t>{2}));
  // The peer's copy, refreshed after the import, holds them too.
  std::span<uint8_t> peerImage = p->peer()->NvImage();
  // Fatal, because the three-iterator std::equal below reads as many bytes from the store as the
  // peer's image has; with unequal sizes it could run past the end.
  ASSERT_EQ(peerImage.size(), p->NvStore()->size);
  EXPECT_TRUE(std::equal(peerImage.begin(), peerImage.end(), p->NvStore()->base));
}

}  // namespace
