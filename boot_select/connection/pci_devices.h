// The PCI functions of the platform as the connection code looks at them: the PCI I/O handles,
// a function's class bytes and its device path.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/pci_io.h"

// The PCI I/O handles (count 0, NULL when there are none or the lookup fails). The caller frees
// the array.
EFI_HANDLE *PciIoHandles(UINTN *Count);
// The PCI I/O protocol of Handle, or NULL.
EFI_PCI_IO_PROTOCOL *PciIoOf(EFI_HANDLE Handle);
// Configuration bytes 0x0A (subclass) and 0x0B (base class); FALSE when they cannot be read.
BOOLEAN PciClassRead(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 *BaseClass, UINT8 *SubClass);
// The handle's device path when it has a well-formed one; NULL otherwise.
EFI_DEVICE_PATH_PROTOCOL *HandleDevicePath(EFI_HANDLE Handle);
