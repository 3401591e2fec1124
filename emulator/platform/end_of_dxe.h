// The platform pieces the end of DXE talks to: the framework ACPI S3 save protocol, and the SMM
// side of the platform, which watches the End-of-DXE event group and locks SMRAM when the
// DXE-SMM ready-to-lock protocol is installed.
#pragma once
#include <cstddef>
#include <cstdint>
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

// What the SMM side saw, in trace positions (the trace length when each thing happened).
struct SmmLockModel {
  Machine *machine = nullptr;
  EFI_EVENT endOfDxeEvent = nullptr;
  EFI_EVENT lockEvent = nullptr;
  void *lockRegistration = nullptr;
  size_t endOfDxeCount = 0;
  size_t lockCount = 0;
  size_t endOfDxeTrace = 0;
  size_t lockTrace = 0;
  bool locked = false;
};

// Registers the SMM side's End-of-DXE group member and ready-to-lock notification.
SmmLockModel *AddSmmLockWatcher(Machine &m);

}  // namespace emu
