// Image measurement: hands each non-firmware image, and before it the partition table of the
// disk it comes from, to the platform's ImageMeasureProtocol.
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "image_verify/authenticode_hash.h"
#include "image_verify/security_handlers.h"
#include "uefi/protocol/image_measure.h"

namespace {

// The platform setting that offers partition tables for measurement without EFI_TCG_PROTOCOL.
constexpr UINTN kPcdMeasureGptWithoutTcg = 505;

MODULE_STATE IMAGE_MEASURE_PROTOCOL *gImageMeasure;

bool TcgPresent() {
  VOID *Tcg = nullptr;
  return !EFI_ERROR(BootServices()->LocateProtocol(&gEfiTcgProtocolGuid, nullptr, &Tcg)) && Tcg != nullptr;
}

// Offers the partition table of the disk in Path to the measurement service: each hard drive
// node in turn is made the end of a copy of the path; the first disk with Block I/O whose
// partition table the service takes ends the search.
void MeasurePartitionTable(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  EFI_DEVICE_PATH_PROTOCOL *Copy = DevPathDuplicate(Path);
  if (Copy == nullptr) return;
  for (EFI_DEVICE_PATH_PROTOCOL *Node = Copy; !DevPathIsEnd(Node); Node = DevPathNextNode(Node)) {
    if (DevPathNodeType(Node) != MEDIA_DEVICE_PATH || DevPathNodeSubType(Node) != MEDIA_HARDDRIVE_DP) continue;
    // A proper End Entire node in place of the hard drive node (its length is restored below).
    const UINTN Length = DevPathNodeLength(Node);
    Node->Type = END_DEVICE_PATH_TYPE;
    Node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    DevPathSetNodeLength(Node, sizeof(EFI_DEVICE_PATH_PROTOCOL));
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Copy;
    EFI_HANDLE Disk = nullptr;
    const bool Taken = !EFI_ERROR(BootServices()->LocateDevicePath(&gEfiBlockIoProtocolGuid, &Remaining, &Disk)) &&
                       Disk != nullptr && !EFI_ERROR(gImageMeasure->MeasureGpt(Copy));
    Node->Type = MEDIA_DEVICE_PATH;
    Node->SubType = MEDIA_HARDDRIVE_DP;
    DevPathSetNodeLength(Node, Length);
    if (Taken) break;
  }
  PoolFree(Copy);
}

}  // namespace

EFI_STATUS EFIAPI MeasureImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                      VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (void)AuthenticationStatus;
  (void)BootPolicy;
  if (gImageMeasure == nullptr) {
    IMAGE_MEASURE_PROTOCOL *Measure = nullptr;
    if (EFI_ERROR(BootServices()->LocateProtocol(&gImageMeasureProtocolGuid, nullptr,
                                                 reinterpret_cast<VOID **>(&Measure))) ||
        Measure == nullptr)
      return EFI_SUCCESS;
    gImageMeasure = Measure;
  }

  IMAGE_FILE_HANDLE File;
  IMAGE_CONTEXT Context;
  EFI_STATUS Status = ValidateImageBuffer(FileBuffer, FileSize, &File, &Context);
  if (EFI_ERROR(Status)) return Status;

  if (DevicePath != nullptr && ClassifyImageOrigin(DevicePath) == IMAGE_ORIGIN_FIRMWARE) return EFI_SUCCESS;

  EFI_DEVICE_PATH_PROTOCOL *PathCopy = DevPathDuplicate(DevicePath);
  if (PathCopy != nullptr && (TcgPresent() || PcdBoolGet(kPcdMeasureGptWithoutTcg))) MeasurePartitionTable(PathCopy);
  gImageMeasure->MeasurePeImage(0, FileBuffer, FileSize, Context.ImageAddress, Context.ImageType, 0, PathCopy);
  PoolFree(PathCopy);
  return EFI_SUCCESS;
}
