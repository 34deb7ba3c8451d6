// The workloads of the power-loss harness besides the plain writes, and the rules that tie variables
// together, checked after every cut: the Secure Boot mode variables agree with the Platform Key's
// presence and with each other; a password field holds its old or its new password; a step that
// replaces the store as a whole (an NVRAM update, the rebuild from defaults) leaves either the old
// store or the new one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness/secure_boot_defaults.h"
#include "harness/torture.h"

namespace torture {

// A variable as read after a boot.
struct StateVar {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};
using State = std::map<VarKey, StateVar>;

// What the simulated platform needs for a workload's steps.
struct WorkloadPlatform {
  bool firmwareDefaults = false;  // the setup defaults file (a fresh store starts in Setup Mode)
  bool bootTimeInstance = false;  // the setup program's protocols reach the boot-time instance
  bool readyToLock = false;       // SMM ready-to-lock is signalled after every start (the MOR lock's filter)
  bool nvramRegions = false;      // two NVRAM regions and the platform's record of the current one
};
WorkloadPlatform PlatformFor(Workload workload);
// What the defaults file holds: the Secure Boot setup defaults and a setting of the harness's own.
std::vector<harness::DefaultVariable> FirmwareDefaults();

// The steps of a workload other than plain, options.calls of them. The secure-boot steps are signed
// with keys made once, in options.workDir (see Options). Throws std::runtime_error when a tool that
// makes them fails.
std::vector<Call> MakeSpecialWorkload(const Options& options);

// The rules the state `now` breaks, in words, after `step` ran (or was cut) between `before` and `after`.
// sameBoot: checked in the boot that ran the step (volatile variables are not compared, nor the
// variables of startUpWritten, which the start-up writes itself: a store replaced as a whole lacks
// them until the next start-up).
std::vector<std::string> BrokenRules(const Call& step, const State& before, const State& after, const State& now,
                                     bool sameBoot, const std::set<VarKey>& startUpWritten = {});

}  // namespace torture
