// The ACPI S3 save protocol (see s3_save.h).
#include "emulator/platform/s3_save.h"

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"

namespace emu {
namespace {

// Works because protocol is the first member of S3SaveModel, so both have the same address. This
// must therefore be the interface that AddS3Save installed.
S3SaveModel *S3Of(EFI_ACPI_S3_SAVE_PROTOCOL *This) { return reinterpret_cast<S3SaveModel *>(This); }

EFI_STATUS EFIAPI GetLegacyMemorySize(EFI_ACPI_S3_SAVE_PROTOCOL *This, UINTN *Size) {
  Call call(TraceKind::kProtocol, "AcpiS3Save.GetLegacyMemorySize", "");
  if (Size == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  *Size = S3Of(This)->config.legacyMemorySize;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI S3Save(EFI_ACPI_S3_SAVE_PROTOCOL *This, VOID *LegacyMemoryAddress) {
  S3SaveModel &s = *S3Of(This);
  Call call(TraceKind::kProtocol, "AcpiS3Save.S3Save", s.machine->Sym(LegacyMemoryAddress));
  // saves and saveTrace grow together: index i in both belongs to the same call. The call is kept
  // even when the configured status is an error.
  s.saves.push_back(LegacyMemoryAddress);
  s.saveTrace.push_back(s.machine->GetTrace().Entries().size());
  return call.Ret(s.config.saveStatus);
}

}  // namespace

// Returns the model so that the caller can read the recorded calls from it later.
S3SaveModel *AddS3Save(Machine &m, const S3SaveConfig &cfg) {
  auto *s = m.Make<S3SaveModel>();
  s->machine = &m;
  s->config = cfg;
  s->protocol.GetLegacyMemorySize = GetLegacyMemorySize;
  s->protocol.S3Save = S3Save;
  m.Install(&s->handle, gAcpiS3SaveProtocolGuid, &s->protocol);
  return s;
}

// ---- Description section "platform.acpi_s3_save" ------------------------------------------------

namespace {

S3SaveConfig ReadS3SaveSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"legacy_memory_size"});
  S3SaveConfig c;
  // An absent field keeps the struct's default of 0x8000. saveStatus has no field here, so a
  // machine built from a description answers EFI_SUCCESS to S3Save.
  c.legacyMemorySize = static_cast<UINTN>(n.UintOr("legacy_memory_size", c.legacyMemorySize, 0xFFFFFFFF));
  return c;
}

void ApplyS3SaveSection(const S3SaveConfig &c, Machine &m, const desc::MachineDescription &) { AddS3Save(m, c); }

[[maybe_unused]] const bool kS3SaveSection = desc::RegisterModelSection<S3SaveConfig>(
    "platform.acpi_s3_save", desc::SectionOrder::kPlatform, ReadS3SaveSection, ApplyS3SaveSection);

}  // namespace

}  // namespace emu
