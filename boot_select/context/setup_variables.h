// The platform setup variables kept by the setup screens of another platform driver: "Setup"
// (gSetupVariableGuid), "SaSetup" (gSaSetupVariableGuid) and "PchSetup" (gPchSetupVariableGuid).
// Each is read into a fixed-size record; a variable larger than its record cannot be read and
// counts as unreadable. Only the bytes named here are used; the rest belong to the setup driver
// and pass through unchanged when "Setup" is written back.
#pragma once
#include "uefi/uefi.h"

#define SETUP_VARIABLE_SIZE 4362
#define SA_SETUP_VARIABLE_SIZE 1528
#define PCH_SETUP_VARIABLE_SIZE 2189

// Boot device filter values (BootDeviceFilter).
#define SETUP_BOOT_FILTER_ALL 0
#define SETUP_BOOT_FILTER_LEGACY_ONLY 1
#define SETUP_BOOT_FILTER_UEFI_ONLY 2

// Option ROM policy values (the four *RomPolicy fields); any other value allows both kinds.
#define SETUP_ROM_POLICY_NONE 0
#define SETUP_ROM_POLICY_LEGACY_ONLY 1
#define SETUP_ROM_POLICY_UEFI_ONLY 2

#pragma pack(push, 1)
struct SETUP_VARIABLE {
  UINT8 Reserved0[0xD79];
  UINT32 GraphicsSetting;       // 0xD79 platform graphics setting
  UINT8 Reserved1[0xD84 - 0xD7D];
  UINT8 BootDeviceFilter;       // 0xD84 SETUP_BOOT_FILTER_*
  UINT8 NetworkRomPolicy;       // 0xD85 PCI base class 0x02
  UINT8 StorageRomPolicy;       // 0xD86 PCI base class 0x01
  UINT8 VideoRomPolicy;         // 0xD87 PCI base class 0x03
  UINT8 OtherRomPolicy;         // 0xD88 every other class
  UINT8 Reserved2[0xDB7 - 0xD89];
  UINT8 BootDelaySeconds;       // 0xDB7 0: none (connect-all then waits one second)
  UINT8 Reserved3[0xECA - 0xDB8];
  UINT8 LoadOptionsEnabled;     // 0xECA nonzero: run Driver#### and SysPrep#### options
  UINT8 Reserved4[0xED2 - 0xECB];
  UINT8 SecureBootSetupRequest; // 0xED2 1: carry out the Secure Boot setup request
  UINT8 Reserved5[0xEE8 - 0xED3];
  UINT8 PlatformActionA;        // 0xEE8 nonzero: platform setup action (1, 1, 0) at start of boot
  UINT8 Reserved6[0xF3A - 0xEE9];
  UINT8 UefiBootEnabled;        // 0xF3A 0: UEFI boot devices are not offered
  UINT8 Reserved7;
  UINT8 NetworkLast;            // 0xF3C nonzero: network options leave the order, alternative groups
  UINT8 PlatformActionB;        // 0xF3D nonzero: platform setup action (1, 0, 0) at start of boot
  UINT8 Reserved8;
  UINT8 BuiltinImageBoot;       // 0xF3F 0: the built-in image is not offered as a boot device
  UINT8 OpticalBoot;            // 0xF40 0: optical boot devices are not offered
  UINT8 NetworkBoot;            // 0xF41 0: network boot devices are not offered
  UINT8 UsbBoot;                // 0xF42 0: USB boot devices are not offered
  UINT8 Reserved9[SETUP_VARIABLE_SIZE - 0xF43];
};

struct SA_SETUP_VARIABLE {
  UINT8 Reserved0[57];
  UINT8 ClearScreenOnGop;       // 57 nonzero: clear the screen once graphics output is selected
  UINT8 Reserved1[SA_SETUP_VARIABLE_SIZE - 58];
};

struct PCH_SETUP_VARIABLE {
  UINT8 Reserved0[0x39];
  UINT8 NvmeForceConnectA;      // 0x39 both 1: the NVMe force-connect rule applies
  UINT8 Reserved1[0x80 - 0x3A];
  UINT8 NvmeForceConnectB;      // 0x80
  UINT8 Reserved2[PCH_SETUP_VARIABLE_SIZE - 0x81];
};
#pragma pack(pop)

static_assert(sizeof(SETUP_VARIABLE) == SETUP_VARIABLE_SIZE, "Setup record size");
static_assert(offsetof(SETUP_VARIABLE, GraphicsSetting) == 0xD79, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, BootDeviceFilter) == 0xD84, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, OtherRomPolicy) == 0xD88, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, BootDelaySeconds) == 0xDB7, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, LoadOptionsEnabled) == 0xECA, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, SecureBootSetupRequest) == 0xED2, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, PlatformActionA) == 0xEE8, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, UefiBootEnabled) == 0xF3A, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, NetworkLast) == 0xF3C, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, PlatformActionB) == 0xF3D, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, BuiltinImageBoot) == 0xF3F, "Setup layout");
static_assert(offsetof(SETUP_VARIABLE, UsbBoot) == 0xF42, "Setup layout");
static_assert(sizeof(SA_SETUP_VARIABLE) == SA_SETUP_VARIABLE_SIZE, "SaSetup record size");
static_assert(offsetof(SA_SETUP_VARIABLE, ClearScreenOnGop) == 57, "SaSetup layout");
static_assert(sizeof(PCH_SETUP_VARIABLE) == PCH_SETUP_VARIABLE_SIZE, "PchSetup record size");
static_assert(offsetof(PCH_SETUP_VARIABLE, NvmeForceConnectA) == 0x39, "PchSetup layout");
static_assert(offsetof(PCH_SETUP_VARIABLE, NvmeForceConnectB) == 0x80, "PchSetup layout");

// Reads "Setup" into *Setup. The record is zeroed first, so a shorter variable leaves the rest 0
// and a failed read leaves the whole record 0. Attributes and Size (the bytes read) are
// optional; they are what a later write-back must use. EFI_BUFFER_TOO_SMALL for a variable
// larger than the record; any other GetVariable failure as is.
EFI_STATUS SetupVariableRead(SETUP_VARIABLE *Setup, UINT32 *Attributes, UINTN *Size);

// The bytes of "Setup" a reader needs to cover Field: through its last byte.
#define SETUP_BYTES_THROUGH(Field) (offsetof(SETUP_VARIABLE, Field) + sizeof(((SETUP_VARIABLE *)0)->Field))

// Reads "Setup" into a new pool record (the caller frees it); NULL when it cannot be read, when
// it is shorter than BytesUsed (a variable kept from an older setup driver does not hold the
// bytes the step uses, so it counts as unreadable and the step's unreadable rule applies), or
// when the record cannot be had. The record is large, so steps keep it in pool only while they
// use it.
SETUP_VARIABLE *SetupVariableReadAlloc(UINTN BytesUsed);

// Writes "Setup" back with the attributes and size its read returned (Size at most the record).
EFI_STATUS SetupVariableWrite(const SETUP_VARIABLE *Setup, UINT32 Attributes, UINTN Size);

// "SaSetup" and "PchSetup", read the same way (zeroed record, optional attributes).
EFI_STATUS SaSetupVariableRead(SA_SETUP_VARIABLE *SaSetup, UINT32 *Attributes);
EFI_STATUS PchSetupVariableRead(PCH_SETUP_VARIABLE *PchSetup, UINT32 *Attributes);
