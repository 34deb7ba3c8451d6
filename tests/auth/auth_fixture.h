// A driver instance booted on the simulated platform, for the certificate and signature-list tests:
// the parser works in the instance's certificate arena.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver_state.h"
#include "harness/sim_driver.h"
#include "base/cert_arena.h"

class AuthTest : public testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<simtest::SimDriver>();
    ArenaReset(d());
  }
  VarDriver* d() { return sim_->d(); }
  sim::Platform& platform() { return sim_->platform(); }

 private:
  std::unique_ptr<simtest::SimDriver> sim_;
};
