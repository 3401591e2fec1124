/*
 * Puts its own SetImage into the first firmware management instance whose leading descriptor
 * carries the BIOS image type, so that a later update call validates the package and runs it only
 * if that succeeded. BiosGuardFmpHookStep walks the handles and stops at the first match.
 * BiosGuardSetImage does not ask whether BIOS Guard is active; BiosGuardUpdate does, after
 * validation. The work buffer is independent of the hook and is shared through one module-wide
 * pointer.
 */
#include "boot_select/flash/bios_guard.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/vendor_guids.h"

namespace {
constexpr UINT32 kPlatformInfoMsr = 0xCE;
constexpr UINT64 kBiosGuardOffered = 1ULL << 35;
constexpr UINT32 kBiosGuardConfigMsr = 0x110;
constexpr UINT64 kBiosGuardEnabled = 1ULL << 1;

constexpr UINT8 kBiosImageIndex = 1;
// The descriptor bytes the hook reads: ImageIndex and ImageTypeId.
constexpr UINTN kDescriptorBytesRead = offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) + sizeof(EFI_GUID);

constexpr CHAR16 kValidateFailed[] = u"Bios Guard BIOS Fmp Validate fail!";
constexpr CHAR16 kUpdateFailed[] = u"Bios Guard BIOS Fmp update fail!";
static_assert(sizeof(kValidateFailed) == 70 && sizeof(kUpdateFailed) == 66, "abort reason sizes");

MODULE_STATE VOID *gWorkBuffer;

// The first image descriptor of Fmp names the BIOS image. The descriptor buffer and the package
// version names are freed whatever the answers.
bool FmpDescribesBios(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Fmp) {
  if (Fmp->GetImageInfo == nullptr) return false;
  UINTN Size = 0;
  UINT32 DescriptorVersion = 0, PackageVersion = 0;
  UINT8 Count = 0;
  UINTN DescriptorSize = 0;
  CHAR16 *VersionName = nullptr;
  EFI_STATUS Status =
      Fmp->GetImageInfo(Fmp, &Size, nullptr, &DescriptorVersion, &Count, &DescriptorSize, &PackageVersion, &VersionName);
  PoolFree(VersionName);
  // The sizing call passes no buffer, so a usable size comes only with EFI_BUFFER_TOO_SMALL. A
  // size that ends before ImageTypeId is rejected because the GUID comparison would read past the
  // allocation.
  if (Status != EFI_BUFFER_TOO_SMALL || Size < kDescriptorBytesRead) return false;
  const UINTN Allocated = Size;
  auto *Info = static_cast<EFI_FIRMWARE_IMAGE_DESCRIPTOR *>(PoolAllocZero(Allocated));
  if (Info == nullptr) return false;
  // The first call's string is already freed, so a second call that leaves this pointer alone must
  // not cause it to be freed twice.
  VersionName = nullptr;
  Count = 0;
  Status = Fmp->GetImageInfo(Fmp, &Size, Info, &DescriptorVersion, &Count, &DescriptorSize, &PackageVersion,
                             &VersionName);
  PoolFree(VersionName);
  const bool Bios = !EFI_ERROR(Status) && Count >= 1 && Size >= kDescriptorBytesRead &&
                    GuidEqual(Info->ImageTypeId, gBiosImageTypeGuid);
  PoolFree(Info);
  return Bios;
}

void AbortReasonSet(CHAR16 **AbortReason, const CHAR16 *Text, UINTN Bytes) {
  // Callers may pass no AbortReason. Bytes counts the terminating NUL: the validation text has 34
  // characters, so 35 * 2 = 70 bytes are copied.
  if (AbortReason == nullptr) return;
  *AbortReason = static_cast<CHAR16 *>(PoolAllocCopy(Bytes, Text));
}
}  // namespace

EFI_STATUS BiosGuardWorkBufferAllocate(void) {
  VOID *Buffer = nullptr;
  EFI_STATUS Status = BootServices()->AllocatePool(EfiRuntimeServicesData, BIOS_GUARD_WORK_BUFFER_SIZE, &Buffer);
  if (!EFI_ERROR(Status)) gWorkBuffer = Buffer;
  return Status;
}

void BiosGuardWorkBufferRelease(void) {
  if (gWorkBuffer != nullptr) BootServices()->FreePool(gWorkBuffer);
  // Cleared so that a second release does nothing and BiosGuardWorkBuffer cannot hand out freed
  // memory.
  gWorkBuffer = nullptr;
}

VOID *BiosGuardWorkBuffer(void) { return gWorkBuffer; }

BOOLEAN BiosGuardActive(void) {
  if ((MsrRead(kPlatformInfoMsr) & kBiosGuardOffered) == 0) return FALSE;
  return (MsrRead(kBiosGuardConfigMsr) & kBiosGuardEnabled) != 0 ? TRUE : FALSE;
}

EFI_STATUS BiosGuardFmpHookStep(void) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      BootServices()->LocateHandleBuffer(ByProtocol, &gEfiFirmwareManagementProtocolGuid, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  for (UINTN i = 0; i < Count; i++) {
    VOID *Interface = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[i], &gEfiFirmwareManagementProtocolGuid, &Interface)) ||
        Interface == nullptr)
      continue;
    auto *Fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(Interface);
    if (!FmpDescribesBios(Fmp)) continue;
    // The pointer is replaced inside the instance's own structure, so callers that already hold
    // this interface reach the hook too. The previous SetImage is not kept.
    Fmp->SetImage = BiosGuardSetImage;
    break;
  }
  PoolFree(Handles);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BiosGuardSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINT8 ImageIndex, const VOID *Image,
                                    UINTN ImageSize, const VOID *,
                                    EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress, CHAR16 **AbortReason) {
  // These early rejections leave *AbortReason untouched; only the two stages below set it.
  if (Image == nullptr || ImageIndex != kBiosImageIndex) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = BiosGuardValidate(Image, ImageSize);
  if (EFI_ERROR(Status)) {
    AbortReasonSet(AbortReason, kValidateFailed, sizeof(kValidateFailed));
    return Status;
  }
  Status = BiosGuardUpdate(Image, ImageSize, Progress);
  if (EFI_ERROR(Status)) {
    AbortReasonSet(AbortReason, kUpdateFailed, sizeof(kUpdateFailed));
    return Status;
  }
  return Status;
}
