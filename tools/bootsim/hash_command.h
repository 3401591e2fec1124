// `bootsim hash IMAGE [--alg sha1|sha256|sha384|sha512]`: the Authenticode digest the firmware
// computes for an image, in lower-case hex. Exit 0 with the digest, 1 with the reason when the
// image cannot be hashed, 2 on bad usage or an unreadable file.
#pragma once
#include <CLI/CLI.hpp>

namespace bootsim {

void AddHashCommand(CLI::App &app, int &exitCode);

}  // namespace bootsim
