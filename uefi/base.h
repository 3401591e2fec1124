// Base types of the UEFI 2.10 and PI 1.8 specifications, written for freestanding C++20.
// Both builds (host g++ and firmware clang) use the Microsoft x64 calling convention for
// every function that sits in or is called through a UEFI table.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

#define EFIAPI __attribute__((ms_abi))

// Variadic EFIAPI functions (InstallMultipleProtocolInterfaces and friends) take the
// Microsoft-convention argument list in both builds.
typedef __builtin_ms_va_list EFI_VA_LIST;
#define EFI_VA_START(ap, last) __builtin_ms_va_start(ap, last)
#define EFI_VA_ARG(ap, type) __builtin_va_arg(ap, type)
#define EFI_VA_END(ap) __builtin_ms_va_end(ap)

#define IN
#define OUT
#define OPTIONAL
#define CONST const

typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int64_t INTN;
typedef uint64_t UINTN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Compares two GUIDs byte for byte; a constexpr helper for declarations and tables.
constexpr bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

struct EFI_MAC_ADDRESS {
  UINT8 Addr[32];
};
struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};
struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};

#define EFI_PAGE_SIZE 0x1000
#define EFI_PAGE_SHIFT 12
#define EFI_SIZE_TO_PAGES(s) (((s) >> EFI_PAGE_SHIFT) + (((s) & (EFI_PAGE_SIZE - 1)) ? 1 : 0))
#define EFI_PAGES_TO_SIZE(p) ((UINTN)(p) << EFI_PAGE_SHIFT)

// Task priority levels.
#define TPL_APPLICATION ((EFI_TPL)4)
#define TPL_CALLBACK ((EFI_TPL)8)
#define TPL_NOTIFY ((EFI_TPL)16)
#define TPL_HIGH_LEVEL ((EFI_TPL)31)
