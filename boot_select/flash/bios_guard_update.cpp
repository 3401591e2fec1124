// Running a validated update package: the regions the package selects, block by block, through
// the BIOS Guard module.
#include "boot_select/flash/bios_guard.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/protocol/bios_guard_info.h"
#include "uefi/vendor_guids.h"

namespace {
constexpr UINT64 kControllerBarAddress = 0xC00FD010;  // BAR 0 of the SPI controller, 0:31:5
constexpr UINT64 kLpcTopSwapAddress = 0xC00F80DC;     // 0:31:0, offset 0xDC
constexpr UINT64 kSpiTopSwapAddress = 0xC00FD0DC;     // 0:31:5, offset 0xDC
constexpr UINT8 kTopSwapBit = 1 << 4;
constexpr UINT64 kRegionBaseUnit = 4096;
constexpr UINT64 kFlashWindowDefault = 0xFE000000, kFlashWindowHigh = 0xFF000000;
constexpr UINT64 kCertificateAreaSize = 0x28000;  // the certificate buffer is this far below the end
constexpr UINT64 kMiB = 0x100000;
constexpr UINT8 kBiosRegion = 1, kTopSwapRegion = 9;
constexpr UINT32 kProgressSpan = 80;

MODULE_STATE BIOS_GUARD_UPDATE_STATE gUpdate;
MODULE_STATE UINT64 gFlashWindowBase;  // 0 until an update type sets it: kFlashWindowDefault

struct UpdateRun {
  const BIOS_GUARD_PACKAGE *Package;
  UINT8 *UpdateBuffer;
  UINT8 *CertificateBuffer;
  UINT64 UpdateBufferSize;  // bytes below the certificate buffer
  UINT16 TriggerPort;
  EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress;
  UINTN Completion;
  UINTN ProgressStep;
};

UINT32 FirstU32(const UINT8 *Buffer) {
  UINT32 Value;
  MemCopy(&Value, Buffer, sizeof(Value));
  return Value;
}

// The BIOS region base of update type 'a': register 0 of the SPI controller in 4 KiB units.
UINT64 BiosRegionBase(void) {
  const UINT64 Bar = MmioRead32(kControllerBarAddress) & ~UINT64(0xFFF);
  if (Bar == 0) return 0;
  return UINT64(MmioRead16(Bar)) * kRegionBaseUnit;
}

bool TopSwapOn(void) {
  return (MmioRead8(kLpcTopSwapAddress) & kTopSwapBit) != 0 && (MmioRead8(kSpiTopSwapAddress) & kTopSwapBit) != 0;
}

// Base offset and flash window of an update type; FALSE for a type outside 'a' to 'f'.
bool TypeApply(UINT8 Type, UINT64 *BaseOffset) {
  if (Type == 'a') {
    *BaseOffset = BiosRegionBase();
  } else if (Type >= 'b' && Type <= 'e') {
    gFlashWindowBase = kFlashWindowHigh;
    *BaseOffset = 0;
  } else if (Type == 'f') {
    *BaseOffset = 0;
  } else {
    return false;
  }
  return true;
}

EFI_STATUS BuffersGet(UpdateRun *Run) {
  VOID *Interface = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gBiosGuardInfoProtocolGuid, nullptr, &Interface);
  if (EFI_ERROR(Status)) return Status;
  const auto *Protocol = static_cast<const BIOS_GUARD_INFO_PROTOCOL *>(Interface);
  if (Protocol == nullptr || Protocol->Info == nullptr) return EFI_NOT_FOUND;
  BIOS_GUARD_INFO Info;
  MemCopy(&Info, Protocol->Info, sizeof(Info));
  const UINT64 Bytes = UINT64(Info.MemorySizeMiB) * kMiB;
  // Without room for the certificate area the certificate buffer would lie below the base.
  if (Info.MemoryBase == 0 || Bytes <= kCertificateAreaSize) return EFI_BAD_BUFFER_SIZE;
  Run->UpdateBuffer = reinterpret_cast<UINT8 *>(UINTN(Info.MemoryBase));
  Run->UpdateBufferSize = Bytes - kCertificateAreaSize;
  Run->CertificateBuffer = Run->UpdateBuffer + Run->UpdateBufferSize;
  Run->TriggerPort = Info.TriggerPort;
  return EFI_SUCCESS;
}

// Runs one block through the module; EFI_ACCESS_DENIED when the module refused it (its result,
// the first u32 of both buffers, is not 0).
EFI_STATUS BlockRun(UpdateRun *Run, const BIOS_GUARD_BLOCK &Block) {
  if (Block.CopySize > Run->UpdateBufferSize) return EFI_BAD_BUFFER_SIZE;  // checked before; kept local
  const UINT8 *Source = Run->Package->Image + Block.Offset;
  MemCopy(Run->UpdateBuffer, Source, UINTN(Block.CopySize));
  MemCopy(Run->CertificateBuffer, Source + Block.CopySize, BIOS_GUARD_CERTIFICATE_SIZE);
  IoWrite8(Run->TriggerPort, 0);
  CacheWriteBackInvalidate();
  gUpdate.BlocksRun++;
  if (Run->Progress != nullptr) Run->Progress(Run->Completion);
  Run->Completion += Run->ProgressStep;
  if (FirstU32(Run->UpdateBuffer) != 0 || FirstU32(Run->CertificateBuffer) != 0) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

// Calls Visit for each block of Region in order; stops at the first failure.
template <typename Visitor>
EFI_STATUS RegionBlocks(const BIOS_GUARD_PACKAGE *Package, const BIOS_GUARD_REGION &Region, Visitor Visit) {
  UINT64 Offset = Region.FirstBlockOffset;
  for (UINT32 i = 0; i < Region.BlockCount; i++) {
    BIOS_GUARD_BLOCK Block;
    EFI_STATUS Status = BiosGuardBlockAt(Package, Offset, &Block);
    if (EFI_ERROR(Status)) return Status;
    Status = Visit(Block);
    if (EFI_ERROR(Status)) return Status;
    Offset += Block.Size;
  }
  return EFI_SUCCESS;
}

// A region picked by the selection list runs when it is the BIOS region, or the top swap copy
// while top swap is off.
bool SelectedRegionRuns(const BIOS_GUARD_REGION &Region, bool TopSwap) {
  return Region.Number == kBiosRegion || (Region.Number == kTopSwapRegion && !TopSwap);
}

// The regions to run, in order, as indexes into the region table.
struct RegionOrder {
  UINT32 Count;
  UINT8 Index[BIOS_GUARD_REGIONS_MAX];
};

EFI_STATUS RegionOrderBuild(const BIOS_GUARD_PACKAGE *Package, RegionOrder *Order) {
  Order->Count = 0;
  if (Package->Type == 'f') {
    for (UINT32 r = 0; r < Package->RegionCount; r++) Order->Index[Order->Count++] = UINT8(r);
    return EFI_SUCCESS;
  }
  BIOS_GUARD_SELECTION Selection;
  EFI_STATUS Status = BiosGuardSelectionDecode(Package, &Selection);
  if (Status == EFI_ABORTED) return Status;
  if (EFI_ERROR(Status)) {
    for (UINT32 r = 0; r < Package->RegionCount; r++)
      if (Package->Regions[r].Number == kBiosRegion) Order->Index[Order->Count++] = UINT8(r);
    return EFI_SUCCESS;
  }
  const bool TopSwap = TopSwapOn();
  for (UINT32 i = 0; i < Selection.Count; i++) {
    UINT32 j = 0;
    while (j < Selection.Count && Selection.Bytes[2 * j + 1] != i) j++;
    // A position past the region table selects nothing. Each position answers one i only.
    if (j == Selection.Count || j >= Package->RegionCount) continue;
    if (SelectedRegionRuns(Package->Regions[j], TopSwap)) Order->Index[Order->Count++] = UINT8(j);
  }
  return EFI_SUCCESS;
}

// Every block to run lies in the package and fits the update buffer; checked before the first
// block runs, so a malformed package changes nothing.
EFI_STATUS RegionsCheck(const UpdateRun *Run, const RegionOrder &Order) {
  for (UINT32 k = 0; k < Order.Count; k++) {
    EFI_STATUS Status = RegionBlocks(Run->Package, Run->Package->Regions[Order.Index[k]],
                                     [Run](const BIOS_GUARD_BLOCK &Block) {
                                       return Block.CopySize > Run->UpdateBufferSize ? EFI_BAD_BUFFER_SIZE : EFI_SUCCESS;
                                     });
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RegionsRun(UpdateRun *Run) {
  RegionOrder Order;
  EFI_STATUS Status = RegionOrderBuild(Run->Package, &Order);
  if (EFI_ERROR(Status)) return Status;
  Status = RegionsCheck(Run, Order);
  if (EFI_ERROR(Status)) return Status;
  for (UINT32 k = 0; k < Order.Count; k++) {
    Status = RegionBlocks(Run->Package, Run->Package->Regions[Order.Index[k]],
                          [Run](const BIOS_GUARD_BLOCK &Block) { return BlockRun(Run, Block); });
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
}  // namespace

EFI_STATUS BiosGuardUpdate(const VOID *Image, UINTN Size, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS Progress) {
  MemFill(&gUpdate, sizeof(gUpdate), 0);
  if (gFlashWindowBase == 0) gFlashWindowBase = kFlashWindowDefault;
  if (!BiosGuardActive()) return EFI_UNSUPPORTED;
  if (Image == nullptr || Size < BIOS_GUARD_PACKAGE_HEADER_MIN) return EFI_INVALID_PARAMETER;
  UINT64 BaseOffset = 0;
  if (!TypeApply(BiosGuardPackageType(Image, Size), &BaseOffset)) return EFI_NOT_READY;
  gUpdate.BaseOffset = BaseOffset;
  gUpdate.FlashWindowBase = gFlashWindowBase;

  EFI_STATUS Status = BiosGuardPackageParse(Image, Size, BaseOffset, &gUpdate.Package);
  if (EFI_ERROR(Status)) return Status;
  UpdateRun Run{};
  Run.Package = &gUpdate.Package;
  Run.Progress = Progress;
  Status = BuffersGet(&Run);
  if (!EFI_ERROR(Status) && (gUpdate.Package.RegionCount == 0 || gUpdate.Package.TotalBlocks == 0))
    Status = EFI_NOT_READY;
  if (!EFI_ERROR(Status)) {
    Run.ProgressStep = kProgressSpan / gUpdate.Package.TotalBlocks;
    Run.Completion = gUpdate.Package.TotalBlocks;
    Status = RegionsRun(&Run);
  }
  BiosGuardPackageRelease(&gUpdate.Package);
  return Status;
}

const BIOS_GUARD_UPDATE_STATE *BiosGuardLastUpdate(void) { return &gUpdate; }
