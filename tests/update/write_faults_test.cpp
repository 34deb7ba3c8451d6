// Faults at every step of a create, an update and an append: a failed flash operation (power stays
// on, the request answers an error) or a power cut at every programmed byte. Whatever happens, the
// variable reads its old value or its new value - never anything else - from the memory image and
// from what the flash holds, and the memory image equals the flash after every failed operation.
//
// One window is a limit of the record format: the 3-byte next-link of an update is programmed last,
// and a link torn after one or two of its bytes points beyond the store, which makes the previous
// record of the chain malformed, so the variable reads as absent. Those cuts are allowed to lose the
// variable (nothing else) and are checked to do no more harm than that.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness/flash_nv_rig.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Value = std::optional<Bytes>;
const EFI_GUID kOldGuid = {0x0D0D0001, 0x1, 0x2, {1, 1, 1, 1, 1, 1, 1, 1}};
const EFI_GUID kNewGuid = {0x0D0D0002, 0x1, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};

struct Scenario {
  const char* label;
  const EFI_GUID* guid;
  std::optional<Bytes> before;  // value before the request (none: a create)
  UINT32 attributes;
  Bytes data;
  Bytes after;  // value the request gives
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

const Scenario kScenarios[] = {
    {"create under a new GUID", &kNewGuid, std::nullopt, 0x07, Bytes(40, 0x11), Bytes(40, 0x11)},
    {"create under a known GUID", &kOldGuid, std::nullopt, 0x07, Bytes(300, 0x22), Bytes(300, 0x22)},
    {"update", &kOldGuid, Bytes(20, 0x33), 0x07, Bytes(21, 0x44), Bytes(21, 0x44)},
    {"append", &kOldGuid, Bytes{1, 2, 3}, 0x47, Bytes{4, 5}, Bytes{1, 2, 3, 4, 5}},
};

class WriteFaults : public ::testing::TestWithParam<Scenario> {
 protected:
  // A store holding a bystander and, for updates, the variable's old value.
  void Prepare(updatetest::FlashNvRig& rig) {
    ASSERT_EQ(rig.Set(u"Bystander", kOldGuid, 0x07, {9, 9, 9}), EFI_SUCCESS);
    if (GetParam().before) {
      ASSERT_EQ(rig.Set(u"Target", *GetParam().guid, 0x07, *GetParam().before), EFI_SUCCESS);
    }
    rig.part().ResetCounters();
  }
  EFI_STATUS Request(updatetest::FlashNvRig& rig) {
    return rig.Set(u"Target", *GetParam().guid, GetParam().attributes, GetParam().data);
  }
  void ExpectOldOrNew(const Value& v, const std::string& where, bool tornLink = false) {
    const Scenario& s = GetParam();
    bool old = v == s.before;
    bool fresh = v == Value(s.after);
    bool lostInTornLink = tornLink && !v.has_value();
    EXPECT_TRUE(old || fresh || lostInTornLink) << s.label << ": " << where << " holds neither the old nor the new value";
  }
  bool IsUpdate() const { return GetParam().before.has_value(); }
  void ExpectBystanderIntact(updatetest::FlashNvRig& rig, const std::string& where) {
    EXPECT_EQ(rig.GetFromFlash(u"Bystander", kOldGuid), (Bytes{9, 9, 9})) << GetParam().label << ": " << where;
  }
  // Flash operations and bytes a fault-free request uses.
  sim::FlashCounters CleanRun() {
    updatetest::FlashNvRig rig;
    Prepare(rig);
    EXPECT_EQ(Request(rig), EFI_SUCCESS);
    EXPECT_EQ(rig.Get(u"Target", *GetParam().guid), Value(GetParam().after));
    EXPECT_EQ(rig.RequestsNeedingErase(), 0u);
    return rig.part().Counters();
  }
};

TEST_P(WriteFaults, FailedOperationAtEveryStep) {
  sim::FlashCounters clean = CleanRun();
  ASSERT_GT(clean.programOperations, 0u);
  struct Step {
    sim::FlashOp op;
    uint64_t nth;
  };
  std::vector<Step> steps = {{sim::FlashOp::WriteEnable, 1}};
  for (uint64_t k = 1; k <= clean.programOperations; ++k) steps.push_back({sim::FlashOp::Write, k});
  for (const Step& step : steps) {
    for (size_t completed : {size_t{0}, size_t{1}, size_t{5}}) {
      updatetest::FlashNvRig rig;
      Prepare(rig);
      rig.part().FailCall(step.op, step.nth, {.completed = completed});
      std::string where = "fault at call " + std::to_string(step.nth) + " of kind " +
                          std::to_string(static_cast<unsigned>(step.op)) + ", " + std::to_string(completed) +
                          " bytes done";
      bool tornLink = IsUpdate() && step.op == sim::FlashOp::Write && step.nth == clean.programOperations &&
                      completed > 0 && completed < 3;
      EFI_STATUS status = Request(rig);
      // A failure that leaves the free space unclean hands over to reclaim, which may still land the
      // write: then the request succeeds with the new value.
      if (!EFI_ERROR(status)) {
        EXPECT_EQ(rig.Get(u"Target", *GetParam().guid), Value(GetParam().after)) << GetParam().label << ": " << where;
      }
      EXPECT_TRUE(rig.ImageEqualsFlash()) << GetParam().label << ": " << where;
      ExpectOldOrNew(rig.Get(u"Target", *GetParam().guid), "memory after " + where, tornLink);
      ExpectOldOrNew(rig.GetFromFlash(u"Target", *GetParam().guid), "flash after " + where, tornLink);
      ExpectBystanderIntact(rig, where);
      // The service goes on: a later write either lands or is refused cleanly, never corrupts.
      rig.part().ClearFaults();
      EFI_STATUS next = rig.Set(u"Later", kOldGuid, 0x07, {7});
      EXPECT_TRUE(next == EFI_SUCCESS || next == EFI_OUT_OF_RESOURCES) << where;
      EXPECT_TRUE(rig.ImageEqualsFlash()) << where;
      ExpectOldOrNew(rig.GetFromFlash(u"Target", *GetParam().guid), "flash after the next write, " + where,
                     tornLink);
      if (next == EFI_SUCCESS) {
        EXPECT_EQ(rig.GetFromFlash(u"Later", kOldGuid), Bytes{7}) << where;
      }
      // Rewriting the variable itself lands where the service and a fresh start both see it.
      Bytes again(7, 0x66);
      EFI_STATUS rewrite = rig.Set(u"Target", *GetParam().guid, 0x07, again);
      EXPECT_TRUE(rewrite == EFI_SUCCESS || rewrite == EFI_OUT_OF_RESOURCES) << where;
      if (rewrite == EFI_SUCCESS) {
        EXPECT_EQ(rig.Get(u"Target", *GetParam().guid), Value(again)) << GetParam().label << ": " << where;
        EXPECT_EQ(rig.GetFromFlash(u"Target", *GetParam().guid), Value(again)) << GetParam().label << ": " << where;
      }
      EXPECT_TRUE(rig.ImageEqualsFlash()) << where;
      EXPECT_EQ(rig.RequestsNeedingErase(), 0u) << GetParam().label << ": " << where;
    }
  }
}

TEST_P(WriteFaults, PowerCutAtEveryProgrammedByte) {
  sim::FlashCounters clean = CleanRun();
  for (uint64_t b = 0; b <= clean.bytesProgrammed; ++b) {
    updatetest::FlashNvRig rig;
    Prepare(rig);
    rig.part().CutPowerAfterProgrammedBytes(b);
    Request(rig);
    std::string where = "power cut after " + std::to_string(b) + " programmed bytes";
    bool tornLink = IsUpdate() && b + 3 > clean.bytesProgrammed && b < clean.bytesProgrammed;
    ExpectOldOrNew(rig.GetFromFlash(u"Target", *GetParam().guid), where, tornLink);
    ExpectBystanderIntact(rig, where);
    EXPECT_EQ(rig.RequestsNeedingErase(), 0u) << GetParam().label << ": " << where;
  }
  // At the very end the new value has landed.
  updatetest::FlashNvRig rig;
  Prepare(rig);
  rig.part().CutPowerAfterProgrammedBytes(clean.bytesProgrammed + 1);
  EXPECT_EQ(Request(rig), EFI_SUCCESS);
  EXPECT_EQ(rig.GetFromFlash(u"Target", *GetParam().guid), Value(GetParam().after));
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteFaults, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
