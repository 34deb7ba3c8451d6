// The board's variable hooks on a booted platform: setting overrides on reads and the reports after
// writes (through the platform's setting-override service and its call log), the board item control,
// the saved setup state, the BootFlow filter. Every read starts with the caller's buffer filled with
// a pattern, so that bytes a hook must not hand out show up.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/board_hooks.h"
#include "core/variable_read.h"
#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "update/set_variable_entry.h"
#include "update/store_header.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStoreSize = 0x20000;
constexpr uint8_t kPattern = 0xA5;
constexpr uint32_t kAttributes = 0x07;  // NV, BS, RT
constexpr uint64_t kSetupItem = 0x8000000000007011;  // "Setup" byte 0xCE5

// One variable to place in the crafted store before booting. Going through the store rather than
// through SetVariable means that the hooks on writes play no part in preparing a read test.
struct StoredVariable {
  std::u16string name;
  EFI_GUID guid;
  Bytes data;  // may be empty: a record without data, which only a crafted store holds
  // The default is 0x06, yet the tests expect such a variable to read back as 0x07: a read from
  // this store reports the non-volatile bit as well.
  uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

// Bytes whose value tells their offset apart, with a seed per variable.
Bytes Counting(size_t size, uint8_t seed) {
  // Counting(3, 0x11) gives 11 18 1F. Because 7 is odd, the bytes repeat only after 256 positions,
  // so a field copied from a slightly wrong offset does not match.
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// Data for a variable: counting bytes, with byte 3208 of "Setup" (the setup lock's feature switch)
// kept 0, so that the lock stays out of these tests.
Bytes VariableBytes(const CHAR16* name, size_t size, uint8_t seed) {
  Bytes b = Counting(size, seed);
  constexpr size_t kSetupLockSwitch = 3208;
  // Shorter data has no such byte, so the size is tested before the write. The tests use the
  // returned bytes as the expected value too, which keeps the changed byte consistent on both
  // sides.
  if (std::u16string(name) == SetupVariableName && size > kSetupLockSwitch) b[kSetupLockSwitch] = 0;
  return b;
}

struct ReadResult {
  EFI_STATUS status;
  UINTN size;
  UINT32 attributes;
  Bytes buffer;  // the caller's whole buffer afterwards
};

// Holds one booted platform at a time and gives the tests two ways to look at a variable: Read
// goes through the hooks as a caller would, and Stored goes around them. Comparing the two tells a
// substituted answer from changed data.
class BoardHooksTest : public ::testing::Test {
 protected:
  // Boots on a store crafted with the variables; the override service published when asked.
  void Boot(const std::vector<StoredVariable>& variables, bool service = true) {
    simtest::StoreBuilder store(kStoreSize);
    store.WithFvHeader(0, 0, BANK_STORED_IN_USE);
    for (const StoredVariable& v : variables) {
      simtest::VarDescription desc;
      desc.name = v.name;
      desc.guid = v.guid;
      desc.data = v.data;
      desc.attributes = v.attributes;
      store.AddVariable(desc);
    }
    harness::BootOptions options;
    options.layout.storeSize = kStoreSize;
    options.platform.settingOverrideService = service;
    // A test may call Boot more than once. The earlier platform is then destroyed together with
    // its override answers and call log, so answers have to be set after Boot.
    booted_ = std::make_unique<harness::BootedPlatform>(store.Image(), options);
    // A failed ASSERT returns from the function it stands in without a value, which is why Boot
    // returns void.
    ASSERT_FALSE(EFI_ERROR(booted_->Boot()));
    // Drops whatever was logged while booting, so that a test counts just the calls its own reads
    // and writes cause.
    overrides().ClearCalls();
  }

  VarDriver* d() { return booted_->d(); }
  sim::SettingOverrides& overrides() { return booted_->platform().Overrides(); }

  // GetVariable with a buffer of `capacity` bytes filled with the pattern; noData: a size probe
  // without a buffer (capacity must be 0).
  ReadResult Read(const CHAR16* name, const EFI_GUID& guid, UINTN capacity, bool noData = false) {
    std::u16string n = name;
    // The buffer is 16 bytes longer than the capacity told to the driver, so a write past the
    // capacity destroys pattern bytes and is noticed. The odd starting attributes show whether the
    // read filled them in.
    ReadResult r{EFI_SUCCESS, capacity, 0xDEADBEEF, Bytes(capacity + 16, kPattern)};
    r.status = GetVariable(d(), n.data(), &guid, &r.attributes, &r.size, noData ? nullptr : r.buffer.data());
    return r;
  }
  // The stored data, read without the hooks.
  std::optional<Bytes> Stored(const CHAR16* name, const EFI_GUID& guid) {
    Bytes data(0x4000);
    UINTN size = data.size();
    // Any failure gives nullopt, which includes data larger than the 0x4000 bytes offered here.
    if (EFI_ERROR(GetVariableCore(d(), name, &guid, nullptr, &size, data.data()))) return std::nullopt;
    data.resize(size);
    return data;
  }
  EFI_STATUS Write(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data) {
    return booted_->Set(name, guid, attributes, data);
  }

  // Expects a read answered with exactly `expected` and the pattern left after it.
  static void ExpectData(const ReadResult& r, const Bytes& expected) {
    ASSERT_EQ(r.status, EFI_SUCCESS);
    ASSERT_EQ(r.size, expected.size());
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + r.size), expected);
    // Runs to the end of the buffer, over the unused capacity and the 16 extra bytes. ASSERT stops
    // at the first wrong byte instead of reporting thousands.
    for (size_t i = r.size; i < r.buffer.size(); ++i) ASSERT_EQ(r.buffer[i], kPattern) << "byte " << i;
  }

  std::unique_ptr<harness::BootedPlatform> booted_;
};

// Gives a meaningful index only for a pointer into SettingOverrideTable itself; a copy of a row
// would not do. Callers that cannot be sure compare the result with SETTING_OVERRIDE_ROWS before
// using it.
size_t RowIndex(const SettingOverrideRow* row) { return static_cast<size_t>(row - SettingOverrideTable); }

// ---- setting overrides on reads ---------------------------------------------------------------------

struct OverrideReadCase {
  const char* what;
  const CHAR16* name;
  EFI_GUID guid;
  size_t storedSize;
  std::map<uint64_t, Bytes> values;        // the service's answers
  std::map<uint64_t, EFI_STATUS> errors;   // GetOverride errors
  std::map<size_t, Bytes> expectedFields;  // offset -> bytes replaced in the answer
  size_t serviceRows;                      // GetOverride calls: the rows of the variable
};

class OverrideReads : public BoardHooksTest, public ::testing::WithParamInterface<OverrideReadCase> {};

// Reads one stored variable with the case's answers set and compares the result with the stored
// bytes, on which the expected fields have been laid. The capacity of 0x2000 exceeds each case's
// data, so the buffer size plays no part here.
TEST_P(OverrideReads, SubstitutesWhatFitsAndLeavesTheRest) {
  const OverrideReadCase& c = GetParam();
  const Bytes stored = VariableBytes(c.name, c.storedSize, 0x11);
  Boot({{c.name, c.guid, stored}});
  for (const auto& [item, value] : c.values) overrides().SetValue(item, value);
  for (const auto& [item, status] : c.errors) overrides().SetGetStatus(item, status);

  const ReadResult r = Read(c.name, c.guid, 0x2000);
  Bytes expected = stored;
  // Only fields that should be replaced are listed in the case. An answer that must be ignored is
  // therefore checked by the stored bytes remaining at its offset.
  for (const auto& [offset, bytes] : c.expectedFields) std::copy(bytes.begin(), bytes.end(), expected.begin() + offset);
  ExpectData(r, expected);
  EXPECT_EQ(r.attributes, kAttributes);
  // The service is asked once per row of the variable, in table order, with the driver's own rows.
  ASSERT_EQ(overrides().Calls().size(), c.serviceRows);
  // Row indices must not fall from one call to the next. Starting at 0 lets any row come first.
  size_t previous = 0;
  for (const sim::OverrideCall& call : overrides().Calls()) {
    EXPECT_EQ(call.operation, sim::OverrideOperation::GetOverride);
    ASSERT_LT(RowIndex(call.row), SETTING_OVERRIDE_ROWS);
    EXPECT_EQ(call.itemId, SettingOverrideTable[RowIndex(call.row)].ItemId);
    EXPECT_GE(RowIndex(call.row), previous);
    previous = RowIndex(call.row);
  }
}

// The "SaSetup" cases use 31-byte fields that lie end to end: 0xFB + 31 = 0x11A and 0x11A + 31 =
// 0x139. A field written one byte too long or too early would spoil its neighbour.
const Bytes kThirtyOne = Counting(31, 0xC0);

// An answer is used only if its size equals the field's and the field lies inside the data. With
// 0xCE5 bytes stored, offset 0xCE5 is the first one past the end, so that answer is ignored while
// the one at 0xAFC still applies. An error for one item does not stop the next from being
// replaced. The last number stays 9 for "Setup" in each case, because rows whose answer is not
// used are asked for too.
INSTANTIATE_TEST_SUITE_P(
    BoardHooks, OverrideReads,
    ::testing::Values(
        OverrideReadCase{"OneSetupByte", SetupVariableName, gSetupVariableGuid, 0xD00, {{kSetupItem, {0x5A}}}, {}, {{0xCE5, {0x5A}}}, 9},
        OverrideReadCase{"NothingOffered", SetupVariableName, gSetupVariableGuid, 0xD00, {}, {}, {}, 9},
        OverrideReadCase{"WrongSizeIgnored", SetupVariableName, gSetupVariableGuid, 0xD00, {{kSetupItem, {1, 2}}}, {}, {}, 9},
        OverrideReadCase{"ErrorIgnored", SetupVariableName, gSetupVariableGuid, 0xD00, {{0x8000000000007012, {9}}},
                         {{kSetupItem, EFI_DEVICE_ERROR}}, {{0xCE6, {9}}}, 9},
        OverrideReadCase{"FieldPastTheDataIgnored", SetupVariableName, gSetupVariableGuid, 0xCE5, {{kSetupItem, {0x5A}}, {0x8000000000007018, {7}}},
                         {}, {{0xAFC, {7}}}, 9},
        // "SaSetup" shorter than 0x139 + 31 bytes: rows 5 and 6 fit, row 7 does not.
        OverrideReadCase{"SaSetupShort", SaSetupName, gSaSetupGuid, 0x139 + 30,
                         {{0x8000000000007003, kThirtyOne}, {0x8000000000007004, kThirtyOne},
                          {0x8000000000007005, kThirtyOne}},
                         {}, {{0xFB, kThirtyOne}, {0x11A, kThirtyOne}}, 5},
        OverrideReadCase{"SaSetupExact", SaSetupName, gSaSetupGuid, 0x139 + 31, {{0x8000000000007005, kThirtyOne}}, {},
                         {{0x139, kThirtyOne}}, 5},
        OverrideReadCase{"OcmrSettings", OcmrSettingsName, gOcmrSettingsGuid, 0x21A, {{0x8000000000007015, {0xEE}}}, {},
                         {{0x219, {0xEE}}}, 2}),
    [](const auto& info) { return std::string(info.param.what); });

// An answer is set on purpose, so that a hook running on a failed read would have something to
// hand out and would leave a call in the log.
TEST_F(BoardHooksTest, SmallBufferIsTheNormalAnswerAndTheServiceIsNotAsked) {
  Boot({{SetupVariableName, gSetupVariableGuid, VariableBytes(SetupVariableName, 0xD00, 1)}});
  overrides().SetValue(kSetupItem, {0x5A});
  for (const bool probe : {false, true}) {
    // 0xCFF is one byte less than the 0xD00 stored, the largest capacity that must still fail. The
    // probe passes a capacity of 0 and no buffer, and both have to report the same size.
    const ReadResult r = Read(SetupVariableName, gSetupVariableGuid, probe ? 0 : 0xCFF, probe);
    EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.size, 0xD00u);
    EXPECT_EQ(r.attributes, kAttributes);
    EXPECT_EQ(r.buffer, Bytes(r.buffer.size(), kPattern));
  }
  EXPECT_TRUE(overrides().Calls().empty());
}

TEST_F(BoardHooksTest, WithoutTheServiceReadsAreNormal) {
  const Bytes stored = VariableBytes(SetupVariableName, 0xD00, 3);
  Boot({{SetupVariableName, gSetupVariableGuid, stored}}, false);
  // The answers live in the platform's override object whether or not the service is published, so
  // this one is ready when the service is installed below.
  overrides().SetValue(kSetupItem, {0x5A});
  ExpectData(Read(SetupVariableName, gSetupVariableGuid, 0x2000), stored);
  // Published later, it takes effect at once; taken out, it stops.
  booted_->platform().InstallSettingOverrideService();
  Bytes substituted = stored;
  substituted[0xCE5] = 0x5A;
  ExpectData(Read(SetupVariableName, gSetupVariableGuid, 0x2000), substituted);
  // The answer itself is still set at this point; taking the service out is enough to bring the
  // stored byte back.
  booted_->platform().RemoveSettingOverrideService();
  ExpectData(Read(SetupVariableName, gSetupVariableGuid, 0x2000), stored);
}

// ---- reports after writes ---------------------------------------------------------------------------

TEST_F(BoardHooksTest, SuccessfulSetupWriteShowsEveryFieldAndAFailedOneNothing) {
  // Starts without a "Setup" variable, so the accepted write below creates it and the refused one
  // has nothing to fall back on.
  Boot({});
  Bytes data = VariableBytes(SetupVariableName, 0xD00, 0x40);
  // Refused by the request check (runtime access without boot-service access).
  EXPECT_EQ(Write(SetupVariableName, gSetupVariableGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS, data),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(overrides().Calls().empty());

  // One row answers with an error to show two things: the write still succeeds, and the hook
  // follows up with a GetOverride for that row alone.
  overrides().SetCheckWriteStatus(0x8000000000007013, EFI_WRITE_PROTECTED);
  ASSERT_EQ(Write(SetupVariableName, gSetupVariableGuid, kAttributes, data), EFI_SUCCESS);
  std::vector<size_t> rows;
  for (const sim::OverrideCall& call : overrides().Calls()) {
    const SettingOverrideRow& row = SettingOverrideTable[RowIndex(call.row)];
    if (call.operation == sim::OverrideOperation::CheckWrite) {
      rows.push_back(RowIndex(call.row));
      // The service must be shown exactly the row's slice of the written data, from Offset for
      // Size bytes.
      EXPECT_EQ(call.field, Bytes(data.begin() + row.Offset, data.begin() + row.Offset + row.Size)) << row.ItemId;
    } else {
      // A write-protected answer makes the hook ask for the row's value right after.
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.back(), RowIndex(call.row));
      EXPECT_EQ(call.itemId, 0x8000000000007013u);
    }
  }
  // Nine CheckWrite calls, one for each "Setup" row in table order, and the single follow-up
  // GetOverride make the ten calls expected next.
  EXPECT_EQ(rows, (std::vector<size_t>{7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(overrides().Calls().size(), 10u);
  EXPECT_EQ(Stored(SetupVariableName, gSetupVariableGuid), data);  // the service cannot change what was written

  // A write shorter than a field leaves that row out.
  overrides().ClearCalls();
  // 0xCE6 bytes end right after offset 0xCE5, so a one-byte field there is still shown, while one
  // at 0xCE6 is not.
  ASSERT_EQ(Write(SetupVariableName, gSetupVariableGuid, kAttributes, VariableBytes(SetupVariableName, 0xCE6, 2)), EFI_SUCCESS);
  rows.clear();
  for (const sim::OverrideCall& call : overrides().Calls()) {
    // Clearing the log did not clear the answers, so the write-protected status still stands.
    // Filtering by operation keeps a follow-up GetOverride out of the list.
    if (call.operation == sim::OverrideOperation::CheckWrite) rows.push_back(RowIndex(call.row));
  }
  EXPECT_EQ(rows, (std::vector<size_t>{7, 8, 9, 15}));
}

// ---- board item control -----------------------------------------------------------------------------

struct ItemControlCase {
  const char* what;
  std::optional<Bytes> flagTable;
  bool substituted;
};

class ItemControlReads : public BoardHooksTest, public ::testing::WithParamInterface<ItemControlCase> {};

Bytes FlagTable(size_t size, uint8_t on) {
  Bytes t = Counting(size, 0x30);
  // Byte 1 is the switch, and the bytes from 2 on are what a read of the item control hands out. A
  // full table has 33 bytes: two in front and 31 to hand out. A one-byte table has no switch to
  // set.
  if (size > 1) t[1] = on;
  return t;
}

TEST_P(ItemControlReads, AnswersFromTheFlagTableOnlyWhenItHoldsTheBytes) {
  const ItemControlCase& c = GetParam();
  const Bytes stored = Counting(5, 0x90);
  // The substituted answer must not depend on the item control being stored itself, so each case
  // boots once with it and once without.
  for (const bool controlStored : {true, false}) {
    SCOPED_TRACE(controlStored ? "SIBoardItemControl stored" : "SIBoardItemControl absent");
    std::vector<StoredVariable> variables;
    if (controlStored) variables.push_back({SiBoardItemControlName, gSiBoardItemControlGuid, stored});
    if (c.flagTable) {
      variables.push_back({SiBoardFlagTableName, gSiBoardFlagTableGuid, *c.flagTable, EFI_VARIABLE_BOOTSERVICE_ACCESS});
    }
    Boot(variables);
    const ReadResult probe = Read(SiBoardItemControlName, gSiBoardItemControlGuid, 0, true);
    const ReadResult r = Read(SiBoardItemControlName, gSiBoardItemControlGuid, 0x100);
    if (c.substituted) {
      // Bytes 2 to 32 of the table, 31 in all. The end at 33 is inside the table because the cases
      // marked as substituted have exactly 33 bytes.
      ExpectData(r, Bytes(c.flagTable->begin() + 2, c.flagTable->begin() + 33));
      // The table was stored with boot-service access only, unlike the item control, so the
      // attributes tell which of the two variables answered.
      EXPECT_EQ(r.attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS);  // the flag table's
      // The probe must already announce the substituted size and attributes; a caller that
      // allocates 5 bytes from the stored size could not receive the 31.
      EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(probe.size, 31u);
      EXPECT_EQ(probe.attributes, r.attributes);
    } else if (controlStored) {
      ExpectData(r, stored);
      EXPECT_EQ(r.attributes, kAttributes);
      EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(probe.size, stored.size());
    } else {
      EXPECT_EQ(r.status, EFI_NOT_FOUND);
      // With neither source available the caller's buffer must come back unchanged.
      EXPECT_EQ(r.buffer, Bytes(r.buffer.size(), kPattern));
      EXPECT_EQ(probe.status, EFI_NOT_FOUND);
    }
  }
}

// Only a table of exactly 33 bytes with byte 1 set to 1 is used: 32 and 34 bytes are both refused
// although their switch is on. The one-byte table holds a 1 at offset 0, which must not be taken
// for the switch.
INSTANTIATE_TEST_SUITE_P(BoardHooks, ItemControlReads,
                         ::testing::Values(ItemControlCase{"FlagTableAbsent", std::nullopt, false},
                                           ItemControlCase{"SwitchOff", FlagTable(33, 0), false},
                                           ItemControlCase{"SwitchOn", FlagTable(33, 1), true},
                                           ItemControlCase{"FlagTableShort", FlagTable(32, 1), false},
                                           ItemControlCase{"FlagTableOneByte", Bytes{0x01}, false},
                                           ItemControlCase{"FlagTableEmpty", Bytes{}, false},
                                           ItemControlCase{"FlagTableLonger", FlagTable(34, 1), false}),
                         [](const auto& info) { return std::string(info.param.what); });

// The stored item control has 40 bytes here, so a reported size of 31 can only come from the flag
// table. Thirty bytes is one too few, and 31 is then shown to be enough.
TEST_F(BoardHooksTest, ItemControlBufferOfThirtyBytesIsTooSmall) {
  Boot({{SiBoardItemControlName, gSiBoardItemControlGuid, Counting(40, 1)},
        {SiBoardFlagTableName, gSiBoardFlagTableGuid, FlagTable(33, 1)}});
  const ReadResult r = Read(SiBoardItemControlName, gSiBoardItemControlGuid, 30);
  EXPECT_EQ(r.status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.size, 31u);
  EXPECT_EQ(r.buffer, Bytes(r.buffer.size(), kPattern));
  const Bytes table = FlagTable(33, 1);
  ExpectData(Read(SiBoardItemControlName, gSiBoardItemControlGuid, 31), Bytes(table.begin() + 2, table.end()));
}

// ---- saved setup state ------------------------------------------------------------------------------

struct SetupStateCase {
  const char* what;
  std::optional<Bytes> passwordFlags;
  std::optional<Bytes> saved;
  bool substituted;
};

class SetupStateReads : public BoardHooksTest, public ::testing::WithParamInterface<SetupStateCase> {};

TEST_P(SetupStateReads, AnswersFromTheSavedCopyOnlyWhenItHoldsTheBytes) {
  const SetupStateCase& c = GetParam();
  // The stored state has 100 bytes and a substituted answer 81, with different seeds, so both the
  // size and the contents show where an answer came from.
  const Bytes stored = Counting(100, 0x70);
  std::vector<StoredVariable> variables = {{SetupStateName, gSetupStateGuid, stored}};
  if (c.passwordFlags) variables.push_back({KrelPswFlagTableName, gKrelPswFlagTableGuid, *c.passwordFlags});
  if (c.saved) variables.push_back({SavedSetupStateName, gSavedSetupStateGuid, *c.saved});
  Boot(variables);
  const ReadResult probe = Read(SetupStateName, gSetupStateGuid, 0, true);
  // 80 bytes is too small for either source (81 or 100), so this read must leave the pattern alone
  // in each case.
  const ReadResult small = Read(SetupStateName, gSetupStateGuid, 80);
  const ReadResult r = Read(SetupStateName, gSetupStateGuid, 0x200);
  EXPECT_EQ(probe.status, EFI_BUFFER_TOO_SMALL);
  // Probe and full read must agree on the size whichever source answers.
  EXPECT_EQ(probe.size, r.size);
  EXPECT_EQ(small.buffer, Bytes(small.buffer.size(), kPattern));
  EXPECT_EQ(r.attributes, kAttributes);
  if (c.substituted) {
    // The answer skips the first byte of the saved copy and takes bytes 1 to 81. That needs at
    // least 82 bytes, which is the shortest copy the cases accept.
    ExpectData(r, Bytes(c.saved->begin() + 1, c.saved->begin() + 82));
    EXPECT_EQ(small.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(small.size, 81u);
  } else {
    ExpectData(r, stored);
  }
}

// The flags count as on when byte 0 is 1 and the variable has one or two bytes; an empty one or
// three bytes leave the stored state in place, as does a 1 in byte 1 alone. For the saved copy, 82
// and 163 bytes are accepted, while 81 and 164 are refused.
INSTANTIATE_TEST_SUITE_P(
    BoardHooks, SetupStateReads,
    ::testing::Values(SetupStateCase{"FlagsAbsent", std::nullopt, Counting(163, 5), false},
                      SetupStateCase{"FlagOff", Bytes{0, 1}, Counting(163, 5), false},
                      SetupStateCase{"FlagOn", Bytes{1, 0}, Counting(163, 5), true},
                      SetupStateCase{"FlagOnOneByte", Bytes{1}, Counting(163, 5), true},
                      SetupStateCase{"FlagsEmpty", Bytes{}, Counting(163, 5), false},
                      SetupStateCase{"FlagsLonger", Bytes{1, 0, 0}, Counting(163, 5), false},
                      SetupStateCase{"SavedAbsent", Bytes{1, 0}, std::nullopt, false},
                      SetupStateCase{"SavedShort", Bytes{1, 0}, Counting(81, 5), false},
                      SetupStateCase{"SavedJustLongEnough", Bytes{1, 0}, Counting(82, 5), true},
                      SetupStateCase{"SavedLonger", Bytes{1, 0}, Counting(164, 5), false}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- BootFlow filter --------------------------------------------------------------------------------

struct BootFlowCase {
  const char* what;
  std::optional<Bytes> itemControl;
  Bytes written;
  bool dropped;
};

class BootFlowWrites : public BoardHooksTest, public ::testing::WithParamInterface<BootFlowCase> {};

TEST_P(BootFlowWrites, DropsTheValueSixOnlyWhenTheItemControlSaysSo) {
  const BootFlowCase& c = GetParam();
  // The old value differs from each value the cases write, so a dropped write can be told from one
  // that was stored.
  const Bytes before = {1, 0, 0, 0};
  std::vector<StoredVariable> variables = {{BootFlowName, gBootFlowGuid, before}};
  if (c.itemControl) variables.push_back({SiBoardItemControlName, gSiBoardItemControlGuid, *c.itemControl});
  Boot(variables);
  // A dropped write reports success as well, so the status says nothing about the filter. Only the
  // stored data checked next shows what happened.
  EXPECT_EQ(Write(BootFlowName, gBootFlowGuid, kAttributes, c.written), EFI_SUCCESS);
  EXPECT_EQ(Stored(BootFlowName, gBootFlowGuid), c.dropped ? before : c.written);
}

// Every form of a delete is a delete: the value 6 sent without boot-service access (or with attributes
// 0) deletes "BootFlow" as the write path executes it, instead of being dropped and answered as done.
TEST_F(BoardHooksTest, BootFlowDeleteFormsWithTheValueSixDelete) {
  const Bytes six = {6, 0, 0, 0};
  for (const UINT32 attributes : {UINT32{0}, UINT32{EFI_VARIABLE_NON_VOLATILE}}) {
    SCOPED_TRACE(attributes);
    Boot({{BootFlowName, gBootFlowGuid, {1, 0, 0, 0}}, {SiBoardItemControlName, gSiBoardItemControlGuid, {1, 0}}});
    EXPECT_EQ(Write(BootFlowName, gBootFlowGuid, attributes, six), EFI_SUCCESS);
    EXPECT_FALSE(Stored(BootFlowName, gBootFlowGuid).has_value());
  }
}

// A write is dropped when its first four bytes are 06 00 00 00, even with more data behind them;
// two bytes holding 6 are stored. The item control must begin with 1, 0 and was accepted with two
// and three bytes. A missing, empty, one-byte or 32-byte control lets the value through, as does
// 1, 1.
INSTANTIATE_TEST_SUITE_P(
    BoardHooks, BootFlowWrites,
    ::testing::Values(BootFlowCase{"Six", Bytes{1, 0}, {6, 0, 0, 0}, true},
                      BootFlowCase{"SixLongerData", Bytes{1, 0, 9}, {6, 0, 0, 0, 7}, true},
                      BootFlowCase{"Five", Bytes{1, 0}, {5, 0, 0, 0}, false},
                      BootFlowCase{"SixInTwoBytes", Bytes{1, 0}, {6, 0}, false},
                      BootFlowCase{"ControlOff", Bytes{0, 0}, {6, 0, 0, 0}, false},
                      BootFlowCase{"ControlByteOneSet", Bytes{1, 1}, {6, 0, 0, 0}, false},
                      BootFlowCase{"ControlOneByte", Bytes{1}, {6, 0, 0, 0}, false},
                      BootFlowCase{"ControlEmpty", Bytes{}, {6, 0, 0, 0}, false},
                      BootFlowCase{"ControlLonger", Counting(32, 1), {6, 0, 0, 0}, false},
                      BootFlowCase{"ControlAbsent", std::nullopt, {6, 0, 0, 0}, false}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- through the OS's path ----------------------------------------------------------------------------

TEST_F(BoardHooksTest, OsProbeAndReadOfTheItemControlAgree) {
  // Repeats the item control check through the client's call path. The stored item control has 5
  // bytes and the flag table supplies 31, so a probe answered from the wrong variable would show
  // at once.
  Boot({{SiBoardItemControlName, gSiBoardItemControlGuid, Counting(5, 1)},
        {SiBoardFlagTableName, gSiBoardFlagTableGuid, FlagTable(33, 1)}});
  uint32_t attributes = 0;
  uint64_t size = 0;
  Bytes data;
  EXPECT_EQ(booted_->Client().GetVariable(SiBoardItemControlName, gSiBoardItemControlGuid, &attributes, &size, &data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 31u);
  // Passes on the size the probe returned as the new capacity, the way an ordinary caller does.
  // Had the probe said 5, this read would fail for lack of room.
  ASSERT_EQ(booted_->Client().GetVariable(SiBoardItemControlName, gSiBoardItemControlGuid, &attributes, &size, &data),
            EFI_SUCCESS);
  const Bytes table = FlagTable(33, 1);
  EXPECT_EQ(data, Bytes(table.begin() + 2, table.end()));
}

TEST(BoardHookTables, WriteHooksHoldTheBoardHooksInTheirPlaces) {
  // Both hook tables end with a null pointer, so the position of the last write filter has to be
  // found by counting.
  size_t pre = 0;
  while (PreWriteHooks[pre] != nullptr) ++pre;
  // Stops the test on an empty table, where pre - 1 would wrap around to a huge index.
  ASSERT_GE(pre, 1u);
  // The filter must be the last hook before the write, with any others ahead of it. After the
  // write, the override report is the one and only hook, so adding another means changing the
  // checks below.
  EXPECT_EQ(PreWriteHooks[pre - 1], &BootFlowWriteFilter);
  EXPECT_EQ(PostWriteHooks[0], &SettingOverrideWriteHook);
  EXPECT_EQ(PostWriteHooks[1], nullptr);
}

}  // namespace
