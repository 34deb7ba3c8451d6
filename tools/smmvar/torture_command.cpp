// smmvar torture: the power-loss harness on the simulated platform.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/record_format.h"
#include "smmvar/command.h"
#include "smmvar/command_table.h"
#include "smmvar/json_output.h"
#include "harness/torture.h"

#include <cstring>
#include <iostream>
#include <tuple>

namespace smmvar {
namespace {

// With --double, every cut leads to a boot that is itself cut at every cut point, so the work
// multiplies and long workloads are refused.
constexpr unsigned kMaxDoubleCutCalls = 50;
constexpr unsigned kMaxJobs = 256;

constexpr const char* kUsage =
    "usage: smmvar torture [--workload NAME] [--seed S] [--ops N] [--banks 1|2] [--store-size N]\n"
    "                      [--follow N] [--no-torn] [--torn-middle] [--no-fail] [--double] [--jobs N]\n"
    "                      [--shard K/N] [--progress] [--verbose] [--json]\n"
    "       smmvar torture --sum FILE... [--json]\n"
    "\n"
    "Runs a seeded random workload of N SetVariable calls (creates, updates, appends, deletes) on a\n"
    "fresh store, once to learn its flash operations; then repeats every call with the power cut before\n"
    "each of its flash operations and inside each program and erase (torn: after each of the first 256\n"
    "bytes of a program, at each 256-byte page boundary and half-way; in the erase command over each\n"
    "4 KiB block), reboots from the flash as left (module entry, driver entry, the peer's hand-over)\n"
    "and checks every variable; then repeats every call with each operation failing, goes on with the\n"
    "following calls in the same boot, reboots and checks again.\n"
    "\n"
    "--workload runs another writing path of the service the same way, N steps of it (each step one\n"
    "boot's work, cut and checked as one); every variable must read as before or after the step, and the\n"
    "rules that tie variables together must hold after every reboot:\n"
    "  plain           the random creates, updates, appends and deletes above (the default)\n"
    "  secure-boot     Secure Boot's signed writes (openssl and efitools make the keys and updates once\n"
    "                  per run): KEK and db in Setup Mode, an append to db, the Platform Key's\n"
    "                  enrolment (User Mode), KEK and db appends and writes signed by PK and KEK, a dbx\n"
    "                  update, the Platform Key's signed delete (Setup Mode again); SetupMode,\n"
    "                  SecureBoot, AuditMode and DeployedMode must agree with PK and with each other\n"
    "  mor             the MOR lock's transitions (locked without a key, locked with a key, unlocked by\n"
    "                  it, locked for good by a wrong one) around writes of the request\n"
    "  nvram-update    BootOrder and boot options written, then the NVRAM update protocol's merge into a\n"
    "                  new NVRAM image that replaces the store, and its switch to the platform's other\n"
    "                  NVRAM region (erased and given a new volume first; a record in flash names the\n"
    "                  region for the next boots once the switch answers): the old store or the new\n"
    "                  one with every surviving variable, whole\n"
    "  defaults        a defaulted variable and others written, then the start-up's rebuild from the\n"
    "                  defaults file: the old store or the rebuilt one, whole\n"
    "  pre-smm-import  start-ups that import earlier boot phases' variables (variable-entry HOBs)\n"
    "  password        the setup program's password store: each password field old or new\n"
    "  mixed           all of them interleaved with plain writes\n"
    "In the workloads other than plain, a failing operation is followed by the checks in the same boot\n"
    "and after the reboot (not by the later steps), and --double's first write is a new variable.\n"
    "\n"
    "  --workload NAME the writing path (default plain)\n"
    "  --seed S        workload seed (default 1)\n"
    "  --ops N         SetVariable calls, or steps of the workload (default 200)\n"
    "  --banks 1|2     store layout (default 2)\n"
    "  --store-size N  bytes of one bank, a multiple of 4096 (default 0x4000; secure-boot and mixed\n"
    "                  0x10000, the other workloads 0x8000)\n"
    "  --follow N      calls run after a failed one before the reboot (default: all remaining)\n"
    "  --no-torn       no cuts inside programs and erases\n"
    "  --torn-middle   torn cuts only half-way through a program and at the middle block of a\n"
    "                  multi-block erase\n"
    "  --no-fail       no failing-operation pass\n"
    "  --double        double cuts (workloads of up to 50 calls): after every cut, boot from the flash\n"
    "                  it left and cut again at every cut point of that start-up and of the first\n"
    "                  write after it (the next call), reboot and check\n"
    "  --jobs N        share the cuts out over N processes (default 1); the same cuts and totals\n"
    "  --shard K/N     run slice K (0 to N-1) of N of the list of cuts and failed operations (every\n"
    "                  Nth entry from the Kth; the same workload and seed in every slice); --sum adds\n"
    "                  the N slices' lines into the whole run's\n"
    "  --sum FILE...   add the summary lines (text or --json, one or more per file, - for standard\n"
    "                  input) of several runs into one line, findings kept\n"
    "  --progress      report progress on stderr\n"
    "  --verbose       print the first faults found, in words\n"
    "  --json          print the result as one JSON object instead\n"
    "\n"
    "Prints: cuts=<n> torn=<n> failed=<n> reboots=<n> lost=<n> corrupted=<n> window=<n> double=<n>\n"
    "inconsistent=<n> (window: one-bank cuts inside a reclaim's erase-in-place window, the layout's\n"
    "known limit; what they lose is not counted as lost; double: second cuts run, 0 without --double;\n"
    "inconsistent: checks after which a rule that ties variables together was broken). Exits 1 when\n"
    "lost, corrupted or inconsistent is not 0.\n";

// A count option that the harness holds in 32 bits; a larger one is refused, not cut short.
unsigned CountOption(const Args& a, const char* name, uint64_t byDefault) {
  const uint64_t value = a.Number(name).value_or(byDefault);
  // Without this test the cast would wrap: 4294967296 would become 0, which --follow takes as all
  // remaining calls.
  if (value > 0xFFFFFFFFull) throw UsageError{std::string("--") + name + " does not fit 32 bits"};
  return static_cast<unsigned>(value);
}

Json ResultJson(const torture::Result& r) {
  Json out = Json::object();
  for (const torture::CountField& f : torture::CountFields()) out[f.name] = r.*(f.field);
  Json findings = Json::array();
  for (const std::string& f : r.findings) findings.push_back(f);
  out["findings"] = findings;
  return out;
}

// One summary line, text ("cuts=<n> ...") or JSON; the counts it names are added into total.
void AddSummaryLine(const std::string& line, const std::string& where, torture::Result& total) {
  torture::Result part;
  size_t named = 0;
  if (line.find_first_not_of(" \t\r") != std::string::npos && line[line.find_first_not_of(" \t\r")] == '{') {
    Json j;
    try {
      j = Json::parse(line);
    } catch (const std::exception&) {
      throw CommandError{where + ": not a JSON summary line"};
    }
    for (const torture::CountField& f : torture::CountFields()) {
      if (!j.contains(f.name)) continue;
      if (!j[f.name].is_number_unsigned()) throw CommandError{where + ": \"" + f.name + "\" is not a count"};
      part.*(f.field) = j[f.name].get<uint64_t>();
      ++named;
    }
    if (j.contains("findings") && j["findings"].is_array())
      for (const Json& finding : j["findings"])
        if (finding.is_string()) part.findings.push_back(finding.get<std::string>());
  } else {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      const size_t eq = word.find('=');
      const torture::CountField* field = nullptr;
      for (const torture::CountField& f : torture::CountFields())
        if (eq != std::string::npos && word.compare(0, eq, f.name) == 0 && eq == std::strlen(f.name)) field = &f;
      if (field == nullptr) continue;  // the --verbose line's keys and the findings are not counts
      part.*(field->field) = ParseNumber(word.substr(eq + 1), where + ": " + word.substr(0, eq));
      ++named;
    }
  }
  if (named == 0) throw CommandError{where + ": not a summary line of smmvar torture: " + line.substr(0, 80)};
  torture::AddResult(total, part);
}

torture::Result SumFiles(const std::vector<std::string>& files) {
  torture::Result total;
  for (const std::string& file : files) {
    std::ifstream in;
    std::istream* stream = &std::cin;
    if (file != "-") {
      in.open(file);
      if (!in) throw CommandError{"cannot read " + file};
      stream = &in;
    }
    size_t lines = 0;
    std::string line;
    for (size_t number = 1; std::getline(*stream, line); ++number) {
      // A text line's findings follow it indented (--verbose); the other lines are summaries.
      if (line.empty() || line[0] == ' ' || line.rfind("reclaims=", 0) == 0) continue;
      AddSummaryLine(line, file + ":" + std::to_string(number), total);
      ++lines;
    }
    if (lines == 0) throw CommandError{file + " holds no summary line"};
  }
  return total;
}

void PrintResult(const torture::Result& r, const Args& a) {
  if (a.Flag("json")) {
    PrintJson(ResultJson(r));
    return;
  }
  std::printf("%s\n", torture::FormatResult(r).c_str());
  if (a.Flag("verbose")) {
    std::printf("reclaims=%llu window-lost=%llu double-start-up=%llu double-window=%llu\n",
                static_cast<unsigned long long>(r.reclaims), static_cast<unsigned long long>(r.windowLost),
                static_cast<unsigned long long>(r.doubleStartUp), static_cast<unsigned long long>(r.doubleWindow));
    for (const std::string& f : r.findings) std::printf("  %s\n", f.c_str());
  }
}

int ExitFor(const torture::Result& r) {
  return (r.lost != 0 || r.corrupted != 0 || r.inconsistent != 0) ? kExitError : kExitOk;
}

// "K/N" with 0 <= K < N.
std::pair<unsigned, unsigned> ShardOption(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) throw UsageError{"--shard takes K/N (slice K of N, K from 0 to N-1)"};
  const uint64_t k = ParseNumber(text.substr(0, slash), "--shard's K");
  const uint64_t n = ParseNumber(text.substr(slash + 1), "--shard's N");
  if (n == 0 || n > 0xFFFFFFFFull || k >= n) throw UsageError{"--shard K/N needs N >= 1 and K from 0 to N-1"};
  return {static_cast<unsigned>(k), static_cast<unsigned>(n)};
}

int Run(const std::vector<std::string>& argv) {
  Args a(argv, {"seed", "ops", "banks", "store-size", "follow", "jobs", "workload", "shard"},
         {"no-torn", "torn-middle", "no-fail", "double", "progress", "verbose", "json", "sum"});
  if (a.Flag("sum")) {
    if (a.Positional().empty()) throw UsageError{"--sum needs one or more FILEs of summary lines"};
    for (const char* option : {"seed", "ops", "banks", "store-size", "follow", "jobs", "workload", "shard"})
      if (a.Value(option)) throw UsageError{std::string("--sum adds lines of runs made before; --") + option + " runs one"};
    const torture::Result total = SumFiles(a.Positional());
    PrintResult(total, a);
    return ExitFor(total);
  }
  a.Positional(0);
  torture::Options o;
  if (const auto name = a.Value("workload")) {
    const auto workload = torture::WorkloadByName(*name);
    if (!workload) {
      std::string names;
      for (torture::Workload w : torture::AllWorkloads()) names += std::string(names.empty() ? "" : ", ") + torture::WorkloadName(w);
      throw UsageError{"unknown --workload " + *name + " (one of " + names + ")"};
    }
    o.workload = *workload;
  }
  if (const auto shard = a.Value("shard")) std::tie(o.shardIndex, o.shardCount) = ShardOption(*shard);
  o.seed = a.Number("seed").value_or(1);
  o.calls = CountOption(a, "ops", 200);
  const uint64_t banks = a.Number("banks").value_or(2);
  if (banks != 1 && banks != 2) throw UsageError{"--banks must be 1 or 2"};
  o.banks = static_cast<unsigned>(banks);
  uint64_t storeSize = a.Number("store-size").value_or(torture::DefaultStoreSize(o.workload));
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
  PrintResult(r, a);
  return ExitFor(r);
}

}  // namespace

// Run and the usage text are private to this source file; the rest of the program reaches them
// through this entry.
Command TortureCommand() { return {"torture", nullptr, "power-loss harness over a random workload", kUsage, Run}; }

}  // namespace smmvar
