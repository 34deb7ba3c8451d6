// The "VCPC" SMI handler of the policy engine, reached as a policy client outside SMM reaches it: a
// communication buffer dispatched by the SMM core. Hostile buffers (sizes around every limit, SMRAM
// placement, entries whose sizes disagree), each command, and the dump pagination.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness/policy_entry.h"
#include "platform/watched_buffer.h"
#include "smm/variable_check.h"
#include "smm/variable_policy.h"
#include "smm_fixture.h"

namespace smmtest {
namespace {

using harness::PolicyEntryBytes;
using harness::PolicyRequest;
using harness::PolicyResult;
using harness::PolicyFields;
using harness::policy_bytes::Get32;
using harness::policy_bytes::Put16;
using harness::policy_bytes::Put32;

// Drives the policy engine's SMI handler with raw communication buffers and checks two separate
// answers: what the handler returns to the SMM core, and the Result it writes into the buffer once
// it accepts it. Send yields the first, Command demands success there and yields the second. A
// dump has state between calls: page 0 takes a snapshot, pages from 1 on read it, and the last
// page or another command releases it. FillTableTo brings the policy table to an exact size so
// that page boundaries can be tested.
constexpr size_t kDumpParams = kPolicyCommHeadSize;
// Offsets from the start of the buffer. The head takes 20 bytes and the requested page the next 4,
// so the total lies at 24, the page size at 28 and the one-byte has-more flag at 32: 13 bytes of
// parameters in all.
constexpr size_t kTotalSizeAt = 24;
constexpr size_t kPageSizeAt = 28;
constexpr size_t kHasMoreAt = 32;

PolicyFields Named(const std::u16string& name, uint8_t lockType = VARIABLE_POLICY_TYPE_NO_LOCK) {
  PolicyFields s;
  s.nameSpace = kVendor;
  s.name = name;
  s.lockType = lockType;
  return s;
}

// A second SMRAM region beside the main one, reached as region 1 in the tests. It shows that the
// handler checks more than the main region.
harness::BootOptions WithExtraSmram() {
  harness::BootOptions o;
  o.platform.extraSmramRegions = {0x10000};
  return o;
}

class PolicyMmiTest : public ::testing::Test {
 protected:
  PolicyMmiTest() : service_(harness::FormattedFlash({}), WithExtraSmram()) {}
  void SetUp() override { ASSERT_EQ(service_.Boot(), EFI_SUCCESS); }
  VarDriver* d() { return service_.d(); }

  // Dispatches the buffer (its whole size unless told otherwise); the handler's own answer.
  EFI_STATUS Send(uint8_t* buffer, size_t size) {
    service_.platform().DispatchSmi(gVarCheckPolicyMmiGuid, buffer, size);
    // The handler's own status, not the one in the buffer: a refused buffer is not written to, so
    // this is the sole place the refusal shows.
    return service_.platform().LastSmiHandlerStatus();
  }
  EFI_STATUS Send(std::vector<uint8_t>& buffer) { return Send(buffer.data(), buffer.size()); }
  // A request the handler must take; its Result.
  EFI_STATUS Command(std::vector<uint8_t>& buffer) {
    // The Result below means something only if the handler accepted the buffer, hence the check
    // before reading it.
    EXPECT_EQ(Send(buffer), EFI_SUCCESS);
    return PolicyResult(buffer.data());
  }
  EFI_STATUS RegisterByRequest(const std::vector<uint8_t>& entry) {
    // The size is a lower bound here: a short entry is padded up to it, and a longer one makes the
    // request longer.
    auto request = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry, kPolicyRegisterMinimumBuffer);
    return Command(request);
  }
  std::vector<uint8_t> DumpRequest(uint32_t page, size_t size = kPolicyDumpMinimumBuffer) {
    // Only the page number is input. The other 9 bytes are zero and get filled by the handler with
    // the total, the page size and the has-more flag.
    std::vector<uint8_t> params(13, 0);
    Put32(params, 0, page);
    return PolicyRequest(VAR_CHECK_POLICY_COMMAND_DUMP, params, size);
  }
  std::vector<uint8_t> EngineDump() {
    UINT32 size = 0;
    // The first call passes no buffer and just learns the size, the second copies the table. It
    // calls the engine directly, so no SMI command is involved.
    DumpVariablePolicy(d(), nullptr, &size);
    std::vector<uint8_t> out(size);
    EXPECT_EQ(DumpVariablePolicy(d(), out.data(), &size), EFI_SUCCESS);
    return out;
  }
  // Registers named entries through the handler until the table holds exactly `bytes`.
  void FillTableTo(uint32_t bytes) {
    // Entries of this size are added while more than 1200 bytes are left, so at least 75 remain
    // for the last one, which takes exactly the rest. With 3000 bytes to fill that gives 1126,
    // 1126 and 748.
    constexpr size_t kEntryBytes = 1126;
    for (int i = 0;; ++i) {
      const uint32_t used = d()->access.policy.TableUsage;
      // The room left must hold an entry head and the NUL of a name, otherwise the length computed
      // below would wrap.
      ASSERT_LE(used + kPolicyHeadSize + 2, bytes);
      const uint32_t left = bytes - used;
      const size_t entryBytes = left > 1200 ? kEntryBytes : left;
      // Name length in UTF-16 units without the NUL. The bytes left for the name must be even, or
      // the division drops one and the size assertion below fails.
      const size_t units = (entryBytes - kPolicyHeadSize) / 2 - 1;
      // Two letters keep the names apart, since registering the same entry twice is refused: i = 0
      // gives "PageAA", i = 26 gives "PageAB". The padding that follows just sets the length.
      std::u16string name = u"Page" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
      name.resize(units, u'x');
      auto entry = PolicyEntryBytes(Named(name));
      ASSERT_EQ(entry.size(), entryBytes);
      ASSERT_EQ(RegisterByRequest(entry), EFI_SUCCESS);
      if (entryBytes == left) break;
    }
    ASSERT_EQ(d()->access.policy.TableUsage, bytes);
  }

  BootedService service_;
};

// Each buffer carries a valid request wherever it has room for one, so the size or the placement
// alone must cause the refusal. The bytes are compared too, because even an error Result written
// into SMRAM would be a write at an address chosen by the caller.
TEST_F(PolicyMmiTest, BuffersTheHandlerMustRefuseWithoutWritingAByte) {
  sim::Platform& platform = service_.platform();
  const auto valid = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
  struct Case {
    const char* what;
    uint8_t* buffer;
    size_t size;
  };
  std::vector<uint8_t> large(kPolicyCommBufferLimit + 1, 0);
  std::memcpy(large.data(), valid.data(), valid.size());
  std::vector<uint8_t> small = valid;
  uint8_t* inSmram = platform.SmramRegionBase(1);
  // 8 bytes lie below the region and the other 13 of the 21-byte request inside it, so the start
  // address alone looks harmless.
  uint8_t* straddling = platform.MemoryBelowSmram(1, 8);
  uint8_t* mainSmram = platform.SmramBase() + 0x100;
  for (uint8_t* p : {inSmram, straddling, mainSmram}) std::memcpy(p, valid.data(), valid.size());
  const Case cases[] = {
      {"one byte over 16 KiB", large.data(), large.size()},
      {"shorter than the head", small.data(), kPolicyCommHeadSize - 1},
      {"inside an extra SMRAM region", inSmram, valid.size()},
      {"straddling the start of an SMRAM region", straddling, valid.size()},
      {"inside the main SMRAM region", mainSmram, valid.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares no more than the size of the request, and less for the short buffer, whose declared
    // size is below that.
    std::vector<uint8_t> before(c.buffer, c.buffer + std::min(c.size, valid.size()));
    EXPECT_EQ(Send(c.buffer, c.size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(std::vector<uint8_t>(c.buffer, c.buffer + before.size()), before);
  }
  // Called directly to pass null pointers on their own and together, which the Send helpers are
  // not made for.
  EXPECT_EQ(VariablePolicyMmiHandler(d(), nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINTN size = 21;
  EXPECT_EQ(VariablePolicyMmiHandler(d(), nullptr, nullptr, nullptr, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(VariablePolicyMmiHandler(d(), nullptr, nullptr, small.data(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PolicyMmiTest, ABufferEndingRightBelowSmramAndOneOfExactly16KiBAreServed) {
  auto request = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
  // Ends at the last byte before the region. Together with the straddling case this fixes the
  // edge: touching SMRAM is allowed, overlapping it is not.
  uint8_t* below = service_.platform().MemoryBelowSmram(1, request.size());
  std::memcpy(below, request.data(), request.size());
  EXPECT_EQ(Send(below, request.size()), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(below), EFI_SUCCESS);
  EXPECT_EQ(below[kPolicyCommHeadSize], 1);
  // Exactly the limit is served, while one byte more is refused in the test above, so the bound is
  // inclusive.
  auto full = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, kPolicyCommBufferLimit);
  EXPECT_EQ(Command(full), EFI_SUCCESS);
}

TEST_F(PolicyMmiTest, WithoutTheBufferValidationServiceEveryRequestIsRefused) {
  // The driver entry itself needs the service for the peer's hand-over: the constructor list alone.
  harness::BootOptions options;
  options.platform.bufferValidation = false;
  options.fullEntry = false;
  BootedService service(harness::FormattedFlash({}), options);
  ASSERT_FALSE(EFI_ERROR(service.Boot()));
  // Shows that the handler is registered, so the refusal below is its own answer and not the
  // result of nobody listening.
  ASSERT_EQ(service.platform().SmiHandlerCount(gVarCheckPolicyMmiGuid), 1u);
  auto request = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
  service.platform().DispatchSmi(gVarCheckPolicyMmiGuid, request.data(), request.size());
  EXPECT_EQ(service.platform().LastSmiHandlerStatus(), EFI_INVALID_PARAMETER);
}

TEST_F(PolicyMmiTest, EachCommandAndItsMinimumSize) {
  const auto entry = PolicyEntryBytes(Named(u"ByRequest", VARIABLE_POLICY_TYPE_LOCK_NOW));
  auto head = [](uint32_t command, size_t size) { return PolicyRequest(command, {}, size); };
  // The order of the cases matters because they share one engine. The malformed registrations come
  // before the lock, where they are judged on their own faults; after it the answer would be
  // EFI_WRITE_PROTECTED. "Register again" and "lock again" rely on the case before them.
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    EFI_STATUS result;
  } cases[] = {
      {"bad signature", [] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
         // Each malformed request starts as a good one and has one field changed, so the expected
         // answer has a single cause.
         r[0] = 'X';
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"revision 2", [] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
         Put32(r, 4, 2);
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"unknown command", head(9, 20), EFI_UNSUPPORTED},
      {"disable", head(VAR_CHECK_POLICY_COMMAND_DISABLE, 20), EFI_WRITE_PROTECTED},
      {"is-enabled without room for the state", head(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, 20), EFI_INVALID_PARAMETER},
      {"register in 63 bytes", [] {
         PolicyFields wide;
         wide.nameSpace = kOtherVendor;
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, PolicyEntryBytes(wide));
         r.resize(kPolicyRegisterMinimumBuffer - 1);
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"register with an entry longer than the buffer", [&] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry);
         // Claims 2 bytes more than the buffer holds, so trusting the field would mean reading
         // past the end.
         Put16(r, kPolicyCommHeadSize + kPolicySizeOffset, static_cast<uint16_t>(entry.size() + 2));
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"register with Size below the head", [&] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry);
         Put16(r, kPolicyCommHeadSize + kPolicySizeOffset, 40);
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"register with a name whose NUL lies outside Size", [&] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry);
         // Cutting 2 bytes off Size leaves the NUL in the buffer but outside the entry, so a
         // search for it has to stop at Size and not at the end of the buffer.
         Put16(r, kPolicyCommHeadSize + kPolicySizeOffset, static_cast<uint16_t>(entry.size() - 2));
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"register with another version", [&] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry);
         Put32(r, kPolicyCommHeadSize + kPolicyVersionOffset, 0x00010001);
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"dump one byte short", [&] {
         auto r = PolicyRequest(VAR_CHECK_POLICY_COMMAND_DUMP, {}, kPolicyDumpMinimumBuffer - 1);
         return r;
       }(), EFI_INVALID_PARAMETER},
      {"register", PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry), EFI_SUCCESS},
      {"register again", PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry), EFI_ALREADY_STARTED},
      {"lock", head(VAR_CHECK_POLICY_COMMAND_LOCK, 20), EFI_SUCCESS},
      {"lock again", head(VAR_CHECK_POLICY_COMMAND_LOCK, 20), EFI_WRITE_PROTECTED},
      {"register once locked", PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, PolicyEntryBytes(Named(u"Late"))),
       EFI_WRITE_PROTECTED},
  };
  const UINT32 before = d()->access.policy.TableCount;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Command(c.request), c.result);
  }
  // One entry more after the whole list: just the "register" case added something, and the refused
  // ones left nothing behind.
  EXPECT_EQ(d()->access.policy.TableCount, before + 1);
  auto enabled = head(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, 21);
  EXPECT_EQ(Command(enabled), EFI_SUCCESS);
  // The state follows the head as one byte, which is why 21 bytes are the minimum for this
  // command. It is still 1 after the lock and the refused disable.
  EXPECT_EQ(enabled[kPolicyCommHeadSize], 1);
}

struct PaginationCase {
  const char* what;
  uint32_t tableBytes;
  // The sizes of page 1 and up, in order; they must add up to tableBytes.
  std::vector<uint32_t> pageSizes;
};

class PolicyDumpTest : public PolicyMmiTest, public ::testing::WithParamInterface<PaginationCase> {};

// Page 0 returns no data, just the total size and the flag that more follows. The later pages are
// joined and compared with the engine's own dump, so a gap, an overlap or a wrong order at a page
// boundary is found.
TEST_P(PolicyDumpTest, PagesTogetherAreTheTable) {
  const PaginationCase& c = GetParam();
  FillTableTo(c.tableBytes);
  auto start = DumpRequest(0);
  ASSERT_EQ(Command(start), EFI_SUCCESS);
  EXPECT_EQ(Get32(start.data() + kTotalSizeAt), c.tableBytes);
  EXPECT_EQ(Get32(start.data() + kPageSizeAt), 0u);
  EXPECT_EQ(start[kHasMoreAt], 1);
  std::vector<uint8_t> joined;
  for (size_t page = 1; page <= c.pageSizes.size(); ++page) {
    SCOPED_TRACE(::testing::Message() << "page " << page);
    auto request = DumpRequest(static_cast<uint32_t>(page));
    ASSERT_EQ(Command(request), EFI_SUCCESS);
    const uint32_t size = Get32(request.data() + kPageSizeAt);
    EXPECT_EQ(size, c.pageSizes[page - 1]);
    EXPECT_EQ(Get32(request.data() + kTotalSizeAt), c.tableBytes);
    // The flag drops on the last page itself. With exactly two full pages it must be 0 on page 2,
    // not announce an empty third.
    EXPECT_EQ(request[kHasMoreAt], page < c.pageSizes.size() ? 1 : 0);
    joined.insert(joined.end(), request.begin() + kPolicyDumpPageDataOffset,
                  request.begin() + kPolicyDumpPageDataOffset + size);
  }
  EXPECT_EQ(joined, EngineDump());
  auto after = DumpRequest(static_cast<uint32_t>(c.pageSizes.size() + 1));
  EXPECT_EQ(Command(after), EFI_TIMEOUT) << "the last page released the snapshot";
  EXPECT_EQ(d()->access.policy.dumpCache, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PolicyDumpTest,
    ::testing::Values(PaginationCase{"one partial page", 3000, {3000}},
                      PaginationCase{"one page and one byte", kPolicyDumpPageSize + 1, {kPolicyDumpPageSize, 1}},
                      PaginationCase{"exactly two pages", 2 * kPolicyDumpPageSize,
                                     {kPolicyDumpPageSize, kPolicyDumpPageSize}},
                      PaginationCase{"three pages, the last partial", 40000,
                                     {kPolicyDumpPageSize, kPolicyDumpPageSize, 40000 - 2 * kPolicyDumpPageSize}}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest allows only letters, digits and underscores in these names, so spaces and
      // commas are replaced. The cast is needed because isalnum is undefined for negative char
      // values.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(PolicyMmiTest, PagesNeedAFreshSnapshotThatAnyOtherCommandDrops) {
  FillTableTo(2 * kPolicyDumpPageSize);
  auto early = DumpRequest(1);
  EXPECT_EQ(Command(early), EFI_TIMEOUT) << "page 1 before page 0";
  // A refused page request reports no size and no further pages, so a client looping on the flag
  // stops.
  EXPECT_EQ(Get32(early.data() + kTotalSizeAt), 0u);
  EXPECT_EQ(early[kHasMoreAt], 0);

  auto start = DumpRequest(0);
  ASSERT_EQ(Command(start), EFI_SUCCESS);
  // Page 3 of a two-page table is an error but keeps the snapshot: page 1 is still served
  // afterwards. That differs from another command, which drops it.
  auto beyond = DumpRequest(3);
  EXPECT_EQ(Command(beyond), EFI_INVALID_PARAMETER);
  auto first = DumpRequest(1);
  ASSERT_EQ(Command(first), EFI_SUCCESS);
  auto other = PolicyRequest(VAR_CHECK_POLICY_COMMAND_IS_ENABLED, {}, 21);
  ASSERT_EQ(Command(other), EFI_SUCCESS);
  auto second = DumpRequest(2);
  EXPECT_EQ(Command(second), EFI_TIMEOUT);
  // A refused request of another command is still another command.
  ASSERT_EQ(Command(start = DumpRequest(0)), EFI_SUCCESS);
  // Holds the head alone and is too short to register anything. It still ends the dump, so the
  // snapshot is released before the command's size is judged.
  auto shortRegister = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, {}, 20);
  EXPECT_EQ(Command(shortRegister), EFI_INVALID_PARAMETER);
  auto again = DumpRequest(1);
  EXPECT_EQ(Command(again), EFI_TIMEOUT);
}

TEST_F(PolicyMmiTest, TheHandlerReadsEachFieldOfTheCallersBufferOnce) {
  if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "this host cannot watch memory";
  const auto entry = PolicyEntryBytes(Named(u"Watched", VARIABLE_POLICY_TYPE_LOCK_NOW));
  const auto request = PolicyRequest(VAR_CHECK_POLICY_COMMAND_REGISTER, entry, 256);
  sim::WatchedBuffer buffer(request.size());
  // Filled before the buffer is armed, so the test's own writes are not recorded as the handler's.
  std::memcpy(buffer.data(), request.data(), request.size());
  buffer.Arm();
  service_.platform().DispatchSmi(gVarCheckPolicyMmiGuid, buffer.data(), request.size());
  buffer.Disarm();
  EXPECT_EQ(service_.platform().LastSmiHandlerStatus(), EFI_SUCCESS);
  EXPECT_EQ(PolicyResult(buffer.data()), EFI_SUCCESS);
  // The fields the handler bases decisions on: signature, revision, command, and the entry's size,
  // name offset and lock type.
  for (size_t field : {size_t{0}, size_t{4}, kPolicyCommCommandOffset, kPolicyCommHeadSize + kPolicySizeOffset,
                       kPolicyCommHeadSize + kPolicyOffsetToNameOffset, kPolicyCommHeadSize + kPolicyLockTypeOffset}) {
    // A second read could return a value other than the one that was checked, since the caller can
    // change the buffer in the meantime.
    EXPECT_LE(buffer.ReadsAt(field, 2), 1u) << "offset " << field;
  }
}

// Builds up state of two kinds first, a stored property and an open dump, so that the teardown has
// something to release in both places.
TEST(PolicyTeardown, TeardownRemovesTheHandlerAndReleasesEveryBlock) {
  BootedService service;
  ASSERT_EQ(service.Boot(), EFI_SUCCESS);
  sim::Platform& platform = service.platform();
  ASSERT_EQ(platform.SmiHandlerCount(gVarCheckPolicyMmiGuid), 1u);
  VAR_CHECK_VARIABLE_PROPERTY property{VAR_CHECK_VARIABLE_PROPERTY_REVISION, 0, 0, 0, 8};
  ASSERT_EQ(VariablePropertySet(service.d(), u"Kept", &kVendor, &property), EFI_SUCCESS);
  auto start = PolicyRequest(VAR_CHECK_POLICY_COMMAND_DUMP, std::vector<uint8_t>(13, 0), kPolicyDumpMinimumBuffer);
  platform.DispatchSmi(gVarCheckPolicyMmiGuid, start.data(), start.size());
  // Makes sure a snapshot is really held; without it the count of live allocations below would say
  // nothing about freeing it.
  ASSERT_NE(service.d()->access.policy.dumpCache, nullptr);
  ModuleTearDown(service.d());
  EXPECT_EQ(platform.SmiHandlerCount(gVarCheckPolicyMmiGuid), 0u);
  // Zero live blocks shows that nothing was forgotten, and zero invalid frees that this was not
  // reached by freeing something wrongly.
  EXPECT_EQ(platform.LiveSmmAllocations(), 0u);
  EXPECT_EQ(platform.InvalidFrees(), 0u);
}

}  // namespace
}  // namespace smmtest
