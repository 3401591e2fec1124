// Option ROM and boot device policy: the five connection policy settings taken from "Setup" at
// start-up, the legacy BIOS binding, and the boot flow step of this subsystem.
#pragma once
#include "uefi/uefi.h"
#include "boot_select/context/boot_option_list.h"

struct CONNECTION_POLICY {
  UINT8 BootDeviceFilter;  // SETUP_BOOT_FILTER_*
  UINT8 NetworkRom;        // SETUP_ROM_POLICY_* for PCI base class 0x02
  UINT8 StorageRom;        // base class 0x01
  UINT8 VideoRom;          // base class 0x03
  UINT8 OtherRom;          // every other class
};

// Start-up: reads the settings from "Setup" (bytes 0xD84 to 0xD88); when "Setup" cannot be read
// the defaults 2, 0, 1, 1, 1 apply.
void ConnectionPolicyStartup(void);
// Start-up: runs the legacy BIOS arrival handler at once when the legacy BIOS protocol is
// there; otherwise registers it for the protocol's installation and, until then, keeps every
// boot device (filter 0) and lets only legacy video ROMs run (video policy 1).
void LegacyBiosBindingStartup(void);
// Closes the events of the legacy BIOS binding and of the arrival handler (failed driver load).
void ConnectionPolicyEventsClose(void);

// The settings in force.
const CONNECTION_POLICY *ConnectionPolicySettings(void);
// The settings as "Setup" gave them (zeroed when it was unreadable).
const CONNECTION_POLICY *ConnectionPolicySetupSettings(void);

// The legacy BIOS arrival handler (protocol notification, or called directly at start-up): notes
// the legacy BIOS, and once one is there puts back the boot device filter and the video ROM
// policy from Setup (the unreadable-Setup defaults when it could not be read), listens for the
// end of the legacy ROM phase and installs the class and device ROM policy protocols on a new
// handle. The work after the note is done once.
VOID EFIAPI LegacyBiosArrival(EFI_EVENT Event, VOID *Context);

// Whether an option ROM of a PCI base class may run: a legacy one (Legacy TRUE) or a UEFI
// driver. EFI_SUCCESS or EFI_UNSUPPORTED by the class's setting: 0 neither, 1 legacy only, 2 UEFI
// only, any other value both.
EFI_STATUS ClassPolicyCheck(UINT8 BaseClass, BOOLEAN Legacy);

// The PCI I/O handles whose class code register (configuration dword 8) gives BaseClass and
// SubClass, moved to the front of the LocateHandleBuffer array, which the caller frees.
// EFI_NOT_FOUND (nothing returned) when none matches; the lookup failure as is;
// EFI_INVALID_PARAMETER for NULL out pointers or a lookup that gave no array.
EFI_STATUS PciClassSearch(UINT8 BaseClass, UINT8 SubClass, UINTN *Count, EFI_HANDLE **Handles);

// Boot flow step: the USB stack's connection call before enumeration (the platform's device
// connection list service, when there is one).
void DeviceConnectionListStep(void);

// The boot-mode filter of the boot device list, in force once a legacy BIOS is present: TRUE
// removes Device (filter 1 removes devices without a BBS entry, 2 those with one).
BOOLEAN BootDeviceModeFilter(const BootDeviceRecord *Device);
