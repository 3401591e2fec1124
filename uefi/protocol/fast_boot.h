// The fast boot services of the platform: the policy record its policy driver publishes
// (gFastBootPolicyProtocolGuid), the hook table (gFastBootHookProtocolGuid), the launch protocol
// this firmware installs for the boot front end (gFastBootLaunchProtocolGuid) and the platform state
// queries (gPlatformStateQueryProtocolGuid). The USB stack's connection state is in
// uefi/protocol/platform_setup.h. Only the fields and members this firmware uses are named;
// the others belong to their producers.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

// ---- Fast boot policy record ------------------------------------------------------------------

// USB support modes (UsbSupportMode).
#define FAST_BOOT_USB_NONE 0     // no USB on the fast path; USB boot devices are refused
#define FAST_BOOT_USB_FULL 1     // USB host controllers are connected
#define FAST_BOOT_USB_PARTIAL 2  // a reduced device list, then the host controllers

// Storage connection modes (StorageConnectMode).
#define FAST_BOOT_STORAGE_LAST_DEVICE 0  // the controller of the last boot device
#define FAST_BOOT_STORAGE_ALL 1          // every IDE, SATA and RAID controller
#define FAST_BOOT_STORAGE_NONE 2         // nothing; no drive serial check either

#pragma pack(push, 1)
struct FAST_BOOT_POLICY {
  UINT8 FastBootEnable;                  // 0  nonzero: fast boot enabled
  UINT8 UefiBoot;                        // 1  1: the last boot was a UEFI option, else legacy
  UINT16 BootOptionNumber;               // 2  the Boot#### booted last time
  UINT16 LegacyDescriptionChecksum;      // 4  checksum of the legacy device's description
  EFI_DEVICE_PATH_PROTOCOL *LastBootDevicePath;  // 6  laid out as "FastBootOption"
  UINT8 Reserved14;
  UINT8 LastBootRecordValid;             // 15 nonzero: a usable last-boot record exists
  UINT32 S4ResumeAllowed;                // 16 on S4 resume: fast boot allowed when nonzero
  UINT8 Reserved20[8];
  UINT8 S4RuleDisabled;                  // 28 0: the S4 resume rule applies
  UINT8 CheckBootOrder;                  // 29 nonzero: check that BootOrder agrees
  UINT8 CheckLegacyDescription;          // 30 nonzero: compare the legacy description checksum
  UINT8 StorageConnectMode;              // 31 FAST_BOOT_STORAGE_*
  UINT8 ConnectVideoUefi;                // 32 nonzero: UEFI video even after a legacy boot
  UINT8 UsbSupportMode;                  // 33 FAST_BOOT_USB_*
  VOID *UsbPartialDeviceList;            // 34 16-byte entries for the USB stack's device list
  UINT8 UsbPartialDeviceCount;           // 42 entries of that list (passed by address)
  UINT8 Reserved43[7];
  UINT8 ConnectPs2;                      // 50 nonzero: PS/2 keyboard and mouse
  UINT8 Reserved51[3];
  UINT8 ConnectSerial;                   // 54 nonzero: serial controllers and SIO serial ports
  UINT8 ConnectNetworkRecursive;         // 55 0: network controllers without their children
  UINT8 ConnectNvme;                     // 56 nonzero: every NVMe controller
  UINT8 ConnectUfs;                      // 57 nonzero: every UFS controller
  UINT8 *SkipClassTable;                 // 58 (base class, subclass) pairs; subclass 0xFF: any
  UINT64 SkipClassTableSize;             // 66 bytes of that table
  UINT8 Reserved74;
  UINT8 LaunchDirect;                    // 75 0: launch through the boot front end
  UINT8 FlowActive;                      // 76 written by this firmware: 1 while the fast path runs
};
#pragma pack(pop)
static_assert(sizeof(FAST_BOOT_POLICY) == 77, "fast boot policy record");
static_assert(offsetof(FAST_BOOT_POLICY, LastBootDevicePath) == 6, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, LastBootRecordValid) == 15, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, S4RuleDisabled) == 28, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, UsbPartialDeviceList) == 34, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, UsbPartialDeviceCount) == 42, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, ConnectPs2) == 50, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, ConnectSerial) == 54, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, SkipClassTable) == 58, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, SkipClassTableSize) == 66, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, LaunchDirect) == 75, "fast boot policy layout");
static_assert(offsetof(FAST_BOOT_POLICY, FlowActive) == 76, "fast boot policy layout");

// ---- Fast boot hooks --------------------------------------------------------------------------

typedef VOID(EFIAPI *FAST_BOOT_HOOK)(VOID);

struct FAST_BOOT_HOOK_PROTOCOL {
  FAST_BOOT_HOOK Hook1;         // not called by this firmware
  FAST_BOOT_HOOK BeforeLaunch;  // just before the direct launch
  FAST_BOOT_HOOK AtHandover;    // at the moment control is handed over
};

// ---- Fast boot launch (installed by this firmware for the boot front end) -------------------

typedef EFI_STATUS(EFIAPI *FAST_BOOT_LAUNCH)(VOID);
typedef VOID(EFIAPI *FAST_BOOT_CONNECT_CON_IN)(VOID);
typedef BOOLEAN(EFIAPI *FAST_BOOT_IS_LAUNCHING)(VOID);

struct FAST_BOOT_LAUNCH_PROTOCOL {
  FAST_BOOT_LAUNCH Launch;              // boots the last boot device
  FAST_BOOT_CONNECT_CON_IN ConnectConIn;  // connects the devices of "ConIn"
  FAST_BOOT_IS_LAUNCHING IsLaunching;   // TRUE once control is being handed over
};

// ---- Platform state queries -------------------------------------------------------------------

typedef BOOLEAN(EFIAPI *PLATFORM_STATE_QUERY_PATH)(EFI_DEVICE_PATH_PROTOCOL **DevicePath);
typedef BOOLEAN(EFIAPI *PLATFORM_STATE_QUERY)(VOID);

struct PLATFORM_STATE_QUERY_PROTOCOL {
  PLATFORM_STATE_QUERY_PATH Member1;          // fills a device path pointer
  VOID *Member2;
  VOID *Member3;
  PLATFORM_STATE_QUERY ConfigurationChanged;  // member 4: TRUE vetoes fast boot
  VOID *Member5[5];
  PLATFORM_STATE_QUERY Member10;              // TRUE vetoes fast boot
};
static_assert(offsetof(PLATFORM_STATE_QUERY_PROTOCOL, ConfigurationChanged) == 24, "state query layout");
static_assert(offsetof(PLATFORM_STATE_QUERY_PROTOCOL, Member10) == 72, "state query layout");
