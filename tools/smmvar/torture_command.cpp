// smmvar torture: the power-loss harness on the simulated platform.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/record_format.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"
#include "harness/torture.h"

namespace smmvar {
namespace {

constexpr unsigned kMaxDoubleCutCalls = 50;
constexpr unsigned kMaxJobs = 256;

constexpr const char* kUsage =
    "usage: smmvar torture [--seed S] [--ops N] [--banks 1|2] [--store-size N] [--follow N]\n"
    "                      [--no-torn] [--torn-middle] [--no-fail] [--double] [--jobs N]\n"
    "                      [--progress] [--verbose] [--json]\n"
    "\n"
    "Runs a seeded random workload of N SetVariable calls (creates, updates, appends, deletes) on a\n"
    "fresh store, once to learn its flash operations; then repeats every call with the power cut before\n"
    "each of its flash operations and inside each program and erase (torn: after each of the first 256\n"
    "bytes of a program, at each 256-byte page boundary and half-way; in the erase command over each\n"
    "4 KiB block), reboots from the flash as left (module entry, driver entry, the peer's hand-over)\n"
    "and checks every variable; then repeats every call with each operation failing, goes on with the\n"
    "following calls in the same boot, reboots and checks again.\n"
    "\n"
    "  --seed S        workload seed (default 1)\n"
    "  --ops N         SetVariable calls (default 200)\n"
    "  --banks 1|2     store layout (default 2)\n"
    "  --store-size N  bytes of one bank, a multiple of 4096 (default 0x4000)\n"
    "  --follow N      calls run after a failed one before the reboot (default: all remaining)\n"
    "  --no-torn       no cuts inside programs and erases\n"
    "  --torn-middle   torn cuts only half-way through a program and at the middle block of a\n"
    "                  multi-block erase\n"
    "  --no-fail       no failing-operation pass\n"
    "  --double        double cuts (workloads of up to 50 calls): after every cut, boot from the flash\n"
    "                  it left and cut again at every cut point of that start-up and of the first\n"
    "                  write after it (the next call), reboot and check\n"
    "  --jobs N        share the cuts out over N processes (default 1); the same cuts and totals\n"
    "  --progress      report progress on stderr\n"
    "  --verbose       print the first faults found, in words\n"
    "  --json          print the result as one JSON object instead\n"
    "\n"
    "Prints: cuts=<n> torn=<n> failed=<n> reboots=<n> lost=<n> corrupted=<n> window=<n> double=<n>\n"
    "(window: one-bank cuts inside a reclaim's erase-in-place window, the layout's known limit; what\n"
    "they lose is not counted as lost; double: second cuts run, 0 without --double). Exits 1 when\n"
    "lost or corrupted is not 0.\n";

// A count option that the harness holds in 32 bits; a larger one is refused, not cut short.
unsigned CountOption(const Args& a, const char* name, uint64_t byDefault) {
  const uint64_t value = a.Number(name).value_or(byDefault);
  if (value > 0xFFFFFFFFull) throw UsageError{std::string("--") + name + " does not fit 32 bits"};
  return static_cast<unsigned>(value);
}

Json ResultJson(const torture::Result& r) {
  Json findings = Json::array();
  for (const std::string& f : r.findings) findings.push_back(f);
  return Json{{"cuts", r.cuts},       {"torn", r.torn},           {"failed", r.failed},
              {"reboots", r.reboots}, {"lost", r.lost},           {"corrupted", r.corrupted},
              {"window", r.window},   {"double", r.doubleCuts},   {"doubleStartUp", r.doubleStartUp},
              {"doubleWindow", r.doubleWindow},
              {"reclaims", r.reclaims}, {"windowLost", r.windowLost}, {"findings", findings}};
}

int Run(const std::vector<std::string>& argv) {
  Args a(argv, {"seed", "ops", "banks", "store-size", "follow", "jobs"},
         {"no-torn", "torn-middle", "no-fail", "double", "progress", "verbose", "json"});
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
  if (a.Flag("torn-middle")) o.tornPoints = torture::Options::TornPoints::Middle;
  o.failPass = !a.Flag("no-fail");
  o.doubleCuts = a.Flag("double");
  const uint64_t jobs = a.Number("jobs").value_or(1);
  if (jobs == 0 || jobs > kMaxJobs) throw UsageError{"--jobs must be 1 to " + std::to_string(kMaxJobs)};
  o.jobs = static_cast<unsigned>(jobs);
  if (storeSize == 0 || storeSize % 4096 != 0 || storeSize >= NVAR_STORE_SIZE_LIMIT)
    throw UsageError{"--store-size must be a non-zero multiple of 4096 below 0xFF0000 (the format's limit)"};
  if (o.calls == 0) throw UsageError{"--ops must be at least 1"};
  if (o.doubleCuts && o.calls > kMaxDoubleCutCalls)
    throw UsageError{"--double takes workloads of up to " + std::to_string(kMaxDoubleCutCalls) + " calls (--ops)"};
  o.storeSize = static_cast<uint32_t>(storeSize);
  const bool progress = a.Flag("progress");
  uint64_t shownPercent = ~0ull;
  auto target = torture::MakeSimTortureTarget(o);
  torture::Result r;
  try {
    r = torture::RunTorture(*target, o, [&](uint64_t done, uint64_t total) {
      const uint64_t percent = total == 0 ? 100 : done * 100 / total;
      if (!progress || (percent == shownPercent && done != total)) return;
      shownPercent = percent;
      std::fprintf(stderr, "\r%llu/%llu cuts and failed operations", static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(total));
    });
  } catch (const std::runtime_error& e) {
    throw CommandError{e.what()};
  }
  if (progress) std::fprintf(stderr, "\n");
  if (a.Flag("json")) {
    PrintJson(ResultJson(r));
  } else {
    std::printf("%s\n", torture::FormatResult(r).c_str());
    if (a.Flag("verbose")) {
      std::printf("reclaims=%llu window-lost=%llu double-start-up=%llu double-window=%llu\n",
                  static_cast<unsigned long long>(r.reclaims), static_cast<unsigned long long>(r.windowLost),
                  static_cast<unsigned long long>(r.doubleStartUp), static_cast<unsigned long long>(r.doubleWindow));
      for (const std::string& f : r.findings) std::printf("  %s\n", f.c_str());
    }
  }
  return (r.lost != 0 || r.corrupted != 0) ? kExitError : kExitOk;
}

}  // namespace

Command TortureCommand() { return {"torture", nullptr, "power-loss harness over a random workload", kUsage, Run}; }

}  // namespace smmvar
