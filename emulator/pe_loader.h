// Loader for PE32+ x64 UEFI images (PE/COFF 11, UEFI 2.10 section 2.1.1): header checks that
// never read outside the file, sections mapped at their alignment in executable memory, DIR64
// base relocations applied, the HII package list taken from the resource section.
//
// The emulator's LoadImage calls Load for a buffer that starts with "MZ"; the image then lives
// at out.base until Unload. Load never throws and never reads outside [data, data + size).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu::pe {

// PE/COFF machine types and UEFI subsystems the loader knows by name.
inline constexpr uint16_t kMachineI386 = 0x014c;
inline constexpr uint16_t kMachineX64 = 0x8664;
inline constexpr uint16_t kMachineArm64 = 0xaa64;
inline constexpr uint16_t kSubsystemEfiApplication = 10;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;

struct Section {
  std::string name;          // up to 8 characters, NUL padding dropped
  uint32_t virtualAddress;   // RVA
  uint32_t virtualSize;      // bytes mapped (at least the raw data copied)
  uint32_t rawSize;          // bytes copied from the file
  uint32_t characteristics;  // IMAGE_SCN_* flags
};

struct LoadedPe {
  uint8_t *base = nullptr;     // mapping of the image, SizeOfImage bytes rounded up to pages
  size_t imageSize = 0;        // SizeOfImage
  size_t mappedSize = 0;       // bytes of the mapping (page-rounded, includes alignment slack)
  uint16_t machine = 0;        // IMAGE_FILE_MACHINE_*
  uint16_t subsystem = 0;      // kSubsystemEfi*
  uint64_t preferredBase = 0;  // ImageBase from the optional header
  uint32_t entryRva = 0;       // AddressOfEntryPoint
  EFI_IMAGE_ENTRY_POINT entry = nullptr;
  uint32_t relocationsApplied = 0;  // DIR64 fixups written
  std::vector<Section> sections;
  // The resource of type "HII" (first name/language found), copied out of the image; empty when
  // the image carries none.
  std::vector<uint8_t> hiiPackageList;
  // Raw mapping bookkeeping for Unload (the region handed to mmap).
  void *mapping = nullptr;
  size_t mappingSize = 0;
};

// The memory types an image's code and data take from its subsystem (UEFI 2.10, LoadImage):
// application -> LoaderCode/LoaderData, boot-service driver -> BootServicesCode/Data, runtime
// driver -> RuntimeServicesCode/Data. Returns false for any other subsystem.
bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE &code, EFI_MEMORY_TYPE &data);

// Checks and maps the image. EFI_LOAD_ERROR for a malformed or truncated file, EFI_UNSUPPORTED
// for a well-formed image this machine cannot run (PE32 header, a machine other than x64, a
// subsystem that is not a UEFI one), EFI_OUT_OF_RESOURCES when mapping fails. On failure `out`
// is left empty (nothing mapped).
EFI_STATUS Load(const uint8_t *data, size_t size, LoadedPe &out);

// Releases the mapping; `img` is left empty. Safe on an empty LoadedPe.
void Unload(LoadedPe &img);

// A short text for the last refusal of Load on this thread (for traces and diagnostics).
const char *LastError();

}  // namespace emu::pe
