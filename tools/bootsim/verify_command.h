// `bootsim verify IMAGE [--db F]... [--dbx F]... [--dbt F]... [--secure-boot 0|1]
// [--audit-mode 0|1] [--origin removable|fixed|option-rom|firmware] [--json]`: runs the image
// verification driver in the emulator on IMAGE, loaded as the DXE core would load it from such a
// device, and prints the decision, the status, the logged action, the image's SHA-256 digest and
// which database entry decided. Exit 0 when the image may run, 1 when it is refused, 2 on bad
// usage or unreadable input.
#pragma once
#include <CLI/CLI.hpp>

namespace bootsim {

void AddVerifyCommand(CLI::App &app, int &exitCode);

}  // namespace bootsim
