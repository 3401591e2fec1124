#include "tools/bootsim/run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/smbios.h"
#include "tools/bootsim/boot_report.h"
#include "tools/bootsim/driver_files.h"
#include "tools/bootsim/input_file.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/timeline_svg.h"

namespace bootsim {

namespace {

struct RunOptions {
  std::string machineFile;
  std::string nvramDir;
  bool nvramGiven = false;  // --nvram was given (perhaps with an empty name)
  bool efi = false;
  unsigned boots = 1;
  unsigned maxResets = 8;  // resets followed in a row before the run stops
  bool noReboot = false;
  bool json = false;
  bool trace = false;
  uint64_t failAlloc = 0;
  std::vector<std::string> failSetVariable;
  std::string smbiosDump;  // --smbios-dump: where the SMBIOS table is written after the boot
  std::string plot;        // --plot: where the timeline picture of the boot is written
  std::string flashOut;    // --flash-out: where the flash contents are written after the last boot
};

// Writes the flash contents; false with the reason.
bool FlashWrite(const std::vector<uint8_t> &flash, const std::string &file, std::string *error) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
  out.close();
  if (!out) return *error = "cannot write " + file, false;
  return true;
}

// Writes the machine's SMBIOS table as a dmidecode dump; false with the reason.
bool SmbiosDumpWrite(emu::Machine &m, const std::string &file, std::string *error) {
  const emu::SmbiosModel *smbios = emu::FindSmbios(m);
  if (smbios == nullptr) return *error = "the machine has no platform.smbios", false;
  const std::vector<uint8_t> dump = emu::SmbiosDump(smbios->Table());
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(dump.data()), static_cast<std::streamsize>(dump.size()));
  out.close();
  if (!out) return *error = "cannot write " + file + " (" + std::strerror(errno != 0 ? errno : EIO) + ")", false;
  return true;
}

// Adds both drivers in the order a firmware volume of this platform lists them: the image
// verification driver first, so that its security protocols judge every later image.
bool AddDrivers(emu::Machine &m, bool efi, std::string *error) {
  for (const char *name : {"ImageVerifyDriver", "BootSelectDriver"})
    if (!AddDriver(m, name, efi, error)) return false;
  return true;
}

// Why the --nvram directory cannot hold the variables written back after a boot, or empty. A
// missing directory is made after the boot, so its parent has to be there; checked before the boot
// so that a boot is not run whose variables would be lost.
std::string NvramProblem(const std::string &dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return "not a directory";
    if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
      return std::string("cannot be written (") + std::strerror(errno) + ")";
    return {};
  }
  if (errno != ENOENT) return std::string("cannot be read (") + std::strerror(errno) + ")";
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = std::filesystem::path(trimmed).parent_path().string();
  if (parent.empty()) parent = ".";
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "does not exist, and cannot be made: " + parent + " is not a directory";
  if (access(parent.c_str(), W_OK | X_OK) != 0)
    return "does not exist, and cannot be made in " + parent + " (" + std::strerror(errno) + ")";
  return {};
}

int Run(const RunOptions &opt) {
  // The description is read here, not by the description loader, so that a pipe (a shell's
  // process substitution) works and an endless device is refused.
  std::string text = emu::desc::DefaultMachineJson(), file = "<built-in>", dir = ".";
  if (!opt.machineFile.empty()) {
    std::string error;
    std::optional<std::vector<uint8_t>> bytes = ReadInputFile(opt.machineFile, &error);
    if (!bytes) {
      std::cerr << "bootsim: " << error << "\n";
      return kExitUsage;
    }
    text.assign(bytes->begin(), bytes->end());
    file = opt.machineFile;
    dir = emu::desc::DescriptionDirectory(file);
  }
  emu::desc::MachineDescription description;
  try {
    description = emu::desc::ParseMachineDescription(text, file, dir);
  } catch (const emu::desc::DescriptionError &e) {
    std::cerr << "bootsim: " << e.what() << "\n";
    return kExitUsage;
  }

  if (opt.nvramGiven && opt.nvramDir.empty()) {
    std::cerr << "bootsim: --nvram needs a directory name, it was given an empty one\n";
    return kExitUsage;
  }
  if (!opt.nvramDir.empty()) {
    if (std::string problem = NvramProblem(opt.nvramDir); !problem.empty()) {
      std::cerr << "bootsim: --nvram " << opt.nvramDir << ": " << problem << "\n";
      return kExitUsage;
    }
  }

  // The picture's file is opened before the boot, so that a boot is not run whose picture is lost.
  std::ofstream plot;
  if (!opt.plot.empty()) {
    plot.open(opt.plot, std::ios::binary | std::ios::trunc);
    if (!plot) {
      std::cerr << "bootsim: --plot " << opt.plot << ": cannot write the file (" << std::strerror(errno) << ")\n";
      return kExitUsage;
    }
  }

  // Consecutive boots, and the boot a reset starts, share one variable store: the --nvram
  // directory, or a private one that lives as long as this command.
  std::string nvram = opt.nvramDir;
  std::string scratch;
  if (nvram.empty() && (opt.boots > 1 || !opt.noReboot)) {
    // In $TMPDIR as every temporary file of a command line tool, else /tmp.
    const char *tmpdir = std::getenv("TMPDIR");
    const std::string base = tmpdir != nullptr && *tmpdir != 0 ? tmpdir : "/tmp";
    std::string tmpl = base + "/bootsim-nvram-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::cerr << "bootsim: cannot create a temporary variable directory in " << base << ": " << std::strerror(errno)
                << "\n";
      return kExitUsage;
    }
    scratch = nvram = tmpl;
  }

  // Each of the --boots starts from power-on; a boot that ends in a reset is followed by the
  // boot the reset starts, as a real machine does, until --max-resets in a row.
  std::vector<BootReport> reports;
  std::string stopReason;
  // The flash keeps what a boot wrote into the next boot, as the part does.
  std::optional<std::vector<uint8_t>> flash;
  int exitCode = kExitReturned;
  for (unsigned start = 1; start <= opt.boots && stopReason.empty(); start++) {
    for (unsigned resets = 0;; resets++) {
      emu::MachineConfig cfg;
      cfg.variableDir = nvram;
      if (opt.failAlloc != 0) cfg.faults.failNth = opt.failAlloc;
      for (const std::string &name : opt.failSetVariable)
        cfg.variables.failSetVariable.push_back(std::u16string(name.begin(), name.end()));
      auto machine = std::make_unique<emu::Machine>(cfg);
      try {
        emu::desc::ApplyMachineDescription(description, *machine);
      } catch (const emu::desc::DescriptionError &e) {
        std::cerr << "bootsim: " << e.what() << "\n";
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
        return kExitUsage;
      }
      if (emu::SpiFlashModel *part = emu::FindSpiFlash(*machine); part != nullptr && flash)
        part->flash = part->initial = *flash;
      std::string error;
      if (!AddDrivers(*machine, opt.efi, &error)) {
        std::cerr << "bootsim: " << error << "\n";
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
        return kExitUsage;
      }
      BootReport report =
          CollectBoot(*machine, description, static_cast<unsigned>(reports.size()) + 1, opt.efi, opt.trace);
      report.afterReset = resets > 0;
      if (const emu::SpiFlashModel *part = emu::FindSpiFlash(*machine)) flash = part->flash;
      exitCode = ExitCodeOf(report);
      if (!opt.smbiosDump.empty() && !SmbiosDumpWrite(*machine, opt.smbiosDump, &error)) {
        std::cerr << "bootsim: --smbios-dump " << opt.smbiosDump << ": " << error << "\n";
        if (!scratch.empty()) std::filesystem::remove_all(scratch);
        return kExitUsage;
      }
      const bool reset = report.outcome.kind == emu::OutcomeKind::kReset;
      reports.push_back(std::move(report));
      if (!reset) break;
      if (opt.noReboot) {
        stopReason = "the reset was not followed (--no-reboot)";
        break;
      }
      if (resets == opt.maxResets) {
        stopReason = "reset loop: the machine reset again after " + std::to_string(resets) +
                     " resets followed in a row (--max-resets " + std::to_string(opt.maxResets) + ")";
        break;
      }
    }
  }
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  if (!opt.flashOut.empty()) {
    std::string error;
    if (!flash) {
      std::cerr << "bootsim: --flash-out " << opt.flashOut << ": the machine has no spi_flash\n";
      return kExitUsage;
    }
    if (!FlashWrite(*flash, opt.flashOut, &error)) {
      std::cerr << "bootsim: --flash-out " << opt.flashOut << ": " << error << "\n";
      return kExitUsage;
    }
  }

  if (plot.is_open()) {
    const std::string svg = TimelineSvg(reports);
    plot.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    plot.close();
    if (!plot) {
      std::cerr << "bootsim: --plot " << opt.plot << ": cannot write the file\n";
      return kExitUsage;
    }
  }
  if (opt.json) {
    std::cout << JsonText(ReportJson(reports, opt.trace, stopReason)) << "\n";
  } else {
    for (const auto &r : reports) std::cout << ReportText(r, opt.trace);
    if (!stopReason.empty()) std::cout << "stopped: " << stopReason << "\n";
  }
  return exitCode;
}

// A count written in decimal digits, within [min, max]. The option library's own integer reading
// takes a leading 0 as octal and clamps a number past 64 bits to the largest; a count here must be
// the number that was typed, or refused.
CLI::Validator DecimalCount(uint64_t min, uint64_t max) {
  return CLI::Validator(
      [min, max](std::string &text) -> std::string {
        uint64_t value = 0;
        const char *end = text.data() + text.size();
        const auto [stop, ec] = std::from_chars(text.data(), end, value, 10);
        if (text.empty() || stop != end || ec != std::errc() || value < min || value > max)
          return "Value " + text + ": expected a decimal number from " + std::to_string(min) + " to " +
                 std::to_string(max);
        return {};
      },
      "in [" + std::to_string(min) + " - " + std::to_string(max) + "]");
}

}  // namespace

void AddRunCommand(CLI::App &app, int &exitCode) {
  auto opt = std::make_shared<RunOptions>();
  CLI::App *run = app.add_subcommand("run", "Boot a machine with both drivers and report what the firmware did");
  // Read (and refused with the errno text) by ReadInputFile.
  run->add_option("machine", opt->machineFile, "Machine description (JSON); the built-in laptop when omitted");
  CLI::Option *nvram = run->add_option(
      "--nvram", opt->nvramDir,
      "efivarfs-style directory of non-volatile variables: read before the boot, written back after (made when "
      "missing)");
  run->add_flag("--efi", opt->efi, "Run the firmware images (.efi) instead of the shared objects");
  run->add_option_function<std::string>(
         "--boots", [opt](const std::string &text) { opt->boots = static_cast<unsigned>(std::stoull(text)); },
         "Boot this many times in a row on the same variables")
      ->type_name("UINT")
      ->check(DecimalCount(1, 1000));
  run->add_option_function<std::string>(
         "--max-resets", [opt](const std::string &text) { opt->maxResets = static_cast<unsigned>(std::stoull(text)); },
         "Follow at most this many resets in a row into the next boot (default 8)")
      ->type_name("UINT")
      ->check(DecimalCount(0, 1000));
  CLI::Option *noReboot = run->add_flag("--no-reboot", opt->noReboot, "Stop at the first reset instead of booting again");
  noReboot->excludes(run->get_option("--max-resets"));
  run->add_option("--smbios-dump", opt->smbiosDump,
                  "Write the machine's SMBIOS table after the boot as dmidecode --dump-bin does (for dmidecode "
                  "--from-dump)")
      ->type_name("FILE");
  run->add_option("--plot", opt->plot,
                  "Write the boot as a timeline picture (SVG) on the virtual clock: one row per step, the status "
                  "codes and the outcome")
      ->type_name("FILE.svg");
  run->add_option("--flash-out", opt->flashOut,
                  "Write the SPI flash contents after the last boot (the part's bytes from offset 0)")
      ->type_name("FILE");
  run->add_flag("--json", opt->json, "Print one JSON document instead of the report");
  run->add_flag("--trace", opt->trace, "Include every service call in the report");
  run->add_option_function<std::string>(
         "--fail-alloc", [opt](const std::string &text) { opt->failAlloc = std::stoull(text); },
         "Fail the N-th memory allocation of the run (fault injection)")
      ->type_name("UINT")
      ->check(DecimalCount(1, UINT64_MAX));
  run->add_option_function<std::string>(
         "--fail-set-variable",
         [opt](const std::string &name) { opt->failSetVariable.push_back(name); },
         "Refuse every SetVariable of this variable name, as a full store does (fault injection; repeatable)")
      ->type_name("NAME")
      ->check([](const std::string &name) -> std::string {
        if (name.empty()) return "a variable name cannot be empty";
        for (unsigned char c : name)
          if (c < 0x20 || c > 0x7e) return "give the variable name in printable ASCII";
        return "";
      })
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  run->callback([opt, nvram, &exitCode]() {
    opt->nvramGiven = nvram->count() > 0;
    exitCode = Run(*opt);
  });
}

}  // namespace bootsim
