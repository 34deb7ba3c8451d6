// A driver instance for the certificate and signature-list tests: the parser needs its arena.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "driver_state.h"
#include "smm/glue.h"

class AuthTest : public testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<VarDriver>();
    ArenaReset(d());
  }
  VarDriver* d() { return driver_.get(); }

 private:
  std::unique_ptr<VarDriver> driver_;
};
