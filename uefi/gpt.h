// Partition tables on disk (UEFI 2.10 chapter 5): the legacy master boot record with its four
// partition records, and the GUID partition table header and entries.
#pragma once
#include "uefi/base.h"
#include "uefi/system_table.h"

// ---- Master boot record (UEFI 2.10, 5.2.1) ------------------------------------------------
#define MBR_SIGNATURE 0xAA55
#define MAX_MBR_PARTITIONS 4
#define PMBR_GPT_PARTITION 0xEE
#define EFI_PARTITION 0xEF
#define EXTENDED_DOS_PARTITION 0x05
#define EXTENDED_WINDOWS_PARTITION 0x0F
#define EXTENDED_LINUX_PARTITION 0x85

// StartingLBA and SizeInLBA are little-endian UINT32 values stored unaligned.
struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16, "MBR partition record");

#pragma pack(push, 1)
struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[MAX_MBR_PARTITIONS];
  UINT16 Signature;
};
#pragma pack(pop)
static_assert(sizeof(MASTER_BOOT_RECORD) == 512, "master boot record");
static_assert(offsetof(MASTER_BOOT_RECORD, Partition) == 446, "MBR partition table offset");

// ---- GUID partition table (UEFI 2.10, 5.3) ------------------------------------------------
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"
#define EFI_GPT_REVISION 0x00010000
#define EFI_GPT_HEADER_SIZE 92

struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  UINT32 SizeOfPartitionEntry;
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(offsetof(EFI_PARTITION_TABLE_HEADER, PartitionEntryArrayCRC32) == 88, "GPT header layout");

// Partition attribute bits.
#define EFI_GPT_ATTR_REQUIRED_PARTITION 0x0000000000000001ULL
#define EFI_GPT_ATTR_NO_BLOCK_IO_PROTOCOL 0x0000000000000002ULL
#define EFI_GPT_ATTR_LEGACY_BIOS_BOOTABLE 0x0000000000000004ULL

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128, "GPT partition entry");
