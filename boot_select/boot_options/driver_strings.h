// The driver's own strings: its HII string package (registered with the HII database), read in
// the platform language with English as the fallback, and the language choice behind it.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"

// Ids of the package's strings.
enum DRIVER_STRING_ID : EFI_STRING_ID {
  StrEnglish = 1,
  StrBuiltinShell = 2,
  StrRemovableDrive = 3,
  StrHardDrive = 4,
  StrCdDvdDrive = 5,
  StrPcmciaDevice = 6,
  StrUsb = 7,
  StrNetworkCard = 8,
  StrBevDevice = 9,
  StrUnknownDevice = 10,
  StrAtapi = 11,
  StrScsi = 12,
  StrUefiPrefix = 13,
  StrIpv4 = 14,
  StrIpv6 = 15,
  StrPartition = 16,
  StrHttp = 17,
  StrPxe = 18,
};

// String Id of the registered package in the best language for "PlatformLang" (read afresh each
// time; "en-US" when it cannot be read); a language the package does not answer for is replaced
// by each of its languages in turn. *Size in bytes in and out. EFI_NOT_FOUND without the HII
// string protocol, a readable language list or a language to use.
EFI_STATUS HiiStringGet(EFI_STRING_ID Id, UINTN *Size, CHAR16 *Buffer);

// The handle slots of the two registrations: the boot option rebuild's and the fast boot path's.
EFI_HII_HANDLE *BootStringPackageSlot(void);
EFI_HII_HANDLE *FastBootStringPackageSlot(void);
// Registers the package list of the driver's image with the HII database (no driver handle) and
// keeps its handle in *Slot; it becomes the handle HiiStringGet reads. Any failure leaves *Slot
// NULL, and string lookups then fail.
void StringPackageRegister(EFI_HII_HANDLE *Slot);
// Removes the package registered through the fast boot path's slot (nothing when the HII
// database is absent or the slot is empty) and empties the slot.
void StringPackageUnregister(void);

// The language of Supported (";"-separated) that best fits the first of the Count candidates
// that fits any: a supported language fits a candidate when they share a leading part of at
// least one character and the candidate ends inside it or has a "-" at or before the first
// difference; a later fit replaces an earlier one, and one that takes the whole candidate ends
// the search. A pool copy (the caller frees it); NULL when nothing fits or pool runs out. A
// candidate may itself be a ";"-separated list: only its first language counts.
CHAR8 *BestLanguage(const CHAR8 *Supported, const CHAR8 *const *Candidates, UINTN Count);
