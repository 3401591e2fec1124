// Loader for PE32+ x64 UEFI images (PE/COFF, UEFI 2.10 section 2.1.1): header checks that never
// read outside the file, sections mapped at their alignment in executable memory, base
// relocations applied (DIR64 and the other generic types), the HII package list taken from the
// resource section.
//
// The emulator's LoadImage calls Load for a buffer that starts with "MZ"; the image then lives at
// out.base until Unload. Load never throws and never reads outside [data, data + size).
//
// Running the image: Load registers the mapping with the instruction trap (cpu_trap.h), so the
// privileged instructions, port I/O and MMIO window accesses the image makes are carried out on the
// hardware bus the emulator publishes. `entry` is a small thunk beside the image that attaches that
// bus (found in the system table's configuration tables) to the image's trap registration and
// then calls the image's own entry point (`imageEntry`), so calling `entry` as any
// EFI_IMAGE_ENTRY_POINT is all a caller does; each image's hardware access then goes to the bus of
// the machine that started it.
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

// Largest SizeOfImage the loader maps: half the default machine memory, room for an operating
// system image with its initial file system inside. A larger image is refused as one a machine
// has no memory for (EFI_OUT_OF_RESOURCES), not as a malformed one.
inline constexpr uint32_t kMaxImageSize = 256u << 20;

struct Section {
  std::string name;          // up to 8 characters, NUL padding dropped
  uint32_t virtualAddress;   // RVA
  uint32_t virtualSize;      // bytes the section spans in memory
  uint32_t rawSize;          // bytes copied from the file
  uint32_t characteristics;  // IMAGE_SCN_* flags
};

struct LoadedPe {
  uint8_t *base = nullptr;     // the image in memory, aligned to its SectionAlignment (at least a page)
  size_t imageSize = 0;        // SizeOfImage
  size_t mappedSize = 0;       // bytes mapped from base: SizeOfImage rounded up to pages
  uint16_t machine = 0;        // IMAGE_FILE_MACHINE_*
  uint16_t subsystem = 0;      // kSubsystemEfi*
  uint64_t preferredBase = 0;  // ImageBase from the optional header
  uint32_t entryRva = 0;       // AddressOfEntryPoint
  EFI_IMAGE_ENTRY_POINT entry = nullptr;       // the binding thunk; call this
  EFI_IMAGE_ENTRY_POINT imageEntry = nullptr;  // base + AddressOfEntryPoint
  uint32_t relocationsApplied = 0;  // DIR64 fixups written
  std::vector<Section> sections;
  // The first resource of type "HII" (first name, first language), copied out of the image; empty
  // when the image carries none or its resource directory is malformed (the image still loads).
  std::vector<uint8_t> hiiPackageList;
  // The same package list where it sits inside the mapped image (nullptr when absent). UEFI installs
  // EFI_HII_PACKAGE_LIST_PROTOCOL with this pointer as its interface.
  const void *hiiPackageListInImage = nullptr;
  // Loaded-copy instrumentation: offsets of the processor pause sites replaced by a trapping
  // instruction so that the emulator's clock sees each pause (see cpu_trap.h).
  std::vector<uint32_t> pauseSites;
  // Raw mapping bookkeeping for Unload (the region handed to mmap, with alignment slack).
  void *mapping = nullptr;
  size_t mappingSize = 0;
};

// The memory types an image's code and data take from its subsystem (UEFI 2.10, LoadImage):
// application -> LoaderCode/LoaderData, boot-service driver -> BootServicesCode/Data, runtime
// driver -> RuntimeServicesCode/Data. Returns false for any other subsystem.
bool MemoryTypesForSubsystem(uint16_t subsystem, EFI_MEMORY_TYPE &code, EFI_MEMORY_TYPE &data);

// Checks and maps the image. EFI_LOAD_ERROR for a malformed or truncated file, EFI_UNSUPPORTED for
// a well-formed image this machine cannot run (PE32 header, a machine other than x64, a subsystem
// that is not a UEFI one), EFI_OUT_OF_RESOURCES when SizeOfImage is above kMaxImageSize or mapping
// fails. On failure `out` is left empty (nothing mapped) and LastError() tells why.
EFI_STATUS Load(const uint8_t *data, size_t size, LoadedPe &out);

// Checks the headers only (no mapping): the status Load would give for the headers, and on success
// the machine and subsystem. For callers that must classify an image before deciding to load it.
EFI_STATUS Inspect(const uint8_t *data, size_t size, uint16_t &machine, uint16_t &subsystem);

// Calls the image's entry point with the Microsoft x64 convention, after attaching the hardware
// bus found in SystemTable's configuration tables to the image (what `entry` does).
EFI_STATUS CallEntry(const LoadedPe &img, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Releases the mapping and the trap registration; `img` is left empty. Safe on an empty LoadedPe.
void Unload(LoadedPe &img);

// A short text for the last refusal of Load on this thread (for traces and diagnostics).
const char *LastError();

}  // namespace emu::pe
