// The power-loss harness: workload, expected contents, the two fault passes and the checks.
#include "harness/torture.h"

#include "harness/torture_workloads.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace torture {

namespace {

constexpr EFI_GUID kVendorA = {0x5A1C0F3E, 0x2B7D, 0x4C11, {0x9E, 0x21, 0x3D, 0x5F, 0x60, 0x71, 0x82, 0x93}};
constexpr EFI_GUID kVendorB = {0xC0DEF00D, 0x1234, 0x4ABC, {0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
constexpr EFI_GUID kProbeGuid = {0x7E57AB1E, 0x0BAD, 0x4F00, {0xA5, 0xA5, 0x5A, 0x5A, 0x01, 0x02, 0x03, 0x04}};
constexpr const char16_t* kProbeName = u"TortureProbe";
constexpr const char16_t* kFollowName = u"TortureFollow";  // the first write after a cut of the last call

constexpr UINT32 kWriteAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr size_t kMaxFindings = 12;
constexpr uint64_t kEraseBlock = 4096;

struct PoolVar {
  std::u16string name;
  EFI_GUID guid;
};

std::vector<PoolVar> VariablePool() {
  std::vector<PoolVar> pool;
  for (int i = 0; i < 8; ++i) pool.push_back({u"Var" + std::u16string(1, static_cast<char16_t>(u'0' + i)), kVendorA});
  for (int i = 0; i < 3; ++i) pool.push_back({u"Other" + std::u16string(1, static_cast<char16_t>(u'0' + i)), kVendorB});
  pool.push_back({u"Wide\u00e9\u4e2d", kVendorA});  // stored as UTF-16
  return pool;
}

// A variable's possible contents: nothing (absent) or bytes. A set of them is what a check accepts.
using Value = std::optional<std::vector<UINT8>>;
using Candidates = std::vector<Value>;

struct ModelVar {
  std::u16string name;
  EFI_GUID guid;
  Candidates values;
  bool nonVolatile = true;  // false: a boot sets it afresh, so only a reboot's check compares it
};
using Model = std::map<VarKey, ModelVar>;

Model EmptyModel() {
  Model m;
  for (const PoolVar& v : VariablePool()) m[KeyOf(v.name, v.guid)] = {v.name, v.guid, {Value{}}};
  return m;
}

Value AfterCall(const Value& before, const Call& call) {
  switch (call.kind) {
    case CallKind::Create:
    case CallKind::Update:
      return call.data;
    case CallKind::Append: {
      std::vector<UINT8> out = before ? *before : std::vector<UINT8>{};
      out.insert(out.end(), call.data.begin(), call.data.end());
      return out;
    }
    case CallKind::Delete:
      return std::nullopt;
    default:
      break;
  }
  return before;
}

void AddCandidate(Candidates& set, const Value& v) {
  if (std::find(set.begin(), set.end(), v) == set.end()) set.push_back(v);
}

// Applies a call to the expected contents: a success gives exactly the new value; a failure leaves
// the old value or, when the failure may have happened half-way, the old or the new one.
void Apply(Model& model, const Call& call, bool succeeded, bool mayHaveLanded) {
  auto [it, added] = model.try_emplace(KeyOf(call.name, call.guid));
  ModelVar& var = it->second;
  if (added) var.values = {Value{}};
  var.name = call.name;
  var.guid = call.guid;
  Candidates next;
  for (const Value& before : var.values) {
    Value after = AfterCall(before, call);
    if (succeeded) {
      AddCandidate(next, after);
    } else {
      AddCandidate(next, before);
      if (mayHaveLanded) AddCandidate(next, after);
    }
  }
  var.values = next;
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

const char* KindName(CallKind k) {
  switch (k) {
    case CallKind::Create: return "create";
    case CallKind::Update: return "update";
    case CallKind::Append: return "append";
    case CallKind::Delete: return "delete";
    case CallKind::Write: return "write";
    case CallKind::StartUp: return "start-up";
    case CallKind::NvramMerge: return "NVRAM merge";
    case CallKind::NvramSwitch: return "NVRAM region switch";
    case CallKind::Password: return "password";
  }
  return "?";
}

// One entry of the list of cuts and failed operations: a power cut before operation `op` of a call
// (or, with `torn`, inside it), or that operation failing with power kept.
struct Entry {
  bool fail;
  size_t call;
  uint64_t op;
  std::optional<uint64_t> torn;
};

// The cut points of one operation: before it (nothing), then inside it: bytes programmed, or the
// 4 KiB block of an erase whose erase command is cut off.
std::vector<std::optional<uint64_t>> CutPoints(const FlashOp& op, const Options& o) {
  std::vector<std::optional<uint64_t>> points{std::nullopt};
  if (!o.tornWrites) return points;
  const bool middle = o.tornPoints == Options::TornPoints::Middle;
  if (op.kind == FlashOpKind::Program && op.size > 1) {
    if (middle) {
      points.push_back(op.size / 2);
      return points;
    }
    const uint64_t dense = std::min<uint64_t>(op.size - 1, kDenseTornBytes);
    for (uint64_t k = 1; k <= dense; ++k) points.push_back(k);
    for (uint64_t k = dense + 1; k < op.size; ++k)
      if ((op.address + k) % sim::kFlashPageSize == 0 || k == op.size / 2) points.push_back(k);
  } else if (op.kind == FlashOpKind::Erase && op.size != 0) {
    const uint64_t blocks = (op.address + op.size - 1) / kEraseBlock - op.address / kEraseBlock + 1;
    if (middle) {
      if (op.size > kEraseBlock) points.push_back(op.size / kEraseBlock / 2);
      return points;
    }
    for (uint64_t b = 0; b < blocks; ++b) points.push_back(b);
  }
  return points;
}

bool Mutates(const FlashOp& op) { return op.kind == FlashOpKind::Erase || op.kind == FlashOpKind::Program; }

std::string CutText(const FlashOp& op, uint64_t index, const std::optional<uint64_t>& torn) {
  std::string n = std::to_string(index);
  if (!torn) return "power cut before operation " + n;
  if (op.kind == FlashOpKind::Erase)
    return "power cut in the erase command over block " + std::to_string(*torn) + " of operation " + n;
  return "power cut after " + std::to_string(*torn) + " of " + std::to_string(op.size) + " bytes of operation " + n;
}

// A finding with the entry it came from (0: the reference run), so that the findings of several
// workers merge in the order of the list.
using NumberedFinding = std::pair<uint64_t, std::string>;

class Runner {
 public:
  Runner(TortureTarget& target, const Options& options) : t_(target), o_(options) {}

  // The reference run and the list of entries; false when the reference run failed.
  bool Prepare() {
    exact_ = o_.workload != Workload::Plain;
    calls_ = exact_ ? MakeSpecialWorkload(o_) : MakeWorkload(o_);
    const bool referenced = Reference();
    if (o_.shardIndex != 0) ForgetTally();  // slice 0 counts the reference run
    if (!referenced) return false;
    for (size_t i = 0; i < calls_.size(); ++i)
      for (uint64_t k = 0; k < ops_[i].size(); ++k)
        if (Mutates(ops_[i][k]))
          for (const std::optional<uint64_t>& torn : CutPoints(ops_[i][k], o_)) entries_.push_back({false, i, k, torn});
    if (o_.failPass) {
      for (size_t i = 0; i < calls_.size(); ++i)
        for (uint64_t k = 0; k < ops_[i].size(); ++k)
          if (ops_[i][k].kind != FlashOpKind::WriteDisable)  // its failure is ignored by design
            entries_.push_back({true, i, k, std::nullopt});
    }
    if (o_.shardCount > 1) {
      std::vector<Entry> slice;
      for (size_t e = o_.shardIndex; e < entries_.size(); e += o_.shardCount) slice.push_back(entries_[e]);
      entries_ = std::move(slice);
    }
    return true;
  }

  size_t EntryCount() const { return entries_.size(); }

  void RunEntry(size_t e) {
    entry_ = e + 1;
    const Entry& entry = entries_[e];
    if (entry.fail) {
      FailAt(entry.call, entry.op);
    } else {
      CutAt(entry.call, entry.op, entry.torn);
    }
  }

  // Counts and findings start from nothing (a worker reports only its own share).
  void ForgetTally() {
    r_ = Result{};
    findings_.clear();
  }
  Result& Tally() { return r_; }
  const std::vector<NumberedFinding>& Findings() const { return findings_; }

 private:
  void Finding(const std::string& text) {
    if (findings_.size() < kMaxFindings) findings_.push_back({entry_, text});
  }

  // Runs after every request (laterCall: one of the calls that follow a failed one): a program that
  // asked the flash to turn a 0 bit into a 1 relied on a change only an erase makes, whatever the
  // variables read afterwards.
  void CheckProgramsOnlyClearBits(const std::string& context, std::optional<size_t> laterCall = std::nullopt) {
    const uint64_t n = t_.RequestsNeedingErase();
    if (n == requestsNeedingErase_) return;
    r_.corrupted += n - requestsNeedingErase_;
    requestsNeedingErase_ = n;
    Finding(context + (laterCall ? ", then " + CallText(*laterCall) : std::string()) +
            ": a program asked the flash to turn 0 bits into 1 without an erase");
  }

  std::string CallText(size_t i) const { return "call " + std::to_string(i) + " (" + WriteText(calls_[i]) + ")"; }
  static std::string WriteText(const Call& c) {
    return std::string(KindName(c.kind)) + " " + KeyText(KeyOf(c.name, c.guid)) + ", " + std::to_string(c.data.size()) +
           " bytes";
  }

  // Runs the workload without faults, one boot per call, keeping the flash before every call.
  bool Reference() {
    snapshots_.push_back(t_.FreshFlash());
    models_.push_back(EmptyModel());
    for (size_t i = 0; i < calls_.size(); ++i) {
      if (!t_.Boot(snapshots_[i])) {
        Finding("reference run: the store could not be set up before " + CallText(i));
        ++r_.corrupted;
        return false;
      }
      if (exact_) {
        states_.push_back(ReadState());
        if (i == 0)
          for (const auto& entry : states_[0]) startUpWritten_.insert(entry.first);
      } else if (i == 0) {
        AddStartUpVariables(models_[0]);
      }
      t_.ClearOps();
      // A step of several calls passes through the states between them: a cut may stop it in any.
      std::vector<State> between;
      EFI_STATUS s = exact_ ? t_.Run(calls_[i], [&] { between.push_back(ReadState()); }) : t_.Set(calls_[i]);
      if (exact_) {
        if (!between.empty()) between.pop_back();  // the last is the step's own end
        between_.push_back(std::move(between));
        afterInBoot_.push_back(t_.Up() ? ReadState() : State{});
      }
      CheckProgramsOnlyClearBits("reference run: " + CallText(i));
      ops_.push_back(t_.Ops());
      if (std::any_of(ops_.back().begin(), ops_.back().end(), [](const FlashOp& op) { return op.kind == FlashOpKind::Erase; }))
        ++r_.reclaims;
      bool ok = s == EFI_SUCCESS;
      if (!ok && !(calls_[i].kind == CallKind::Delete && s == EFI_NOT_FOUND)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(s));
        Finding("reference run: " + CallText(i) + " answered " + buf);
        // A step of a workload that does not do what it is meant to tests nothing.
        if (exact_ && !IsPlain(calls_[i])) ++r_.corrupted;
      }
      Model next = models_[i];
      Apply(next, calls_[i], ok, false);
      models_.push_back(next);
      snapshots_.push_back(t_.FlashBytes());
    }
    ++r_.reboots;
    if (!t_.Boot(snapshots_.back())) {
      Finding("reference run: the final flash does not boot");
      ++r_.corrupted;
      return false;
    }
    if (exact_) states_.push_back(ReadState());
    Check(exact_ ? StateModel(states_.back(), states_.back()) : models_.back(), false, "after the reference run");
    return true;
  }

  // Every variable the target lists, with its data and attributes.
  State ReadState() {
    State state;
    for (const auto& [name, guid] : t_.List()) {
      Value v = t_.Get(name, guid);
      if (!v) continue;
      state[KeyOf(name, guid)] = {name, guid, t_.Attributes(name, guid).value_or(EFI_VARIABLE_NON_VOLATILE), *v};
    }
    return state;
  }

  // Every variable of either state, expected to read as in one of them (absent where it has none).
  static Model StateModel(const State& before, const State& after, const std::vector<State>& between = {}) {
    std::vector<const State*> states{&before, &after};
    for (const State& s : between) states.push_back(&s);
    Model m;
    for (const State* s : states)
      for (const auto& [key, var] : *s) {
        ModelVar& mv = m[key];
        mv.name = var.name;
        mv.guid = var.guid;
        if ((var.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) mv.nonVolatile = false;
      }
    for (auto& [key, mv] : m)
      for (const State* s : states) {
        auto it = s->find(key);
        AddCandidate(mv.values, it == s->end() ? Value{} : Value{it->second.data});
      }
    return m;
  }

  // What a cut or a failure of step i may leave: plain steps as the model computes them, the others as
  // the run without faults read the store before and after the step.
  // sameBoot: in the boot that ran the step, where what a boot sets afresh (the MOR lock) may still
  // read as the step left it.
  Model Around(size_t i, bool sameBoot = false) const {
    if (exact_) {
      Model m = StateModel(states_[i], sameBoot ? afterInBoot_[i] : states_[i + 1], between_[i]);
      for (const Call& also : calls_[i].orElse) {
        auto [it, added] = m.try_emplace(KeyOf(also.name, also.guid), ModelVar{also.name, also.guid, {Value{}}});
        AddCandidate(it->second.values, also.data);
      }
      return m;
    }
    Model expected = models_[i];
    Apply(expected, calls_[i], false, true);
    return expected;
  }

  // The rules that tie variables together (the workloads other than plain).
  void CheckRules(size_t i, const std::string& context, bool sameBoot) {
    if (!exact_) return;
    const std::vector<std::string> broken = BrokenRules(calls_[i], states_[i], states_[i + 1], ReadState(), sameBoot,
                                                        startUpWritten_);
    if (broken.empty()) return;
    ++r_.inconsistent;
    Finding(context + ": " + broken.front());
  }

  // The variables the firmware's start-up writes itself (such as "HwErrRecSupport"): every later boot
  // writes them again, so from now on each must read as start-up left it.
  void AddStartUpVariables(Model& model) {
    for (const auto& [name, guid] : t_.List()) {
      auto [it, added] = model.try_emplace(KeyOf(name, guid), ModelVar{name, guid, {}});
      if (added) it->second.values = {t_.Get(name, guid)};
    }
  }

  // Checks every variable against the values the model allows, that no other variable appeared, and
  // that the store takes a further write.
  // nvOnly: in the boot that ran the step, where variables a boot sets afresh are not compared; probe:
  // end with the further write.
  void Check(const Model& model, bool window, const std::string& context, bool withProbe = true, bool nvOnly = false) {
    for (const auto& [key, var] : model) {
      if (nvOnly && !var.nonVolatile) continue;
      Value got = t_.Get(var.name, var.guid);
      if (std::find(var.values.begin(), var.values.end(), got) != var.values.end()) continue;
      if (!got) {
        if (window) {
          ++r_.windowLost;
        } else {
          ++r_.lost;
          Finding(context + ": " + KeyText(key) + " lost");
        }
      } else {
        ++r_.corrupted;
        bool shouldBeAbsent = std::all_of(var.values.begin(), var.values.end(), [](const Value& v) { return !v; });
        Finding(context + ": " + KeyText(key) + (shouldBeAbsent ? " came back" : " reads data it never had") +
                " (" + std::to_string(got->size()) + " bytes)");
      }
    }
    for (const auto& [name, guid] : t_.List()) {
      if (nvOnly && (t_.Attributes(name, guid).value_or(EFI_VARIABLE_NON_VOLATILE) & EFI_VARIABLE_NON_VOLATILE) == 0)
        continue;
      if (model.count(KeyOf(name, guid)) == 0) {
        ++r_.corrupted;
        Finding(context + ": unexpected variable " + KeyText(KeyOf(name, guid)));
      }
    }
    if (!withProbe) return;
    Call probe{CallKind::Create, kProbeName, kProbeGuid, kWriteAttributes, {0x50, 0x52, 0x4F, 0x42, 0x45}};
    EFI_STATUS s = t_.Set(probe);
    CheckProgramsOnlyClearBits(context + ", further write");
    Value back = t_.Get(probe.name, probe.guid);
    if (s != EFI_SUCCESS || !back || *back != probe.data) {
      ++r_.corrupted;
      Finding(context + ": the store refused a further write");
    }
  }

  // Boots from these flash bytes to check them; false (and counted) when nothing can be set up.
  bool Reboot(const std::vector<UINT8>& flash, const Model& model, bool window, const std::string& context) {
    ++r_.reboots;
    if (t_.Boot(flash)) return true;
    uint64_t present = 0;
    for (const auto& [key, var] : model)
      if (std::none_of(var.values.begin(), var.values.end(), [](const Value& v) { return !v; })) ++present;
    if (window) {
      r_.windowLost += present;
    } else {
      r_.lost += present;
      ++r_.corrupted;
      Finding(context + ": the platform no longer boots");
    }
    return false;
  }

  // One-bank stores are erased in place by a reclaim and refilled from memory: a cut after the erase
  // began loses what was not yet rewritten.
  bool InEraseWindow(const std::vector<FlashOp>& ops, uint64_t op, const std::optional<uint64_t>& torn) const {
    if (o_.banks != 1) return false;
    if (torn && ops[op].kind == FlashOpKind::Erase) return true;
    for (uint64_t e = 0; e < op && e < ops.size(); ++e)
      if (ops[e].kind == FlashOpKind::Erase) return true;
    return false;
  }

  void CutAt(size_t i, uint64_t k, const std::optional<uint64_t>& torn) {
    const std::vector<FlashOp>& ops = ops_[i];
    ++r_.cuts;
    if (torn) ++r_.torn;
    const bool window = InEraseWindow(ops, k, torn);
    if (window) ++r_.window;
    const std::string context = CutText(ops[k], k, torn) + " of " + CallText(i);
    if (!t_.BootBefore(i, snapshots_[i])) return;  // the reference run booted this flash already
    t_.ClearOps();
    t_.CutPowerAt(ops, k, torn);
    if (exact_) {
      t_.Run(calls_[i]);
    } else {
      t_.Set(calls_[i]);
    }
    CheckProgramsOnlyClearBits(context);
    const Model expected = Around(i);
    const std::vector<UINT8> left = t_.FlashBytes();
    if (Reboot(left, expected, window, context)) {
      CheckRules(i, context, false);
      Check(expected, window, context);
    }
    if (o_.doubleCuts) DoubleCuts(i, left, expected, window, context);
  }

  // The recovery from a cut, cut again: the start-up from the flash the first cut left, and the first
  // write after it, are run once to learn their operations and what the start-up reads; then each of
  // their cut points is cut. A cut during the start-up may still leave the first cut's call old or
  // new; once the start-up is over, what it read must stay (only the first write may still land or not).
  void DoubleCuts(size_t i, const std::vector<UINT8>& left, const Model& firstExpected, bool firstWindow,
                  const std::string& firstContext) {
    // The next plain call (the workloads other than plain: a new variable, whose effect is known on
    // either side of the first cut).
    const Call write = !exact_ && i + 1 < calls_.size()
                           ? calls_[i + 1]
                           : Call{CallKind::Create, kFollowName, kProbeGuid, kWriteAttributes, {0x46, 0x4F}};
    const std::string writeText = "the first write (" + WriteText(write) + ")";
    if (!t_.PowerOn(left, [this] { t_.ClearOps(); })) return;  // the first check counted it
    const size_t startUpOps = t_.Ops().size();
    Model read = firstExpected;
    for (auto& [key, var] : read) var.values = {t_.Get(var.name, var.guid)};
    t_.Set(write);
    CheckProgramsOnlyClearBits(firstContext + ", recovery");
    const std::vector<FlashOp> recovery = t_.Ops();
    Model afterWrite = read;
    Apply(afterWrite, write, false, true);
    for (uint64_t j = 0; j < recovery.size(); ++j) {
      if (!Mutates(recovery[j])) continue;
      const bool inStartUp = j < startUpOps;
      for (const std::optional<uint64_t>& torn : CutPoints(recovery[j], o_)) {
        ++r_.doubleCuts;
        if (inStartUp) ++r_.doubleStartUp;
        const bool window = (inStartUp && firstWindow) || InEraseWindow(recovery, j, torn);
        if (window) ++r_.doubleWindow;
        const std::string context = CutText(recovery[j], j, torn) + " of " +
                                    (inStartUp ? std::string("the start-up") : writeText) + " after a " + firstContext;
        if (t_.PowerOn(left, [&] {
              t_.ClearOps();
              t_.CutPowerAt(recovery, j, torn);
            }))
          t_.Set(write);
        CheckProgramsOnlyClearBits(context);
        const Model& expected = inStartUp ? firstExpected : afterWrite;
        if (Reboot(t_.FlashBytes(), expected, window, context)) {
          CheckRules(i, context, false);
          Check(expected, window, context);
        }
      }
    }
  }

  void FailAt(size_t i, uint64_t k) {
    const std::vector<FlashOp>& ops = ops_[i];
    size_t end = calls_.size();
    if (o_.followCalls != 0) end = std::min(end, i + 1 + o_.followCalls);
    ++r_.failed;
    std::string context = "operation " + std::to_string(k) + " of " + CallText(i) + " failing";
    if (!t_.BootBefore(i, snapshots_[i])) return;
    if (exact_) {
      // The step fails part-way; the same boot and the reboot must show every variable old or new, and
      // the rules must hold. (The plain workload also runs the calls that follow in the same boot.)
      t_.ClearOps();
      t_.FailAt(ops, k);
      t_.Run(calls_[i]);
      CheckProgramsOnlyClearBits(context);
      t_.ClearOps();
      const Model expected = Around(i);
      if (t_.Up()) {
        CheckRules(i, context + ", same boot", true);
        Check(Around(i, true), false, context + ", same boot", false);
      }
      if (Reboot(t_.FlashBytes(), expected, false, context + ", after reboot")) {
        CheckRules(i, context + ", after reboot", false);
        Check(expected, false, context + ", after reboot");
      }
      return;
    }
    t_.ClearOps();
    t_.FailAt(ops, k);
    EFI_STATUS s = t_.Set(calls_[i]);
    CheckProgramsOnlyClearBits(context);
    t_.ClearOps();
    Model expected = models_[i];
    Apply(expected, calls_[i], s == EFI_SUCCESS, true);
    for (size_t j = i + 1; j < end; ++j) {
      EFI_STATUS sj = t_.Set(calls_[j]);
      CheckProgramsOnlyClearBits(context, j);
      Apply(expected, calls_[j], sj == EFI_SUCCESS, true);
    }
    // The same boot must already agree with the flash; the reboot must agree with both.
    Check(expected, false, context + ", same boot");
    Model afterProbe = expected;
    Call probe{CallKind::Create, kProbeName, kProbeGuid, kWriteAttributes, {0x50, 0x52, 0x4F, 0x42, 0x45}};
    Apply(afterProbe, probe, true, false);
    if (Reboot(t_.FlashBytes(), afterProbe, false, context + ", after reboot"))
      Check(afterProbe, false, context + ", after reboot");
  }

  TortureTarget& t_;
  Options o_;
  Result r_;
  std::vector<NumberedFinding> findings_;
  uint64_t entry_ = 0;                         // the entry running now (0: the reference run)
  std::vector<Call> calls_;
  std::vector<std::vector<UINT8>> snapshots_;  // flash before call i (and after the last)
  std::vector<Model> models_;                  // expected contents before call i (and after the last)
  bool exact_ = false;                         // steps whose effect the run without faults gives
  std::vector<State> states_;                  // exact_: the variables before step i (and after the last)
  std::set<VarKey> startUpWritten_;            // exact_: the variables the first start-up wrote itself
  std::vector<State> afterInBoot_;             // exact_: the variables right after step i, in its boot
  std::vector<std::vector<State>> between_;    // exact_: the variables between the calls of step i
  std::vector<std::vector<FlashOp>> ops_;      // flash operations of call i in the reference run
  std::vector<Entry> entries_;                 // the list of cuts and failed operations, in order
  uint64_t requestsNeedingErase_ = 0;          // the target's count at the last check
};

// ---- workers: the list shared out over forked processes -------------------------------------------
//
// Worker w of n runs the entries whose index is w modulo n and writes lines to its pipe:
//   "p"                      one entry done
//   "f <entry> <text>"       a finding
//   "r <count> ..."          its counts, in the order of kTallyFields
//   "e"                      the end of its report

// The counts a worker adds to the totals.
constexpr uint64_t Result::* kTallyFields[] = {&Result::cuts,     &Result::torn,      &Result::failed,
                                               &Result::reboots,  &Result::lost,      &Result::corrupted,
                                               &Result::window,   &Result::windowLost, &Result::reclaims,
                                               &Result::doubleCuts, &Result::doubleStartUp,
                                               &Result::doubleWindow, &Result::inconsistent};

void AddTally(Result& total, const Result& part) {
  for (uint64_t Result::* field : kTallyFields) total.*field += part.*field;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void RunWorker(Runner& runner, unsigned worker, unsigned workers, int fd) {
  runner.ForgetTally();
  for (size_t e = worker; e < runner.EntryCount(); e += workers) {
    runner.RunEntry(e);
    if (!WriteAll(fd, "p\n")) ::_exit(3);
  }
  std::string report;
  for (const auto& [entry, text] : runner.Findings()) {
    report.append("f ").append(std::to_string(entry)).append(1, ' ');
    const size_t start = report.size();
    report.append(text);
    std::replace(report.begin() + static_cast<std::ptrdiff_t>(start), report.end(), '\n', ' ');
    report.append(1, '\n');
  }
  report.append(1, 'r');
  for (uint64_t Result::* field : kTallyFields) report.append(1, ' ').append(std::to_string(runner.Tally().*field));
  report.append("\ne\n");
  ::_exit(WriteAll(fd, report) ? 0 : 3);
}

struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // bytes after the last full line
  Result tally;
  bool ended = false;
};

// Takes one line of a worker's report; false when it is not one of the lines above.
bool TakeLine(Worker& w, const std::string& line, std::vector<NumberedFinding>& findings, uint64_t& done) {
  if (line == "p") {
    ++done;
    return true;
  }
  if (line == "e") {
    w.ended = true;
    return true;
  }
  if (line.rfind("f ", 0) == 0) {
    const size_t space = line.find(' ', 2);
    if (space == std::string::npos) return false;
    findings.push_back({std::strtoull(line.c_str() + 2, nullptr, 10), line.substr(space + 1)});
    return true;
  }
  if (line.rfind("r", 0) == 0) {
    const char* p = line.c_str() + 1;
    for (uint64_t Result::* field : kTallyFields) {
      char* end = nullptr;
      w.tally.*field = std::strtoull(p, &end, 10);
      if (end == p) return false;
      p = end;
    }
    return true;
  }
  return false;
}

Result RunInWorkers(Runner& runner, unsigned workers, const std::function<void(uint64_t, uint64_t)>& progress) {
  std::vector<Worker> pool(workers);
  // Stops the workers started so far and reports why no more could be started.
  auto giveUp = [&pool](const char* what, int error) {
    const std::string reason = std::string(what) + ": " + std::strerror(error);
    for (Worker& w : pool) {
      if (w.pid <= 0) continue;
      ::kill(w.pid, SIGKILL);
      ::close(w.fd);
      while (::waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    throw std::runtime_error(reason);
  };
  std::fflush(nullptr);  // nothing buffered may be written twice
  for (unsigned w = 0; w < workers; ++w) {
    int fds[2];
    if (::pipe(fds) != 0) giveUp("cannot make a pipe for a worker", errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int error = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      giveUp("cannot start a worker", error);
    }
    if (pid == 0) {
      ::close(fds[0]);
      for (unsigned other = 0; other < w; ++other) ::close(pool[other].fd);
      RunWorker(runner, w, workers, fds[1]);
    }
    ::close(fds[1]);
    pool[w].pid = pid;
    pool[w].fd = fds[0];
  }
  std::vector<NumberedFinding> findings = runner.Findings();
  const uint64_t total = runner.EntryCount();
  uint64_t done = 0;
  std::vector<bool> garbled(workers, false);
  for (size_t open = workers; open > 0;) {
    std::vector<pollfd> fds;
    std::vector<unsigned> owners;
    for (unsigned w = 0; w < workers; ++w)
      if (pool[w].fd >= 0) fds.push_back({pool[w].fd, POLLIN, 0}), owners.push_back(w);
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot wait for the workers: ") + std::strerror(errno));
    }
    for (size_t f = 0; f < fds.size(); ++f) {
      if (fds[f].revents == 0) continue;
      Worker& w = pool[owners[f]];
      char buf[4096];
      const ssize_t n = ::read(w.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(w.fd);
        w.fd = -1;
        --open;
        continue;
      }
      w.pending.append(buf, static_cast<size_t>(n));
      const uint64_t before = done;
      for (size_t nl; (nl = w.pending.find('\n')) != std::string::npos; w.pending.erase(0, nl + 1))
        if (!TakeLine(w, w.pending.substr(0, nl), findings, done)) garbled[owners[f]] = true;
      if (progress && done != before) progress(done, total);
    }
  }
  Result result = runner.Tally();
  for (unsigned w = 0; w < workers; ++w) {
    int status = 0;
    while (::waitpid(pool[w].pid, &status, 0) < 0 && errno == EINTR) {
    }
    AddTally(result, pool[w].tally);
    const bool exitedWell = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!pool[w].ended || !exitedWell || garbled[w]) {
      ++result.corrupted;
      std::string how = WIFSIGNALED(status) ? "was stopped by signal " + std::to_string(WTERMSIG(status))
                                            : "exited with status " + std::to_string(WEXITSTATUS(status));
      findings.push_back({0, "worker " + std::to_string(w) + " of " + std::to_string(workers) + " " + how +
                                 " before it reported all of its entries"});
    }
  }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const NumberedFinding& a, const NumberedFinding& b) { return a.first < b.first; });
  for (const NumberedFinding& f : findings)
    if (result.findings.size() < kMaxFindings) result.findings.push_back(f.second);
  return result;
}

}  // namespace

VarKey KeyOf(const std::u16string& name, const EFI_GUID& guid) {
  CHAR8 text[GUID_TEXT_LENGTH + 1];
  GuidToText(&guid, text);
  return {name, std::string(text)};
}

std::string KeyText(const VarKey& key) { return key.second + ":" + Narrow(key.first); }

std::vector<Call> MakeWorkload(const Options& o) {
  std::mt19937_64 rng(o.seed);
  auto uniform = [&rng](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  std::vector<PoolVar> pool = VariablePool();
  const uint64_t maxVar = std::max<uint64_t>(64, o.storeSize / 8);
  const uint64_t budget = o.storeSize * 40 / 100;  // live bytes, headers and names included
  auto recordCost = [](const PoolVar& v, uint64_t dataSize) { return 12 + 2 * (v.name.size() + 1) + dataSize; };
  std::map<size_t, uint64_t> live;  // pool index -> current data size
  uint64_t liveCost = 0;
  auto pickSize = [&]() {
    uint64_t r = uniform(0, 99);
    if (r < 15) return uniform(1, 32);
    if (r < 50) return uniform(33, std::min<uint64_t>(400, maxVar));
    return uniform(std::min<uint64_t>(401, maxVar), maxVar);
  };
  auto randomData = [&](uint64_t n) {
    std::vector<UINT8> d(n);
    for (UINT8& b : d) b = static_cast<UINT8>(uniform(0, 255));
    return d;
  };
  std::vector<Call> calls;
  while (calls.size() < o.calls) {
    size_t v = uniform(0, pool.size() - 1);
    const PoolVar& var = pool[v];
    auto it = live.find(v);
    if (it == live.end()) {
      uint64_t size = pickSize();
      if (liveCost + recordCost(var, size) > budget) {
        if (live.empty()) continue;
        auto victim = live.begin();
        std::advance(victim, uniform(0, live.size() - 1));
        calls.push_back({CallKind::Delete, pool[victim->first].name, pool[victim->first].guid, 0, {}});
        liveCost -= recordCost(pool[victim->first], victim->second);
        live.erase(victim);
        continue;
      }
      calls.push_back({CallKind::Create, var.name, var.guid, kWriteAttributes, randomData(size)});
      live[v] = size;
      liveCost += recordCost(var, size);
      continue;
    }
    uint64_t r = uniform(0, 99);
    uint64_t current = it->second;
    if (r < 20) {
      uint64_t add = uniform(1, 64);
      if (current + add <= maxVar && liveCost + add <= budget) {
        calls.push_back({CallKind::Append, var.name, var.guid, kWriteAttributes | EFI_VARIABLE_APPEND_WRITE, randomData(add)});
        it->second += add;
        liveCost += add;
        continue;
      }
    }
    if (r < 88) {
      uint64_t size = pickSize();
      if (liveCost - recordCost(var, current) + recordCost(var, size) <= budget) {
        calls.push_back({CallKind::Update, var.name, var.guid, kWriteAttributes, randomData(size)});
        liveCost = liveCost - recordCost(var, current) + recordCost(var, size);
        it->second = size;
        continue;
      }
    }
    calls.push_back({CallKind::Delete, var.name, var.guid, 0, {}});
    liveCost -= recordCost(var, current);
    live.erase(it);
  }
  return calls;
}

std::string FormatResult(const Result& r) {
  char line[360];
  std::snprintf(line, sizeof line,
                "cuts=%llu torn=%llu failed=%llu reboots=%llu lost=%llu corrupted=%llu window=%llu double=%llu "
                "inconsistent=%llu",
                static_cast<unsigned long long>(r.cuts), static_cast<unsigned long long>(r.torn),
                static_cast<unsigned long long>(r.failed), static_cast<unsigned long long>(r.reboots),
                static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.corrupted),
                static_cast<unsigned long long>(r.window), static_cast<unsigned long long>(r.doubleCuts),
                static_cast<unsigned long long>(r.inconsistent));
  return line;
}

const std::vector<CountField>& CountFields() {
  static const std::vector<CountField> fields = {
      {"cuts", &Result::cuts},           {"torn", &Result::torn},
      {"failed", &Result::failed},       {"reboots", &Result::reboots},
      {"lost", &Result::lost},           {"corrupted", &Result::corrupted},
      {"window", &Result::window},       {"double", &Result::doubleCuts},
      {"doubleStartUp", &Result::doubleStartUp}, {"doubleWindow", &Result::doubleWindow},
      {"reclaims", &Result::reclaims},   {"windowLost", &Result::windowLost},
      {"inconsistent", &Result::inconsistent}};
  return fields;
}

void AddResult(Result& total, const Result& part) {
  for (const CountField& f : CountFields()) total.*(f.field) += part.*(f.field);
  total.findings.insert(total.findings.end(), part.findings.begin(), part.findings.end());
}

bool IsPlain(const Call& call) {
  return call.kind == CallKind::Create || call.kind == CallKind::Update || call.kind == CallKind::Append ||
         call.kind == CallKind::Delete;
}

namespace {
constexpr struct {
  Workload workload;
  const char* name;
} kWorkloadNames[] = {{Workload::Plain, "plain"},
                      {Workload::SecureBoot, "secure-boot"},
                      {Workload::Mor, "mor"},
                      {Workload::NvramUpdate, "nvram-update"},
                      {Workload::Defaults, "defaults"},
                      {Workload::PreSmmImport, "pre-smm-import"},
                      {Workload::Password, "password"},
                      {Workload::Mixed, "mixed"}};
}  // namespace

const char* WorkloadName(Workload workload) {
  for (const auto& w : kWorkloadNames)
    if (w.workload == workload) return w.name;
  return "?";
}

std::optional<Workload> WorkloadByName(const std::string& name) {
  for (const auto& w : kWorkloadNames)
    if (name == w.name) return w.workload;
  return std::nullopt;
}

const std::vector<Workload>& AllWorkloads() {
  static const std::vector<Workload> all = [] {
    std::vector<Workload> v;
    for (const auto& w : kWorkloadNames) v.push_back(w.workload);
    return v;
  }();
  return all;
}

uint32_t DefaultStoreSize(Workload workload) {
  switch (workload) {
    case Workload::Plain: return 0x4000;
    case Workload::SecureBoot:
    case Workload::Mixed: return 0x10000;
    default: return 0x8000;
  }
}

Result RunTorture(TortureTarget& target, const Options& options,
                  const std::function<void(uint64_t, uint64_t)>& progress) {
  Runner runner(target, options);
  const bool prepared = runner.Prepare();
  if (prepared && options.jobs > 1) return RunInWorkers(runner, options.jobs, progress);
  if (prepared) {
    for (size_t e = 0; e < runner.EntryCount(); ++e) {
      runner.RunEntry(e);
      if (progress) progress(e + 1, runner.EntryCount());
    }
  }
  Result result = runner.Tally();
  for (const NumberedFinding& f : runner.Findings()) result.findings.push_back(f.second);
  return result;
}

}  // namespace torture


