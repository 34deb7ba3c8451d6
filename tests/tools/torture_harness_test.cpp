// The power-loss harness itself: it must pass a store that commits atomically and catch one that
// does not, and count one-bank erase windows apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "harness/torture.h"
#include "harness/torture_workloads.h"

namespace {

using torture::Call;
using torture::FlashOp;
using torture::FlashOpKind;

// A tiny key-value store over a flash array, written in whole images. Atomic mode writes the new image
// into the other half and commits it with a sequence number programmed last; erase-first mode erases
// its only copy and then writes the new image, so a cut in between loses everything. A toggled marker
// also programs the flash's last byte after every write, alternately 0x00 and 0xFF, which asks for
// 0->1 changes without an erase.
class ToyTarget : public torture::TortureTarget {
 public:
  // repairInPlace: a start-up that finds the other half torn (begun, never committed) rewrites the
  // current image in place, erasing it first: right when it runs to the end, a loss when cut.
  ToyTarget(bool atomic, uint32_t size, bool toggledMarker = false, bool repairInPlace = false)
      : atomic_(atomic), size_(size), toggledMarker_(toggledMarker), repairInPlace_(repairInPlace) {}

  std::vector<UINT8> FreshFlash() override { return std::vector<UINT8>(size_, 0xFF); }
  bool Boot(const std::vector<UINT8>& flash) override { return PowerOn(flash, {}); }
  // The order here matters. ClearOps forgets any cut left from the previous run, and atPowerOn is
  // called after it, so that a cut armed by the callback survives and can hit the flash operations
  // of the start-up itself. Called the other way round, ClearOps would disarm it.
  bool PowerOn(const std::vector<UINT8>& flash, const std::function<void()>& atPowerOn) override {
    flash_ = flash;
    vars_.clear();
    ClearOps();
    if (atPowerOn) atPowerOn();
    uint32_t half = atomic_ ? size_ / 2 : size_;
    int best = -1;
    uint32_t bestSeq = 0;
    // The committed half with the highest sequence number wins. An erased number, 0xFFFFFFFF,
    // means never committed. Number 5 torn after two bytes reads 0xFFFF0005 and still wins, which
    // is right because its image was complete before the number was begun.
    for (int h = 0; h < (atomic_ ? 2 : 1); ++h) {
      uint32_t seq;
      std::memcpy(&seq, &flash_[h * half], 4);
      if (seq != 0xFFFFFFFF && (best < 0 || seq > bestSeq)) best = h, bestSeq = seq;
    }
    // With nothing committed the store starts empty at half 0 and sequence 0, so the first atomic
    // write goes to half 1 with number 1.
    current_ = best < 0 ? 0 : best;
    seq_ = best < 0 ? 0 : bestSeq;
    if (best >= 0) Decode(&flash_[best * half + 4], half - 4);
    // The repair runs only when there is a committed image to rewrite; a cleanly erased other half
    // does not count as torn.
    if (repairInPlace_ && atomic_ && best >= 0 && TornHalf(1 - current_)) RewriteInPlace();
    return true;
  }
  std::vector<UINT8> FlashBytes() override { return flash_; }
  // Counts requests, not bytes: a call that asks for 0->1 changes in many bytes adds one. The
  // count is never reset, so it runs on across power-ons.
  EFI_STATUS Set(const Call& c) override {
    const uint64_t needingErase = bytesNeedingErase_;
    EFI_STATUS s = Store(c);
    if (bytesNeedingErase_ != needingErase) ++requestsNeedingErase_;
    return s;
  }
  uint64_t RequestsNeedingErase() override { return requestsNeedingErase_; }
  EFI_STATUS Store(const Call& c) {
    // Changes go into a copy, which replaces vars_ only after the commit, so a failed erase or
    // program leaves the readable variables as they were.
    auto vars = vars_;
    auto key = torture::KeyOf(c.name, c.guid);
    if (c.kind == torture::CallKind::Delete) {
      // Deleting a missing variable returns before any flash operation, so such a call offers
      // nothing to cut.
      if (!vars.erase(key)) return EFI_NOT_FOUND;
    } else if (c.kind == torture::CallKind::Append) {
      // Appending to a variable that does not exist creates it with just the new data.
      auto& v = vars[key];
      v.first = c.name;
      v.second.insert(v.second.end(), c.data.begin(), c.data.end());
      // The GUID has to be recorded before Encode runs, because Encode looks it up by key. An
      // entry left behind by a failed call does no harm, since List and Encode walk only the
      // variables.
      guids_[key] = c.guid;
    } else {
      vars[key] = {c.name, c.data};
      guids_[key] = c.guid;
    }
    std::vector<UINT8> image = Encode(vars);
    uint32_t half = atomic_ ? size_ / 2 : size_;
    // In erase-first mode the target is half 0, the only copy, so the erase below destroys the
    // current image before the new one exists.
    uint32_t target = atomic_ ? 1 - current_ : 0;
    UINT8* base = &flash_[target * half];
    // The extra 4 bytes are the sequence number. The check comes before the erase, so an image
    // that is too large leaves the flash untouched.
    if (image.size() + 4 > half) return EFI_OUT_OF_RESOURCES;
    if (!Op(FlashOpKind::Erase, base, half, nullptr)) return EFI_DEVICE_ERROR;
    if (!Op(FlashOpKind::Program, base + 4, image.size(), image.data())) return EFI_DEVICE_ERROR;
    uint32_t seq = seq_ + 1;
    // This program is the commit point. Until it starts, the target half reads as uncommitted and
    // a start-up ignores it.
    if (!Op(FlashOpKind::Program, base, 4, reinterpret_cast<UINT8*>(&seq))) return EFI_DEVICE_ERROR;
    vars_ = vars;
    current_ = target;
    seq_ = seq;
    if (toggledMarker_) {
      // The marker lies in half 1. Write 1 erases half 1 and programs 0x00; write 2 goes to half
      // 0, leaves half 1 alone and asks for 0xFF over that 0x00, which needs an erase.
      const UINT8 marker = seq % 2 == 0 ? 0xFF : 0x00;
      if (!Op(FlashOpKind::Program, &flash_[size_ - 1], 1, &marker)) return EFI_DEVICE_ERROR;
    }
    return EFI_SUCCESS;
  }
  std::optional<std::vector<UINT8>> Get(const std::u16string& name, const EFI_GUID& guid) override {
    auto it = vars_.find(torture::KeyOf(name, guid));
    if (it == vars_.end()) return std::nullopt;
    return it->second.second;
  }
  std::vector<std::pair<std::u16string, EFI_GUID>> List() override {
    std::vector<std::pair<std::u16string, EFI_GUID>> out;
    for (const auto& [key, v] : vars_) out.push_back({v.first, guids_[key]});
    return out;
  }
  // Operation numbers restart from zero here, and cuts and failures are armed against those
  // numbers. torn_ can keep its old value because it is read only when cutAt_ is set, and
  // CutPowerAt sets both.
  void ClearOps() override {
    ops_.clear();
    cutAt_.reset();
    failAt_.reset();
    dead_ = false;
  }
  const std::vector<FlashOp>& Ops() override { return ops_; }
  // The operation list is not needed: Op numbers operations as it records them, so the index alone
  // finds the place to cut.
  void CutPowerAt(const std::vector<FlashOp>&, uint64_t op, std::optional<uint64_t> torn) override {
    cutAt_ = op;
    torn_ = torn;
  }
  void FailAt(const std::vector<FlashOp>&, uint64_t op) override { failAt_ = op; }

 private:
  using Vars = std::map<torture::VarKey, std::pair<std::u16string, std::vector<UINT8>>>;

  // Every flash change goes through here. The operation is recorded before it can fail, so the
  // list also holds those attempted after the power went. A false result makes the caller stop.
  bool Op(FlashOpKind kind, UINT8* at, uint64_t n, const UINT8* src) {
    uint64_t index = ops_.size();
    ops_.push_back({kind, static_cast<uint64_t>(at - flash_.data()), n});
    if (dead_) return false;
    // An injected failure changes no flash and leaves the power on, so later operations work
    // again. A cut sets dead_, and everything after it fails until ClearOps.
    if (failAt_ && *failAt_ == index) return false;
    uint64_t done = n;
    if (cutAt_ && *cutAt_ == index) {
      dead_ = true;
      // Only programs can be torn. A cut erase leaves the old contents whole, whatever torn point
      // was asked for.
      if (!torn_ || kind != FlashOpKind::Program) return false;
      // A 4-byte program torn at 2 writes its first two bytes; the minimum keeps a torn point
      // beyond the end within the operation.
      done = std::min(*torn_, n);
    }
    if (kind == FlashOpKind::Erase) {
      std::fill_n(at, done, UINT8{0xFF});
    } else {
      for (uint64_t i = 0; i < done; ++i) {
        // A program can only clear bits. Writing 0xFF over 0x00 is counted here, and the AND below
        // leaves the byte at 0x00.
        if ((at[i] & src[i]) != src[i]) ++bytesNeedingErase_;
        at[i] &= src[i];
      }
    }
    return !dead_;
  }
  // A half whose number is erased but which holds some other programmed byte was begun and never
  // committed. A half cut right after its erase is all 0xFF and does not match.
  bool TornHalf(uint32_t h) const {
    const uint32_t half = size_ / 2;
    uint32_t seq;
    std::memcpy(&seq, &flash_[h * half], 4);
    return seq == 0xFFFFFFFF && std::any_of(&flash_[h * half], &flash_[h * half] + half, [](UINT8 b) { return b != 0xFF; });
  }
  // Erases the only committed copy and writes it back under the same sequence number. If power
  // goes after the erase and before the number is programmed, neither half is committed and the
  // next start-up finds an empty store. The torn half stays as it is, so each start-up repeats
  // this until a write erases that half.
  void RewriteInPlace() {
    UINT8* base = &flash_[current_ * (size_ / 2)];
    std::vector<UINT8> image = Encode(vars_);
    uint32_t seq = seq_;
    if (!Op(FlashOpKind::Erase, base, size_ / 2, nullptr)) return;
    if (!Op(FlashOpKind::Program, base + 4, image.size(), image.data())) return;
    Op(FlashOpKind::Program, base, 4, reinterpret_cast<UINT8*>(&seq));
  }
  // The layout is a count, then for each variable the name length, each character as 32 bits, 16
  // GUID bytes, the data length and the data. One variable with a one-character name and 8 data
  // bytes takes 4 + 4 + 4 + 16 + 4 + 8 = 40 bytes.
  std::vector<UINT8> Encode(const Vars& vars) {
    std::vector<UINT8> out;
    auto put32 = [&out](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<UINT8>(v >> (8 * i))); };
    put32(static_cast<uint32_t>(vars.size()));
    for (const auto& [key, v] : vars) {
      put32(static_cast<uint32_t>(v.first.size()));
      for (char16_t ch : v.first) put32(ch);
      const EFI_GUID& g = guids_[key];
      out.insert(out.end(), reinterpret_cast<const UINT8*>(&g), reinterpret_cast<const UINT8*>(&g) + 16);
      put32(static_cast<uint32_t>(v.second.size()));
      out.insert(out.end(), v.second.begin(), v.second.end());
    }
    return out;
  }
  // Reads back what Encode wrote, in the same order. PowerOn calls it only for a half with a
  // sequence number, and that number is programmed after the whole image.
  void Decode(const UINT8* p, uint32_t n) {
    const UINT8* end = p + n;
    auto get32 = [&p]() { uint32_t v; std::memcpy(&v, p, 4); p += 4; return v; };
    uint32_t count = get32();
    for (uint32_t i = 0; i < count && p < end; ++i) {
      std::u16string name(get32(), u' ');
      for (char16_t& ch : name) ch = static_cast<char16_t>(get32());
      EFI_GUID g;
      std::memcpy(&g, p, 16);
      p += 16;
      std::vector<UINT8> data(get32());
      std::memcpy(data.data(), p, data.size());
      p += data.size();
      auto key = torture::KeyOf(name, g);
      vars_[key] = {name, data};
      guids_[key] = g;
    }
  }

  bool atomic_;
  uint32_t size_;
  bool toggledMarker_;
  bool repairInPlace_;
  uint64_t bytesNeedingErase_ = 0;
  uint64_t requestsNeedingErase_ = 0;
  std::vector<UINT8> flash_;
  Vars vars_;
  std::map<torture::VarKey, EFI_GUID> guids_;
  uint32_t current_ = 0;
  uint32_t seq_ = 0;
  std::vector<FlashOp> ops_;
  std::optional<uint64_t> cutAt_, torn_, failAt_;
  bool dead_ = false;
};

// The toy never sees these options: banks only changes how the harness judges a loss, not what the
// store does.
torture::Options Small(unsigned banks) {
  torture::Options o;
  o.seed = 7;
  o.calls = 40;
  o.banks = banks;
  o.storeSize = 0x4000;
  return o;
}

TEST(TortureHarness, AtomicStoreLosesNothing) {
  ToyTarget toy(true, 2 * 0x4000);
  torture::Options o = Small(2);
  o.tornPoints = torture::Options::TornPoints::Middle;
  torture::Result r = torture::RunTorture(toy, o);
  EXPECT_EQ(r.lost, 0u) << (r.findings.empty() ? "" : r.findings[0]);
  EXPECT_EQ(r.corrupted, 0u) << (r.findings.empty() ? "" : r.findings[0]);
  EXPECT_EQ(r.window, 0u);
  // Three operations per call: every one cut, the two programs and the erase (four blocks) also torn,
  // every one failed.
  EXPECT_EQ(r.cuts, 40u * 6u);
  EXPECT_EQ(r.torn, 40u * 3u);
  EXPECT_EQ(r.failed, 40u * 3u);
  // One start for the reference run and one for each cut and failure: 1 + 240 + 120 = 361.
  EXPECT_EQ(r.reboots, 1u + r.cuts + r.failed);
  EXPECT_EQ(r.doubleCuts, 0u);
}

// Double cuts: a start-up whose repair is right when it runs to the end passes every single cut and
// is caught only when the repair itself is cut.
TEST(TortureHarness, DoubleCutsCatchARecoveryThatIsNotSafeToCut) {
  torture::Options o = Small(2);
  o.calls = 12;
  o.tornPoints = torture::Options::TornPoints::Middle;
  o.failPass = false;
  ToyTarget careful(true, 2 * 0x4000, false, true);
  EXPECT_EQ(torture::RunTorture(careful, o).lost, 0u) << "single cuts do not see the unsafe repair";
  o.doubleCuts = true;
  ToyTarget sound(true, 2 * 0x4000);
  torture::Result good = torture::RunTorture(sound, o);
  EXPECT_EQ(good.lost + good.corrupted, 0u) << (good.findings.empty() ? "" : good.findings[0]);
  // The sound toy's start-up writes no flash, so its second cuts fall in the write that follows.
  EXPECT_GT(good.doubleCuts, good.cuts);
  ToyTarget unsafe(true, 2 * 0x4000, false, true);
  torture::Result bad = torture::RunTorture(unsafe, o);
  EXPECT_GT(bad.doubleStartUp, 0u);
  EXPECT_GT(bad.lost + bad.corrupted, 0u);
  ASSERT_FALSE(bad.findings.empty());
  EXPECT_NE(bad.findings[0].find("of the start-up after a power cut"), std::string::npos) << bad.findings[0];
}

// Sharing the list out over worker processes runs the same entries: the same totals and the same
// first findings, in the same order.
TEST(TortureHarness, WorkersGiveTheTotalsAndFindingsOfOneProcess) {
  torture::Options o = Small(2);
  o.calls = 16;
  // The erase-first toy is used because it produces findings; a sound store would leave two empty
  // lists to compare.
  ToyTarget one(false, 0x4000);
  torture::Result alone = torture::RunTorture(one, o);
  ASSERT_GT(alone.lost, 0u);
  o.jobs = 3;
  ToyTarget shared(false, 0x4000);
  uint64_t lastDone = 0, lastTotal = 0;
  torture::Result split = torture::RunTorture(shared, o, [&](uint64_t done, uint64_t total) {
    lastDone = done;
    lastTotal = total;
  });
  EXPECT_EQ(torture::FormatResult(split), torture::FormatResult(alone));
  EXPECT_EQ(split.windowLost, alone.windowLost);
  EXPECT_EQ(split.findings, alone.findings);
  EXPECT_EQ(lastDone, lastTotal);
  EXPECT_EQ(lastTotal, alone.cuts + alone.failed);
}

// The same toy as in the one-bank test, but judged as a two-bank store, where a loss between erase
// and commit has no excuse.
TEST(TortureHarness, EraseFirstStoreIsCaughtLosingVariables) {
  ToyTarget toy(false, 0x4000);
  torture::Result r = torture::RunTorture(toy, Small(2));
  EXPECT_GT(r.lost, 0u);
  ASSERT_FALSE(r.findings.empty());
  EXPECT_NE(r.findings[0].find("lost"), std::string::npos) << r.findings[0];
}

TEST(TortureHarness, ProgramThatNeedsAnEraseIsAFinding) {
  ToyTarget toy(true, 2 * 0x4000, true);
  torture::Result r = torture::RunTorture(toy, Small(2));
  EXPECT_EQ(r.lost, 0u) << (r.findings.empty() ? "" : r.findings[0]);
  EXPECT_GT(r.corrupted, 0u);
  ASSERT_FALSE(r.findings.empty());
  // Calls count from 0. Call 1 is the first to program 0xFF over the marker that call 0 left at
  // 0x00.
  EXPECT_NE(r.findings[0].find("reference run: call 1 "), std::string::npos) << r.findings[0];
  EXPECT_NE(r.findings[0].find("0 bits into 1 without an erase"), std::string::npos) << r.findings[0];
}

TEST(TortureHarness, OneBankEraseWindowIsCountedApart) {
  ToyTarget toy(false, 0x4000);
  torture::Result r = torture::RunTorture(toy, Small(1));
  EXPECT_EQ(r.lost, 0u) << (r.findings.empty() ? "" : r.findings[0]);
  EXPECT_EQ(r.corrupted, 0u) << (r.findings.empty() ? "" : r.findings[0]);
  EXPECT_GT(r.window, 0u);
  EXPECT_GT(r.windowLost, 0u);
}

TEST(TortureHarness, WorkloadIsSeededAndMixesEveryKind) {
  torture::Options o = Small(2);
  o.calls = 200;
  std::vector<Call> a = torture::MakeWorkload(o), b = torture::MakeWorkload(o);
  ASSERT_EQ(a.size(), 200u);
  std::map<torture::CallKind, int> kinds;
  uint64_t written = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].data, b[i].data);
    EXPECT_EQ(a[i].name, b[i].name);
    ++kinds[a[i].kind];
    written += a[i].data.size();
  }
  EXPECT_EQ(kinds.size(), 4u);
  // Three times the store size is 49152 bytes.
  EXPECT_GT(written, 3u * o.storeSize) << "the workload must fill the store several times";
  o.seed = 8;
  EXPECT_NE(torture::MakeWorkload(o)[0].data, a[0].data);
}

TEST(TortureHarness, ResultLineHasTheFixedForm) {
  torture::Result r;
  r.cuts = 10, r.torn = 4, r.failed = 6, r.reboots = 17, r.window = 2;
  EXPECT_EQ(torture::FormatResult(r),
            "cuts=10 torn=4 failed=6 reboots=17 lost=0 corrupted=0 window=2 double=0 inconsistent=0");
  r.doubleCuts = 31;
  r.inconsistent = 2;
  EXPECT_EQ(torture::FormatResult(r),
            "cuts=10 torn=4 failed=6 reboots=17 lost=0 corrupted=0 window=2 double=31 inconsistent=2");
}

// The rules that tie variables together, each broken once and kept once.
torture::State StateOf(std::initializer_list<torture::StateVar> vars) {
  torture::State s;
  for (const torture::StateVar& v : vars) s[torture::KeyOf(v.name, v.guid)] = v;
  return s;
}

TEST(TortureRules, EachRuleCatchesTheStateThatBreaksIt) {
  constexpr EFI_GUID kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  constexpr EFI_GUID kVendor = {0x0BADF00D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  const torture::Call write{torture::CallKind::Write, u"PK", kGlobal, 0x27, {}};
  const torture::Call merge{torture::CallKind::NvramMerge, u"merge", kVendor, 0, {}};
  const torture::StateVar pk{u"PK", kGlobal, 0x27, {1, 2, 3}};
  auto flag = [&](const char16_t* name, UINT8 v) { return torture::StateVar{name, kGlobal, 0x06, {v}}; };
  const torture::State empty;
  struct Case {
    const char* what;
    torture::Call step;
    torture::State now;
    bool broken;
  } cases[] = {
      {"User Mode with PK", write, StateOf({pk, flag(u"SetupMode", 0), flag(u"SecureBoot", 1)}), false},
      {"Setup Mode with PK", write, StateOf({pk, flag(u"SetupMode", 1)}), true},
      {"User Mode without PK", write, StateOf({flag(u"SetupMode", 0)}), true},
      {"Deployed Mode and Audit Mode", write, StateOf({pk, flag(u"SetupMode", 0), flag(u"AuditMode", 1), flag(u"DeployedMode", 1)}), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(!torture::BrokenRules(c.step, empty, empty, c.now, false).empty(), c.broken) << c.what;

  // A store replaced as a whole: old or new, never one variable of each.
  const torture::StateVar a0{u"A", kVendor, 0x07, {0}}, a1{u"A", kVendor, 0x07, {1}};
  const torture::StateVar b0{u"B", kVendor, 0x07, {0}}, b1{u"B", kVendor, 0x07, {1}};
  const torture::State before = StateOf({a0, b0}), after = StateOf({a1, b1});
  EXPECT_TRUE(torture::BrokenRules(merge, before, after, before, false).empty());
  EXPECT_TRUE(torture::BrokenRules(merge, before, after, after, false).empty());
  EXPECT_FALSE(torture::BrokenRules(merge, before, after, StateOf({a1, b0}), false).empty());
  // The same mix after a plain write is no break: each variable is on its own.
  EXPECT_TRUE(torture::BrokenRules(write, before, after, StateOf({a1, b0}), false).empty());
}

}  // namespace
