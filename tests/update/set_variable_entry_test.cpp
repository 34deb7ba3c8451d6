// SetVariableEntry: the Super I/O sequences and delay around every request, the request check and
// the hook chains.
#include <gtest/gtest.h>

#include <vector>

#include "platform/super_io.h"
#include "harness/sim_driver.h"
#include "update/set_variable_entry.h"
#include "harness/flash_nv_rig.h"

namespace {

using Access = sim::SuperIo::Access;

// Runs whole requests through the entry point and compares every Super I/O port access, in order,
// with a log built by ExpectedLog. A request passes through the pre-sequence, the request check,
// the pre-hooks, the core, the post-hooks and the post-sequence; a refusal or a hook's answer
// skips the steps up to the post-hooks. The stub hooks record their calls in globals, so a test
// that reads them must call ResetHookLog first. The last test uses a flash-backed store to let a
// write reach the core.
const EFI_GUID kVendorGuid = {0x8A1E3C5D, 0x1111, 0x2222, {3, 4, 5, 6, 7, 8, 9, 10}};

// Builds the expected port log. `open` is the configuration state the device is in.
class ExpectedLog {
 public:
  explicit ExpectedLog(bool open) : open_(open) {}
  // The entry is logged with the state before the write takes effect: the second 0x87 is still
  // logged as closed and the closing 0xAA as open. Clearing keys_ on 0xAA lets the post-sequence
  // open the device again with two new keys; if the device was open from the start, further keys
  // change nothing.
  void Out(uint16_t port, uint8_t value) {
    log_.push_back(Access::Out(port, value, open_));
    if (port == 0x2E && value == 0x87) {
      if (++keys_ == 2) open_ = true;
    } else if (port == 0x2E && value == 0xAA && open_) {
      open_ = false;
      keys_ = 0;
    }
  }
  void In(uint16_t port, uint8_t value) { log_.push_back(Access::In(port, value, open_)); }
  // Three writes come before each data access: index 0x07, the device number, then the register
  // index. Nothing relies on a selection left by an earlier access.
  void Select(uint8_t device, uint8_t reg) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
  }
  void Read(uint8_t device, uint8_t reg, uint8_t value) {
    Select(device, reg);
    In(0x2F, value);
  }
  void Write(uint8_t device, uint8_t reg, uint8_t value) {
    Select(device, reg);
    Out(0x2F, value);
  }
  // Costs eight accesses, since the read and the write each select the register anew.
  void Rmw(uint8_t device, uint8_t reg, uint8_t before, uint8_t after) {
    Read(device, reg, before);
    Write(device, reg, after);
  }
  const std::vector<Access>& Log() const { return log_; }

 private:
  bool open_;
  unsigned keys_ = 0;
  std::vector<Access> log_;
};

class SetVariableEntryTest : public ::testing::Test {
 protected:
  SetVariableEntryTest() {
    sim_.platform().AttachPort(&superIo_);
    superIo_.SetRegister(0x0B, 0xE6, 0x01);
    superIo_.SetRegister(0x0D, 0xF0, 0x02);
    superIo_.SetRegister(0x08, 0x30, 0x00);
    superIo_.SetRegister(0x08, 0xF5, 0xFF);
    superIo_.SetRegister(0x08, 0xF6, 0x33);
    superIo_.SetRegister(0x08, 0xF7, 0xFF);
    // Answers the probe that starts both sequences: register 0x07 of device 0x0B reads 0x0B in
    // configuration mode and 0xFF outside it.
    superIo_.SetRegister(0x0B, 0x07, 0x0B);
  }
  // superIo_ is destroyed before sim_, so it is detached here while both still exist.
  ~SetVariableEntryTest() override { sim_.platform().DetachPort(&superIo_); }

  // Pre-sequence with the registers set up above; `wasOpen` = configuration mode open at the start.
  static void AddPreSequence(ExpectedLog& e, bool wasOpen) {
    e.Read(0x0B, 0x07, wasOpen ? 0x0B : 0xFF);
    e.Out(0x2E, 0x87);
    e.Out(0x2E, 0x87);
    e.Rmw(0x0B, 0xE6, 0x01, 0x41);
    e.Rmw(0x0D, 0xF0, 0x02, 0x82);
    e.Rmw(0x08, 0x30, 0x00, 0x01);
    // F5 loses its bits in two steps, 0xFF to 0xFD here and 0xFD to 0xF5 after F6 and F7 are
    // written. Merging them would give the same final value but a different log.
    e.Rmw(0x08, 0xF5, 0xFF, 0xFD);
    e.Write(0x08, 0xF6, 0x00);
    e.Rmw(0x08, 0xF7, 0xFF, 0xEF);
    e.Rmw(0x08, 0xF5, 0xFD, 0xF5);
    e.Read(0x08, 0xF6, 0x00);
    e.Write(0x08, 0xF6, 0x0F);
    // Configuration mode is closed only if this sequence opened it.
    if (!wasOpen) e.Out(0x2E, 0xAA);
  }
  // Post-sequence after the pre-sequence above.
  static void AddPostSequence(ExpectedLog& e, bool wasOpen) {
    e.Read(0x0B, 0x07, wasOpen ? 0x0B : 0xFF);
    e.Out(0x2E, 0x87);
    e.Out(0x2E, 0x87);
    e.Rmw(0x0B, 0xE6, 0x41, 0x01);
    // The register already holds 0x01, but the write is still expected, as with F7 below.
    e.Rmw(0x08, 0x30, 0x01, 0x01);
    e.Write(0x08, 0xF6, 0x00);
    e.Rmw(0x08, 0xF7, 0xEF, 0xEF);
    e.Rmw(0x08, 0x30, 0x01, 0x00);
    if (!wasOpen) e.Out(0x2E, 0xAA);
  }

  // defaultName is static and writable, so a hook that renames would change it for later tests;
  // such a test passes its own buffer.
  EFI_STATUS Run(const SetVariableHook* pre, const PostSetVariableHook* post, UINT32 attributes,
                 CHAR16* name = nullptr) {
    static CHAR16 defaultName[] = u"Var";
    EFI_GUID guid = kVendorGuid;
    UINT8 data[4] = {1, 2, 3, 4};
    return SetVariableEntryWithHooks(sim_.d(), pre, post, name != nullptr ? name : defaultName, &guid, attributes,
                                     sizeof(data), data);
  }

  simtest::SimDriver sim_;
  sim::SuperIo superIo_;
};

std::vector<EFI_STATUS> g_postResults;
int g_preCalls;

// EFI_UNSUPPORTED from a hook means "carry on"; any other status used here ends the chain and
// becomes the answer.
EFI_STATUS PassOn(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ++g_preCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS Claim(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ++g_preCalls;
  return EFI_SUCCESS;
}
EFI_STATUS Deny(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  ++g_preCalls;
  return EFI_ACCESS_DENIED;
}
EFI_STATUS Rename(VarDriver*, CHAR16* name, EFI_GUID*, UINT32, UINTN, VOID*) {
  ++g_preCalls;
  name[0] = u'W';
  return EFI_UNSUPPORTED;
}
EFI_STATUS RecordPost(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, EFI_STATUS result) {
  g_postResults.push_back(result);
  return EFI_UNSUPPORTED;
}
// The 0x100 mark tells this hook's entry from RecordPost's in the shared list.
EFI_STATUS StopPost(VarDriver*, CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*, EFI_STATUS result) {
  g_postResults.push_back(result | 0x100);
  return EFI_SUCCESS;
}

void ResetHookLog() {
  g_postResults.clear();
  g_preCalls = 0;
}

TEST_F(SetVariableEntryTest, RefusedRequestStillRunsBothSequencesTheDelayAndThePostHooks) {
  ResetHookLog();
  const SetVariableHook pre[] = {PassOn, nullptr};
  const PostSetVariableHook post[] = {RecordPost, nullptr};
  EXPECT_EQ(Run(pre, post, 0x04), EFI_INVALID_PARAMETER);  // runtime without boot-service access
  EXPECT_EQ(g_preCalls, 0);
  EXPECT_EQ(g_postResults, std::vector<EFI_STATUS>{EFI_INVALID_PARAMETER});

  ExpectedLog expected(false);
  AddPreSequence(expected, false);
  AddPostSequence(expected, false);
  EXPECT_EQ(superIo_.Log(), expected.Log());
  EXPECT_FALSE(superIo_.InConfigMode());
  // Ten 0x55, 0xAA pairs make up the delay of one request.
  EXPECT_EQ(sim_.platform().delayPort().Writes(),
            (std::vector<uint8_t>{0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA,
                                  0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA}));
  // The post-sequence leaves device 0x0D F0 and device 8 F5 as the pre-sequence set them.
  EXPECT_EQ(superIo_.Register(0x0D, 0xF0), 0x82);
  EXPECT_EQ(superIo_.Register(0x08, 0xF5), 0xF5);
  EXPECT_EQ(superIo_.Register(0x08, 0xF6), 0x00);
}

TEST_F(SetVariableEntryTest, ConfigurationModeOpenedBySomeoneElseStaysOpen) {
  ResetHookLog();
  superIo_.SetConfigMode(true);
  const SetVariableHook pre[] = {Deny, nullptr};
  const PostSetVariableHook post[] = {nullptr};
  EXPECT_EQ(Run(pre, post, 0x07), EFI_ACCESS_DENIED);
  ExpectedLog expected(true);
  AddPreSequence(expected, true);
  AddPostSequence(expected, true);
  EXPECT_EQ(superIo_.Log(), expected.Log());
  EXPECT_TRUE(superIo_.InConfigMode());
  for (const Access& a : superIo_.Log()) EXPECT_FALSE(a.port == 0x2E && a.value == 0xAA) << sim::FormatAccess(a);
}

// PassOn and Claim give the two pre-calls, and Deny is not reached. StopPost's EFI_SUCCESS
// likewise ends the post chain, so the third hook adds no entry.
TEST_F(SetVariableEntryTest, HookThatClaimsEndsTheChainAndSkipsTheCore) {
  ResetHookLog();
  const SetVariableHook pre[] = {PassOn, Claim, Deny, nullptr};
  const PostSetVariableHook post[] = {RecordPost, StopPost, RecordPost, nullptr};
  // The core has no store to write to here; reaching it would not answer EFI_SUCCESS.
  EXPECT_EQ(Run(pre, post, 0x07), EFI_SUCCESS);
  EXPECT_EQ(g_preCalls, 2);
  EXPECT_EQ(g_postResults, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS | 0x100}));
}

TEST_F(SetVariableEntryTest, DeniedByAHookIsTheAnswer) {
  ResetHookLog();
  const SetVariableHook pre[] = {Deny, Claim, nullptr};
  const PostSetVariableHook post[] = {RecordPost, nullptr};
  EXPECT_EQ(Run(pre, post, 0x07), EFI_ACCESS_DENIED);
  EXPECT_EQ(g_preCalls, 1);
  EXPECT_EQ(g_postResults, std::vector<EFI_STATUS>{EFI_ACCESS_DENIED});
}

TEST_F(SetVariableEntryTest, HookThatRenamesChangesWhatLaterHooksSee) {
  ResetHookLog();
  CHAR16 name[] = u"Var";
  const SetVariableHook pre[] = {Rename, Claim, nullptr};
  const PostSetVariableHook post[] = {nullptr};
  EXPECT_EQ(Run(pre, post, 0x07, name), EFI_SUCCESS);
  EXPECT_EQ(name[0], u'W');
}

TEST(SetVariableEntryOnAStore, WriteBetweenTheSequencesLandsAndSequencesAreUnchanged) {
  updatetest::FlashNvRig rig;
  sim::SuperIo superIo;
  rig.platform().AttachPort(&superIo);
  CHAR16 name[] = u"Entry";
  EFI_GUID guid = kVendorGuid;
  UINT8 data[2] = {4, 2};
  EXPECT_EQ(SetVariableEntry(rig.d(), name, &guid, 0x07, sizeof(data), data), EFI_SUCCESS);
  EXPECT_EQ(rig.GetFromFlash(u"Entry", kVendorGuid), (std::vector<uint8_t>{4, 2}));
  // The sequences do not depend on the outcome: compare with a refused request's.
  std::vector<Access> accepted = superIo.Log();
  // Only the port log is cleared, so the delay port ends with 2 × 20 = 40 writes. The second
  // request starts from registers the first one left, so values read may differ and only the log
  // lengths are compared.
  superIo.ClearLog();
  EXPECT_EQ(SetVariableEntry(rig.d(), name, &guid, 0x04, sizeof(data), data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(superIo.Log().size(), accepted.size());
  EXPECT_EQ(rig.platform().delayPort().Writes().size(), 40u);
  rig.platform().DetachPort(&superIo);
}

}  // namespace
