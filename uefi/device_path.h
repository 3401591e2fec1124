// Device path node layout and the node types and subtypes of UEFI 2.10 chapter 10.
// Nodes carry no alignment guarantee; code reads them byte-wise or copies them first.
#pragma once
#include "uefi/base.h"

// Type and SubType together select the record that follows, and Length leads to the next node.
// Length counts this header too, so a value below 4 is invalid, and 0 would keep a walk on the
// same node forever.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Stored low byte first: Length[0] | Length[1] << 8. A 42-byte node holds 0x2A, 0x00 and a
  // 300-byte node holds 0x2C, 0x01. A byte array keeps the header free of alignment needs.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path header");

// Node types.
#define HARDWARE_DEVICE_PATH 0x01
// Subtypes have meaning only within their type. Subtype 0x04 is HW_VENDOR_DP, ACPI_NVDIMM_DP,
// MSG_1394_DP or MEDIA_FILEPATH_DP depending on Type, so compare both bytes.
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7F

// End subtypes.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xFF
// This closes one instance of a multi-instance path and another instance follows. A walk that
// stops at type 0x7F without checking the subtype would miss the later instances.
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// Hardware subtypes.
#define HW_PCI_DP 0x01
#define HW_PCCARD_DP 0x02
#define HW_MEMMAP_DP 0x03
#define HW_VENDOR_DP 0x04
#define HW_CONTROLLER_DP 0x05
#define HW_BMC_DP 0x06

// ACPI subtypes.
#define ACPI_DP 0x01
#define ACPI_EXTENDED_DP 0x02
#define ACPI_ADR_DP 0x03
#define ACPI_NVDIMM_DP 0x04

// Messaging subtypes.
#define MSG_ATAPI_DP 0x01
#define MSG_SCSI_DP 0x02
#define MSG_FIBRECHANNEL_DP 0x03
#define MSG_1394_DP 0x04
#define MSG_USB_DP 0x05
#define MSG_I2O_DP 0x06
#define MSG_INFINIBAND_DP 0x09
#define MSG_VENDOR_DP 0x0A
#define MSG_MAC_ADDR_DP 0x0B
#define MSG_IPv4_DP 0x0C
#define MSG_IPv6_DP 0x0D
#define MSG_UART_DP 0x0E
#define MSG_USB_CLASS_DP 0x0F
#define MSG_USB_WWID_DP 0x10
#define MSG_DEVICE_LOGICAL_UNIT_DP 0x11
#define MSG_SATA_DP 0x12
#define MSG_ISCSI_DP 0x13
#define MSG_VLAN_DP 0x14
#define MSG_FIBRECHANNELEX_DP 0x15
#define MSG_SASEX_DP 0x16
#define MSG_NVME_NAMESPACE_DP 0x17
#define MSG_URI_DP 0x18
#define MSG_UFS_DP 0x19
#define MSG_SD_DP 0x1A
#define MSG_BLUETOOTH_DP 0x1B
#define MSG_WIFI_DP 0x1C
#define MSG_EMMC_DP 0x1D
#define MSG_BLUETOOTH_LE_DP 0x1E
#define MSG_DNS_DP 0x1F
#define MSG_NVDIMM_NAMESPACE_DP 0x20
#define MSG_REST_SERVICE_DP 0x21
#define MSG_NVME_OF_NAMESPACE_DP 0x22

// Media subtypes.
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PROTOCOL_DP 0x05
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define MEDIA_RELATIVE_OFFSET_RANGE_DP 0x08
#define MEDIA_RAM_DISK_DP 0x09

// BBS subtype.
#define BBS_BBS_DP 0x01

// Hard drive node partition formats and signature types.
#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
// The signature type tells how to read HARDDRIVE_DEVICE_PATH.Signature, while the MBR_TYPE values
// above describe the partition table format. They go in separate fields.
#define NO_DISK_SIGNATURE 0x00
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

// Packed node records, for building and reading nodes of known layout.
#pragma pack(push, 1)
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Function comes before Device, the reverse of the usual spoken order. Device 0x1F, function 2
  // is stored as 0x02, 0x1F, which matters for positional initialisers.
  UINT8 Function;
  UINT8 Device;
};
struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ControllerNumber;
};
struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
// The hardware, messaging and media vendor subtypes (0x04, 0x0A and 0x03) share this shape. Vendor
// data may follow the GUID and takes Length - 20 bytes.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Holds a compressed EISA id: EISA_PNP_ID(0x0A03) gives 0x0A0341D0. UID tells apart devices with
  // the same HID.
  UINT32 HID;
  UINT32 UID;
};
struct ACPI_EXTENDED_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 HID;
  UINT32 UID;
  UINT32 CID;
};
struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
// In UEFI matching, 0xFFFF in either id and 0xFF in a class, subclass or protocol byte accept any
// value.
struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
// The serial number takes Length - 10 bytes, two per character, so Length 26 means 8 characters.
// Take its end from Length, not from a terminator.
struct USB_WWID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 InterfaceNumber;
  UINT16 VendorId;
  UINT16 ProductId;
  // CHAR16 SerialNumber[] follows
};
struct DEVICE_LOGICAL_UNIT_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Lun;
};
struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  // UEFI uses 0xFFFF here for a device attached directly to the controller port.
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // The address field takes 32 bytes whatever the network type, which places IfType at offset 36.
  // An Ethernet address fills the first 6.
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Zero means the default rate in UEFI; zero in the three fields after it likewise selects the
  // default.
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;
  UINT8 StopBits;
};
struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 NamespaceId;
  // In UEFI this holds the namespace's EUI-64, or 0 when there is none. At 64 bits it is too short
  // for a UUID.
  UINT64 NamespaceUuid;
};
struct VLAN_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 VlanId;
};
struct SD_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
struct EMMC_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 SlotNumber;
};
struct UFS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Pun;
  UINT8 Lun;
};
// PartitionStart and PartitionSize count logical blocks, not bytes. With SIGNATURE_TYPE_MBR the
// first 4 bytes of Signature carry the disk signature; with SIGNATURE_TYPE_GUID all 16 hold the
// partition GUID.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
// sizeof covers the header alone. The path "\EFI" needs 5 CHAR16 with its terminator, so that node
// has Length 4 + 10 = 14.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[] follows, NUL-terminated
};
struct MEDIA_PROTOCOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Protocol;
};
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
struct MEDIA_RAM_DISK_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Each 64-bit address is split into two halves, low half first: 0x120000000 is stored as
  // 0x20000000, 0x00000001.
  UINT32 StartingAddr[2];
  UINT32 EndingAddr[2];
  EFI_GUID TypeGuid;
  UINT16 Instance;
};
// DeviceType takes the BBS_TYPE values of uefi/csm/legacy_bios.h, whose LegacyBoot receives this
// node. The string starts at offset 8.
struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // CHAR8 String[] follows
};
#pragma pack(pop)

// These sizes hold only while the records stay packed; the hard drive node, for example, would be
// padded past 42 bytes. Records not listed here have no such check.
static_assert(sizeof(PCI_DEVICE_PATH) == 6, "PCI node");
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12, "ACPI node");
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42, "hard drive node");
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37, "MAC node");
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20, "FV file node");
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24, "offset range node");
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11, "USB class node");
static_assert(sizeof(SATA_DEVICE_PATH) == 10, "SATA node");
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16, "NVMe node");

// The compressed EISA id of ACPI nodes: PNP0A03 is EISA_PNP_ID(0x0A03).
#define EISA_PNP_ID(id) ((UINT32)(((id) << 16) | 0x41D0))
// Undoes EISA_PNP_ID: 0x0A0341D0 >> 16 = 0x0A03. The low half is dropped, so compare it with
// 0x41D0 first if the id might not be a PNP one.
#define EISA_ID_TO_NUM(id) ((id) >> 16)
