// bootsim: boots a described machine with the two drivers in the emulator.
#include <CLI/CLI.hpp>
#include <iostream>

int main(int argc, char **argv) {
  CLI::App app{"bootsim: boot a described x86-64 machine with the boot selection and image verification drivers"};
  app.set_version_flag("--version", BOOTSIM_VERSION);
  app.require_subcommand(0, 1);
  CLI11_PARSE(app, argc, argv);
  std::cout << app.help();
  return 0;
}
