// Power-loss harness: a seeded random workload of SetVariable calls is run once to learn the flash
// operations each call makes; then every call is replayed with the power cut at each of its
// operations (and, for programs, in the middle of the bytes), the platform is rebooted from the flash
// as left and every variable is checked. A second pass makes each operation fail instead, goes on with
// the following calls in the same boot, and then reboots and checks.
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

namespace torture {

struct Options {
  uint64_t seed = 1;
  unsigned calls = 200;
  unsigned banks = 2;                 // 1 or 2
  uint32_t storeSize = 0x4000;        // bytes of one bank; small so that reclaims come often
  bool tornWrites = true;             // also cut in the middle of every program and multi-block erase
  bool failPass = true;               // second pass: operations fail with power kept
  unsigned followCalls = 0;           // calls run after a failed one before the reboot; 0 = all remaining
  // What an erase cut in the middle leaves in the block it was working on.
  sim::InterruptedErase interruptedErase = sim::InterruptedErase::FirstHalfErased;
};

enum class CallKind { Create, Update, Append, Delete };

struct Call {
  CallKind kind;
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<UINT8> data;
};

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
  virtual std::vector<UINT8> FlashBytes() = 0;
  virtual EFI_STATUS Set(const Call& call) = 0;
  // Set calls so far, in any boot, during which a program asked the flash for a 1 where it held a 0:
  // programs only clear bits, so every such call is a fault.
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
  std::vector<std::string> findings;  // the first faults, in words
};

std::string FormatResult(const Result& result);

// Runs both passes over the target. progress, when given, is called with (done, total) calls.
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
  // A read-only boot writes nothing to the flash, and fails when no bank is usable.
  EFI_STATUS Boot(const std::vector<UINT8>& flash, bool readOnly = false);
  void PowerOff();
  bool Booted() const;

  VarDriver* d();
  VarStoreInfo* NvStore();
  sim::FlashPart& Part();
  unsigned Banks() const { return banks_; }
  uint32_t StoreSize() const { return storeSize_; }

  EFI_STATUS Set(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const std::vector<UINT8>& data);
  std::optional<std::vector<UINT8>> Get(const std::u16string& name, const EFI_GUID& guid);
  std::vector<std::pair<std::u16string, EFI_GUID>> List();
  // Set requests so far, in any boot, during which a program asked the flash part for a 1 where it
  // held a 0 (a change only an erase makes; the part keeps the 0). Programs only clear bits, so this
  // stays 0: the harness and the tests check it.
  uint64_t RequestsNeedingErase() const { return requestsNeedingErase_; }

 private:
  struct Impl;
  unsigned banks_;
  uint32_t storeSize_;
  bool fullEntry_;
  uint64_t requestsNeedingErase_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace torture
