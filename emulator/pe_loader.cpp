// PE32+ image loader (see pe_loader.h). Provisional: refuses every image until the mapping code
// lands, so callers can link against the interface.
#include "emulator/pe_loader.h"

namespace emu::pe {

bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE &code, EFI_MEMORY_TYPE &data) {
  switch (subsystem) {
    case kSubsystemEfiApplication: code = EfiLoaderCode; data = EfiLoaderData; return true;
    case kSubsystemEfiBootServiceDriver: code = EfiBootServicesCode; data = EfiBootServicesData; return true;
    case kSubsystemEfiRuntimeDriver: code = EfiRuntimeServicesCode; data = EfiRuntimeServicesData; return true;
    default: return false;
  }
}

EFI_STATUS Load(const uint8_t *, size_t, LoadedPe &out) {
  out = LoadedPe{};
  return EFI_UNSUPPORTED;
}

void Unload(LoadedPe &img) { img = LoadedPe{}; }

const char *LastError() { return "PE loading not available yet"; }

}  // namespace emu::pe
