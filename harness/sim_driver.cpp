/*
 * Creates the platform, then the driver's data inside it, then runs the constructor list, and
 * undoes these in reverse.
 */
#include "harness/sim_driver.h"

#include "entry/constructor_list.h"

namespace simtest {

SimDriver::SimDriver() : SimDriver(sim::PlatformOptions{}) {}

SimDriver::SimDriver(const sim::PlatformOptions& options) : SimDriver(options, nullptr) {}

SimDriver::SimDriver(const sim::PlatformOptions& options, const std::function<void(sim::Platform&)>& beforeBoot)
    : platform_(std::make_unique<sim::Platform>(options)) {
  if (beforeBoot) beforeBoot(*platform_);
  driver_ = static_cast<VarDriver*>(platform_->AllocateImageData(sizeof(VarDriver)));
  SmmGlueConstructor(driver_, platform_->ImageHandle(), platform_->SystemTable());
}

SimDriver::~SimDriver() {
  // The driver's data lives in memory the platform handed out, so it is torn down and freed while
  // the platform still exists.
  SmmGlueTeardown(driver_);
  platform_->FreeImageData(driver_);
  platform_.reset();
}

}  // namespace simtest
