/*
 * Models a PCI-to-ISA bridge and the bus driver that creates its child devices, such as floppy
 * drives that read as zeros and refuse writes. AddIsaBridge installs one shared driver per
 * machine, fills the bridge's config space, prepares a child record for each configured device and
 * installs PCI I/O on the bridge's handle. The firmware then works through the driver binding:
 * Start gives prepared children their handles and Stop takes them away, with the live flag telling
 * which state a child is in. Callbacks get from This to their model by a cast, so those protocols
 * must sit at the start of their structs.
 */
#include "emulator/platform/isa_bridge.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"
#include "emulator/pci/pci_io_basics.h"
#include "emulator/services_internal.h"

namespace emu {
namespace {

constexpr uint32_t kIsaBusDriverVersion = 0x10;
constexpr uint32_t kFloppyBlockSize = 512;
// 2880 blocks of 512 bytes are 1,474,560 bytes, and the last valid LBA is 2879.
constexpr uint64_t kFloppyBlocks = 2880;  // 1.44 MB

// The ISA bus driver of the machine and the bridges it serves.
struct IsaBusDriver {
  // DriverOf casts the binding pointer straight back to the driver, which holds only at offset 0.
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  std::vector<IsaBridgeModel *> bridges;
};

// The slot is per machine and returned by reference, so InstallIsaBusDriver can both test it and
// fill it.
IsaBusDriver *&DriverSlot(Machine &m) {
  struct Slot {
    IsaBusDriver *driver = nullptr;
  };
  return m.Ext<Slot>().driver;
}

IsaBridgeModel &Self(EFI_PCI_IO_PROTOCOL *This) { return *reinterpret_cast<IsaBridgeModel *>(This); }

// The FIFO and fill widths give 0, which CheckConfig turns into EFI_INVALID_PARAMETER.
size_t WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH w) {
  switch (w) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    default: return 0;
  }
}

EFI_STATUS CheckConfig(IsaBridgeModel &d, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count, VOID *Buffer) {
  size_t w = WidthBytes(Width);
  if (Buffer == nullptr || w == 0) return EFI_INVALID_PARAMETER;
  // Count is bounded on its own before it is multiplied, so a huge count cannot wrap the product
  // and pass the last test. The offset must be a multiple of the width: a 4-byte access at offset
  // 2 is refused.
  if (Offset % w != 0 || Count > d.configSpace.size() || Offset + w * Count > d.configSpace.size())
    return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IsaBridgeModel &d = Self(This);
  EFI_STATUS s = CheckConfig(d, Width, Offset, Count, Buffer);
  if (EFI_ERROR(s)) return s;
  std::memcpy(Buffer, d.configSpace.data() + Offset, WidthBytes(Width) * Count);
  return EFI_SUCCESS;
}

// Only the command register is writable.
EFI_STATUS EFIAPI ConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                              VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IsaBridgeModel &d = Self(This);
  EFI_STATUS s = CheckConfig(d, Width, Offset, Count, Buffer);
  if (EFI_ERROR(s)) return s;
  const auto *src = static_cast<const uint8_t *>(Buffer);
  // Bytes are filtered one by one, so a wider write still lands in part: 4 bytes written at offset
  // 4 change the command register in bytes 4 and 5, drop bytes 6 and 7, and succeed.
  for (size_t i = 0; i < WidthBytes(Width) * Count; i++)
    if (Offset + i == PCI_COMMAND_OFFSET || Offset + i == PCI_COMMAND_OFFSET + 1) d.configSpace[Offset + i] = src[i];
  return EFI_SUCCESS;
}


EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  IsaBridgeModel &d = Self(This);
  *Segment = d.config.segment;
  *Bus = d.config.bus;
  *Device = d.config.device;
  *Function = d.config.function;
  return EFI_SUCCESS;
}

// The full set of attributes the bridge accepts; Supported reports it, and the changing operations
// are checked against it.
constexpr UINT64 kSupports = EFI_PCI_IO_ATTRIBUTE_ISA_MOTHERBOARD_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO |
                             EFI_PCI_IO_ATTRIBUTE_IO;

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64 *Result) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  IsaBridgeModel &d = Self(This);
  switch (Operation) {
    // Only these two operations need Result; the ones that change attributes ignore it.
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      if (Result == nullptr) return EFI_INVALID_PARAMETER;
      *Result = Operation == EfiPciIoAttributeOperationGet ? d.attributes : kSupports;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // One unsupported bit refuses the whole request before any attribute changes.
      if ((Value & ~kSupports) != 0) return EFI_UNSUPPORTED;
      if (Operation == EfiPciIoAttributeOperationSet) d.attributes = Value;
      if (Operation == EfiPciIoAttributeOperationEnable) d.attributes |= Value;
      if (Operation == EfiPciIoAttributeOperationDisable) d.attributes &= ~Value;
      return EFI_SUCCESS;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// ---- Floppy drive block I/O ----------------------------------------------------------------

IsaChild &ChildOf(EFI_BLOCK_IO_PROTOCOL *This) { return *reinterpret_cast<IsaChild *>(This); }

EFI_STATUS EFIAPI FloppyReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// The order of the checks decides the answer when several things are wrong: a stopped child comes
// before missing media, and missing media before a stale media id.
EFI_STATUS CheckFloppyRequest(IsaChild &c, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (!c.live) return EFI_DEVICE_ERROR;
  if (!c.media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != c.media.MediaId) return EFI_MEDIA_CHANGED;
  // An empty transfer succeeds whatever the buffer and LBA are, but only after the media checks
  // above.
  if (Size == 0) return EFI_SUCCESS;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size % kFloppyBlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  // Lba is tested first so that the subtraction cannot wrap. With LastBlock 2879 and Lba 2878 two
  // blocks remain, so 1024 bytes pass and 1536 bytes are refused.
  if (Lba > c.media.LastBlock || Size / kFloppyBlockSize > c.media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FloppyRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = CheckFloppyRequest(ChildOf(This), MediaId, Lba, Size, Buffer);
  // There is no stored content: a valid read gives zeros.
  if (!EFI_ERROR(s) && Size != 0) std::memset(Buffer, 0, Size);
  return s;
}

EFI_STATUS EFIAPI FloppyWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS s = CheckFloppyRequest(ChildOf(This), MediaId, Lba, Size, Buffer);
  // A bad request reports its own error; a well-formed one, even of size 0, is answered as write
  // protected.
  return EFI_ERROR(s) ? s : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FloppyFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// ---- The ISA bus driver ----------------------------------------------------------------------

IsaBusDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<IsaBusDriver *>(This); }

// Null means the controller is not one of this driver's bridges, which the binding functions
// answer with EFI_UNSUPPORTED.
IsaBridgeModel *BridgeOf(IsaBusDriver &drv, EFI_HANDLE Controller) {
  for (IsaBridgeModel *b : drv.bridges)
    if (b->handle == Controller) return b;
  return nullptr;
}

// The length of 12 is the 4-byte header plus the 4-byte HID and UID. It also ensures that
// WantedChildren copies no more than the node holds.
bool IsAcpiNode(const EFI_DEVICE_PATH_PROTOCOL *n) {
  return n->Type == ACPI_DEVICE_PATH && n->SubType == ACPI_DP && (n->Length[0] | (n->Length[1] << 8)) == 12;
}

// The configured devices a start with this remaining path makes: all (NULL), none (an end
// node), or the one an ACPI node names.
std::vector<size_t> WantedChildren(const IsaBridgeModel &b, const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  std::vector<size_t> out;
  if (Remaining != nullptr && DpIsEnd(Remaining)) return out;
  ACPI_HID_DEVICE_PATH node{};
  if (Remaining != nullptr) {
    if (!IsAcpiNode(Remaining)) return out;
    // Path nodes are packed and may be unaligned, so the fields are read from a copy.
    std::memcpy(&node, Remaining, sizeof node);
  }
  // The results are indices into config.devices and serve for children too, since AddIsaBridge
  // fills children in the same order, one for each device.
  for (size_t i = 0; i < b.config.devices.size(); i++)
    if (Remaining == nullptr || (b.config.devices[i].hid == node.HID && b.config.devices[i].uid == node.UID))
      out.push_back(i);
  return out;
}

EFI_STATUS EFIAPI IsaSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                               EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  // Only the first remaining node is looked at; one that names no configured device makes the
  // bridge unsupported for this request.
  if (Remaining != nullptr && !DpIsEnd(Remaining) && WantedChildren(*b, Remaining).empty()) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  void *iface = nullptr;
  // Opening by driver shows whether the controller is free or already managed. The open is closed
  // again below, because Supported must leave the controller as it found it.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (s == EFI_ALREADY_STARTED) {
    // Started already: a child not yet made can still be asked for.
    for (size_t i : WantedChildren(*b, Remaining))
      if (i >= b->children.size() || !b->children[i]->live) return EFI_SUCCESS;
    return EFI_ALREADY_STARTED;
  }
  if (EFI_ERROR(s)) return s;
  bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  // Two bytes from the subclass offset give the subclass in cls[0] and the base class in cls[1].
  UINT8 cls[2] = {};
  if (EFI_ERROR(b->pciIo.Pci.Read(&b->pciIo, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, 2, cls))) return EFI_UNSUPPORTED;
  return cls[1] == PCI_CLASS_BRIDGE && cls[0] == PCI_CLASS_BRIDGE_ISA ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS MakeChild(IsaBusDriver &drv, EFI_DRIVER_BINDING_PROTOCOL *This, IsaBridgeModel &b, IsaChild &c) {
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  // A null handle asks the install call to create a new one for the child.
  c.handle = nullptr;
  // The argument list is variadic, so its terminating null is cast to make it pointer-sized.
  EFI_STATUS s =
      c.config.blockIo
          ? bs->InstallMultipleProtocolInterfaces(&c.handle, &gEfiDevicePathProtocolGuid, c.path.data(),
                                                  &gEfiBlockIoProtocolGuid, &c.blockIo, static_cast<void *>(nullptr))
          : bs->InstallMultipleProtocolInterfaces(&c.handle, &gEfiDevicePathProtocolGuid, c.path.data(),
                                                  static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    c.handle = nullptr;
    return s;
  }
  // From here on the child has protocols installed, so it counts as live whatever the open below
  // returns; IsaStop can then find it.
  c.live = true;
  void *unused = nullptr;
  // Opening the parent's PCI I/O for the child records the parent-child link in the handle
  // database.
  return bs->OpenProtocol(b.handle, &gEfiPciIoProtocolGuid, &unused, This->DriverBindingHandle, c.handle,
                          EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

EFI_STATUS EFIAPI IsaStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                           EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  // EFI_ALREADY_STARTED is accepted so that a later Start can add children that an earlier one,
  // given a narrower remaining path, left out.
  if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
  b->started = true;
  // Counts each Start that gets this far, including one that makes no child.
  b->starts++;
  EFI_STATUS result = EFI_SUCCESS;
  for (size_t i : WantedChildren(*b, Remaining)) {
    IsaChild &c = *b->children[i];
    // Children made by an earlier Start keep their handles.
    if (c.live) continue;
    EFI_STATUS cs = MakeChild(drv, This, *b, c);
    // A failed child does not stop the others; the last failure becomes the result.
    if (EFI_ERROR(cs)) result = cs;
  }
  return result;
}

// Works in the two phases of the UEFI driver model: calls with a child list take down those
// children, and a call with no children releases the bridge itself.
EFI_STATUS EFIAPI IsaStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                          EFI_HANDLE *ChildHandleBuffer) {
  IsaBusDriver &drv = DriverOf(This);
  IsaBridgeModel *b = BridgeOf(drv, Controller);
  if (b == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = drv.machine->BootServices();
  if (NumberOfChildren == 0) {
    bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
    b->started = false;
    return EFI_SUCCESS;
  }
  bool all = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    IsaChild *c = nullptr;
    // Only live records are matched, since a stopped child has a null handle.
    for (auto &rec : b->children)
      if (rec->live && rec->handle == ChildHandleBuffer[i]) c = rec.get();
    if (c == nullptr) {
      all = false;
      continue;
    }
    // The child's open on the bridge must go before its protocols do, while the child handle is
    // still valid.
    bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, c->handle);
    EFI_STATUS s =
        c->config.blockIo
            ? bs->UninstallMultipleProtocolInterfaces(c->handle, &gEfiDevicePathProtocolGuid, c->path.data(),
                                                      &gEfiBlockIoProtocolGuid, &c->blockIo,
                                                      static_cast<void *>(nullptr))
            : bs->UninstallMultipleProtocolInterfaces(c->handle, &gEfiDevicePathProtocolGuid, c->path.data(),
                                                      static_cast<void *>(nullptr));
    // The protocols are still in use, so the child stays live and the parent link closed above is
    // opened again.
    if (EFI_ERROR(s)) {
      void *unused = nullptr;
      bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &unused, This->DriverBindingHandle, c->handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all = false;
      continue;
    }
    c->live = false;
    c->handle = nullptr;
    // Keeps the HIDs in the order the children were stopped.
    b->stoppedHids.push_back(c->config.hid);
  }
  // One unknown or busy child makes the whole call fail, though the other children remain stopped.
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

IsaBusDriver &InstallIsaBusDriver(Machine &m) {
  IsaBusDriver *&slot = DriverSlot(m);
  // Later bridges of the same machine share the first one's driver.
  if (slot != nullptr) return *slot;
  auto *drv = m.Make<IsaBusDriver>();
  drv->machine = &m;
  drv->binding.Supported = IsaSupported;
  drv->binding.Start = IsaStart;
  drv->binding.Stop = IsaStop;
  drv->binding.Version = kIsaBusDriverVersion;
  EFI_HANDLE image = m.AddTestImage("IsaBus");
  drv->binding.ImageHandle = image;
  drv->binding.DriverBindingHandle = image;
  // The binding goes on the image's own handle, the same one DriverBindingHandle names and the
  // opens above use as agent.
  if (EFI_ERROR(m.Install(&image, gEfiDriverBindingProtocolGuid, &drv->binding)))
    throw std::runtime_error("installing the ISA bus driver failed");
  // The slot is filled only after the install succeeded, so a failure leaves no half-installed
  // driver to be found.
  slot = drv;
  return *drv;
}

}  // namespace

// Finds a child only between its Start and its Stop; otherwise the result is null.
const IsaChild *IsaBridgeModel::LiveChild(uint32_t hid, uint32_t uid) const {
  for (const auto &c : children)
    if (c->live && c->config.hid == hid && c->config.uid == uid) return c.get();
  return nullptr;
}

IsaBridgeModel *AddIsaBridge(Machine &m, IsaBridgeConfig cfg) {
  if (cfg.path.empty()) throw std::invalid_argument("an ISA bridge needs a device path");
  IsaBusDriver &drv = InstallIsaBusDriver(m);
  auto *b = m.Make<IsaBridgeModel>();
  b->machine = &m;
  b->config = std::move(cfg);
  // cfg has been moved from, so everything below reads the model's copy.
  const IsaBridgeConfig &c = b->config;
  std::memcpy(&b->configSpace[PCI_VENDOR_ID_OFFSET], &c.vendorId, 2);
  std::memcpy(&b->configSpace[PCI_DEVICE_ID_OFFSET], &c.deviceId, 2);
  b->configSpace[PCI_SUBCLASS_OFFSET] = PCI_CLASS_BRIDGE_ISA;
  b->configSpace[PCI_BASE_CLASS_OFFSET] = PCI_CLASS_BRIDGE;
  b->configSpace[0x0E] = 0x80;  // header type 0, multi-function

  // Fills in the members first; the four assignments below then override those the bridge answers
  // itself.
  SetConfigOnlyPciIoMembers(b->pciIo);
  b->pciIo.Pci.Read = ConfigRead;
  b->pciIo.Pci.Write = ConfigWrite;
  b->pciIo.GetLocation = GetLocation;
  b->pciIo.Attributes = Attributes;

  for (const IsaDeviceConfig &dev : c.devices) {
    // Each child is a separate allocation, so growing the vector does not move it. That matters
    // because blockIo.Media points into the child and installed interfaces point at it.
    auto child = std::make_unique<IsaChild>();
    child->owner = b;
    child->config = dev;
    // The child's path is the bridge's path followed by one ACPI node with the device's HID and
    // UID, the same pair WantedChildren matches.
    child->path = Dp({c.path, DpAcpi(dev.hid, dev.uid)});
    child->media.MediaId = 1;
    child->media.RemovableMedia = TRUE;
    child->media.MediaPresent = dev.mediaPresent ? TRUE : FALSE;
    child->media.BlockSize = kFloppyBlockSize;
    child->media.LastBlock = kFloppyBlocks - 1;
    child->blockIo.Revision = EFI_BLOCK_IO_PROTOCOL_REVISION;
    child->blockIo.Media = &child->media;
    child->blockIo.Reset = FloppyReset;
    child->blockIo.ReadBlocks = FloppyRead;
    child->blockIo.WriteBlocks = FloppyWrite;
    child->blockIo.FlushBlocks = FloppyFlush;
    b->children.push_back(std::move(child));
  }

  b->handle = m.AddDevice(c.path);
  if (EFI_ERROR(m.Install(&b->handle, gEfiPciIoProtocolGuid, &b->pciIo)))
    throw std::runtime_error("installing the ISA bridge's PCI I/O protocol failed");
  // The driver serves only the bridges in this list, so a bridge is added once its protocol is in
  // place.
  drv.bridges.push_back(b);
  return b;
}

}  // namespace emu
