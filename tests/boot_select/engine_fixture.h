// Test fixture of the boot selection driver's frame: a machine with the driver linked
// statically and its module state fresh, either bound for direct calls into driver code or
// booted through its module entry and Entry.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "boot_select/engine/module_entry.h"
#include "uefi/pi/firmware_volume.h"

namespace enginetest {

inline std::vector<uint8_t> Bytes(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}
template <class T>
std::vector<uint8_t> BytesOf(const T &v) {
  return Bytes(&v, sizeof(v));
}

// A firmware volume protocol that holds no files: its read members answer EFI_NOT_FOUND (a
// volume whose members are NULL is no protocol firmware could be given).
inline EFI_STATUS EFIAPI EmptyVolumeReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, VOID **, UINTN *,
                                             EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI EmptyVolumeReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *,
                                                EFI_SECTION_TYPE, UINTN, VOID **, UINTN *, UINT32 *) {
  return EFI_NOT_FOUND;
}
inline EFI_STATUS EFIAPI EmptyVolumeNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, VOID *, EFI_FV_FILETYPE *,
                                             EFI_GUID *, EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  return EFI_NOT_FOUND;
}
inline EFI_FIRMWARE_VOLUME2_PROTOCOL EmptyVolume() {
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv{};
  fv.ReadFile = EmptyVolumeReadFile;
  fv.ReadSection = EmptyVolumeReadSection;
  fv.GetNextFile = EmptyVolumeNextFile;
  return fv;
}

class EngineMachine {
 public:
  explicit EngineMachine(emu::MachineConfig cfg = {}) : m(std::move(cfg)) { ModuleStateReset(); }

  // Binds the service tables for direct calls into driver code (no module entry).
  void Bind() {
    image = m.AddTestImage("BootSelectDriver");
    HwBind(m.SystemTable());
    ServicesBind(image, m.SystemTable());
  }

  // Publishes the HOB list as built so far (after HOBs were added to a bound machine).
  void PublishHobs() { m.SetConfigurationTable(gEfiHobListGuid, m.Hobs().Build()); }

  // Dispatches the driver (module entry) and calls Entry.
  emu::RunResult Boot() {
    m.OnBeforeRun([] { ModuleStateReset(); });
    m.AddNativeDriver("BootSelectDriver", BootSelectDriverEntry);
    return m.Run();
  }

  // Trace entries of one service whose arguments mention `text`.
  size_t CallsWith(const std::string &service, const std::string &text) const {
    size_t n = 0;
    for (const emu::TraceEntry *e : const_cast<emu::Machine &>(m).GetTrace().Calls(service))
      if (e->args.find(text) != std::string::npos) n++;
    return n;
  }

  emu::Machine m;
  EFI_HANDLE image = nullptr;
};

}  // namespace enginetest
