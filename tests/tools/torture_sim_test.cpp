// A short power-loss run on the real driver, both layouts and every rule of what a cut erase leaves:
// no cut and no failed operation may lose or corrupt a variable, and the command prints the result
// line and exits by it. The runs over every rule cut programs half-way; one run per layout cuts at
// the dense torn points, and one makes double cuts.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "harness/booted_platform.h"
#include "harness/store_builder.h"
#include "harness/torture.h"
#include "core/variable_store.h"
#include "platform/flash_part.h"
#include "platform/nvram_update_client.h"
#include "support/test_io.h"

namespace {

torture::Options Short(unsigned banks, uint64_t seed) {
  torture::Options o;
  o.seed = seed;
  o.calls = 60;
  o.banks = banks;
  o.storeSize = 0x2000;
  o.followCalls = 4;
  o.tornPoints = torture::Options::TornPoints::Middle;
  return o;
}

std::string Findings(const torture::Result& r) {
  std::string out;
  for (const std::string& f : r.findings) out += "\n  " + f;
  return out;
}

using Layout = std::tuple<unsigned, sim::InterruptedErase>;

class TortureSim : public testing::TestWithParam<Layout> {};

TEST_P(TortureSim, NoCutOrFailureLosesAVariable) {
  const unsigned banks = std::get<0>(GetParam());
  torture::Options o = Short(banks, 11);
  o.interruptedErase = std::get<1>(GetParam());
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.cuts, 100u);
  EXPECT_GT(r.torn, 0u);
  EXPECT_GT(r.failed, 100u);
  EXPECT_GE(r.reclaims, 2u) << "the workload must reclaim";
  if (banks == 1) {
    EXPECT_GT(r.window, 0u) << "the run must reclaim in the one-bank layout";
  } else {
    EXPECT_EQ(r.window, 0u);
  }
}

std::string LayoutName(const testing::TestParamInfo<Layout>& i) {
  static const char* const kRules[] = {"FirstHalfErased", "Zeroed", "Unchanged", "Erased"};
  return std::string(std::get<0>(i.param) == 2 ? "TwoBanks" : "OneBank") + "_TornEraseLeaves" +
         kRules[static_cast<unsigned>(std::get<1>(i.param))];
}

INSTANTIATE_TEST_SUITE_P(Layouts, TortureSim,
                         testing::Combine(testing::Values(2u, 1u),
                                          testing::Values(sim::InterruptedErase::FirstHalfErased,
                                                          sim::InterruptedErase::Zeroed,
                                                          sim::InterruptedErase::Unchanged,
                                                          sim::InterruptedErase::Erased)),
                         LayoutName);

// Banks of 64 KiB, each erased by one 64 KiB block erase: a cut in the middle of that erase tears the
// whole bank by the rule, and the store must still come back.
class TortureSimBlockErase : public testing::TestWithParam<Layout> {};

TEST_P(TortureSimBlockErase, NoCutOfABlockEraseLosesAVariable) {
  torture::Options o = Short(std::get<0>(GetParam()), 5);
  o.storeSize = 0x10000;
  o.interruptedErase = std::get<1>(GetParam());
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.torn, 0u);
  EXPECT_GE(r.reclaims, 1u) << "the workload must reclaim, so that a bank is block-erased";
}

INSTANTIATE_TEST_SUITE_P(Layouts, TortureSimBlockErase,
                         testing::Combine(testing::Values(2u, 1u),
                                          testing::Values(sim::InterruptedErase::FirstHalfErased,
                                                          sim::InterruptedErase::Zeroed)),
                         LayoutName);

class TortureSimLayout : public testing::TestWithParam<unsigned> {};

TEST_P(TortureSimLayout, NoCutAtADenseTornPointLosesAVariable) {
  torture::Options o = Short(GetParam(), 11);
  o.calls = 24;
  o.tornPoints = torture::Options::TornPoints::Dense;
  o.failPass = false;
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.torn, 20u * r.cuts / 21u) << "most cuts are torn: every byte of the first page";
  EXPECT_GE(r.reclaims, 1u);
}

// Every cut of the start-up and of the first write after a cut: nothing that start-up read is lost,
// and the one-bank rebuild that such a write starts is counted in the window.
TEST_P(TortureSimLayout, NoDoubleCutLosesAVariable) {
  torture::Options o = Short(GetParam(), 3);
  o.calls = 14;
  o.failPass = false;
  o.doubleCuts = true;
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.doubleCuts, 2 * r.cuts) << torture::FormatResult(r);
  EXPECT_EQ(r.reboots, 1 + r.cuts + r.doubleCuts);
  if (GetParam() == 1) {
    EXPECT_GT(r.doubleStartUp, 0u) << "a one-bank start-up after a cut erase rebuilds the store";
    EXPECT_GT(r.doubleWindow, 0u);
  } else {
    EXPECT_EQ(r.doubleWindow, 0u);
  }
}

// The list shared out over worker processes: the same totals as one process.
TEST_P(TortureSimLayout, WorkersGiveTheTotalsOfOneProcess) {
  torture::Options o = Short(GetParam(), 9);
  o.calls = 20;
  auto target = torture::MakeSimTortureTarget(o);
  const torture::Result alone = torture::RunTorture(*target, o);
  o.jobs = 3;
  auto shared = torture::MakeSimTortureTarget(o);
  const torture::Result split = torture::RunTorture(*shared, o);
  EXPECT_EQ(torture::FormatResult(split), torture::FormatResult(alone));
  EXPECT_EQ(split.reclaims, alone.reclaims);
  EXPECT_EQ(split.windowLost, alone.windowLost);
  EXPECT_GT(alone.cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TortureSimLayout, testing::Values(2u, 1u),
                         [](const testing::TestParamInfo<unsigned>& i) {
                           return std::string(i.param == 2 ? "TwoBanks" : "OneBank");
                         });

// The tool takes banks up to 16 MiB: a large store gets the SMRAM its images need.
TEST(TortureSimLargeStore, ABankOfOneMebibyteIsSetUp) {
  torture::Options o = Short(2, 1);
  o.calls = 2;
  o.storeSize = 0x100000;
  o.failPass = false;
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost + r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.cuts, 0u);
}

using TortureCommand = simtest::SmmvarCommandTest;

TEST_F(TortureCommand, PrintsTheResultLineAndExitsByIt) {
  simtest::ProcessOutcome o = Run({"torture", "--ops", "12", "--store-size", "0x2000", "--banks", "2", "--seed", "3", "--follow", "2",
                                   "--torn-middle"});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_EQ(o.out.rfind("cuts=", 0), 0u) << o.out;
  EXPECT_NE(o.out.find(" lost=0 corrupted=0 window=0 double=0 inconsistent=0\n"), std::string::npos) << o.out;
  simtest::ProcessOutcome twice = Run({"torture", "--ops", "3", "--store-size", "0x2000", "--torn-middle", "--no-fail",
                                       "--double", "--jobs", "2", "--json"});
  EXPECT_EQ(twice.exitCode, 0) << twice.out << twice.err;
  const nlohmann::json j = nlohmann::json::parse(twice.out);
  EXPECT_GT(j.at("double").get<uint64_t>(), 0u) << twice.out;
  for (const char* key : {"cuts", "torn", "failed", "reboots", "lost", "corrupted", "window", "inconsistent", "findings"})
    EXPECT_TRUE(j.contains(key)) << key << " in " << twice.out;
  simtest::ProcessOutcome bad = Run({"torture", "--banks", "3"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--banks must be 1 or 2"), std::string::npos) << bad.err;
}

// The slices of a run add up to the run: text lines and JSON lines alike.
TEST_F(TortureCommand, ShardsSumToTheWholeRun) {
  const std::vector<std::string> run = {"torture", "--ops", "8", "--store-size", "0x2000", "--seed", "5", "--torn-middle",
                                        "--follow", "2"};
  simtest::ProcessOutcome whole = Run(run);
  ASSERT_EQ(whole.exitCode, 0) << whole.out << whole.err;
  std::vector<std::string> sumText = {"torture", "--sum"}, sumJson = {"torture", "--sum"};
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> shard = run;
    shard.push_back("--shard");
    shard.push_back(std::to_string(k) + "/3");
    simtest::ProcessOutcome text = Run(shard);
    ASSERT_EQ(text.exitCode, 0) << text.out << text.err;
    EXPECT_NE(text.out, whole.out);
    sumText.push_back(WriteFile("shard" + std::to_string(k) + ".txt", text.out));
    shard.push_back("--json");
    simtest::ProcessOutcome json = Run(shard);
    ASSERT_EQ(json.exitCode, 0) << json.out << json.err;
    sumJson.push_back(WriteFile("shard" + std::to_string(k) + ".json", nlohmann::json::parse(json.out).dump() + "\n"));
  }
  simtest::ProcessOutcome summed = Run(sumText);
  EXPECT_EQ(summed.exitCode, 0) << summed.err;
  EXPECT_EQ(summed.out, whole.out);
  summed = Run(sumJson);
  EXPECT_EQ(summed.out, whole.out) << summed.err;

  EXPECT_EQ(Run({"torture", "--shard", "3/3"}).exitCode, 2);
  EXPECT_EQ(Run({"torture", "--sum"}).exitCode, 2);
  simtest::ProcessOutcome bad = Run({"torture", "--sum", WriteFile("other.txt", "hello\n")});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("not a summary line"), std::string::npos) << bad.err;
}

// Every writing path under cuts (half-way torn) and failed operations: nothing lost or corrupted,
// every rule kept. Small runs; the long ones are made by hand (docs/campaigns.md).
class TortureWorkload : public testing::TestWithParam<torture::Workload> {};

TEST_P(TortureWorkload, NoCutOrFailureBreaksAVariableOrARule) {
  torture::Options o;
  o.workload = GetParam();
  o.calls = o.workload == torture::Workload::SecureBoot ? 10 : o.workload == torture::Workload::Mixed ? 18 : 8;
  o.storeSize = torture::DefaultStoreSize(o.workload);
  o.tornPoints = torture::Options::TornPoints::Middle;
  auto target = torture::MakeSimTortureTarget(o);
  const torture::Result r = torture::RunTorture(*target, o);
  EXPECT_GT(r.cuts, o.calls) << torture::FormatResult(r);
  EXPECT_GT(r.failed, 0u);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.inconsistent, 0u) << torture::FormatResult(r) << Findings(r);
}

INSTANTIATE_TEST_SUITE_P(Paths, TortureWorkload,
                         testing::Values(torture::Workload::SecureBoot, torture::Workload::Mor,
                                         torture::Workload::NvramUpdate, torture::Workload::Defaults,
                                         torture::Workload::PreSmmImport, torture::Workload::Password,
                                         torture::Workload::Mixed),
                         [](const testing::TestParamInfo<torture::Workload>& info) {
                           std::string name;
                           for (const char* c = torture::WorkloadName(info.param); *c != 0; ++c)
                             if (*c != '-') name += *c;
                           return name;
                         });

// A merge into a new NVRAM image whose commit fails part-way must leave the store as the flash still
// holds it: the boot-option variables read as before and a later write lands behind them.
TEST(TortureSimNvramUpdate, AFailedMergeLeavesTheStoreAsTheFlashHoldsIt) {
  constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  for (uint64_t failing : {2u, 3u}) {  // the records' program, the GUID table's program
    torture::SimNvPlatform platform(2, 0x8000);
    ASSERT_EQ(platform.Boot(platform.FreshFlash()), EFI_SUCCESS);
    const std::vector<UINT8> order = {0x01, 0x00};
    ASSERT_EQ(platform.Set(u"BootOrder", kGlobal, 0x07, order), EFI_SUCCESS);
    simtest::StoreBuilder image(0x8000);
    image.WithFvHeader();
    image.Add(u"NewFirmware", simtest::kGuidB, {1, 2, 3});
    platform.Part().FailCall(sim::FlashOp::Write, failing);
    std::vector<uint8_t> bytes = image.Image();
    EXPECT_TRUE(EFI_ERROR(sim::NvramUpdateClient(platform.Platform().platform()).Merge(bytes, true)));
    platform.Part().ClearFaults();
    EXPECT_EQ(platform.Get(u"BootOrder", kGlobal), order) << "program " << failing;
    EXPECT_EQ(platform.Get(u"NewFirmware", simtest::kGuidB), std::nullopt);
    ASSERT_EQ(platform.Set(u"After", simtest::kGuidA, 0x07, {9}), EFI_SUCCESS);
    ASSERT_EQ(platform.Boot(platform.FlashBytes()), EFI_SUCCESS);
    EXPECT_EQ(platform.Get(u"BootOrder", kGlobal), order) << "program " << failing;
    EXPECT_EQ(platform.Get(u"After", simtest::kGuidA), std::vector<UINT8>{9});
  }
}

// The platform's move to its other NVRAM region: the boots after it use the region the record names,
// which holds the survivors and every later write; a power cut at the last moment before the record
// names it (the switch has answered, the record's program is cut) boots the old region, whole.
TEST(TortureSimNvramUpdate, BootsFollowTheRegionTheRecordNames) {
  constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  const std::vector<UINT8> order = {0x01, 0x00};
  for (const bool cutTheRecord : {false, true}) {
    torture::SimNvPlatform platform(2, 0x8000);
    platform.WithNvramRegions();
    ASSERT_EQ(platform.Boot(platform.FreshFlash()), EFI_SUCCESS);
    EXPECT_EQ(platform.BootedMainOffset(), platform.RegionMainOffset(0));
    ASSERT_EQ(platform.Set(u"BootOrder", kGlobal, 0x07, order), EFI_SUCCESS);
    ASSERT_EQ(platform.Set(u"Plain", simtest::kGuidA, 0x07, {4}), EFI_SUCCESS);
    simtest::StoreBuilder volume(0x8000);
    volume.WithFvHeader();
    volume.Add(u"NewFirmware", simtest::kGuidB, {1, 2, 3});
    // The record's entry is the last program of the step.
    {
      torture::SimNvPlatform probe(2, 0x8000);
      probe.WithNvramRegions();
      ASSERT_EQ(probe.Boot(platform.FlashBytes()), EFI_SUCCESS);
      probe.Part().RecordCalls(true);
      ASSERT_EQ(probe.SwitchNvramRegion(volume.Image()), EFI_SUCCESS);
      uint64_t programs = 0;
      for (const sim::FlashPart::Call& c : probe.Part().Calls()) programs += c.op == sim::FlashOp::Write;
      if (cutTheRecord) platform.Part().CutPowerDuringWrite(programs, 15);
    }
    const EFI_STATUS switched = platform.SwitchNvramRegion(volume.Image());
    if (cutTheRecord) {
      EXPECT_TRUE(EFI_ERROR(switched));
      ASSERT_EQ(platform.Boot(platform.FlashBytes()), EFI_SUCCESS);
      EXPECT_EQ(platform.BootedMainOffset(), platform.RegionMainOffset(0));
      EXPECT_EQ(platform.Get(u"Plain", simtest::kGuidA), std::vector<UINT8>{4});
      EXPECT_EQ(platform.Get(u"NewFirmware", simtest::kGuidB), std::nullopt);
      EXPECT_EQ(platform.Get(u"BootOrder", kGlobal), order);
      continue;
    }
    ASSERT_EQ(switched, EFI_SUCCESS);
    ASSERT_EQ(platform.Set(u"Later", simtest::kGuidA, 0x07, {9}), EFI_SUCCESS);
    ASSERT_EQ(platform.Boot(platform.FlashBytes()), EFI_SUCCESS);
    EXPECT_EQ(platform.BootedMainOffset(), platform.RegionMainOffset(1));
    EXPECT_EQ(platform.Get(u"BootOrder", kGlobal), order);
    EXPECT_EQ(platform.Get(u"NewFirmware", simtest::kGuidB), (std::vector<UINT8>{1, 2, 3}));
    EXPECT_EQ(platform.Get(u"Later", simtest::kGuidA), std::vector<UINT8>{9});
    EXPECT_EQ(platform.Get(u"Plain", simtest::kGuidA), std::nullopt);
  }
}

// A restored snapshot is the booted platform: the same call with the same power cut answers the same,
// leaves the same flash and the same store in memory as on a platform booted afresh from those bytes.
TEST(TortureSimSnapshot, ARestoredPlatformActsAsOneBootedAfresh) {
  torture::Options o = Short(2, 9);
  o.calls = 40;
  const std::vector<torture::Call> calls = torture::MakeWorkload(o);
  torture::SimNvPlatform restored(2, o.storeSize), fresh(2, o.storeSize);
  std::vector<UINT8> flash = restored.FreshFlash();
  auto store = [](torture::SimNvPlatform& p) {
    return std::vector<UINT8>(p.NvStore()->base, p.NvStore()->base + p.NvStore()->size);
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    const torture::Call& c = calls[i];
    ASSERT_EQ(restored.Boot(flash), EFI_SUCCESS);
    const auto snapshot = restored.TakeSnapshot();
    for (std::optional<uint64_t> cut : {std::optional<uint64_t>{}, std::optional<uint64_t>{1}, std::optional<uint64_t>{4},
                                        std::optional<uint64_t>{9}}) {
      ASSERT_TRUE(restored.Restore(*snapshot)) << "call " << i;
      ASSERT_EQ(fresh.Boot(flash), EFI_SUCCESS);
      for (torture::SimNvPlatform* p : {&restored, &fresh}) {
        p->Part().ClearCalls();
        if (cut) p->Part().CutPowerAfterCalls(*cut);
      }
      EXPECT_EQ(restored.Set(c.name, c.guid, c.attributes, c.data), fresh.Set(c.name, c.guid, c.attributes, c.data))
          << "call " << i;
      EXPECT_EQ(restored.FlashBytes(), fresh.FlashBytes()) << "call " << i << " cut " << cut.value_or(0);
      EXPECT_EQ(store(restored), store(fresh)) << "call " << i;
      EXPECT_EQ(restored.Platform().platform().LiveSmmAllocations(), fresh.Platform().platform().LiveSmmAllocations());
      EXPECT_EQ(restored.Platform().platform().FirstWrittenFreeSmramByte(), std::nullopt);
    }
    ASSERT_TRUE(restored.Restore(*snapshot));
    restored.Set(c.name, c.guid, c.attributes, c.data);
    flash = restored.FlashBytes();
  }
  // A boot since makes the snapshot stale: it is refused, not half applied.
  const auto snapshot = restored.TakeSnapshot();
  ASSERT_EQ(restored.Boot(flash), EFI_SUCCESS);
  EXPECT_FALSE(restored.Restore(*snapshot));
}

// The same run with and without snapshots: the same counts and findings.
TEST(TortureSimSnapshot, RunsWithAndWithoutSnapshotsAgree) {
  for (torture::Workload w : {torture::Workload::Plain, torture::Workload::Mor, torture::Workload::Password,
                              torture::Workload::NvramUpdate}) {
    torture::Options o = Short(w == torture::Workload::Plain ? 1 : 2, 4);
    o.workload = w;
    o.calls = w == torture::Workload::Plain ? 30 : 8;
    o.storeSize = w == torture::Workload::Plain ? 0x2000 : torture::DefaultStoreSize(w);
    torture::Result with, without;
    for (bool restore : {true, false}) {
      o.restoreSnapshots = restore;
      auto target = torture::MakeSimTortureTarget(o);
      (restore ? with : without) = torture::RunTorture(*target, o);
    }
    EXPECT_EQ(torture::FormatResult(with), torture::FormatResult(without)) << torture::WorkloadName(w);
    EXPECT_EQ(with.findings, without.findings) << torture::WorkloadName(w);
  }
}

}  // namespace
