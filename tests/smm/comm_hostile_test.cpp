// Buffers a hostile OS can hand the communication handler: every length rule missed by one, sizes that
// would wrap, odd and unterminated names, unknown codes, buffers in or across SMRAM, missing pointers,
// SMRAM allocations that fail half way. For each: the reply, nothing written next to the buffer,
// nothing stored when refused, every SMM allocation given back.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "smm/comm_fixture.h"
#include "smm/variable_comm_handler.h"

namespace {

using namespace commtest;
using Bytes = std::vector<uint8_t>;
using sim::CommPlacement;

// Sends the communication handler requests whose length, declared sizes, name, function code or
// placement is wrong, and checks what comes back. Small builders make a good request and then cut,
// pad or patch it, so the rest of the buffer stays valid and a refusal can be traced to one cause.
// Cases() pairs such buffers with the expected status, and one loop sends them in turn to the same
// booted driver, comparing the reply, the stores and the runtime flag. The other tests cover the
// shift to the next 8-byte boundary, the buffer validation call, null arguments and injected
// allocation failures.
constexpr uint64_t kHuge = ~0ull;

// Cuts the end off or pads it with zeros. The size fields inside the request keep their old
// values, so the buffer length and the declared sizes no longer agree.
Bytes Resized(Bytes bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}
// Patches a 64-bit field in a copy and leaves the buffer length alone, the counterpart of Resized:
// here the declared size moves and the real one stays.
Bytes With64(Bytes bytes, size_t offset, uint64_t value) {
  PutAt(bytes, offset, value);
  return bytes;
}
// A negative delta works through unsigned wrap-around: for 65 bytes and -1 the sum is 64. The
// delta must not take away more than the buffer holds, or resize is asked for a huge size.
Bytes Grown(Bytes bytes, long delta) { return Resized(bytes, bytes.size() + delta); }

// 65 bytes: a head of 48, the name with its NUL in 14 and 3 bytes of data. The data differs from
// the {1, 2, 3} that SetUp stores, so a write that goes through by mistake changes the stores.
Bytes SetTarget() { return sim::SetVariableRequest(u"Target", kVendor, kNv, Bytes{9, 8, 7}); }
Bytes GetTarget() { return sim::GetVariableRequest(u"Target", kVendor, 3); }
// An empty name asks for the first variable. The name area of 64 bytes follows a head of 32, which
// is the length the "head only" case cuts down to.
Bytes NextFirst() { return sim::GetNextVariableNameRequest(64, u"", {}); }
Bytes LockTarget() { return sim::RequestToLockRequest(u"Target", kVendor); }
Bytes PropertyGetTarget() { return sim::PropertyGetRequest(u"Target", kVendor); }
Bytes PropertySetTarget() { return sim::PropertySetRequest(u"Target", kVendor, {1, 0, kNv, 1, 16}); }

constexpr size_t kAccessNameSize = offsetof(VAR_COMM_ACCESS_VARIABLE, NameSize);
constexpr size_t kAccessDataSize = offsetof(VAR_COMM_ACCESS_VARIABLE, DataSize);
// Used for two requests with the same head: in GetNextVariableName the field gives the size of the
// whole name area, in the lock request the size of the name itself.
constexpr size_t kNameAreaSize = offsetof(VAR_COMM_VARIABLE_NAME, NameSize);
constexpr size_t kPropertyNameSize = offsetof(VAR_COMM_PROPERTY, NameSize);

struct HostileCase {
  const char* label;
  // Builds the buffer when the case runs, so the table holds recipes and no shared bytes that one
  // case could alter for the next.
  std::function<Bytes()> build;
  std::optional<EFI_STATUS> status;  // none: the buffer is left exactly as it was sent
  CommPlacement placement = CommPlacement::Normal;
};

// Cases that patch a size often adjust the length too, so that the length rule holds and a later
// check has to refuse. For "shorter name" the buffer loses 2 bytes and the name size drops to 12:
// 48 + 12 + 3 = 63 = 65 - 2, which leaves the missing NUL as the reason. For the data size near
// 2^64, 48 + 14 + (2^64 - 15) wraps to 47, smaller than the buffer. A new case should keep to one
// broken rule in the same way.
const std::vector<HostileCase>& Cases() {
  static const std::vector<HostileCase> cases = {
      // Fewer than 8 bytes, before or after the alignment: untouched.
      {"empty", [] { return Bytes{}; }, std::nullopt},
      {"1 byte", [] { return Resized(SetTarget(), 1); }, std::nullopt},
      {"7 bytes", [] { return Resized(SetTarget(), 7); }, std::nullopt},
      {"7 bytes of runtime request", [] { return Resized(sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME), 7); }, std::nullopt},
      {"11 bytes, 4 past a boundary", [] { return Resized(sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME), 11); },
       std::nullopt, CommPlacement::Unaligned},
      // Unknown function codes.
      {"code after the last", [] { return With64(SetTarget(), 0, VAR_COMM_VARIABLE_PROPERTY_GET + 1); }, EFI_INVALID_PARAMETER},
      {"code 0", [] { return With64(SetTarget(), 0, 0); }, EFI_INVALID_PARAMETER},
      {"code all ones", [] { return With64(SetTarget(), 0, kHuge); }, EFI_INVALID_PARAMETER},
      {"code without the high bit", [] { return With64(SetTarget(), 0, 0x4000000000000002ull); }, EFI_INVALID_PARAMETER},
      // GetVariable and SetVariable: the exact length, the name check, sizes that wrap.
      {"set, head only", [] { return Resized(SetTarget(), 48); }, EFI_INVALID_PARAMETER},
      {"set, one byte short", [] { return Grown(SetTarget(), -1); }, EFI_INVALID_PARAMETER},
      {"set, one byte over", [] { return Grown(SetTarget(), 1); }, EFI_INVALID_PARAMETER},
      {"get, one byte short", [] { return Grown(GetTarget(), -1); }, EFI_INVALID_PARAMETER},
      {"get, one byte over", [] { return Grown(GetTarget(), 1); }, EFI_INVALID_PARAMETER},
      {"get, head only", [] { return Resized(GetTarget(), 48); }, EFI_INVALID_PARAMETER},
      {"set, name size 0", [] { return With64(SetTarget(), kAccessNameSize, 0); }, EFI_INVALID_PARAMETER},
      {"set, name size 1", [] { return With64(SetTarget(), kAccessNameSize, 1); }, EFI_INVALID_PARAMETER},
      {"get, odd name size", [] { return With64(GetTarget(), kAccessNameSize, 13); }, EFI_INVALID_PARAMETER},
      {"set, name past the end", [] { return With64(SetTarget(), kAccessNameSize, 18); }, EFI_INVALID_PARAMETER},
      {"set, name near 2^64, sum wraps to the length",
       [] {
         // The name size becomes 2^64 - 2, which is even and so passes a parity test. The data
         // size becomes 65 - 48 + 2 = 19, and 48 + (2^64 - 2) + 19 wraps to 65, the true length. A
         // handler that merely compared the sum with the length would accept it.
         Bytes b = With64(SetTarget(), kAccessNameSize, kHuge - 1);
         return With64(b, kAccessDataSize, b.size() - 48 + 2);
       },
       EFI_INVALID_PARAMETER},
      {"get, data size near 2^64", [] { return With64(GetTarget(), kAccessDataSize, kHuge); }, EFI_INVALID_PARAMETER},
      {"set, data size near 2^64, sum wraps", [] { return With64(SetTarget(), kAccessDataSize, kHuge - 14); },
       EFI_INVALID_PARAMETER},
      {"set, shorter name (no NUL at its end)", [] { return With64(Grown(SetTarget(), -2), kAccessNameSize, 12); },
       EFI_INVALID_PARAMETER},
      // GetNextVariableName and the lock request.
      {"next, head only", [] { return Resized(NextFirst(), 32); }, EFI_INVALID_PARAMETER},
      {"next, one byte short", [] { return Grown(NextFirst(), -1); }, EFI_INVALID_PARAMETER},
      {"next, one byte over", [] { return Grown(NextFirst(), 1); }, EFI_INVALID_PARAMETER},
      {"next, area of 1 byte", [] { return sim::GetNextVariableNameRequest(1, u"", {}); }, EFI_INVALID_PARAMETER},
      {"next, area near 2^64", [] { return With64(NextFirst(), kNameAreaSize, kHuge); }, EFI_INVALID_PARAMETER},
      {"next, odd area with a NUL unit", [] { return sim::GetNextVariableNameRequest(5, u"", {}); }, EFI_BUFFER_TOO_SMALL},
      {"next, odd area without a whole NUL unit",
       [] {
         // The 5 bytes hold A, B and one odd byte. Setting that byte to 0 leaves half of a NUL
         // unit at the end, which must not count as a terminator.
         Bytes b = sim::GetNextVariableNameRequest(5, u"AB", {});
         b.back() = 0;
         return b;
       },
       EFI_INVALID_PARAMETER},
      {"next, no terminator", [] { return sim::GetNextVariableNameRequest(4, u"AB", {}); }, EFI_INVALID_PARAMETER},
      {"lock, head only", [] { return Resized(LockTarget(), 32); }, EFI_INVALID_PARAMETER},
      {"lock, one byte over", [] { return Grown(LockTarget(), 1); }, EFI_INVALID_PARAMETER},
      {"lock, odd name", [] { return With64(Grown(LockTarget(), -1), kNameAreaSize, 13); }, EFI_INVALID_PARAMETER},
      {"lock, no NUL", [] { return With64(Grown(LockTarget(), -2), kNameAreaSize, 12); }, EFI_INVALID_PARAMETER},
      // QueryVariableInfo and the one-shot requests: exact lengths.
      {"query, 39 bytes", [] { return Grown(sim::QueryVariableInfoRequest(kNv), -1); }, EFI_INVALID_PARAMETER},
      {"query, 41 bytes", [] { return Grown(sim::QueryVariableInfoRequest(kNv), 1); }, EFI_INVALID_PARAMETER},
      {"runtime, 9 bytes", [] { return Grown(sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME), 1); }, EFI_INVALID_PARAMETER},
      {"runtime, 16 bytes", [] { return Grown(sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME), 8); }, EFI_INVALID_PARAMETER},
      {"setup lock, 16 bytes", [] { return Grown(sim::FunctionRequest(VAR_COMM_ENFORCE_SETUP_LOCK), 8); },
       EFI_INVALID_PARAMETER},
      // The property requests.
      {"property get, head only", [] { return Resized(PropertyGetTarget(), 56); }, EFI_INVALID_PARAMETER},
      {"property get, odd name", [] { return With64(PropertyGetTarget(), kPropertyNameSize, 13); }, EFI_INVALID_PARAMETER},
      {"property get, name past the end", [] { return With64(PropertyGetTarget(), kPropertyNameSize, 16); },
       EFI_INVALID_PARAMETER},
      {"property get, name near 2^64", [] { return With64(PropertyGetTarget(), kPropertyNameSize, kHuge - 1); },
       EFI_INVALID_PARAMETER},
      {"property set, no NUL", [] { return With64(PropertySetTarget(), kPropertyNameSize, 12); }, EFI_INVALID_PARAMETER},
      // Placement: inside SMRAM or across its edge nothing is touched; 4 past a boundary is read from the next one.
      {"set inside SMRAM", SetTarget, std::nullopt, CommPlacement::InSmram},
      {"set across the SMRAM edge", SetTarget, std::nullopt, CommPlacement::Straddle},
      {"runtime request in SMRAM", [] { return sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME); }, std::nullopt,
       CommPlacement::InSmram},
  };
  return cases;
}

class CommHostile : public CommTest {
 protected:
  // Needed as an assertion because the tests compare against this value; when it fails, the test
  // body is not run.
  void SetUp() override { ASSERT_EQ(client().SetVariable(u"Target", kVendor, kNv, Bytes{1, 2, 3}), EFI_SUCCESS); }
};

// The cases run one after another on one driver, so a case that changed a store or the runtime
// flag would also disturb those after it. That is why both are sampled anew before each send and
// compared right after it.
TEST_F(CommHostile, EveryBufferGetsItsAnswerAndNothingMore) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const Bytes sent = c.build();
    const Bytes stores = Stores();
    const bool atRuntime = d()->smm.AtRuntime;
    const sim::CommReply reply = Send(sent, c.placement);
    // The reply goes where the request was read, at the first 8-byte boundary, so for an unaligned
    // buffer the status word starts 4 bytes in.
    const size_t skip = c.placement == CommPlacement::Unaligned ? 4 : 0;
    if (!c.status) {
      EXPECT_EQ(reply.buffer, sent) << "the buffer is left as it came";
    } else {
      EXPECT_EQ(reply.status, c.status);
      Bytes rest = reply.buffer;
      // A plain refusal may alter just the 8 status bytes. The sent bytes are put back over them
      // and the whole buffer is compared. The EFI_BUFFER_TOO_SMALL case is checked by its status
      // alone.
      if (*c.status == EFI_INVALID_PARAMETER) {
        std::copy(sent.begin() + skip, sent.begin() + skip + 8, rest.begin() + skip);
        EXPECT_EQ(rest, sent) << "only the status word changed";
      }
    }
    EXPECT_EQ(Stores(), stores) << "nothing stored";
    EXPECT_EQ(d()->smm.AtRuntime, atRuntime);
  }
}

// The counterpart of the "11 bytes, 4 past a boundary" case: there 11 - 4 = 7 bytes remain and the
// request is ignored, here enough remains after the skipped bytes and the request is carried out.
TEST_F(CommHostile, RequestsFourPastABoundaryAreReadFromTheNextOne) {
  Bytes set = SetTarget();
  // The filler is not zero, so a handler that read from the address it was given would find an
  // unknown function code instead of the set request.
  set.insert(set.begin(), 4, 0xEE);
  EXPECT_EQ(Send(set, CommPlacement::Unaligned).status, EFI_SUCCESS);
  EXPECT_EQ(client().Get(u"Target", kVendor), (Bytes{9, 8, 7}));
  // Comes last because it switches the driver to runtime, and the lines above should run in the
  // state before that.
  Bytes runtime = sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME);
  runtime.insert(runtime.begin(), 4, 0);
  const sim::CommReply reply = Send(runtime, CommPlacement::Unaligned);
  EXPECT_EQ(reply.status, EFI_SUCCESS) << "12 bytes less the 4 skipped are exactly the 8 of the request";
  EXPECT_TRUE(d()->smm.AtRuntime);
}

TEST_F(CommHostile, TheHandlerValidatesTheWholeBufferItWasGiven) {
  platform().RecordBufferValidation(true);
  for (CommPlacement placement : {CommPlacement::Normal, CommPlacement::InSmram, CommPlacement::Straddle}) {
    // Without this the calls of earlier placements would stay in the list, and entry 0 would
    // describe the wrong buffer.
    platform().ClearBufferValidationCalls();
    const Bytes sent = SetTarget();
    Send(sent, placement);
    ASSERT_EQ(platform().BufferValidationCalls().size(), 1u);
    const sim::BufferValidationCall& call = platform().BufferValidationCalls()[0];
    EXPECT_EQ(call.size, sent.size());
    // Compares two truth values: validation has to succeed for normal memory and to fail for both
    // SMRAM placements.
    EXPECT_EQ(call.answer == EFI_SUCCESS, placement == CommPlacement::Normal);
    if (placement != CommPlacement::Normal) {
      // For the straddling buffer just a part lies in SMRAM, so the check has to span the full
      // length that was sent, not the start address alone.
      EXPECT_TRUE(platform().InSmram(reinterpret_cast<const void*>(call.address), sent.size()));
    }
  }
}

TEST_F(CommHostile, WithoutBufferValidationEveryRequestIsIgnored) {
  BUFFER_VALIDATION_PROTOCOL* service = d()->smm.bufferValidation;
  d()->smm.bufferValidation = nullptr;  // as on a platform that has none
  const Bytes sent = SetTarget();
  // An EXPECT and not an ASSERT, so that a failure here still reaches the line that puts the
  // service back.
  EXPECT_EQ(Send(sent).buffer, sent);
  // Must come before the read below, which is a request through the same handler and would be
  // ignored as well.
  d()->smm.bufferValidation = service;
  EXPECT_EQ(client().Get(u"Target", kVendor), (Bytes{1, 2, 3}));
}

// Either pointer may be missing, and the SMM core still hears EFI_SUCCESS. The first call also
// shows that a buffer with no size is left unwritten, by comparing it with a freshly built
// request.
TEST_F(CommHostile, MissingBufferOrSizeIsIgnored) {
  Bytes sent = SetTarget();
  const Bytes stores = Stores();
  EXPECT_EQ(platform().DispatchSmi(gVariableCommGuid, sent.data(), nullptr), EFI_SUCCESS);
  EXPECT_EQ(sent, SetTarget());
  size_t size = sent.size();
  EXPECT_EQ(platform().DispatchSmi(gVariableCommGuid, nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(Stores(), stores);
}

TEST_F(CommHostile, FailedCopiesAnswerOutOfResourcesAndGiveBackWhatTheyTook) {
  struct Case {
    const char* label;
    Bytes request;
    // How many SMM allocations succeed before one fails. With 1 the set request gets its name copy
    // and fails on the data copy, so the name copy has to be released on that path.
    size_t allocationsBeforeFailure;
  } cases[] = {
      {"get: the name copy", GetTarget(), 0},
      {"set: the name copy", SetTarget(), 0},
      {"set: the data copy after the name copy", SetTarget(), 1},
      {"next: the name area", NextFirst(), 0},
      {"lock: the name copy", LockTarget(), 0},
      {"property get: the name copy", PropertyGetTarget(), 0},
      {"property set: the name copy", PropertySetTarget(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes stores = Stores();
    platform().FailSmmAllocationsAfter(c.allocationsBeforeFailure);
    const sim::CommReply reply = Send(c.request);
    // Ends the injected failure before the checks, so nothing but the request under test runs
    // short of memory.
    platform().FailSmmAllocationsAfter(std::nullopt);
    EXPECT_EQ(reply.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Stores(), stores);
  }
}

// No status is expected, since a small n makes the write fail while a larger one may let it
// through. What counts is that either way no allocation is left over.
TEST_F(CommHostile, AllocationsFailingAnywhereInAWriteLeaveNothingAllocated) {
  // Every point at which an SMM allocation of the write can fail; Send checks the count each time.
  for (size_t n = 0; n < 8; ++n) {
    platform().FailSmmAllocationsAfter(n);
    // The fill byte follows n, so no pass repeats the data of a write that an earlier pass may
    // have completed.
    Send(sim::SetVariableRequest(u"Target", kVendor, kNv, Bytes(100, static_cast<uint8_t>(n))));
    platform().FailSmmAllocationsAfter(std::nullopt);
  }
}

}  // namespace
