// A short power-loss run on the real driver, both layouts: no cut and no failed operation may lose or
// corrupt a variable, and the command prints the result line and exits by it.
#include <gtest/gtest.h>

#include <string>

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

class TortureSim : public testing::TestWithParam<unsigned> {};

TEST_P(TortureSim, NoCutOrFailureLosesAVariable) {
  torture::Options o = Short(GetParam(), 11);
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o);
  EXPECT_EQ(r.lost, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_EQ(r.corrupted, 0u) << torture::FormatResult(r) << Findings(r);
  EXPECT_GT(r.cuts, 100u);
  EXPECT_GT(r.torn, 0u);
  EXPECT_GT(r.failed, 100u);
  EXPECT_GE(r.reclaims, 2u) << "the workload must reclaim";
  if (GetParam() == 1) {
    EXPECT_GT(r.window, 0u) << "the run must reclaim in the one-bank layout";
  } else {
    EXPECT_EQ(r.window, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TortureSim, testing::Values(2u, 1u),
                         [](const testing::TestParamInfo<unsigned>& i) { return i.param == 2 ? "TwoBanks" : "OneBank"; });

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
