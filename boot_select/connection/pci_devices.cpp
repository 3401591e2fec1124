#include "boot_select/connection/pci_devices.h"

#include "foundation/device_path.h"
#include "foundation/services.h"

// The PCI I/O handles (count 0, NULL when there are none or the lookup fails).
EFI_HANDLE *PciIoHandles(UINTN *Count) {
  *Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices()->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, Count, &Handles)) ||
      Handles == nullptr) {
    *Count = 0;
    return nullptr;
  }
  return Handles;
}

EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiPciIoProtocolGuid, &Interface))) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL *>(Interface);
}

// Configuration bytes 0x0A (subclass) and 0x0B (base class); FALSE when they cannot be read.
BOOLEAN PciClassRead(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 *BaseClass, UINT8 *SubClass) {
  UINT8 Class[2] = {0, 0};
  if (PciIo == nullptr ||
      EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, sizeof(Class), Class)))
    return FALSE;
  *SubClass = Class[0];
  *BaseClass = Class[1];
  return TRUE;
}

// The handle's device path when it has a well-formed one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle) {
  VOID *Interface = nullptr;
  if (EFI_ERROR(BootServices()->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Interface)) ||
      Interface == nullptr)
    return nullptr;
  auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface);
  return EFI_ERROR(DevPathIsWellFormed(Path)) ? nullptr : Path;
}
