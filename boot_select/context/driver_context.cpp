/*
 * Gathers platform facts at start-up and holds them for the rest of the driver. The HOB queries
 * share one cached list pointer, on which the boot mode, the GUID lookup, the timer check and the
 * capsule code all depend, so the list must be in the configuration table before the first query.
 * The memory map and variable reads both ask for the size without a buffer and then read into a
 * pool block. The capsule part turns capsule HOBs into configuration tables grouped by GUID.
 */
#include "boot_select/context/driver_context.h"

#include "foundation/hob.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/capsule.h"

namespace {

MODULE_STATE const VOID *gHobList;
// Tells "looked and found none" from "not looked yet", so a missing HOB list is not searched for
// again on every query.
MODULE_STATE BOOLEAN gHobListLooked;
MODULE_STATE HII_PROTOCOLS gHii;
MODULE_STATE UINT32 gBsDataPagesAtStart;
MODULE_STATE UINT64 gTscPerCalibration;

// ACPI power-management timer: 24 bits at 3.579545 MHz.
constexpr UINT16 kPmTimerPort = 0x1808;
constexpr UINT32 kPmTimerMask = 0x00FFFFFF;
// The top bit of a 24-bit value: a masked difference with this bit set is read as negative.
constexpr UINT32 kPmTimerSignBit = 0x00800000;
constexpr UINT32 kCalibrationTicks = 363;  // about 101 us
// A timer that never moves must not hang the boot; this is far beyond 363 ticks of any timer.
constexpr UINT32 kCalibrationMaxPolls = 0x4000000;

// Null means "not a usable capsule": another HOB type, a HOB that is too short, a zero address, or
// a length that cannot hold a capsule header. Otherwise the result points into the capsule's own
// memory, not into the HOB.
const EFI_CAPSULE_HEADER *CapsuleOfHob(const EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob->HobType != EFI_HOB_TYPE_UEFI_CAPSULE || Hob->HobLength < sizeof(EFI_HOB_UEFI_CAPSULE)) return nullptr;
  const auto *Capsule = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE *>(Hob);
  if (Capsule->BaseAddress == 0 || Capsule->Length < sizeof(EFI_CAPSULE_HEADER)) return nullptr;
  return reinterpret_cast<const EFI_CAPSULE_HEADER *>(static_cast<UINTN>(Capsule->BaseAddress));
}

bool PopulatesSystemTable(const EFI_CAPSULE_HEADER *Capsule) {
  return (Capsule->Flags & CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE) != 0;
}

}  // namespace

void HobListBind(void) {
  gHobList = ConfigTableLookup(&gEfiHobListGuid);
  gHobListLooked = TRUE;
}

const VOID *HobListGet(void) {
  if (!gHobListLooked) HobListBind();
  return gHobList;
}

const EFI_HOB_GUID_TYPE *GuidHobFirst(const EFI_GUID *Name) {
  if (Name == nullptr) return nullptr;
  return GuidHobFrom(HobFirst(HobListGet()), Name);
}

EFI_BOOT_MODE HobBootMode(void) {
  const auto *First = static_cast<const EFI_HOB_GENERIC_HEADER *>(HobListGet());
  // The length check reaches only to the end of BootMode, because nothing after that field is
  // read.
  if (First == nullptr || First->HobType != EFI_HOB_TYPE_HANDOFF ||
      First->HobLength < offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(EFI_BOOT_MODE))
    return 0;
  return reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(First)->BootMode;
}

void TimerCalibrate(void) {
  if (GuidHobFirst(&gTimerCalibrationHobGuid) != nullptr) return;
  // With interrupts off, no handler can run between the two time-stamp reads and add its time to
  // the result.
  BOOLEAN WereEnabled = InterruptsSaveAndDisable();
  // The sum wraps like the timer does: from 0xFFFF00, adding 363 (0x16B) gives 0x100006B, and the
  // mask leaves a target of 0x00006B.
  UINT32 Target = (IoRead32(kPmTimerPort) + kCalibrationTicks) & kPmTimerMask;
  UINT64 Start = TimeStampCounter();
  // Target - now turns negative (bit 23 set in 24-bit arithmetic) once the timer has passed
  // the target, whether or not the counter wrapped in between.
  for (UINT32 Polls = 0; Polls < kCalibrationMaxPolls; Polls++) {
    CpuPause();
    UINT32 Now = IoRead32(kPmTimerPort) & kPmTimerMask;
    // For the target 0x00006B, a reading of 0xFFFF80 leaves 0xEB, or 235 ticks, with bit 23 clear,
    // so the wait goes on. A reading of 0x00006C gives -1, which has bit 23 set, and the loop
    // ends.
    if (((Target - Now) & kPmTimerSignBit) != 0) break;
  }
  gTscPerCalibration = TimeStampCounter() - Start;
  InterruptsRestore(WereEnabled);
}

void HiiProtocolsLocate(void) {
  gHii.String = ProtocolLocate<EFI_HII_STRING_PROTOCOL>(gEfiHiiStringProtocolGuid);
  gHii.Database = ProtocolLocate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  gHii.ConfigRouting = ProtocolLocate<EFI_HII_CONFIG_ROUTING_PROTOCOL>(gEfiHiiConfigRoutingProtocolGuid);
  gHii.Font = ProtocolLocate<EFI_HII_FONT_PROTOCOL>(gEfiHiiFontProtocolGuid);
  gHii.Image = ProtocolLocate<EFI_HII_IMAGE_PROTOCOL>(gEfiHiiImageProtocolGuid);
}

const HII_PROTOCOLS *HiiProtocols(void) { return &gHii; }

UINT32 BootServicesDataPageCount(void) {
  UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
  UINT32 DescriptorVersion = 0;
  EFI_STATUS Status = BootServices()->GetMemoryMap(&MapSize, nullptr, &MapKey, &DescriptorSize, &DescriptorVersion);
  // The probe has no buffer, so EFI_BUFFER_TOO_SMALL is the expected answer; any other status
  // brings no usable size.
  if (Status != EFI_BUFFER_TOO_SMALL || DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) return 0;
  // Room for the descriptors that the allocation itself may add.
  MapSize += 8 * DescriptorSize;
  auto *Map = static_cast<UINT8 *>(PoolAlloc(MapSize));
  if (Map == nullptr) return 0;
  UINT64 Pages = 0;
  Status = BootServices()->GetMemoryMap(&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map), &MapKey,
                                        &DescriptorSize, &DescriptorVersion);
  if (!EFI_ERROR(Status) && DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR)) {
    // Steps by the size the firmware reports, since its descriptors may be longer than the
    // declared structure. MapSize now holds the bytes really written, so the spare room is not
    // walked.
    for (UINTN Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      const auto *Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Map + Offset);
      if (Descriptor->Type == EfiBootServicesData) Pages += Descriptor->NumberOfPages;
    }
  }
  PoolFree(Map);
  return Pages <= 0xFFFFFFFFULL ? static_cast<UINT32>(Pages) : 0;
}

UINT32 BootServicesDataPagesAtStart(void) { return gBsDataPagesAtStart; }
void BootServicesDataPagesAtStartSet(UINT32 Pages) { gBsDataPagesAtStart = Pages; }

EFI_STATUS VarReadAlloc(const CHAR16 *Name, const EFI_GUID *Guid, VOID **Buffer, UINTN *Size) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (Size != nullptr) *Size = 0;
  UINTN DataSize = 0;
  EFI_STATUS Status = RuntimeServices()->GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  VOID *Data = PoolAlloc(DataSize);
  if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
  // The probed size is passed as the limit, so a variable that grew between the two reads fails
  // here instead of overrunning the buffer. One that shrank leaves its smaller size in DataSize.
  Status = RuntimeServices()->GetVariable(Name, Guid, nullptr, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    PoolFree(Data);
    return Status;
  }
  *Buffer = Data;
  if (Size != nullptr) *Size = DataSize;
  return Status;
}

EFI_STATUS GlobalVarReadAlloc(const CHAR16 *Name, VOID **Buffer, UINTN *Size) {
  return VarReadAlloc(Name, &gEfiGlobalVariableGuid, Buffer, Size);
}

EFI_STATUS CapsuleTablesPublish(void) {
  EFI_STATUS Result = EFI_SUCCESS;
  for (auto *Hob = HobFirst(HobListGet()); Hob != nullptr; Hob = HobNext(Hob)) {
    const EFI_CAPSULE_HEADER *Capsule = CapsuleOfHob(Hob);
    if (Capsule == nullptr || !PopulatesSystemTable(Capsule)) continue;
    // A GUID already in the configuration table was published with its first capsule (or by
    // someone else); the later capsules of that GUID are in that table already.
    if (ConfigTableLookup(&Capsule->CapsuleGuid) != nullptr) continue;

    auto SameGroup = [Capsule](const EFI_HOB_GENERIC_HEADER *Other) {
      const EFI_CAPSULE_HEADER *Later = CapsuleOfHob(Other);
      return Later != nullptr && PopulatesSystemTable(Later) &&
             MemCompare(&Later->CapsuleGuid, &Capsule->CapsuleGuid, sizeof(EFI_GUID)) == 0;
    };
    // The rest of the list is walked twice, first to count and then to fill. Both walks use
    // SameGroup, so the number of slots and the number of pointers written agree.
    UINTN Later = 0;
    for (auto *Next = HobNext(Hob); Next != nullptr; Next = HobNext(Next))
      if (SameGroup(Next)) Later++;

    VOID *Memory = nullptr;
    // One 8-byte slot per capsule follows the fixed part: with two later capsules the array holds
    // 3 slots, or 24 bytes. Runtime services data keeps the table intact after boot services end.
    EFI_STATUS Status = BootServices()->AllocatePool(EfiRuntimeServicesData,
                                                     offsetof(EFI_CAPSULE_TABLE, CapsulePtr) + 8 * (Later + 1), &Memory);
    if (EFI_ERROR(Status) || Memory == nullptr) return EFI_OUT_OF_RESOURCES;
    auto *Table = static_cast<EFI_CAPSULE_TABLE *>(Memory);
    Table->CapsuleArrayNumber = static_cast<UINT32>(Later + 1);
    // The array runs past the one slot the declaration shows.
    auto *Slots = reinterpret_cast<VOID **>(static_cast<UINT8 *>(Memory) + offsetof(EFI_CAPSULE_TABLE, CapsulePtr));
    UINTN Index = 0;
    // Slots point at the capsules where they lie. Nothing is copied, so that memory must stay in
    // place for as long as the table is used.
    Slots[Index++] = const_cast<EFI_CAPSULE_HEADER *>(Capsule);
    for (auto *Next = HobNext(Hob); Next != nullptr; Next = HobNext(Next))
      if (SameGroup(Next)) Slots[Index++] = const_cast<EFI_CAPSULE_HEADER *>(CapsuleOfHob(Next));

    // Once this succeeds, the lookup at the top of the loop finds the GUID and skips the group's
    // later capsules.
    Status = BootServices()->InstallConfigurationTable(&Capsule->CapsuleGuid, Table);
    if (EFI_ERROR(Status)) {
      // Nothing refers to a table that was not installed.
      BootServices()->FreePool(Table);
      Result = Status;
    }
  }
  return Result;
}
