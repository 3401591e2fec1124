// The option ROM policy protocols the boot device selection driver gives the platform's PCI bus
// driver while a legacy BIOS is present: RomClassPolicyProtocol (gRomClassPolicyProtocolGuid)
// answers by PCI base class, RomDevicePolicyProtocol (gRomDevicePolicyProtocolGuid) by PCI
// controller handle; both share DeviceCallback.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/protocol/pci_io.h"

// The device record the PCI bus driver passes to DeviceCallback. Only the interface and the flag
// are this firmware's; the rest of the record belongs to the bus driver.
struct ROM_POLICY_DEVICE_RECORD {
  EFI_PCI_IO_PROTOCOL *PciIo;  // offset 0
  UINT8 BusDriverData[8];      // offset 8: the bus driver's
  // Offset 16: set nonzero by the caller to ask whether the device's UEFI driver may run; the
  // callback answers 1 (yes) or 0 (no).
  UINT8 UefiDriverAllowed;
};
static_assert(offsetof(ROM_POLICY_DEVICE_RECORD, UefiDriverAllowed) == 16, "ROM policy device record");

struct ROM_CLASS_POLICY_PROTOCOL;
struct ROM_DEVICE_POLICY_PROTOCOL;

// EFI_SUCCESS when a legacy option ROM of BaseClass may run, EFI_UNSUPPORTED when not.
typedef EFI_STATUS(EFIAPI *ROM_POLICY_CHECK_CLASS)(ROM_CLASS_POLICY_PROTOCOL *This, UINT8 BaseClass);
// The same for the device on PciHandle (its base class read through its PCI I/O).
typedef EFI_STATUS(EFIAPI *ROM_POLICY_CHECK_DEVICE)(ROM_DEVICE_POLICY_PROTOCOL *This, EFI_HANDLE PciHandle);
// With a record: answers in its flag whether the device's UEFI driver may run. With NULL: called
// after each driver start; reconnects the display controller whose UEFI driver was set aside.
typedef VOID(EFIAPI *ROM_POLICY_DEVICE_CALLBACK)(ROM_POLICY_DEVICE_RECORD *Record);

struct ROM_CLASS_POLICY_PROTOCOL {
  ROM_POLICY_CHECK_CLASS CheckClass;
  ROM_POLICY_DEVICE_CALLBACK DeviceCallback;
};

struct ROM_DEVICE_POLICY_PROTOCOL {
  ROM_POLICY_CHECK_DEVICE CheckDevice;
  ROM_POLICY_DEVICE_CALLBACK DeviceCallback;
};
