// A driver instance booted on its own simulated platform: the platform is created, the driver's data
// section (VarDriver) is placed zero-filled in SMRAM as the loader would, and the constructor list
// runs. The destructor undoes the constructor list and tears the platform down.
#pragma once

#include <functional>
#include <memory>

#include "driver_state.h"
#include "platform/platform.h"

namespace simtest {

class SimDriver {
 public:
  SimDriver();
  explicit SimDriver(const sim::PlatformOptions& options);
  // beforeBoot runs on the fresh platform before the constructor list (HOBs, protocols, devices).
  SimDriver(const sim::PlatformOptions& options, const std::function<void(sim::Platform&)>& beforeBoot);
  ~SimDriver();
  SimDriver(const SimDriver&) = delete;
  SimDriver& operator=(const SimDriver&) = delete;

  VarDriver* d() { return driver_; }
  sim::Platform& platform() { return *platform_; }

 private:
  std::unique_ptr<sim::Platform> platform_;
  VarDriver* driver_ = nullptr;
};

}  // namespace simtest
