#include "boot_select/options/launch.h"

#include "boot_select/context/boot_state.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/status_code.h"

namespace {

constexpr UINT32 kReadyToBootProgress = EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT;
static_assert(kReadyToBootProgress == 0x03051001, "progress code of a boot attempt");

#pragma pack(push, 1)
// A media file path node holding the removable-media default file name.
struct REMOVABLE_FILE_NODE {
  EFI_DEVICE_PATH_PROTOCOL Header;
  CHAR16 Name[sizeof(REMOVABLE_MEDIA_FILE_NAME) / sizeof(CHAR16)];
};
// The built-in image device: one media vendor node and End Entire.
struct BUILTIN_IMAGE_PATH {
  VENDOR_DEVICE_PATH Vendor;
  EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)
static_assert(sizeof(REMOVABLE_FILE_NODE) == 48, "removable-media file node");
static_assert(sizeof(BUILTIN_IMAGE_PATH) == 24, "built-in image device path");

constexpr BUILTIN_IMAGE_PATH kBuiltinImagePath = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gBuiltinImageMediaGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The interfaces installed by step 46 (filled there).
MODULE_STATE EFI_LOAD_FILE_PROTOCOL gBuiltinLoadFile;
MODULE_STATE BUILTIN_IMAGE_PATH gBuiltinPath;

// Hard drive node fields compared when a short-form path is expanded.
constexpr UINTN kHdPartitionNumber = offsetof(HARDDRIVE_DEVICE_PATH, PartitionNumber);
constexpr UINTN kHdSignature = offsetof(HARDDRIVE_DEVICE_PATH, Signature);
constexpr UINTN kHdSignatureType = offsetof(HARDDRIVE_DEVICE_PATH, SignatureType);
static_assert(kHdPartitionNumber == 4 && kHdSignature == 24 && kHdSignatureType == 41, "hard drive node layout");

bool IsHardDriveNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return DevPathNodeType(Node) == MEDIA_DEVICE_PATH && DevPathNodeSubType(Node) == MEDIA_HARDDRIVE_DP &&
         DevPathNodeLength(Node) >= sizeof(HARDDRIVE_DEVICE_PATH);
}

// LoadImage with boot policy TRUE and this driver as parent. An image refused with
// EFI_SECURITY_VIOLATION is loaded but may never start: it is unloaded again at once.
EFI_STATUS BootImageLoad(EFI_DEVICE_PATH_PROTOCOL *Path, EFI_HANDLE *Image) {
  *Image = nullptr;
  EFI_STATUS Status = BootServices()->LoadImage(TRUE, DriverImageHandle(), Path, nullptr, 0, Image);
  if (Status == EFI_SECURITY_VIOLATION && *Image != nullptr) BootServices()->UnloadImage(*Image);
  if (EFI_ERROR(Status)) *Image = nullptr;
  return Status;
}

}  // namespace

EFI_STATUS BootAttemptAnnounce(UINT16 OptionNumber) {
  if (OptionNumber != BOOT_OPTION_NUMBER_NONE)
    RuntimeServices()->SetVariable(u"BootCurrent", &gEfiGlobalVariableGuid,
                                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                   sizeof(OptionNumber), &OptionNumber);
  EFI_EVENT ReadyToBoot = nullptr;
  if (!EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                               &gEfiEventReadyToBootGuid, &ReadyToBoot))) {
    BootServices()->SignalEvent(ReadyToBoot);
    BootServices()->CloseEvent(ReadyToBoot);
  }
  return ReportProgressCode(kReadyToBootProgress);
}

EFI_DEVICE_PATH_PROTOCOL *PartitionForHardDrive(const EFI_DEVICE_PATH_PROTOCOL *HardDrive) {
  if (HardDrive == nullptr || !IsHardDriveNode(HardDrive)) return nullptr;
  const auto *Wanted = reinterpret_cast<const UINT8 *>(HardDrive);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &Count, &Handles)) ||
      Handles == nullptr)
    return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Found = nullptr;
  for (UINTN i = 0; i < Count && Found == nullptr; i++) {
    VOID *BlockIo = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiBlockIoProtocolGuid, &BlockIo)) ||
        BlockIo == nullptr)
      continue;
    const EFI_BLOCK_IO_MEDIA *Media = static_cast<EFI_BLOCK_IO_PROTOCOL *>(BlockIo)->Media;
    if (Media == nullptr || !Media->LogicalPartition) continue;
    VOID *Path = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr)
      continue;
    const EFI_DEVICE_PATH_PROTOCOL *Last = DevPathLastNode(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path));
    if (Last == nullptr || !IsHardDriveNode(Last)) continue;
    const auto *Have = reinterpret_cast<const UINT8 *>(Last);
    if (MemCompare(Have + kHdPartitionNumber, Wanted + kHdPartitionNumber, sizeof(UINT32)) == 0 &&
        Have[kHdSignatureType] == Wanted[kHdSignatureType] &&
        MemCompare(Have + kHdSignature, Wanted + kHdSignature, 16) == 0)
      Found = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path);
  }
  PoolFree(Handles);
  return Found;
}

EFI_STATUS HardDrivePathExpand(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_DEVICE_PATH_PROTOCOL **Partition,
                               EFI_DEVICE_PATH_PROTOCOL **Expanded) {
  if (Partition != nullptr) *Partition = nullptr;
  if (Expanded == nullptr) return EFI_INVALID_PARAMETER;
  *Expanded = nullptr;
  if (DevicePath == nullptr || !IsHardDriveNode(DevicePath)) return EFI_NOT_FOUND;
  EFI_DEVICE_PATH_PROTOCOL *Found = PartitionForHardDrive(DevicePath);
  if (Found == nullptr) return EFI_NOT_FOUND;
  if (Partition != nullptr) *Partition = Found;
  *Expanded = DevPathAppend(Found, DevPathNextNode(DevicePath));
  return *Expanded != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS LaunchUefiOption(EFI_DEVICE_PATH_PROTOCOL *DevicePath, UINT16 OptionNumber, VOID *OptionalData,
                            UINT32 OptionalDataSize) {
  if (DevicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Image = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Tried = DevicePath;
  EFI_STATUS Status = BootImageLoad(Tried, &Image);

  // A short-form path: the full path of the partition that carries the hard drive node's
  // partition, followed by the nodes that followed the hard drive node (the file of an OS loader
  // usually). The fallback below then looks for the default file on the partition itself.
  if (EFI_ERROR(Status) && IsHardDriveNode(DevicePath)) {
    EFI_DEVICE_PATH_PROTOCOL *Partition = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Expanded = nullptr;
    EFI_STATUS Expand = HardDrivePathExpand(DevicePath, &Partition, &Expanded);
    if (Partition != nullptr) {
      Tried = Partition;
      Status = EFI_ERROR(Expand) ? Expand : BootImageLoad(Expanded, &Image);
      PoolFree(Expanded);
    }
  }

  // Removable media: the default file on the device tried last.
  if (EFI_ERROR(Status)) {
    REMOVABLE_FILE_NODE Node;
    Node.Header.Type = MEDIA_DEVICE_PATH;
    Node.Header.SubType = MEDIA_FILEPATH_DP;
    DevPathSetNodeLength(&Node.Header, sizeof(Node));
    MemCopy(Node.Name, REMOVABLE_MEDIA_FILE_NAME, sizeof(Node.Name));
    EFI_DEVICE_PATH_PROTOCOL *Fallback = DevPathAppendNode(Tried, &Node.Header);
    if (Fallback == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = BootImageLoad(Fallback, &Image);
    PoolFree(Fallback);
    if (EFI_ERROR(Status)) return Status;
  }

  VOID *Interface = nullptr;
  Status = BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Interface);
  if (EFI_ERROR(Status)) return Status;
  if (Interface == nullptr) return EFI_NOT_FOUND;
  auto *Loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Interface);
  if (Loaded->ImageCodeType != EfiLoaderCode) return EFI_UNSUPPORTED;
  if (OptionalDataSize != 0) {
    Loaded->LoadOptionsSize = OptionalDataSize;
    Loaded->LoadOptions = OptionalData;
  }
  BootAttemptAnnounce(OptionNumber);
  Status = BootServices()->StartImage(Image, nullptr, nullptr);
  // The options lie in the caller's buffer, which it reuses and frees once this returns. An
  // image still loaded now (one that did not run, or a hand-off that came back) must not keep
  // pointing there; an image that exited is gone with its protocol, so it is looked up again.
  if (OptionalDataSize != 0) {
    VOID *Still = nullptr;
    if (!EFI_ERROR(BootServices()->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, &Still)) && Still != nullptr) {
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Still)->LoadOptionsSize = 0;
      static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Still)->LoadOptions = nullptr;
    }
  }
  return Status;
}

EFI_STATUS EFIAPI BuiltinImageLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN,
                                       UINTN *BufferSize, VOID *Buffer) {
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  EFI_GUID File = gBuiltinShellFileGuid;
  if (FilePath != nullptr && !DevPathIsEndType(FilePath)) {
    if (DevPathNodeType(FilePath) != MEDIA_DEVICE_PATH || DevPathNodeSubType(FilePath) != MEDIA_PIWG_FW_FILE_DP ||
        DevPathNodeLength(FilePath) < sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH))
      return EFI_INVALID_PARAMETER;
    MemCopy(&File, reinterpret_cast<const UINT8 *>(FilePath) + sizeof(EFI_DEVICE_PATH_PROTOCOL), sizeof(File));
  }
  UINTN VolumeCount = 0;
  EFI_HANDLE *Volumes = FirmwareVolumeHandles(&VolumeCount);
  if (VolumeCount == 0 || Volumes == nullptr) return EFI_NOT_FOUND;

  // A size query still hands the volume a buffer, so that it reports the size instead of
  // allocating one; with a size of 0 nothing is written to it.
  UINT8 Dummy = 0;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN i = 0; i < VolumeCount; i++) {
    VOID *Interface = nullptr;
    Status = BootServices()->HandleProtocol(Volumes[i], &gEfiFirmwareVolume2ProtocolGuid, &Interface);
    if (EFI_ERROR(Status)) continue;
    if (Interface == nullptr) {
      Status = EFI_NOT_FOUND;
      continue;
    }
    auto *Volume = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(Interface);
    VOID *Target = Buffer != nullptr ? Buffer : &Dummy;
    UINTN Size = *BufferSize;
    UINT32 Authentication = 0;
    Status = Volume->ReadSection(Volume, &File, EFI_SECTION_PE32, 0, &Target, &Size, &Authentication);
    if (EFI_ERROR(Status)) continue;
    *BufferSize = Size;
    return Status == EFI_WARN_BUFFER_TOO_SMALL ? EFI_BUFFER_TOO_SMALL : Status;
  }
  return Status;
}

const EFI_DEVICE_PATH_PROTOCOL *BuiltinImageDevicePath(void) { return &kBuiltinImagePath.Vendor.Header; }

void BuiltinLoadFileStep(void) {
  gBuiltinLoadFile.LoadFile = BuiltinImageLoadFile;
  MemCopy(&gBuiltinPath, &kBuiltinImagePath, sizeof(gBuiltinPath));
  EFI_HANDLE Handle = nullptr;
  BootServices()->InstallMultipleProtocolInterfaces(&Handle, &gEfiLoadFileProtocolGuid, &gBuiltinLoadFile,
                                                    &gEfiDevicePathProtocolGuid, &gBuiltinPath,
                                                    static_cast<VOID *>(nullptr));
}
