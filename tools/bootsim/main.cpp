// bootsim: boots a described machine with the two drivers in the emulator, shows what the
// firmware did, decodes variables, and verifies or hashes images the way the firmware would.
#include <CLI/CLI.hpp>
#include <iostream>

#include "tools/bootsim/hash_command.h"
#include "tools/bootsim/run_command.h"
#include "tools/bootsim/show_command.h"
#include "tools/bootsim/verify_command.h"

int main(int argc, char **argv) {
  CLI::App app{"bootsim: boot a described x86-64 machine with the boot selection and image verification drivers"};
  app.set_version_flag("--version", BOOTSIM_VERSION);
  app.require_subcommand(1);
  // Command-line errors read like every other message: "bootsim: ", what is wrong, where help is.
  app.failure_message([](const CLI::App *top, const CLI::Error &e) {
    std::string command = "bootsim";
    for (const CLI::App *sub : top->get_subcommands()) command += " " + sub->get_name();
    return "bootsim: " + std::string(e.what()) + " (see " + command + " --help)\n";
  });
  int exitCode = 0;
  bootsim::AddRunCommand(app, exitCode);
  bootsim::AddShowCommand(app, exitCode);
  bootsim::AddVerifyCommand(app, exitCode);
  bootsim::AddHashCommand(app, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int code = app.exit(e);
    // Help and version are successes; every other parse error is bad usage.
    return code == 0 ? 0 : bootsim::kExitUsage;
  }
  return exitCode;
}
