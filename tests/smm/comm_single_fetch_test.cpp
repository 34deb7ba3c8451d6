// Proof, on a buffer whose every access is recorded, that the handler reads each byte of a request
// once and reads nothing after it began to write the reply: the peer can change the buffer at any
// moment without changing what the handler tested.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/watched_buffer.h"
#include "smm/comm_fixture.h"
#include "smm/variable_comm_handler.h"

namespace {

using namespace commtest;
using Bytes = std::vector<uint8_t>;

struct FetchCase {
  const char* label;
  std::function<Bytes()> build;
  size_t headSize;       // bytes of the fixed head after the function code that the handler must read
  size_t payloadOffset;  // where the name (and data) begin
  size_t payloadSize;    // bytes of name and data it must read
  EFI_STATUS status;
  bool stores = false;  // the request leaves an entry in SMRAM (a lock policy, a property)
};

const std::vector<FetchCase>& Cases() {
  static const std::vector<FetchCase> cases = {
      {"get", [] { return sim::GetVariableRequest(u"Known", kVendor, 4); }, 48, 48, sizeof u"Known", EFI_SUCCESS},
      {"get, too small", [] { return sim::GetVariableRequest(u"Known", kVendor, 1); }, 48, 48, sizeof u"Known",
       EFI_BUFFER_TOO_SMALL},
      {"set", [] { return sim::SetVariableRequest(u"Fresh", kVendor, kNv, Bytes(37, 0x5A)); }, 48, 48,
       sizeof u"Fresh" + 37, EFI_SUCCESS},
      {"next", [] { return sim::GetNextVariableNameRequest(40, u"", {}); }, 24, 32, 40, EFI_SUCCESS},
      {"query", [] { return sim::QueryVariableInfoRequest(kNv); }, 4, 0, 0, EFI_SUCCESS},
      {"lock", [] { return sim::RequestToLockRequest(u"Known", kVendor); }, 24, 32, sizeof u"Known", EFI_SUCCESS, true},
      {"property get", [] { return sim::PropertyGetRequest(u"Known", kVendor); }, 24, 56, sizeof u"Known", EFI_NOT_FOUND},
      {"property set", [] { return sim::PropertySetRequest(u"Known", kVendor, {1, 0, 0, 0, 8}); }, 48, 56,
       sizeof u"Known", EFI_SUCCESS, true},
      {"runtime", [] { return sim::FunctionRequest(VAR_COMM_ENTER_RUNTIME); }, 0, 0, 0, EFI_SUCCESS},
      {"setup lock", [] { return sim::FunctionRequest(VAR_COMM_ENFORCE_SETUP_LOCK); }, 0, 0, 0, EFI_SUCCESS},
  };
  return cases;
}

class CommSingleFetch : public CommTest {
 protected:
  void SetUp() override {
    if (!sim::WatchedBuffer::Supported()) GTEST_SKIP() << "needs x86-64 Linux";
    ASSERT_EQ(client().SetVariable(u"Known", kVendor, kNv, Bytes{1, 2, 3, 4}), EFI_SUCCESS);
  }

  // Hands the handler a buffer that begins `offset` bytes into a watched buffer, with the request at
  // the first 8-aligned byte from there, and checks the order of the accesses.
  void Check(const FetchCase& c, size_t offset) {
    const Bytes request = c.build();
    const size_t start = (offset + 7) & ~size_t{7};
    sim::WatchedBuffer buffer(start + request.size());
    std::memcpy(buffer.data() + start, request.data(), request.size());
    const size_t live = platform().LiveSmmAllocations();
    buffer.Arm();
    size_t size = start - offset + request.size();
    platform().DispatchSmi(gVariableCommGuid, buffer.data() + offset, &size);
    buffer.Disarm();
    ASSERT_FALSE(buffer.Overflowed());
    if (c.stores) {
      EXPECT_GE(platform().LiveSmmAllocations(), live);
    } else {
      EXPECT_EQ(platform().LiveSmmAllocations(), live);
    }
    EFI_STATUS status = 0;
    std::memcpy(&status, buffer.data() + start, sizeof status);
    EXPECT_EQ(status, c.status);

    EXPECT_TRUE(buffer.OffsetsReadTwice().empty()) << "a byte was fetched twice";
    bool writing = false;
    for (const sim::WatchedBuffer::Access& a : buffer.Accesses()) {
      if (a.write) writing = true;
      EXPECT_FALSE(writing && !a.write) << "read at " << a.offset << " after the reply began";
    }
    // Every field the handler tests was read, from the aligned start.
    EXPECT_EQ(buffer.ReadsAt(start, 8), 1u) << "the function code";
    if (c.headSize != 0) {
      EXPECT_GE(buffer.ReadsAt(start + 8, c.headSize), c.headSize / 8) << "the head";
    }
    if (c.payloadSize != 0) {
      EXPECT_GE(buffer.ReadsAt(start + c.payloadOffset, c.payloadSize), 1u) << "name and data";
    }
  }
};

TEST_F(CommSingleFetch, EveryRequestReadsEachByteOnceAndBeforeItWrites) {
  for (const FetchCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    Check(c, 0);
  }
}

TEST_F(CommSingleFetch, AlsoFourPastABoundary) {
  for (const FetchCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    Check(c, 4);
  }
}

}  // namespace
