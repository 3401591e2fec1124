/*
 * Finds the xHCI and EHCI USB controllers, gathers their register data and memory into records,
 * and leaves those records where the USB stack's host controller data points. UsbHostPrepareStep
 * drives it: discovery fills the module-wide handle arrays, AreaCreate allocates one zeroed area
 * for the pointers and records, and the xHCI and EHCI passes then fill it in by handle index. A
 * controller whose pointer in the area stays null was not prepared, and later passes skip it. At
 * the end an event group is signalled and, under certain conditions, the SMM code is asked to take
 * over the data.
 */
#include "boot_select/connection/usb_prepare.h"

#include "boot_select/connection/pci_devices.h"
#include "boot_select/context/boot_state.h"
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "uefi/pi/smm_control.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/vendor_guids.h"

namespace {

// Capacity of each handle array; discovery ignores further controllers of that type once 50 are
// stored.
constexpr UINTN kMaxControllers = 50;
// Class codes in the form ClassCodeRead returns: base class, subclass and programming interface,
// with the revision byte already shifted out.
constexpr UINT32 kClassXhci = 0x0C0330;
constexpr UINT32 kClassEhci = 0x0C0320;
constexpr UINT8 kPciNodeType = 0x01, kPciNodeSubType = 0x01;
constexpr UINT64 kAttributeDac = EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;
// The upper limit for what XhciEnable turns on; attributes outside this mask are left alone even
// when the controller supports them.
constexpr UINT64 kEnableWithin = kAttributeDac | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                 EFI_PCI_IO_ATTRIBUTE_IO;
static_assert(kEnableWithin == 0x8700, "DAC, bus master, memory, I/O");
constexpr UINTN kPcdHostMemoryMap = 73;  // boolean: with the IOMMU present, map for DMA
constexpr UINTN kPcdXhciPages = 107;     // u32: xHCI reserved pages, 0 = by need
// With a fixed page count the area is raised to at least 16 KiB; a larger need for records still
// wins.
constexpr UINT32 kMinimumAreaWithPcd = 0x4000;
constexpr UINT8 kSerialBusReleaseOffset = 0x60;
constexpr UINT8 kSmiData = 1;

// xHCI capability registers (offsets in BAR 0) and extended capabilities.
constexpr UINT32 kHcsParams1 = 0x04;  // the first of seven capability dwords
constexpr UINT32 kPageSizeRegister = 0x08;  // operational
constexpr UINT8 kCapabilityLegacySupport = 1, kCapabilityProtocol = 2, kCapabilityDebug = 10;
// Only bits 16 and 24 are zero in this mask, so the capability ID and the next pointer in the low
// half are written back unchanged.
constexpr UINT32 kLegacyKeep = 0xFEFEFFFF;         // clears the BIOS- and OS-owned semaphores
// The mask drops bits 0 and 13 (0x2001) and keeps the other bits as they were read.
constexpr UINT32 kLegacyControlKeep = 0xFFFFDFFE;  // clears the SMI enables
constexpr UINTN kPage = 4096;

// Where a supported protocol capability goes in the record: by major and minor revision.
enum class ProtocolSlot : UINT8 { kUsb2, kUsb30, kArray };
// One supported protocol revision, matched on both numbers exactly; a capability with a revision
// outside the table is neither counted nor copied.
struct ProtocolKind {
  UINT8 Major, Minor;
  ProtocolSlot Slot;
};
constexpr ProtocolKind kProtocolKinds[] = {
    {2, 0x00, ProtocolSlot::kUsb2},  {3, 0x00, ProtocolSlot::kUsb30}, {3, 0x01, ProtocolSlot::kArray},
    {3, 0x10, ProtocolSlot::kArray}, {3, 0x20, ProtocolSlot::kArray},
};

// The position of a handle here is also the index of its pointer, record and protocol array in the
// area, so the order must not change between AreaCreate and the end of the step.
MODULE_STATE EFI_HANDLE gXhciHandles[kMaxControllers];
MODULE_STATE EFI_HANDLE gEhciHandles[kMaxControllers];
MODULE_STATE UINTN gXhciCount;
MODULE_STATE UINTN gEhciCount;

// The shared data of one preparation.
struct Preparation {
  // Stack and Host point to data owned by the USB stack; fields in it are reached by byte offset
  // through the helpers below.
  UINT8 *Stack;
  UINT8 *Host;
  // Copy of the stack's flags, read after UsbHostPrepareStep has added its own, so the passes see
  // the combined value.
  UINT32 Flags;
  UINT32 Controllers;
  EFI_MEMORY_TYPE MemoryType;
  UINT32 PcdPages;
  // The area is not freed here: after AreaCreate the host controller data points into it. The
  // pointers below are parts of this one allocation.
  UINT8 *Area;
  VOID **XhciPointers;
  USB_XHCI_RECORD *XhciRecords;
  UINT8 *ProtocolArrays;
  VOID **EhciPointers;
  USB_EHCI_RECORD *EhciRecords;
};

UINT8 ByteAt(const UINT8 *Base, UINTN Offset) { return Base[Offset]; }
// Copying instead of dereferencing lets Offset be unaligned; the caller must keep the offset
// inside the block, as nothing is checked here.
UINT32 U32At(const UINT8 *Base, UINTN Offset) {
  UINT32 Value;
  MemCopy(&Value, Base + Offset, sizeof(Value));
  return Value;
}
VOID *PointerAt(const UINT8 *Base, UINTN Offset) {
  VOID *Value;
  MemCopy(&Value, Base + Offset, sizeof(Value));
  return Value;
}
void U32Put(UINT8 *Base, UINTN Offset, UINT32 Value) { MemCopy(Base + Offset, &Value, sizeof(Value)); }
void PointerPut(UINT8 *Base, UINTN Offset, const VOID *Value) { MemCopy(Base + Offset, &Value, sizeof(Value)); }

UINT64 PagesToBytes(UINT64 Pages) { return Pages * kPage; }
// Works because kPage is a power of two: 0x116400 becomes 0x117000, a multiple such as 0x117000
// stays as it is, and 0 stays 0.
UINT64 RoundUpToPage(UINT64 Bytes) { return (Bytes + kPage - 1) & ~static_cast<UINT64>(kPage - 1); }

// Page allocation for a controller: below 4 GiB first, then anywhere; 0 when both fail.
UINT64 ControllerPagesAllocate(EFI_PCI_IO_PROTOCOL *PciIo, EFI_MEMORY_TYPE MemoryType, UINT64 Pages) {
  // The upper bound keeps the page count times 4096 within UINTN, so the size calculations of the
  // callers cannot wrap. A zero count is refused, which makes 0 usable as the one failure value.
  if (PciIo == nullptr || Pages == 0 || Pages > static_cast<UINTN>(-1) / kPage) return 0;
  VOID *Host = reinterpret_cast<VOID *>(static_cast<UINTN>(0xFFFFFFFF));
  if (!EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateMaxAddress, MemoryType, static_cast<UINTN>(Pages), &Host, 0)) &&
      Host != nullptr)
    return reinterpret_cast<UINT64>(Host);
  // Host still carries the 4 GiB limit given to the first attempt, so it is cleared before the
  // second; otherwise the null test could not tell an unset result.
  Host = nullptr;
  if (!EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, MemoryType, static_cast<UINTN>(Pages), &Host, 0)) &&
      Host != nullptr)
    return reinterpret_cast<UINT64>(Host);
  return 0;
}

// Configuration dword 8 shifted right by 8; 0 when it cannot be read.
UINT32 ClassCodeRead(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT32 Dword = 0;
  if (PciIo == nullptr || EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_REVISION_ID_OFFSET, 1, &Dword)))
    return 0;
  // The low byte of the dword is the revision. For example 0x0C033005 gives 0x0C0330, which equals
  // kClassXhci.
  return Dword >> 8;
}

// Whether the first PCI node of Path names a PCI-to-PCI bridge: the function at the path up to
// that node is looked up and its class read.
BOOLEAN BehindBridge(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  while (!DevPathIsEnd(Node) &&
         !(DevPathNodeType(Node) == kPciNodeType && DevPathNodeSubType(Node) == kPciNodeSubType))
    Node = DevPathNextNode(Node);
  // A path without a PCI node counts as not behind a bridge. The failures below give the same
  // answer, so a controller is left out only when a bridge was positively identified.
  if (DevPathIsEnd(Node)) return FALSE;
  // The prefix runs up to and including the first PCI node. For a controller directly on the root
  // bus that node is the controller itself, whose class is not a bridge, so the result is FALSE.
  const UINTN Prefix = static_cast<UINTN>(reinterpret_cast<const UINT8 *>(DevPathNextNode(Node)) -
                                          reinterpret_cast<const UINT8 *>(Path));
  // The copy needs room for one more node, the end node, because the original path continues after
  // the prefix and must not be changed.
  auto *Copy = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(PoolAlloc(Prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL)));
  if (Copy == nullptr) return FALSE;
  MemCopy(Copy, Path, Prefix);
  DevPathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(Copy) + Prefix));
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Copy;
  EFI_HANDLE First = nullptr;
  BOOLEAN Bridge = FALSE;
  UINT8 BaseClass = 0, SubClass = 0;
  // LocateDevicePath returns the closest handle along the path and moves Remaining past the
  // matched part. Requiring the end node there rejects a match on a mere parent of the wanted
  // function.
  if (!EFI_ERROR(BootServices()->LocateDevicePath(&gEfiPciIoProtocolGuid, &Remaining, &First)) &&
      DevPathIsEnd(Remaining) && PciClassRead(PciIoOf(First), &BaseClass, &SubClass))
    Bridge = BaseClass == PCI_CLASS_BRIDGE && SubClass == 0x04;
  PoolFree(Copy);
  return Bridge;
}

// Finds the controllers; FALSE when there is nothing to prepare.
BOOLEAN ControllersDiscover(const Preparation &P) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  const BOOLEAN WithBridges = (P.Controllers & USB_STACK_CONTROLLERS_BEHIND_BRIDGES) != 0;
  // EHCI controllers need both the controller selection bit and the allowing flag; EhciPrepare
  // tests the same pair, so handles stored here are the ones it works on.
  const BOOLEAN EhciWanted =
      (P.Controllers & USB_STACK_CONTROLLERS_EHCI) != 0 && (P.Flags & USB_STACK_FLAG_EHCI_ALLOWED) != 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINT32 Class = ClassCodeRead(PciIoOf(Handles[Index]));
    if (Class != kClassXhci && Class != kClassEhci) continue;
    const EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[Index]);
    if (Path == nullptr) continue;
    if (!WithBridges && BehindBridge(Path)) continue;
    // xHCI handles are stored without looking at the xHCI selection bit. When that bit is clear
    // they are still counted and get room in the area, but XhciPrepare leaves their pointers null.
    if (Class == kClassXhci && gXhciCount < kMaxControllers) gXhciHandles[gXhciCount++] = Handles[Index];
    if (Class == kClassEhci && EhciWanted && gEhciCount < kMaxControllers) gEhciHandles[gEhciCount++] = Handles[Index];
  }
  PoolFree(Handles);
  return gXhciCount != 0 || gEhciCount != 0;
}

// Allocates the area and points the host controller data at its parts.
BOOLEAN AreaCreate(Preparation &P) {
  // These counts give the length of the pointer arrays, not the number of usable controllers:
  // entries that could not be prepared stay null.
  U32Put(P.Host, USB_HOST_XHCI_COUNT, static_cast<UINT32>(gXhciCount));
  U32Put(P.Host, USB_HOST_EHCI_COUNT, static_cast<UINT32>(gEhciCount));
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolGet();
  P.PcdPages = Pcd != nullptr ? Pcd->Get32(&gUsbPcdTokenSpaceGuid, kPcdXhciPages) : 0;
  // The xHCI part comes first: one 8-byte pointer for each controller, then the records, then the
  // protocol arrays. With two controllers the records start at byte 16. The EHCI pointers and
  // records follow at XhciBytes.
  const UINTN XhciBytes = USB_XHCI_AREA_BYTES * gXhciCount;
  UINTN Size = XhciBytes + USB_EHCI_AREA_BYTES * gEhciCount;
  // A fixed page count asks for a fixed area, which must still hold every record.
  if (P.PcdPages != 0 && Size < kMinimumAreaWithPcd) Size = kMinimumAreaWithPcd;
  VOID *Area = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(P.MemoryType, Size, &Area)) || Area == nullptr) return FALSE;
  // Later steps depend on this zeroing: null pointers mark unprepared controllers, MemoryBase 0
  // means no memory, and the work area fields are filled in only while they are 0.
  MemFill(Area, Size, 0);
  P.Area = static_cast<UINT8 *>(Area);
  P.XhciPointers = reinterpret_cast<VOID **>(P.Area);
  P.XhciRecords = reinterpret_cast<USB_XHCI_RECORD *>(P.Area + 8 * gXhciCount);
  P.ProtocolArrays = P.Area + (8 + sizeof(USB_XHCI_RECORD)) * gXhciCount;
  P.EhciPointers = reinterpret_cast<VOID **>(P.Area + XhciBytes);
  P.EhciRecords = reinterpret_cast<USB_EHCI_RECORD *>(P.Area + XhciBytes + 8 * gEhciCount);
  // A type without controllers gets a null area pointer, as the computed address would then belong
  // to the other part or to the end of the area.
  PointerPut(P.Host, USB_HOST_XHCI_AREA, gXhciCount != 0 ? P.Area : nullptr);
  PointerPut(P.Host, USB_HOST_EHCI_AREA, gEhciCount != 0 ? static_cast<VOID *>(P.EhciPointers) : nullptr);
  return TRUE;
}

// ---- xHCI ------------------------------------------------------------------------------------

// One xHCI controller's register access: 32-bit reads and writes of BAR 0 through PCI I/O,
// refused outside the BAR.
struct XhciAccess {
  EFI_PCI_IO_PROTOCOL *PciIo;
  // Stays 0 until XhciRegistersRead has read the BAR, so the register functions refuse an access
  // made before that.
  UINT64 BarSize;
};

BOOLEAN RegisterRead(const XhciAccess &A, UINT64 Offset, UINT32 *Value) {
  // The first test keeps the subtraction from wrapping. In a BAR of 0x10000 bytes offset 0xFFFC
  // passes, while 0xFFFE leaves two bytes and is refused.
  if (Offset > A.BarSize || A.BarSize - Offset < sizeof(UINT32)) return FALSE;
  return !EFI_ERROR(A.PciIo->Mem.Read(A.PciIo, EfiPciIoWidthUint32, 0, Offset, 1, Value));
}
BOOLEAN RegisterWrite(const XhciAccess &A, UINT64 Offset, UINT32 Value) {
  if (Offset > A.BarSize || A.BarSize - Offset < sizeof(UINT32)) return FALSE;
  return !EFI_ERROR(A.PciIo->Mem.Write(A.PciIo, EfiPciIoWidthUint32, 0, Offset, 1, &Value));
}
BOOLEAN RegisterRead8(const XhciAccess &A, UINT64 Offset, UINT8 *Value) {
  if (Offset >= A.BarSize) return FALSE;
  return !EFI_ERROR(A.PciIo->Mem.Read(A.PciIo, EfiPciIoWidthUint8, 0, Offset, 1, Value));
}
BOOLEAN RegisterRead16(const XhciAccess &A, UINT64 Offset, UINT16 *Value) {
  if (Offset > A.BarSize || A.BarSize - Offset < sizeof(UINT16)) return FALSE;
  return !EFI_ERROR(A.PciIo->Mem.Read(A.PciIo, EfiPciIoWidthUint16, 0, Offset, 1, Value));
}

// BAR 0 as a memory BAR: its address (low 7 bits cleared) and size; FALSE for an I/O BAR, an
// unassigned one or one the bus driver does not describe.
BOOLEAN Bar0Read(EFI_PCI_IO_PROTOCOL *PciIo, UINT64 *Address, UINT64 *Size) {
  UINT32 Low = 0, High = 0;
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_BASE_ADDRESSREG_OFFSET, 1, &Low))) return FALSE;
  if ((Low & 1) != 0) return FALSE;
  // Type bits 10b mean a 64-bit BAR, whose upper half is in the next register. For a 32-bit BAR
  // High stays 0.
  if ((Low & 0x6) == 0x4 &&
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PCI_BASE_ADDRESSREG_OFFSET + 4, 1, &High)))
    return FALSE;
  *Address = ((static_cast<UINT64>(High) << 32) | Low) & ~static_cast<UINT64>(0x7F);
  if (*Address == 0) return FALSE;
  // The BAR's size from the bus driver's resource descriptor (an ACPI QWORD address space
  // descriptor: length at byte 38).
  VOID *Resources = nullptr;
  if (EFI_ERROR(PciIo->GetBarAttributes(PciIo, 0, nullptr, &Resources)) || Resources == nullptr) return FALSE;
  const auto *Descriptor = static_cast<const UINT8 *>(Resources);
  UINT64 Length = 0;
  // Accepts just a QWORD address space descriptor (0x8A) of resource type memory (0). Anything
  // else leaves Length at 0, which makes the function fail.
  if (Descriptor[0] == 0x8A && Descriptor[3] == 0) MemCopy(&Length, Descriptor + 38, sizeof(Length));
  // GetBarAttributes allocates the descriptors and the caller has to free them; the length has
  // been copied out by now.
  PoolFree(Resources);
  *Size = Length;
  return Length != 0;
}

// Enables the controller and keeps its previous attributes in the record.
BOOLEAN XhciEnable(EFI_PCI_IO_PROTOCOL *PciIo, USB_XHCI_RECORD *Record) {
  // Reads what the controller can do and what is enabled now before changing anything, since the
  // record must hold the state from before the enable. Memory decoding has to be on before
  // XhciRegistersRead touches BAR 0.
  UINT64 Supported = 0, Previous = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported))) return FALSE;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Previous))) return FALSE;
  Record->PreviousAttributes = Previous;
  if (ClassCodeRead(PciIo) != kClassXhci) Supported &= ~kAttributeDac;
  return !EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Supported & kEnableWithin, nullptr));
}

// The capability registers, identity, PAGESIZE and serial bus release into the record.
BOOLEAN XhciRegistersRead(EFI_PCI_IO_PROTOCOL *PciIo, XhciAccess *A, USB_XHCI_RECORD *R) {
  UINT64 Bar = 0;
  if (!Bar0Read(PciIo, &Bar, &A->BarSize)) return FALSE;
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 1, &R->VendorId)) ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_DEVICE_ID_OFFSET, 1, &R->DeviceId)) ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, kSerialBusReleaseOffset, 1, &R->SerialBusRelease)))
    return FALSE;
  // The order must match the register order, because the loop below reads entry n from offset 4 +
  // 4 * n: HcsParams1 at 0x04, HccParams1 at 0x10, HccParams2 at 0x1C.
  UINT32 *const Dwords[] = {&R->HcsParams1, &R->HcsParams2, &R->HcsParams3,    &R->HccParams1,
                            &R->DoorbellOffset, &R->RuntimeOffset, &R->HccParams2};
  if (!RegisterRead8(*A, 0, &R->CapLength) || !RegisterRead16(*A, 2, &R->HciVersion)) return FALSE;
  for (UINTN Index = 0; Index < sizeof(Dwords) / sizeof(Dwords[0]); Index++)
    if (!RegisterRead(*A, kHcsParams1 + 4 * Index, Dwords[Index])) return FALSE;
  // This is an address on the bus, while RegisterRead takes offsets within the BAR; the PAGESIZE
  // read therefore starts from CapLength alone.
  R->OperationalBase = Bar + R->CapLength;
  if (!RegisterRead(*A, R->CapLength + kPageSizeRegister, &R->PageSize)) return FALSE;
  // Bit 2 of HCCPARAMS1 selects 64-byte contexts. The value goes into XhciContextBytes and so into
  // the memory need.
  R->ContextSize = (R->HccParams1 & 0x4) != 0 ? 64 : 32;
  return TRUE;
}

// Splits the header of a protocol capability: 0x03100802 has major 3 and minor 0x10, which selects
// the array slot. Gives null for a revision that is not in the table.
const ProtocolKind *ProtocolKindOf(UINT32 Header) {
  const UINT8 Minor = static_cast<UINT8>(Header >> 16), Major = static_cast<UINT8>(Header >> 24);
  for (const ProtocolKind &Kind : kProtocolKinds)
    if (Kind.Major == Major && Kind.Minor == Minor) return &Kind;
  return nullptr;
}

// Walks the extended capabilities from HCCPARAMS1's pointer, calling Visit(offset, header) for
// each; the walk stops at a zero next pointer, at the end of BAR 0 or when Visit says so.
template <typename Visitor>
void CapabilitiesWalk(const XhciAccess &A, UINT32 HccParams1, Visitor Visit) {
  // The pointer counts dwords from the start of BAR 0, so 0x2000 means offset 0x8000; 0 means
  // there are no extended capabilities.
  UINT64 Offset = static_cast<UINT64>(HccParams1 >> 16) * 4;
  while (Offset != 0) {
    UINT32 Header = 0;
    if (!RegisterRead(A, Offset, &Header) || !Visit(Offset, Header)) return;
    // The next pointer is relative to the current capability and also counted in dwords: 0x08
    // moves on by 0x20 bytes. It comes from the header read before Visit, so writes made by Visit
    // do not affect the walk.
    const UINT32 Next = (Header >> 8) & 0xFF;
    if (Next == 0) return;
    Offset += static_cast<UINT64>(Next) * 4;  // strictly increasing: the walk ends at the BAR's end
  }
}

// Counts the USB 3.1/3.2 protocol capabilities (at most what the array holds).
UINT8 XhciArrayProtocolsCount(const XhciAccess &A, UINT32 HccParams1) {
  UINT8 Count = 0;
  // A separate first walk, because the count must be in the record before XhciCapabilitiesTake
  // runs; that walk uses it as the limit for filling the array.
  CapabilitiesWalk(A, HccParams1, [&](UINT64, UINT32 Header) {
    const ProtocolKind *Kind = (Header & 0xFF) == kCapabilityProtocol ? ProtocolKindOf(Header) : nullptr;
    if (Kind != nullptr && Kind->Slot == ProtocolSlot::kArray && Count < USB_XHCI_PROTOCOL_ARRAY_ENTRIES) Count++;
    return TRUE;
  });
  return Count;
}

// Takes the controller out of legacy (SMI) ownership and copies the protocol capabilities.
void XhciCapabilitiesTake(const XhciAccess &A, USB_XHCI_RECORD *R) {
  UINT8 ArrayUsed = 0;
  CapabilitiesWalk(A, R->HccParams1, [&](UINT64 Offset, UINT32 Header) {
    const UINT8 Id = static_cast<UINT8>(Header);
    if (Id == kCapabilityLegacySupport) {
      R->LegacySupportOffset = static_cast<UINT32>(Offset);
      UINT32 Control = 0;
      // Giving up both semaphores comes before the SMI enables in the following dword are cleared.
      // A failed access here does not stop the preparation.
      RegisterWrite(A, Offset, Header & kLegacyKeep);
      if (RegisterRead(A, Offset + 4, &Control)) RegisterWrite(A, Offset + 4, Control & kLegacyControlKeep);
    } else if (Id == kCapabilityDebug) {
      R->DebugOffset = static_cast<UINT32>(Offset);
    } else if (Id == kCapabilityProtocol) {
      // USB 2.0 and 3.0 have one slot each, so a later capability of the same revision replaces an
      // earlier one. The array revisions take successive entries of three dwords, up to
      // ProtocolCount.
      const ProtocolKind *Kind = ProtocolKindOf(Header);
      UINT32 *Target = nullptr;
      if (Kind != nullptr && Kind->Slot == ProtocolSlot::kUsb2) Target = R->Usb2Protocol;
      if (Kind != nullptr && Kind->Slot == ProtocolSlot::kUsb30) Target = R->Usb30Protocol;
      if (Kind != nullptr && Kind->Slot == ProtocolSlot::kArray && R->ProtocolArray != nullptr &&
          ArrayUsed < R->ProtocolCount)
        Target = R->ProtocolArray + 3 * ArrayUsed++;
      // Copies the first three dwords of the capability; a dword that cannot be read becomes 0
      // rather than keeping an older value.
      for (UINTN Index = 0; Target != nullptr && Index < 3; Index++)
        if (!RegisterRead(A, Offset + 4 * Index, &Target[Index])) Target[Index] = 0;
    }
    return TRUE;
  });
}

// The cast keeps the low byte of HCSPARAMS1, so the slot count is at most 255.
UINT8 MaxSlots(const USB_XHCI_RECORD *R) { return static_cast<UINT8>(R->HcsParams1); }
UINT32 MaxScratchpads(const USB_XHCI_RECORD *R) {
  // The count is split over two 5-bit fields, the high part at bit 21 and the low part at bit 27.
  // For 0x10200000 they are 1 and 2, giving 1 * 32 + 2 = 34 buffers.
  return ((R->HcsParams2 >> 21) & 0x1F) * 32 + ((R->HcsParams2 >> 27) & 0x1F);
}
// Bytes before the scratchpad array: the working areas and the device contexts.
UINT64 XhciContextBytes(const USB_XHCI_RECORD *R) {
  const UINT64 Slots = MaxSlots(R);
  // Must agree with the offsets in XhciMemorySetUp: 25 * 0x400 is the 0x6400 bytes in front of
  // WorkArea0. With 32 slots and 32-byte contexts the sum is 0xE400 + 0x8000 + 0x100000 = 0x116400
  // bytes, or 279 pages after rounding.
  return (Slots + 25) * 0x400 + static_cast<UINT64>(R->ContextSize) * Slots * 32 + Slots * 0x8000;
}
// The pages a controller needs: scratchpad buffers, their array and the working memory.
UINT64 XhciPagesNeeded(const USB_XHCI_RECORD *R) {
  const UINT64 Scratchpads = MaxScratchpads(R);
  // The PAGESIZE value counts units of 4 KiB, so it is also the number of pages in one scratchpad
  // buffer. With the value 1, 34 buffers and 279 context pages the need is 34 + 1 + 279 = 314
  // pages.
  return R->PageSize * Scratchpads + RoundUpToPage(Scratchpads * 8) / kPage + RoundUpToPage(XhciContextBytes(R)) / kPage;
}

// Reads, releases from legacy ownership and sizes controller Index; TRUE when its pointer is set.
BOOLEAN XhciControllerPrepare(Preparation &P, UINTN Index, UINT64 *Total) {
  EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(gXhciHandles[Index]);
  USB_XHCI_RECORD *R = &P.XhciRecords[Index];
  XhciAccess A = {PciIo, 0};
  // The order matters: the controller is enabled before its registers are read, and A gets its BAR
  // size from the second call. On failure the pointer stays null and the later passes skip this
  // controller.
  if (PciIo == nullptr || !XhciEnable(PciIo, R) || !XhciRegistersRead(PciIo, &A, R)) return FALSE;
  R->ProtocolCount = XhciArrayProtocolsCount(A, R->HccParams1);
  // The array pointer stays null when there is nothing to store, and it must be set before
  // XhciCapabilitiesTake, which writes through it.
  if (R->ProtocolCount != 0)
    R->ProtocolArray = reinterpret_cast<UINT32 *>(P.ProtocolArrays + USB_XHCI_PROTOCOL_ARRAY_SIZE * Index);
  XhciCapabilitiesTake(A, R);
  // A controller without slots, or whose PAGESIZE is not one page size, cannot be run.
  if (MaxSlots(R) == 0 || R->PageSize == 0 || (R->PageSize & (R->PageSize - 1)) != 0) return FALSE;
  const UINT64 Pages = XhciPagesNeeded(R);
  // Without the one-block flag each controller gets its own zeroed pages now. With it, the need is
  // just added to Total, and XhciBlockShare assigns the base address later.
  if ((P.Flags & USB_STACK_FLAG_XHCI_ONE_BLOCK) == 0) {
    const UINT64 Base = ControllerPagesAllocate(PciIo, P.MemoryType, Pages);
    if (Base == 0) return FALSE;
    MemFill(reinterpret_cast<VOID *>(Base), PagesToBytes(Pages), 0);
    R->MemoryBase = Base;
  }
  R->MemoryPages = Pages;
  R->Controller = gXhciHandles[Index];
  // Setting the pointer marks the controller as accepted, so it comes after the steps that can
  // fail.
  P.XhciPointers[Index] = R;
  if ((P.Flags & USB_STACK_FLAG_XHCI_ONE_BLOCK) != 0) *Total += Pages;
  return TRUE;
}

// One block for every controller, handed out in order.
void XhciBlockShare(Preparation &P, UINT64 Total) {
  const UINT64 BlockPages = P.PcdPages != 0 ? P.PcdPages : Total;
  const UINT64 Block = ControllerPagesAllocate(PciIoOf(gXhciHandles[0]), P.MemoryType, BlockPages);
  // The records keep MemoryBase 0 when the block cannot be allocated, and XhciPrepare then skips
  // their memory setup.
  if (Block == 0) return;
  MemFill(reinterpret_cast<VOID *>(Block), PagesToBytes(BlockPages), 0);
  UINT64 Next = Block, Remaining = BlockPages;
  for (UINTN Index = 0; Index < gXhciCount; Index++) {
    if (P.XhciPointers[Index] == nullptr) continue;
    USB_XHCI_RECORD *R = &P.XhciRecords[Index];
    // A fixed block may be too small for the controllers together. With 100 pages and needs of 60
    // and 50, the first gets its share and the second, with 40 left, ends with base and page count
    // 0. A later, smaller need can still be met.
    if (P.PcdPages != 0 && R->MemoryPages >= Remaining) {
      R->MemoryBase = 0;
      R->MemoryPages = 0;
      continue;
    }
    R->MemoryBase = Next;
    Next += PagesToBytes(R->MemoryPages);
    Remaining -= R->MemoryPages;
  }
}

// Maps the range, lays out the scratchpad buffers and working areas and publishes the range.
void XhciMemorySetUp(const Preparation &P, UINTN Index) {
  USB_XHCI_RECORD *R = &P.XhciRecords[Index];
  EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(gXhciHandles[Index]);
  const UINT64 Base = R->MemoryBase, Bytes = PagesToBytes(R->MemoryPages);
  // Without a mapping the device uses the same address as the processor. This default also remains
  // when Map fails or covers less than the range.
  R->MemoryDeviceAddress = Base;
  R->Mapping = nullptr;
  if ((P.Flags & USB_STACK_FLAG_XHCI_DMA_MAP) != 0 && PciIo != nullptr) {
    UINTN Mapped = static_cast<UINTN>(Bytes);
    EFI_PHYSICAL_ADDRESS Device = 0;
    VOID *Mapping = nullptr;
    if (!EFI_ERROR(PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, reinterpret_cast<VOID *>(Base), &Mapped,
                              &Device, &Mapping))) {
      if (Mapped == Bytes) {
        R->MemoryDeviceAddress = Device;
        R->Mapping = Mapping;
      } else {
        PciIo->Unmap(PciIo, Mapping);  // a partial mapping cannot hold the range
      }
    }
  }
  // Adding this offset turns a processor address into the device's address for the same byte. The
  // arithmetic is unsigned, so it also comes out right when the device address is the lower one.
  const UINT64 DeviceOffset = R->MemoryDeviceAddress - Base;
  const UINT64 Scratchpads = MaxScratchpads(R);
  // Without scratchpad buffers there is no array, and entry 0 of the device context base
  // address array stays 0 as the controller requires (the array would lie past the range).
  if (Scratchpads != 0) {
    // In the example of 279 context pages the array starts at 0x117000. Its 34 entries take 0x110
    // bytes, so the buffers start at 0x118000 and end at 0x13A000, exactly the 314 pages computed
    // by XhciPagesNeeded.
    const UINT64 ArrayOffset = RoundUpToPage(XhciContextBytes(R));
    auto *Array = reinterpret_cast<UINT64 *>(Base + ArrayOffset);
    MemFill(Array, Scratchpads * 8, 0);
    const UINT64 Buffers = Base + RoundUpToPage(ArrayOffset + Scratchpads * 8);
    // The array is written through its processor address, but the entries are read by the
    // controller and therefore hold device addresses.
    for (UINT64 Entry = 0; Entry < Scratchpads; Entry++)
      Array[Entry] = Buffers + Entry * PagesToBytes(R->PageSize) + DeviceOffset;
    R->ScratchpadArray = reinterpret_cast<UINT64>(Array) + DeviceOffset;
    *reinterpret_cast<UINT64 *>(Base) = R->ScratchpadArray;  // device context base address array entry 0
  }
  // The work areas are processor addresses, set only where still 0. For 32 slots WorkArea0 is at
  // 0x6400, WorkArea1 at 0xE400 and WorkArea2 at 0x10E400; the contexts in the last one end at
  // 0x116400.
  if (R->WorkArea3 == 0) R->WorkArea3 = Base + 0x940;
  if (R->WorkArea0 == 0) R->WorkArea0 = Base + 0x6400;
  if (R->WorkArea1 == 0) R->WorkArea1 = R->WorkArea0 + static_cast<UINT64>(MaxSlots(R)) * 0x400;
  if (R->WorkArea2 == 0) R->WorkArea2 = R->WorkArea1 + static_cast<UINT64>(MaxSlots(R)) * 0x8000;
  // The range is published on the controller's handle just for runtime memory. A protocol already
  // installed there is left in place, so the handle does not get a second one.
  if ((ByteAt(P.Stack, USB_STACK_MEMORY) & USB_STACK_MEMORY_BOOT_SERVICES) != 0) return;
  VOID *Existing = nullptr;
  if (!EFI_ERROR(BootServices()->HandleProtocol(gXhciHandles[Index], &gUsbReservedMemoryProtocolGuid, &Existing)))
    return;
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->AllocatePool(P.MemoryType, sizeof(USB_RESERVED_MEMORY_PROTOCOL), &Interface)) ||
      Interface == nullptr)
    return;
  auto *Reserved = static_cast<USB_RESERVED_MEMORY_PROTOCOL *>(Interface);
  Reserved->Base = Base;
  Reserved->Pages = R->MemoryPages;
  EFI_HANDLE Handle = gXhciHandles[Index];
  if (EFI_ERROR(BootServices()->InstallProtocolInterface(&Handle, &gUsbReservedMemoryProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, Interface)))
    PoolFree(Interface);
}

// Works in three passes, because a shared block can be allocated only after the needs of the
// accepted controllers are known, and the layout needs each final base address.
void XhciPrepare(Preparation &P) {
  if (gXhciCount == 0 || (P.Controllers & USB_STACK_CONTROLLERS_XHCI) == 0) return;
  UINT64 Total = 0;
  for (UINTN Index = 0; Index < gXhciCount; Index++) XhciControllerPrepare(P, Index, &Total);
  if ((P.Flags & USB_STACK_FLAG_XHCI_ONE_BLOCK) != 0 && Total != 0) XhciBlockShare(P, Total);
  for (UINTN Index = 0; Index < gXhciCount; Index++)
    if (P.XhciPointers[Index] != nullptr && P.XhciRecords[Index].MemoryBase != 0) XhciMemorySetUp(P, Index);
}

// ---- EHCI ------------------------------------------------------------------------------------

void EhciPrepare(Preparation &P) {
  if (gEhciCount == 0 || (P.Controllers & USB_STACK_CONTROLLERS_EHCI) == 0 ||
      (P.Flags & USB_STACK_FLAG_EHCI_ALLOWED) == 0)
    return;
  const BOOLEAN OneBlock = (P.Flags & USB_STACK_FLAG_EHCI_ONE_BLOCK) != 0;
  // One page more than the buffer for each controller. In the shared block that extra page lies in
  // front of each buffer, so the last buffer ends exactly at the end of the block.
  constexpr UINT64 kBlockPages = USB_EHCI_BUFFER_PAGES + 1;
  UINT64 Block = 0;
  if (OneBlock) {
    Block = ControllerPagesAllocate(PciIoOf(gEhciHandles[0]), P.MemoryType, kBlockPages * gEhciCount);
    if (Block == 0) return;
  }
  for (UINTN Index = 0; Index < gEhciCount; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = PciIoOf(gEhciHandles[Index]);
    if (PciIo == nullptr) continue;
    // The record is built locally and copied once the IDs have been read; if they cannot be read,
    // the entry in the area stays zero.
    USB_EHCI_RECORD Record = {};
    Record.Controller = gEhciHandles[Index];
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_VENDOR_ID_OFFSET, 1, &Record.VendorId)) ||
        EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, PCI_DEVICE_ID_OFFSET, 1, &Record.DeviceId)))
      continue;
    Record.Buffer = OneBlock ? Block + kPage + Index * kBlockPages * kPage
                             : ControllerPagesAllocate(PciIo, P.MemoryType, USB_EHCI_BUFFER_PAGES);
    MemCopy(&P.EhciRecords[Index], &Record, sizeof(Record));
    // The record keeps its IDs without a buffer, but the pointer remains null, which marks the
    // controller as not prepared.
    if (Record.Buffer == 0) continue;
    MemFill(reinterpret_cast<VOID *>(Record.Buffer), PagesToBytes(USB_EHCI_BUFFER_PAGES), 0);
    P.EhciPointers[Index] = &P.EhciRecords[Index];
  }
}

// ---- Done ------------------------------------------------------------------------------------

void PreparationDoneSignal(void) {
  // Signalling one member of an event group notifies the whole group, so a temporary event with an
  // empty handler is enough and can be closed right after.
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr,
                                              &gUsbPrepDoneEventGuid, &Event)))
    return;
  BootServices()->SignalEvent(Event);
  BootServices()->CloseEvent(Event);
}

// The request to the USB SMM code to take the prepared data.
void SmmRequestSend(const Preparation &P) {
  // Nothing is sent when the stack's legacy SMM byte is 0 or the data is in boot services memory.
  if (ByteAt(P.Stack, USB_STACK_SMM_LEGACY) == 0 ||
      (ByteAt(P.Stack, USB_STACK_MEMORY) & USB_STACK_MEMORY_BOOT_SERVICES) != 0)
    return;
  auto *Request = static_cast<UINT8 *>(PointerAt(P.Host, USB_HOST_REQUEST));
  // The request is written through the pointer at 0: it must be there as well as the one at 8.
  if (ByteAt(P.Host, USB_HOST_SMM_READY) == 0 || PointerAt(P.Host, USB_HOST_REQUEST_READY) == nullptr ||
      Request == nullptr || ByteAt(P.Stack, USB_STACK_SMM_READY) == 0)
    return;
  // The request is complete in memory before the trigger below, since the SMI handler may read it
  // as soon as it runs.
  MemFill(Request, USB_SMM_REQUEST_SIZE, 0);
  Request[0] = USB_SMM_REQUEST_FUNCTION;
  Request[3] = USB_SMM_REQUEST_SUBFUNCTION;
  auto *Control = ProtocolLocate<EFI_SMM_CONTROL2_PROTOCOL>(gEfiSmmControl2ProtocolGuid);
  if (Control == nullptr) return;
  UINT8 Command = ByteAt(P.Stack, USB_STACK_SMI_COMMAND), Data = kSmiData;
  Control->Trigger(Control, &Command, &Data, FALSE, 0);
}

}  // namespace

// The state outlives a call, so counts and handles are cleared first and a repeated step starts
// from an empty list. When the connection list, stack data or host data is absent the step returns
// without signalling completion.
void UsbHostPrepareStep(void) {
  gXhciCount = 0;
  gEhciCount = 0;
  MemFill(gXhciHandles, sizeof(gXhciHandles), 0);
  MemFill(gEhciHandles, sizeof(gEhciHandles), 0);
  auto *List = ProtocolLocate<DEVICE_CONNECTION_LIST_PROTOCOL>(gDeviceConnectionListProtocolGuid);
  if (List == nullptr || List->UsbStackData == nullptr) return;
  Preparation P = {};
  P.Stack = static_cast<UINT8 *>(List->UsbStackData);
  P.Host = static_cast<UINT8 *>(PointerAt(P.Stack, USB_STACK_HOST_DATA));
  if (P.Host == nullptr) return;
  // The memory type is fixed once here and used for the area as well as the controllers' pages, so
  // the records and the memory they describe have the same lifetime.
  P.MemoryType = (ByteAt(P.Stack, USB_STACK_MEMORY) & USB_STACK_MEMORY_BOOT_SERVICES) != 0 ? EfiBootServicesData
                                                                                          : EfiRuntimeServicesData;
  EFI_PCD_PROTOCOL *Pcd = PiPcdProtocolGet();
  VOID *Iommu = nullptr;
  const BOOLEAN MapWithIommu = Pcd != nullptr && Pcd->GetBool(&gUsbPcdTokenSpaceGuid, kPcdHostMemoryMap) &&
                               !EFI_ERROR(BootServices()->LocateProtocol(&gIommuProtocolGuid, nullptr, &Iommu));
  // The added flags are written back to the stack's data, not just kept locally, so they remain
  // visible there. P.Flags must be read after this.
  if (MapWithIommu || ByteAt(P.Stack, USB_STACK_SMM_LEGACY) == 0)
    U32Put(P.Stack, USB_STACK_FLAGS,
           U32At(P.Stack, USB_STACK_FLAGS) | USB_STACK_FLAG_EHCI_ONE_BLOCK | USB_STACK_FLAG_XHCI_DMA_MAP);
  P.Flags = U32At(P.Stack, USB_STACK_FLAGS);
  P.Controllers = U32At(P.Stack, USB_STACK_CONTROLLERS);
  if (ControllersDiscover(P) && AreaCreate(P)) {
    XhciPrepare(P);
    EhciPrepare(P);
  }
  // Completion is signalled even when no controller was found or the area could not be allocated,
  // so listeners must check the published data themselves.
  PreparationDoneSignal();
  SmmRequestSend(P);
}
