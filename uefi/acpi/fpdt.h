// Firmware performance records (ACPI 6.5 section 5.2.24): the firmware basic boot performance
// table with its basic boot performance record, and the platform's performance record that the
// volatile variable "FPDT_Volatile" (gPlatformVariableGuid) points to.
#pragma once
#include "uefi/base.h"

#define FBPT_SIGNATURE 0x54504246U  // "FBPT"
#define FPDT_RECORD_TYPE_FIRMWARE_BASIC_BOOT 0x0002

#pragma pack(push, 1)
struct FPDT_RECORD_HEADER {
  UINT16 Type;
  UINT8 Length;
  UINT8 Revision;
};

// Timer values are in nanoseconds.
struct FPDT_FIRMWARE_BASIC_BOOT_RECORD {
  FPDT_RECORD_HEADER Header;
  UINT32 Reserved;
  UINT64 ResetEnd;
  UINT64 OsLoaderLoadImageStart;
  UINT64 OsLoaderStartImageStart;
  UINT64 ExitBootServicesEntry;
  UINT64 ExitBootServicesExit;
};

struct FPDT_FIRMWARE_BASIC_BOOT_TABLE {
  UINT32 Signature;
  UINT32 Length;
  FPDT_FIRMWARE_BASIC_BOOT_RECORD BasicBoot;
};
#pragma pack(pop)
static_assert(offsetof(FPDT_FIRMWARE_BASIC_BOOT_TABLE, BasicBoot) == 8, "FBPT layout");
static_assert(offsetof(FPDT_FIRMWARE_BASIC_BOOT_TABLE, BasicBoot.OsLoaderStartImageStart) == 0x20, "FBPT layout");

// The platform performance record: the basic boot table and the factor that turns time-stamp
// counter ticks into nanoseconds after a division by 1,000,000.
struct PLATFORM_PERFORMANCE_RECORD {
  UINT64 Reserved;
  UINT64 BasicBootTable;  // address of an FPDT_FIRMWARE_BASIC_BOOT_TABLE
  UINT64 TscMultiplier;
};
static_assert(offsetof(PLATFORM_PERFORMANCE_RECORD, BasicBootTable) == 8, "performance record layout");
static_assert(offsetof(PLATFORM_PERFORMANCE_RECORD, TscMultiplier) == 16, "performance record layout");
