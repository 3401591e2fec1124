// Firmware volumes as a DXE core publishes them: on the handle of a firmware volume device of
// the storage model (its bytes, device path and EFI_FIRMWARE_VOLUME2_PROTOCOL),
// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL with ParentHandle (the volume a volume was extracted from),
// GetPhysicalAddress (the volume header's address), the block map and reads; and the HOBs that
// report volumes to the DXE phase. Volumes extracted from a file of another volume come in both
// forms a platform has: extracted by the DXE core (the block protocol names the parent handle) or
// extracted before DXE (FV, FV2 and FV3 HOBs name the parent volume and the file, no parent
// handle).
//
// A DXE core installs the block protocol before the volume protocol; the storage model installs
// EFI_FIRMWARE_VOLUME2_PROTOCOL when it creates the handle, so once the block protocol is there
// the volume protocol is reinstalled, and firmware watching for volumes sees each volume whole.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/storage/firmware_volume.h"
#include "uefi/uefi.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/protocol/firmware_volume_block.h"

namespace emu {

class Machine;

struct FvBlockDevice {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  FirmwareVolumeDevice *volume = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<EFI_FV_BLOCK_MAP_ENTRY> blockMap;  // runs of blocks, without the closing entry
  std::vector<FvBlockDevice *> children;         // block devices of the nested volumes
  EFI_STATUS physicalAddressStatus = EFI_SUCCESS;  // what GetPhysicalAddress answers (fault knob)
  uint64_t reads = 0;

  uint64_t Base() const { return reinterpret_cast<uintptr_t>(volume->Base()); }
  uint64_t Length() const { return volume->Length(); }
  const std::optional<EFI_GUID> &Name() const { return volume->Name(); }
  const DevicePath &Path() const { return volume->devicePath; }
};

// Installs the block protocol on a volume and, recursively, on its nested volumes (whose
// ParentHandle is the volume's handle).
FvBlockDevice *AddFirmwareVolumeBlock(Machine &m, FirmwareVolumeDevice &volume);

// Which HOBs report a volume to the DXE phase.
enum class FvHobs {
  kNone,       // a volume the DXE core found itself
  kFv,         // an FV HOB (type 5): a volume on flash
  kExtracted,  // FV, FV2 and FV3 HOBs: extracted before DXE from originFile of originVolume
  kFv2Only,    // FV and FV2 HOBs, without the FV3 HOB (a phase that reports no FV3 HOB)
};

struct PlatformVolumeConfig {
  FvHobs hobs = FvHobs::kFv;
  EFI_GUID originVolume{};            // kExtracted, kFv2Only: the volume it came from
  EFI_GUID originFile{};              // ... and the file of that volume
  bool originExtractedFlag = true;    // the FV3 HOB's ExtractedFv
  uint32_t authenticationStatus = 0;  // the FV3 HOB's AuthenticationStatus
  // Publish the volumes inside firmware volume image files of this one (DXE extraction). Leave
  // off for a parent whose inner volumes were extracted before DXE.
  bool publishNested = true;
};

// A volume as the DXE core publishes it at start: the storage model's device, its HOBs (the HOB
// list is published again) and the block protocol on it and on its nested volumes. Throws
// std::invalid_argument for bytes that are not a firmware volume.
FvBlockDevice *AddPlatformVolume(Machine &m, const std::vector<uint8_t> &bytes, PlatformVolumeConfig cfg = {});
FvBlockDevice *AddPlatformVolume(Machine &m, const FvDescription &fv, PlatformVolumeConfig cfg = {});

// The bytes of the first firmware volume image section of file `file` in a volume. Throws
// std::invalid_argument when there is no such file or section.
std::vector<uint8_t> VolumeInFile(const FirmwareVolumeDevice &volume, const EFI_GUID &file);

// The volume in file `file` of `parent`, extracted before DXE: published with FV, FV2 and FV3
// HOBs naming the parent volume (which must have a name) and the file, and no parent handle.
FvBlockDevice *AddVolumeExtractedBeforeDxe(Machine &m, const FvBlockDevice &parent, const EFI_GUID &file,
                                           PlatformVolumeConfig cfg = {});

// The block device of the volume the DXE core extracted from file `file` of `parent`; nullptr
// when the parent has none.
FvBlockDevice *NestedVolume(const FvBlockDevice &parent, const EFI_GUID &file);

}  // namespace emu
