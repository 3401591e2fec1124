// EFI_PARTITION_INFO_PROTOCOL (UEFI 2.10, 13.18): the partition table entry a partition handle
// was made from. Installed by the partition driver on every partition child.
#pragma once
#include "uefi/base.h"
#include "uefi/gpt.h"

#define EFI_PARTITION_INFO_PROTOCOL_REVISION 0x0001000
#define PARTITION_TYPE_OTHER 0x00
#define PARTITION_TYPE_MBR 0x01
#define PARTITION_TYPE_GPT 0x02

#pragma pack(push, 1)
struct EFI_PARTITION_INFO_PROTOCOL {
  UINT32 Revision;
  UINT32 Type;
  UINT8 System;
  UINT8 Reserved[7];
  union {
    MBR_PARTITION_RECORD Mbr;
    EFI_PARTITION_ENTRY Gpt;
  } Info;
};
#pragma pack(pop)
static_assert(offsetof(EFI_PARTITION_INFO_PROTOCOL, Info) == 16, "partition info layout");
static_assert(sizeof(EFI_PARTITION_INFO_PROTOCOL) == 144, "partition info layout");
