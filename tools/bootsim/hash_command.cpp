// `bootsim hash` (see hash_command.h).
#include "tools/bootsim/hash_command.h"

#include <iostream>
#include <map>
#include <optional>

#include "tools/bootsim/image_digest.h"
#include "tools/bootsim/input_file.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/run_command.h"

namespace bootsim {
namespace {

struct HashOptions {
  std::string image;
  std::string algorithm = "sha256";
};

int Hash(const HashOptions &opt) {
  static const std::map<std::string, unsigned> kAlgorithms = {
      {"sha1", 0}, {"sha256", 1}, {"sha384", 2}, {"sha512", 3}};
  std::string error;
  const std::optional<InputImage> image = InputImage::Open(opt.image, &error);
  if (!image) {
    std::cerr << "bootsim: " << error << "\n";
    return kExitUsage;
  }
  emu::MachineConfig cfg;
  cfg.trace = false;
  emu::Machine machine(cfg);
  emu::SignatureCryptoService crypto([&machine](size_t size) {
    void *p = nullptr;
    return EFI_ERROR(machine.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  });
  BindFirmwareCode(machine, crypto);
  const ReleaseHashedPages release(*image);
  const ImageDigestResult r = FirmwareImageDigest(image->data(), image->size(), kAlgorithms.at(opt.algorithm));
  if (!r.ok) {
    std::cerr << "bootsim: " << opt.image << " cannot be hashed: " << r.reason << "\n";
    return 1;
  }
  std::cout << HexText(r.digest) << "\n";
  return 0;
}

}  // namespace

void AddHashCommand(CLI::App &app, int &exitCode) {
  auto opt = std::make_shared<HashOptions>();
  // The digest comes from the firmware's hashing code linked into bootsim, not from a driver
  // image: the shipped driver hashes only as part of a verification, so `verify --efi` is where
  // its own SHA-256 digest is reported.
  CLI::App *cmd = app.add_subcommand(
      "hash",
      "Print the Authenticode digest the firmware computes for a PE image (computed by the firmware's hashing "
      "code linked into bootsim, not by ImageVerifyDriver.efi; verify --efi reports the digest that image made)");
  cmd->add_option("IMAGE", opt->image, "The PE/COFF image")->required();
  cmd->add_option("--alg", opt->algorithm, "Digest algorithm")
      ->check(CLI::IsMember({"sha1", "sha256", "sha384", "sha512"}));
  cmd->callback([opt, &exitCode] { exitCode = Hash(*opt); });
}

}  // namespace bootsim
