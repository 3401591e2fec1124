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
  std::vector<std::string> images;
  std::string algorithm = "sha256";
};

// The line sha256sum prints for a file: a name holding a backslash or a newline is escaped and
// the line starts with a backslash, so that every line reads back to one name.
std::string SumLine(const std::string &digest, const std::string &name) {
  if (name.find_first_of("\\\n") == std::string::npos) return digest + "  " + name;
  std::string escaped;
  for (char c : name) escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
  return "\\" + digest + "  " + escaped;
}

// One "digest  file" line per file, as sha256sum prints them; a file that cannot be read or
// hashed gets its message and the others are still hashed. Exit status: 2 when a file could
// not be read, else 1 when one could not be hashed, else 0.
int Hash(const HashOptions &opt) {
  static const std::map<std::string, unsigned> kAlgorithms = {
      {"sha1", 0}, {"sha256", 1}, {"sha384", 2}, {"sha512", 3}};
  emu::MachineConfig cfg;
  cfg.trace = false;
  emu::Machine machine(cfg);
  emu::SignatureCryptoService crypto([&machine](size_t size) {
    void *p = nullptr;
    return EFI_ERROR(machine.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  });
  BindFirmwareCode(machine, crypto);
  int status = 0;
  for (const std::string &image : opt.images) {
    std::string error;
    // "-" is the standard input, as for sha256sum.
    const std::optional<InputImage> read = InputImage::Open(image == "-" ? "/dev/stdin" : image, &error);
    if (!read) {
      std::cerr << "bootsim: " << (image == "-" ? "-" + error.substr(error.find(':')) : error) << "\n";
      status = kExitUsage;
      continue;
    }
    const ReleaseHashedPages release(*read);
    const ImageDigestResult r = FirmwareImageDigest(read->bytes(), kAlgorithms.at(opt.algorithm));
    if (!r.ok) {
      std::cerr << "bootsim: " << image << " cannot be hashed: " << r.reason << "\n";
      if (status == 0) status = 1;
      continue;
    }
    std::cout << SumLine(HexText(r.digest), image) << "\n";
  }
  return status;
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
  cmd->add_option("IMAGE", opt->images, "The PE/COFF images (- for the standard input)")->required();
  cmd->add_option("--alg", opt->algorithm, "Digest algorithm (sha1, sha256, sha384 or sha512; any case)")
      ->transform(CLI::IsMember({"sha1", "sha256", "sha384", "sha512"}, CLI::ignore_case));
  cmd->callback([opt, &exitCode] { exitCode = Hash(*opt); });
}

}  // namespace bootsim
