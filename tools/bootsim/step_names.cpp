/*
 * Turns a 1-based step number into its name in kStepNames, whose length the static_assert ties to
 * BOOT_FLOW_STEP_COUNT at compile time.
 */
#include "tools/bootsim/step_names.h"

#include "boot_select/engine/boot_flow.h"
#include "step_names.inc"

namespace bootsim {

static_assert(sizeof(kStepNames) / sizeof(kStepNames[0]) == BOOT_FLOW_STEP_COUNT,
              "every step of the table has a name");

std::string StepName(unsigned number) {
  return number >= 1 && number <= StepCount() ? kStepNames[number - 1] : "";
}

size_t StepCount() { return sizeof(kStepNames) / sizeof(kStepNames[0]); }

}  // namespace bootsim
