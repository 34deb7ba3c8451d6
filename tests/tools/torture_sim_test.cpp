// A short power-loss run on the real driver, both layouts and every rule of what a cut erase leaves:
// no cut and no failed operation may lose or corrupt a variable, and the command prints the result
// line and exits by it.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "harness/torture.h"
#include "support/test_io.h"

namespace {

torture::Options Short(unsigned banks, uint64_t seed) {
  torture::Options o;
  o.seed = seed;
  o.calls = 60;
  o.banks = banks;
  o.storeSize = 0x2000;
  o.followCalls = 4;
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

using TortureCommand = simtest::SmmvarCommandTest;

TEST_F(TortureCommand, PrintsTheResultLineAndExitsByIt) {
  simtest::ProcessOutcome o = Run({"torture", "--ops", "12", "--store-size", "0x2000", "--banks", "2", "--seed", "3", "--follow", "2"});
  EXPECT_EQ(o.exitCode, 0) << o.out << o.err;
  EXPECT_EQ(o.out.rfind("cuts=", 0), 0u) << o.out;
  EXPECT_NE(o.out.find(" lost=0 corrupted=0 window=0"), std::string::npos) << o.out;
  simtest::ProcessOutcome bad = Run({"torture", "--banks", "3"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("--banks must be 1 or 2"), std::string::npos) << bad.err;
}

}  // namespace
