// `bootsim run --plot FILE.svg`: the boot as a timeline on the virtual clock, one row per step of
// the boot flow, a bar for each step that spent time, marks for what each step did (connects,
// image loads and starts, variable changes, platform calls), the status codes at their time and
// the outcome at the end. Plain SVG 1.1, readable in a browser.
#pragma once
#include <string>
#include <vector>

#include "tools/bootsim/boot_report.h"

namespace bootsim {

// The document of one boot, or of several (--boots, followed resets) one below the other.
std::string TimelineSvg(const std::vector<BootReport> &boots);

}  // namespace bootsim
