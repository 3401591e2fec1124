// EFI_LEGACY_BIOS_PROTOCOL of the Compatibility Support Module specification 0.98, with the BBS
// table record and the register set of Int86 and FarCall86. Members in published order.
#pragma once
#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/status.h"

// ---- Register sets of the real-mode thunk -----------------------------------------------------
struct EFI_EFLAGS_REG {
  // The flags sit in one word, not in bit-fields, so code tests them by mask: carry is Bits & 0x1
  // and zero is Bits & 0x40.
  UINT32 Bits;  // CF (bit 0), PF (2), AF (4), ZF (6), SF (7), TF (8), IF (9), DF (10), OF (11), ...
};

// The 32-bit view sets the layout that the other two views follow: general registers from offset
// 0, EFlags at 24, the six segment registers from 28, EBP at 40 and ESP at 44.
struct EFI_DWORD_REGS {
  UINT32 EAX;
  UINT32 EBX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 ESI;
  UINT32 EDI;
  EFI_EFLAGS_REG EFlags;
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT32 EBP;
  UINT32 ESP;
};

// Each 16-bit register is followed by a reserved half, so that it overlays the low half of its
// 32-bit counterpart on this little-endian platform. Dropping a Reserved member would shift every
// register after it.
struct EFI_WORD_REGS {
  UINT16 AX;
  UINT16 ReservedAX;
  UINT16 BX;
  UINT16 ReservedBX;
  UINT16 CX;
  UINT16 ReservedCX;
  UINT16 DX;
  UINT16 ReservedDX;
  UINT16 SI;
  UINT16 ReservedSI;
  UINT16 DI;
  UINT16 ReservedDI;
  // This stays a full 32-bit word, which keeps ES at offset 28 as in the dword view.
  UINT32 Flags;  // same bits as EFlags
  UINT16 ES;
  UINT16 CS;
  UINT16 SS;
  UINT16 DS;
  UINT16 FS;
  UINT16 GS;
  UINT16 BP;
  UINT16 ReservedBP;
  UINT16 SP;
  UINT16 ReservedSP;
};

// This view covers just the first 16 bytes, EAX to EDX. Clearing a register set through it would
// leave the index, flag, segment and stack fields untouched.
struct EFI_BYTE_REGS {
  UINT8 AL, AH;
  UINT16 ReservedAX;
  UINT8 BL, BH;
  UINT16 ReservedBX;
  UINT8 CL, CH;
  UINT16 ReservedCX;
  UINT8 DL, DH;
  UINT16 ReservedDX;
};

// The three views share one storage. With E.EAX = 0x4F02, X.AX reads 0x4F02, H.AH reads 0x4F and
// H.AL reads 0x02. Writing a narrow view keeps the remaining bits of the wide register, so clear E
// first when they matter.
union EFI_IA32_REGISTER_SET {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
};
// Equal sizes catch a lost or added member, but not two members of the same width that were
// swapped.
static_assert(sizeof(EFI_DWORD_REGS) == 48, "dword register set");
static_assert(sizeof(EFI_WORD_REGS) == 48, "word register set");

// ---- BBS table (BIOS Boot Specification 1.01, CSM section 4) ---------------------------------
#define BBS_FLOPPY 0x01
#define BBS_HARDDISK 0x02
#define BBS_CDROM 0x03
#define BBS_PCMCIA 0x04
#define BBS_USB 0x05
#define BBS_EMBED_NETWORK 0x06
#define BBS_BEV_DEVICE 0x80
#define BBS_UNKNOWN 0xFF

// BootPriority values with a meaning of their own.
#define BBS_DO_NOT_BOOT_FROM 0xFFFC
// The four special values fill the top of the 16-bit range, so they sort after the ordinary
// priorities 0 to 0xFFFB. Recognise them before treating BootPriority as a rank.
#define BBS_LOWEST_PRIORITY 0xFFFD
#define BBS_UNPRIORITIZED_ENTRY 0xFFFE
#define BBS_IGNORE_ENTRY 0xFFFF

// StatusFlags bits: OldPosition (0-3), Reserved1 (4-7), Enabled (8), Failed (9),
// MediaPresent (10-11), Reserved2 (12-15).
#define BBS_STATUS_ENABLED 0x0100
#define BBS_STATUS_FAILED 0x0200
// This is a two-bit number, not two flags: mask, then shift right by 10. StatusFlags 0x0D00 has
// the enabled bit set and gives (0x0D00 & 0x0C00) >> 10 = 3.
#define BBS_STATUS_MEDIA_PRESENT_MASK 0x0C00

// BBS device types (DeviceType of a BBS table entry and of a BBS device path node).
#define BBS_TYPE_FLOPPY 0x01
// These values repeat the BBS_FLOPPY to BBS_UNKNOWN list above, so the two lists must change
// together.
#define BBS_TYPE_HARDDRIVE 0x02
#define BBS_TYPE_CDROM 0x03
#define BBS_TYPE_PCMCIA 0x04
#define BBS_TYPE_USB 0x05
#define BBS_TYPE_EMBEDDED_NETWORK 0x06
#define BBS_TYPE_BEV 0x80
#define BBS_TYPE_UNKNOWN 0xFF

#pragma pack(push, 1)
// Packing is needed because Bus starts at offset 2. Entries in an array are 69 bytes apart, so the
// second starts at an odd address and its wider fields are unaligned.
struct BBS_TABLE {
  UINT16 BootPriority;
  UINT32 Bus;
  UINT32 Device;
  UINT32 Function;
  UINT8 Class;
  UINT8 SubClass;
  // Offset and segment form a real-mode far pointer, with the offset stored first. The linear
  // address is segment * 16 + offset: 0xC000 and 0x0123 give 0xC0123. The boot handler and
  // description pairs work the same way.
  UINT16 MfgStringOffset;
  UINT16 MfgStringSegment;
  UINT16 DeviceType;
  UINT16 StatusFlags;
  UINT16 BootHandlerOffset;
  UINT16 BootHandlerSegment;
  UINT16 DescStringOffset;
  UINT16 DescStringSegment;
  UINT32 InitPerReserved;
  UINT32 AdditionalIrq13Handler;
  UINT32 AdditionalIrq18Handler;
  UINT32 AdditionalIrq19Handler;
  UINT32 AdditionalIrq40Handler;
  // This single byte at offset 52 puts the 32-bit fields after it at odd offsets, starting with
  // 53.
  UINT8 AssignedDriveNumber;
  UINT32 AdditionalIrq41Handler;
  UINT32 AdditionalIrq46Handler;
  UINT32 IBV1;
  UINT32 IBV2;
};
#pragma pack(pop)
static_assert(sizeof(BBS_TABLE) == 69, "BBS table entry");
static_assert(offsetof(BBS_TABLE, DeviceType) == 20, "BBS table entry");

// Drive information of the onboard IDE controllers; the drivers pass it through unread.
struct HDD_INFO;

// The attributes byte of BootUnconventionalDevice: DirectoryServiceValidity (bit 0),
// RabcaUsedFlag (bit 1), ExecuteHddDiagnosticsFlag (bit 2).
struct UDC_ATTRIBUTES {
  UINT8 Bits;
};

// ---- EFI_LEGACY_BIOS_PROTOCOL ------------------------------------------------------------------
struct EFI_LEGACY_BIOS_PROTOCOL;

// The result is a BOOLEAN, so the EFI_STATUS error tests do not apply to it. Register values go in
// and come back through the same Regs block, which overwrites the caller's inputs.
typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_INT86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt,
                                               EFI_IA32_REGISTER_SET *Regs);
typedef BOOLEAN(EFIAPI *EFI_LEGACY_BIOS_FARCALL86)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset,
                                                   EFI_IA32_REGISTER_SET *Regs, VOID *Stack, UINTN StackSize);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_CHECK_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                      VOID **RomImage, UINTN *RomSize, UINTN *Flags);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_INSTALL_ROM)(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                                        VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                                        UINT8 *DiskEnd, VOID **RomShadowAddress,
                                                        UINT32 *ShadowedRomSize);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT)(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                                 UINT32 LoadOptionsSize, VOID *LoadOptions);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 Leds);
// Both tables come back as a pointer with a separate 16-bit count. HDD_INFO is an incomplete type
// here, so its pointer can be passed on but not indexed or dereferenced.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_BBS_INFO)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount,
                                                         HDD_INFO **HddInfo, UINT16 *BbsCount, BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS)(EFI_LEGACY_BIOS_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount,
                                                                BBS_TABLE **BbsTable);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_GET_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                              UINTN LegacyMemorySize, UINTN Region, UINTN Alignment,
                                                              VOID **LegacyMemoryAddress);
// The destination comes before the source. The destination is normally the address that
// GetLegacyRegion returned for a region of at least this size.
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_COPY_LEGACY_REGION)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                               UINTN LegacyMemorySize, VOID *LegacyMemoryAddress,
                                                               VOID *LegacyMemorySourceAddress);
typedef EFI_STATUS(EFIAPI *EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE)(EFI_LEGACY_BIOS_PROTOCOL *This,
                                                                       UDC_ATTRIBUTES Attributes, UINTN BbsEntry,
                                                                       VOID *BeerData, VOID *ServiceAreaData);

// Callers reach each function by its position in this table, so the member order is a binary
// contract. Inserting or moving a member would make existing callers jump to the wrong function.
struct EFI_LEGACY_BIOS_PROTOCOL {
  EFI_LEGACY_BIOS_INT86 Int86;
  EFI_LEGACY_BIOS_FARCALL86 FarCall86;
  EFI_LEGACY_BIOS_CHECK_ROM CheckPciRom;
  EFI_LEGACY_BIOS_INSTALL_ROM InstallPciRom;
  EFI_LEGACY_BIOS_BOOT LegacyBoot;
  EFI_LEGACY_BIOS_UPDATE_KEYBOARD_LED_STATUS UpdateKeyboardLedStatus;
  EFI_LEGACY_BIOS_GET_BBS_INFO GetBbsInfo;
  EFI_LEGACY_BIOS_SHADOW_ALL_LEGACY_OPROMS ShadowAllLegacyOproms;
  EFI_LEGACY_BIOS_PREPARE_TO_BOOT_EFI PrepareToBootEfi;
  EFI_LEGACY_BIOS_GET_LEGACY_REGION GetLegacyRegion;
  EFI_LEGACY_BIOS_COPY_LEGACY_REGION CopyLegacyRegion;
  EFI_LEGACY_BIOS_BOOT_UNCONVENTIONAL_DEVICE BootUnconventionalDevice;
};
// This pins the eighth member at byte 56 with 8-byte pointers. It does not notice a swap among the
// seven members before it, or a change after it.
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, ShadowAllLegacyOproms) == 7 * 8, "legacy BIOS layout");
