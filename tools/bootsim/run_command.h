// `bootsim run`: boots a described machine with both drivers and reports what the firmware did.
#pragma once
#include <CLI/CLI.hpp>

namespace bootsim {

// Adds the subcommand to the application; `exitCode` receives the command's exit status.
void AddRunCommand(CLI::App &app, int &exitCode);

// Exit statuses of bootsim run (stable; scripts depend on them).
enum RunExit : int {
  kExitHandoff = 0,   // an operating system loader took the machine over
  kExitReturned = 1,  // the boot device selection returned without booting
  kExitUsage = 2,     // bad usage or bad input (nothing was written)
  kExitReset = 3,     // the firmware reset or halted the machine
};

}  // namespace bootsim
