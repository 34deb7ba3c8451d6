// Power-loss harness: a seeded random workload of SetVariable calls is run once to learn the flash
// operations each call makes; then every call is replayed with the power cut at each of its
// operations (and, for programs and erases, inside them), the platform is rebooted from the flash as
// left and every variable is checked. A second pass makes each operation fail instead, goes on with
// the following calls in the same boot, and then reboots and checks. On request each cut is followed
// by a second one at every cut point of the recovery: the start-up from the flash as the cut left it
// and the first write after it (double cuts).
//
// Every cut and every failed operation is one entry of a fixed list, so the list can be shared out
// over several processes (Options::jobs) with the same entries run and the same totals as one process.
//
// Besides the plain writes, a workload may run another writing path of the service (Workload): signed
// Secure Boot writes, the MOR lock, the NVRAM update protocol, the start-up's rebuild from defaults and
// import of earlier phases' variables, the setup program's passwords. Their expected contents are read
// from the run without faults: after a cut every variable reads as before or after that step, and the
// rules that tie variables together hold (Result::inconsistent counts the breaks).
//
// The list can also be cut into slices (Options::shard): slice K of N runs the entries whose index is K
// modulo N, so the N slices' sums (SumResults) equal the whole run's.
//
// The harness talks to the platform through TortureTarget, so the same logic drives the real driver on
// the simulated platform (MakeSimTortureTarget) and the small stores the harness's own tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/efi_types.h"
#include "common/guid.h"

#include "platform/flash_part.h"

struct VarDriver;
struct VarStoreInfo;

namespace harness {
struct BootOptions;
class BootedPlatform;
}  // namespace harness

namespace torture {

// The writing paths a run can exercise.
enum class Workload { Plain, SecureBoot, Mor, NvramUpdate, Defaults, PreSmmImport, Password, Mixed };
// Their names on the command line: "plain", "secure-boot", "mor", "nvram-update", "defaults",
// "pre-smm-import", "password", "mixed".
const char* WorkloadName(Workload workload);
std::optional<Workload> WorkloadByName(const std::string& name);
const std::vector<Workload>& AllWorkloads();
// The bank size a workload runs on unless one is given.
uint32_t DefaultStoreSize(Workload workload);

struct Options {
  Workload workload = Workload::Plain;
  uint64_t seed = 1;
  unsigned calls = 200;
  unsigned banks = 2;                 // 1 or 2
  uint32_t storeSize = 0x4000;        // bytes of one bank; small so that reclaims come often
  bool tornWrites = true;             // also cut inside programs and erases
  // Where torn cuts fall. Dense: after each of the first kDenseTornBytes bytes of a program (record
  // headers, names, GUID entries and the small state, link and signature programs whole), then at each
  // 256-byte page boundary and half-way; in an erase, in the command that covers each of its 4 KiB
  // blocks. Middle: half-way through a program, and in a multi-block erase at its middle block.
  enum class TornPoints { Dense, Middle } tornPoints = TornPoints::Dense;
  bool failPass = true;               // second pass: operations fail with power kept
  unsigned followCalls = 0;           // calls run after a failed one before the reboot; 0 = all remaining
  // What an erase cut in the middle leaves in the block it was working on.
  sim::InterruptedErase interruptedErase = sim::InterruptedErase::FirstHalfErased;
  // Double cuts: after every cut of the first pass, boot from the flash it left and cut again at every
  // cut point of that start-up and of the first write after it (the next call of the workload, or a
  // new variable after the last call); reboot and check. Meant for workloads of up to 50 calls.
  bool doubleCuts = false;
  // Processes that share the list of cuts and failed operations (1: this process only). The
  // reference run is made once, before the list is shared out; each process reports its counts and
  // findings back through a pipe and the totals are summed.
  unsigned jobs = 1;
  // Slice shardIndex of shardCount (0-based): only the entries whose index is shardIndex modulo
  // shardCount run; the reference run is made by every slice and counted by slice 0 alone.
  unsigned shardIndex = 0;
  unsigned shardCount = 1;
  // Where the secure-boot workloads keep their keys and signed updates while they run (made once per
  // run); empty: a fresh folder under the temporary directory, removed at the end.
  std::string workDir;
  // Before each cut or failed operation, restore a snapshot of the platform booted on the flash before
  // that step (taken at the step's first entry) instead of booting it again; the reboots that check
  // stay real boots.
  bool restoreSnapshots = true;
};

inline constexpr uint64_t kDenseTornBytes = 256;

// Create..Delete: the plain writes, whose effect the harness computes itself. The others take their
// effect from the run without faults:
//   Write      SetVariable with these attributes and data (signed updates, MOR), as an SMM driver
//              calls it, or through the communication buffer with viaBuffer (as the OS calls it);
//   StartUp    a power-on with something for the start-up to do: name "defaults" (the HOB's mode word
//              asks for the rebuild from defaults) or "import" (the earlier phases' variables `then`
//              as variable-entry HOBs);
//   NvramMerge the NVRAM update protocol's merge with replace: data is the new NVRAM image;
//   NvramSwitch the platform's move of the NV store to its other NVRAM region (SimNvPlatform::
//              SwitchNvramRegion): data is the NVRAM volume the new region's main bank takes;
//   Password   the setup program: name "verify", "admin" or "user", data the password (UTF-16LE).
enum class CallKind { Create, Update, Append, Delete, Write, StartUp, NvramMerge, NvramSwitch, Password };

struct Call {
  CallKind kind;
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<UINT8> data;
  // Write and Password: what the call must answer in the run without faults.
  EFI_STATUS expected = EFI_SUCCESS;
  bool anyAnswer = false;  // the answer depends on steps of other paths before it: every answer will do
  bool viaBuffer = false;
  // Calls made right after this one in the same boot: together one step, cut and checked as one
  // (StartUp: the variables the earlier phases leave).
  std::vector<Call> then = {};
  // Values a step that fails part-way may also leave by a rule of its own (name, GUID and data of
  // each), such as a MOR lock that locks for good when it cannot store its unlock.
  std::vector<Call> orElse = {};
};

// True for the kinds whose effect the harness computes itself.
bool IsPlain(const Call& call);

// A variable's identity: name and GUID text.
using VarKey = std::pair<std::u16string, std::string>;
VarKey KeyOf(const std::u16string& name, const EFI_GUID& guid);
std::string KeyText(const VarKey& key);

// The seeded workload: creates, updates, appends and deletes over a small pool of variables, with
// sizes that fill a store of options.storeSize bytes many times over, so reclaims happen often, while
// the live data always fits a compacted store.
std::vector<Call> MakeWorkload(const Options& options);

// Flash operations as the target's flash part counts them.
enum class FlashOpKind { Read, Erase, Program, WriteEnable, WriteDisable };
struct FlashOp {
  FlashOpKind kind;
  uint64_t address;
  uint64_t size;
};

// One simulated platform with one flash part. Operation numbers count from the last ClearOps().
class TortureTarget {
 public:
  virtual ~TortureTarget() = default;
  // A formatted, empty flash part for the layout of the options given to the target.
  virtual std::vector<UINT8> FreshFlash() = 0;
  // Powers the platform on from these flash bytes with a new driver instance; false when the store
  // could not be set up at all.
  virtual bool Boot(const std::vector<UINT8>& flash) = 0;
  // Powers on to run step `step` of the workload on these flash bytes (the flash before that step); a
  // target may restore a snapshot of its earlier boot for the same step instead of booting again.
  virtual bool BootBefore(size_t /*step*/, const std::vector<UINT8>& flash) { return Boot(flash); }
  // The same, with `atPowerOn` run once the flash part is there and before the firmware starts: from
  // then on operations are counted (Ops() then holds the start-up's own operations first), and a cut
  // or a fault armed in it can hit the start-up. False also when power was lost during the start-up.
  virtual bool PowerOn(const std::vector<UINT8>& flash, const std::function<void()>& atPowerOn) = 0;
  virtual std::vector<UINT8> FlashBytes() = 0;
  virtual EFI_STATUS Set(const Call& call) = 0;
  // Runs one step of a workload (a plain call, or one of the other kinds with its `then` calls):
  // EFI_SUCCESS when every call answered what it is expected to (plain calls: Set's answer), else the
  // first other answer.
  // afterEach, when given, runs after each call of the step (in its boot).
  virtual EFI_STATUS Run(const Call& call, const std::function<void()>& afterEach = {}) {
    EFI_STATUS s = Set(call);
    if (afterEach) afterEach();
    return s;
  }
  // The variable's attributes, or nothing when it does not exist or the target cannot tell.
  virtual std::optional<UINT32> Attributes(const std::u16string&, const EFI_GUID&) { return std::nullopt; }
  // False when the last start-up failed (nothing can be read until the next boot).
  virtual bool Up() { return true; }
  // Set calls and start-ups so far, in any boot, during which a program asked the flash for a 1 where
  // it held a 0: programs only clear bits, so every such call is a fault.
  virtual uint64_t RequestsNeedingErase() = 0;
  // The variable's data, or nothing when it does not exist.
  virtual std::optional<std::vector<UINT8>> Get(const std::u16string& name, const EFI_GUID& guid) = 0;
  // Every variable of the NV store, in enumeration order.
  virtual std::vector<std::pair<std::u16string, EFI_GUID>> List() = 0;
  // Forget earlier operations and faults; count from operation 0 again.
  virtual void ClearOps() = 0;
  virtual const std::vector<FlashOp>& Ops() = 0;
  // Power is lost just before operation `op` of the replayed call runs, or, with torn, in the middle of
  // it: after that many bytes of a program, or that many 4 KiB blocks of an erase (the next block
  // left as the options' interrupted-erase rule says). `reference` is that call's operations in the
  // run without faults.
  virtual void CutPowerAt(const std::vector<FlashOp>& reference, uint64_t op, std::optional<uint64_t> torn) = 0;
  // Operation `op` reports an error without changing the flash; power stays on.
  virtual void FailAt(const std::vector<FlashOp>& reference, uint64_t op) = 0;
};

struct Result {
  uint64_t cuts = 0;       // power cuts, torn ones included
  uint64_t torn = 0;       // cuts in the middle of a program or an erase
  uint64_t failed = 0;     // failed operations of the second pass
  uint64_t reboots = 0;    // boots made to check the flash as left
  uint64_t lost = 0;       // variables missing that had to be there
  uint64_t corrupted = 0;  // variables with data they never had, variables that came back, stores that refused the next write
  uint64_t window = 0;     // one-bank cuts inside a reclaim's erase-in-place window
  uint64_t windowLost = 0; // variables those cuts lost (the layout's known limit)
  uint64_t reclaims = 0;   // calls of the run without faults that erased flash (rebuilt the store)
  uint64_t doubleCuts = 0;    // second cuts, during the recovery from a first one (not in cuts or torn)
  uint64_t doubleStartUp = 0; // of those, cuts during the start-up (the others cut the first write)
  uint64_t doubleWindow = 0;  // of those, one-bank cuts inside an erase-in-place window (first or second)
  uint64_t inconsistent = 0;  // checks after which a rule that ties variables together was broken
  std::vector<std::string> findings;  // the first faults, in words, in the order of the list of cuts
};

// "cuts=<n> torn=<n> failed=<n> reboots=<n> lost=<n> corrupted=<n> window=<n> double=<n> inconsistent=<n>"
std::string FormatResult(const Result& result);

// The counts of a result by the names of the line above and of the JSON form ("cuts", ...,
// "doubleStartUp", "doubleWindow", "reclaims", "windowLost", "inconsistent"), in that order.
struct CountField {
  const char* name;
  uint64_t Result::* field;
};
const std::vector<CountField>& CountFields();
// Adds part's counts and findings into total.
void AddResult(Result& total, const Result& part);

// Runs both passes over the target. progress, when given, is called with (done, total) entries of the
// list of cuts and failed operations. With options.jobs > 1 the process forks that many workers after
// the reference run (the target is copied with the process); a worker that dies before it reports
// counts as corrupted, with a finding.
Result RunTorture(TortureTarget& target, const Options& options,
                  const std::function<void(uint64_t, uint64_t)>& progress = {});

// The real driver on the simulated platform, in the layout the options name.
std::unique_ptr<TortureTarget> MakeSimTortureTarget(const Options& options);

// One simulated platform whose flash part holds the NV store in one or two banks of storeSize bytes,
// booted with a new driver instance through the firmware's start-up.
class SimNvPlatform {
 public:
  static constexpr uint64_t kFlashBase = 0xFF800000;
  // fullEntry: the module entry and the driver entry start the service with the peer, as firmware does;
  // false: the constructor list and the store set-up only (tests of the store layers that count bytes).
  SimNvPlatform(unsigned banks, uint32_t storeSize, bool fullEntry = true);
  ~SimNvPlatform();
  SimNvPlatform(const SimNvPlatform&) = delete;
  SimNvPlatform& operator=(const SimNvPlatform&) = delete;

  // Flash bytes of an erased part with a formatted, empty store in the first bank (the other erased).
  std::vector<UINT8> FreshFlash() const;
  // Powers on from these bytes; the result of loading the store (an error when it could not be set up).
  // A read-only boot writes nothing to the flash, and fails when no bank is usable. atPowerOn, when
  // given, runs on the fresh flash part before the firmware starts (recording, faults, power cuts).
  EFI_STATUS Boot(const std::vector<UINT8>& flash, bool readOnly = false,
                  const std::function<void(sim::FlashPart&)>& atPowerOn = {});
  void PowerOff();
  bool Booted() const;
  // A platform is there (powered on, also while it boots and after its start-up failed to finish).
  bool PoweredOn() const;

  VarDriver* d();
  VarStoreInfo* NvStore();
  sim::FlashPart& Part();
  // The flash as the last boot left it, also when that boot failed.
  std::vector<UINT8> FlashBytes() const;
  // The booted platform's state: SMRAM, the boot-services memory, the devices and the flash part.
  // Restore puts it back as it was taken, in place of a boot from the same flash, and answers false
  // (changing nothing) when the platform was booted again since or moved on further than memory.
  struct Snapshot;
  std::shared_ptr<const Snapshot> TakeSnapshot() const;
  bool Restore(const Snapshot& snapshot);
  unsigned Banks() const { return banks_; }
  uint32_t StoreSize() const { return storeSize_; }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const std::vector<UINT8>& data);
  std::optional<std::vector<UINT8>> Get(const std::u16string& name, const EFI_GUID& guid, UINT32* attributes = nullptr);
  // Runs a request of any other kind (through the communication buffer, the setup program, the NVRAM
  // update protocol), counted as Set is for RequestsNeedingErase.
  EFI_STATUS Counted(const std::function<EFI_STATUS()>& request);
  // The booted platform (Booted() must hold).
  harness::BootedPlatform& Platform();
  // Runs on the boot options of every later boot, after the layout is set (the workloads' platforms).
  void Configure(std::function<void(harness::BootOptions&)> configure) { configure_ = std::move(configure); }
  // Two NVRAM regions of `banks` banks each, one behind the other, and the platform's record of the
  // current one behind them (platform/nvram_region_record.h): every boot builds the NVRAM area HOB for
  // the region the record names (the first one while it names none). Set before the first boot.
  void WithNvramRegions() { regions_ = true; }
  bool HasNvramRegions() const { return regions_; }
  // Offset in the flash part of region i's main bank (0 or 1), and of the record.
  uint64_t RegionMainOffset(unsigned i) const { return static_cast<uint64_t>(i) * banks_ * storeSize_; }
  uint64_t RegionRecordOffset() const { return RegionMainOffset(2); }
  // The main-bank offset of the region the last boot used.
  uint64_t BootedMainOffset() const { return bootedMainOffset_; }
  // The platform's firmware update of the NVRAM region, as its SMM update driver runs it: the other
  // region's banks are erased and its main bank takes `volume` (an NVRAM volume of one bank), the NVRAM
  // update protocol's SwitchNvramRegion moves the store there, and once it answers success the record
  // names the new region. Answers the first error (the record then still names the old region).
  EFI_STATUS SwitchNvramRegion(const std::vector<UINT8>& volume);
  // Runs after every boot that succeeded (events the firmware signals once the service runs).
  void AfterBoot(std::function<void(harness::BootedPlatform&)> afterBoot) { afterBoot_ = std::move(afterBoot); }
  std::vector<std::pair<std::u16string, EFI_GUID>> List();
  // Set requests and start-ups so far, in any boot, during which a program asked the flash part for a 1
  // where it held a 0 (a change only an erase makes; the part keeps the 0). Programs only clear bits,
  // so this stays 0: the harness and the tests check it.
  uint64_t RequestsNeedingErase() const { return requestsNeedingErase_; }

 private:
  struct Impl;
  unsigned banks_;
  uint32_t storeSize_;
  bool fullEntry_;
  uint64_t requestsNeedingErase_ = 0;
  uint64_t boots_ = 0;  // boots made, the generation a snapshot belongs to
  bool regions_ = false;
  uint64_t bootedMainOffset_ = 0;
  std::function<void(harness::BootOptions&)> configure_;
  std::function<void(harness::BootedPlatform&)> afterBoot_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torture
