// A fresh emulated machine per test, bound as the foundation's platform tables.
#pragma once
#include <gtest/gtest.h>

#include "emulator/machine.h"
#include "foundation/module_state.h"
#include "foundation/services.h"

class FoundationMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    ModuleStateReset();
    ServicesBind(m.AddTestImage("foundation_tests"), m.SystemTable());
    baseline_ = m.Mem().Outstanding().size();
  }
  void TearDown() override {
    EXPECT_EQ(m.Mem().Outstanding().size(), baseline_) << "pool buffers leaked";
    ModuleStateReset();
  }
  // Makes the next allocation request fail (later ones succeed).
  void FailNextAllocation() {
    emu::FaultPlan plan;
    plan.failNth = m.Mem().RequestCount() + 1;
    m.Mem().SetFaultPlan(plan);
  }
  size_t Live() { return m.Mem().Outstanding().size() - baseline_; }

  emu::Machine m;
  size_t baseline_ = 0;
};
