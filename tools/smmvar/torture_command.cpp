// smmvar torture: the power-loss harness on the simulated platform.
#include <cstdio>
#include <string>
#include <vector>

#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "harness/torture.h"

namespace smmvar {
namespace {

constexpr const char* kUsage =
    "usage: smmvar torture [--seed S] [--ops N] [--banks 1|2] [--store-size N] [--follow N]\n"
    "                      [--no-torn] [--no-fail] [--progress] [--verbose]\n"
    "\n"
    "Runs a seeded random workload of N SetVariable calls (creates, updates, appends, deletes) on a\n"
    "fresh store, once to learn its flash operations; then repeats every call with the power cut before\n"
    "each of its flash operations (and in the middle of each program, a torn write), reboots from the\n"
    "flash as left and checks every variable; then repeats every call with each operation failing,\n"
    "goes on with the following calls in the same boot, reboots and checks again.\n"
    "\n"
    "  --seed S        workload seed (default 1)\n"
    "  --ops N         SetVariable calls (default 200)\n"
    "  --banks 1|2     store layout (default 2)\n"
    "  --store-size N  bytes of one bank, a multiple of 4096 (default 0x4000)\n"
    "  --follow N      calls run after a failed one before the reboot (default: all remaining)\n"
    "  --no-torn       no cuts in the middle of programs\n"
    "  --no-fail       no failing-operation pass\n"
    "  --progress      report progress on stderr\n"
    "  --verbose       print the first faults found, in words\n"
    "\n"
    "Prints: cuts=<n> torn=<n> failed=<n> reboots=<n> lost=<n> corrupted=<n> window=<n>\n"
    "(window: one-bank cuts inside a reclaim's erase-in-place window, the layout's known limit; what\n"
    "they lose is not counted as lost). Exits 1 when lost or corrupted is not 0.\n";

// A count option that the harness holds in 32 bits; a larger one is refused, not cut short.
unsigned CountOption(const Args& a, const char* name, uint64_t byDefault) {
  const uint64_t value = a.Number(name).value_or(byDefault);
  if (value > 0xFFFFFFFFull) throw UsageError{std::string("--") + name + " does not fit 32 bits"};
  return static_cast<unsigned>(value);
}

int Run(const std::vector<std::string>& argv) {
  Args a(argv, {"seed", "ops", "banks", "store-size", "follow"}, {"no-torn", "no-fail", "progress", "verbose"});
  a.Positional(0);
  torture::Options o;
  o.seed = a.Number("seed").value_or(1);
  o.calls = CountOption(a, "ops", 200);
  const uint64_t banks = a.Number("banks").value_or(2);
  if (banks != 1 && banks != 2) throw UsageError{"--banks must be 1 or 2"};
  o.banks = static_cast<unsigned>(banks);
  uint64_t storeSize = a.Number("store-size").value_or(0x4000);
  o.followCalls = CountOption(a, "follow", 0);
  o.tornWrites = !a.Flag("no-torn");
  o.failPass = !a.Flag("no-fail");
  if (storeSize == 0 || storeSize % 4096 != 0 || storeSize > 0x1000000)
    throw UsageError{"--store-size must be a non-zero multiple of 4096 up to 16 MiB"};
  if (o.calls == 0) throw UsageError{"--ops must be at least 1"};
  o.storeSize = static_cast<uint32_t>(storeSize);
  bool progress = a.Flag("progress");
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r = torture::RunTorture(*target, o, [progress](uint64_t done, uint64_t total) {
    if (progress && (done % 20 == 0 || done == total))
      std::fprintf(stderr, "\r%llu/%llu calls", static_cast<unsigned long long>(done), static_cast<unsigned long long>(total));
  });
  if (progress) std::fprintf(stderr, "\n");
  std::printf("%s\n", torture::FormatResult(r).c_str());
  if (a.Flag("verbose")) {
    std::printf("reclaims=%llu window-lost=%llu\n", static_cast<unsigned long long>(r.reclaims),
                static_cast<unsigned long long>(r.windowLost));
    for (const std::string& f : r.findings) std::printf("  %s\n", f.c_str());
  }
  return (r.lost != 0 || r.corrupted != 0) ? kExitError : kExitOk;
}

}  // namespace

Command TortureCommand() { return {"torture", nullptr, "power-loss harness over a random workload", kUsage, Run}; }

}  // namespace smmvar
