// The framework ACPI S3 save protocol of the platform: GetLegacyMemorySize answers the configured
// size, S3Save records each call (its address and when it came) and answers the configured status.
#pragma once
#include <cstddef>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/acpi_s3_save.h"

namespace emu {

class Machine;

struct S3SaveConfig {
  UINTN legacyMemorySize = 0x8000;
  EFI_STATUS saveStatus = EFI_SUCCESS;
};

struct S3SaveModel {
  EFI_ACPI_S3_SAVE_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  S3SaveConfig config;
  EFI_HANDLE handle = nullptr;
  std::vector<void *> saves;      // LegacyMemoryAddress of each S3Save call
  std::vector<size_t> saveTrace;  // trace length when each call came
};

S3SaveModel *AddS3Save(Machine &m, const S3SaveConfig &cfg = {});

}  // namespace emu
