/*
 * Looks up the driver's text in one HII package and manages that package's registration.
 * StringPackageRegister takes the package list from the driver's own image, hands it to the HII
 * database and stores the new handle both in the caller's slot and in the shared lookup handle.
 * HiiStringGet depends on that handle, so a registration has to succeed first. Each lookup gathers
 * the platform language and the package's language list, lets BestLanguage choose, then asks for
 * the string.
 */
#include "boot_select/boot_options/driver_strings.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/service_lookup.h"
#include "foundation/services.h"
#include "foundation/strings.h"
#include "foundation/variables.h"

namespace {

MODULE_STATE EFI_HII_STRING_PROTOCOL *gHiiString;
// Follows the latest successful registration, whichever slot it used; a failed one leaves it
// unchanged.
MODULE_STATE EFI_HII_HANDLE gLookupPackage;  // the package HiiStringGet reads
MODULE_STATE EFI_HII_HANDLE gBootSlot;
MODULE_STATE EFI_HII_HANDLE gFastBootSlot;

constexpr CHAR8 kDefaultLanguage[] = "en-US";

// Treating ";" like NUL lets one entry of a list be measured and compared in place.
bool LanguageEnd(CHAR8 C) { return C == 0 || C == ';'; }

UINTN LanguageLength(const CHAR8 *Language) {
  UINTN n = 0;
  while (!LanguageEnd(Language[n])) n++;
  return n;
}

// A pool copy of Size bytes with a NUL after them, so that text read from outside is bounded.
CHAR8 *TerminatedCopy(const VOID *Bytes, UINTN Size) {
  auto *Copy = static_cast<CHAR8 *>(PoolAllocZero(Size + 1));
  if (Copy != nullptr && Size != 0) MemCopy(Copy, Bytes, Size);
  return Copy;
}

// "PlatformLang", bounded by its size; NULL when it cannot be read.
CHAR8 *PlatformLanguageRead(void) {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = VarReadGrow(u"PlatformLang", &gEfiGlobalVariableGuid, nullptr, &Size, &Data);
  CHAR8 *Language = EFI_ERROR(Status) ? nullptr : TerminatedCopy(Data, Size);
  PoolFree(Data);
  return Language;
}

// The package's primary languages; NULL when they cannot be read.
CHAR8 *PackageLanguagesRead(EFI_HII_HANDLE Package) {
  UINTN Size = 0;
  // The call without a buffer is expected to fail with EFI_BUFFER_TOO_SMALL and report the size
  // needed; any other answer counts as unreadable.
  if (gHiiString->GetLanguages(gHiiString, Package, nullptr, &Size) != EFI_BUFFER_TOO_SMALL || Size == 0) return nullptr;
  auto *Languages = static_cast<CHAR8 *>(PoolAllocZero(Size + 1));
  if (Languages == nullptr) return nullptr;
  if (EFI_ERROR(gHiiString->GetLanguages(gHiiString, Package, Languages, &Size))) {
    PoolFree(Languages);
    return nullptr;
  }
  return Languages;
}

}  // namespace

CHAR8 *BestLanguage(const CHAR8 *Supported, const CHAR8 *const *Candidates, UINTN Count) {
  if (Supported == nullptr || Candidates == nullptr) return nullptr;
  for (UINTN c = 0; c < Count; c++) {
    const CHAR8 *Candidate = Candidates[c];
    if (Candidate == nullptr) continue;
    const UINTN CandidateLength = LanguageLength(Candidate);
    const CHAR8 *Choice = nullptr;
    UINTN ChoiceLength = 0;
    // The body leaves S on a ";" or the final NUL, and the step skips only the ";", so the scan
    // cannot run past the end.
    for (const CHAR8 *S = Supported; *S != 0; S += *S == ';' ? 1 : 0) {
      const UINTN Length = LanguageLength(S);
      UINTN Common = 0;
      while (Common < Length && Common < CandidateLength && S[Common] == Candidate[Common]) Common++;
      bool Dash = false;
      // The scan includes the first differing character: "en-US" against "en" shares 2, and
      // Candidate[2] is "-", so it fits; against "es" it shares 1 with no "-" by then, so it
      // doesn't. An empty candidate fits nothing.
      for (UINTN i = 0; i <= Common && i < CandidateLength; i++) Dash = Dash || Candidate[i] == '-';
      if (Common > 0 && (Common == CandidateLength || Dash)) {
        Choice = S;
        ChoiceLength = Length;
        if (Common == CandidateLength) break;
      }
      S += Length;
    }
    if (Choice != nullptr) return TerminatedCopy(Choice, ChoiceLength);
  }
  return nullptr;
}

EFI_STATUS HiiStringGet(EFI_STRING_ID Id, UINTN *Size, CHAR16 *Buffer) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before PackageLanguagesRead, which uses gHiiString unchecked.
  if (EFI_ERROR(ProtocolLocateCached(gEfiHiiStringProtocolGuid, &gHiiString))) return EFI_NOT_FOUND;
  CHAR8 *Platform = PlatformLanguageRead();
  CHAR8 *Supported = PackageLanguagesRead(gLookupPackage);
  if (Supported == nullptr) {
    PoolFree(Platform);
    return EFI_NOT_FOUND;
  }
  // Supported stands last as its own candidate, so a package with neither the platform language
  // nor English still yields its first language.
  const CHAR8 *Candidates[] = {Platform != nullptr ? Platform : kDefaultLanguage, kDefaultLanguage, kDefaultLanguage,
                               Supported};
  CHAR8 *Best = BestLanguage(Supported, Candidates, sizeof(Candidates) / sizeof(Candidates[0]));
  PoolFree(Platform);
  if (Best == nullptr) {
    PoolFree(Supported);
    return EFI_NOT_FOUND;
  }
  // GetString may overwrite *Size, so each retry starts again from the caller's real buffer size.
  const UINTN Capacity = *Size;
  EFI_STATUS Status = gHiiString->GetString(gHiiString, Best, gLookupPackage, Id, Buffer, Size, nullptr);
  PoolFree(Best);
  // A language the package does not answer for: each of its own languages in turn.
  for (const CHAR8 *S = Supported; Status == EFI_INVALID_LANGUAGE && *S != 0;) {
    const UINTN Length = LanguageLength(S);
    CHAR8 *Language = TerminatedCopy(S, Length);
    // Out of pool, the caller gets the EFI_INVALID_LANGUAGE of the previous attempt.
    if (Language == nullptr) break;
    *Size = Capacity;
    // Any other status ends the loop, so EFI_BUFFER_TOO_SMALL reaches the caller with its size.
    Status = gHiiString->GetString(gHiiString, Language, gLookupPackage, Id, Buffer, Size, nullptr);
    PoolFree(Language);
    S += Length;
    if (*S == ';') S++;
  }
  PoolFree(Supported);
  return Status;
}

EFI_HII_HANDLE *BootStringPackageSlot(void) { return &gBootSlot; }
EFI_HII_HANDLE *FastBootStringPackageSlot(void) { return &gFastBootSlot; }

void StringPackageRegister(EFI_HII_HANDLE *Slot) {
  if (Slot == nullptr) return;
  *Slot = nullptr;
  VOID *List = nullptr;
  // The UEFI image loader publishes an image's HII resource on the image handle; a GET_PROTOCOL
  // open needs no matching close.
  if (EFI_ERROR(BootServices()->OpenProtocol(DriverImageHandle(), &gEfiHiiPackageListProtocolGuid, &List,
                                             DriverImageHandle(), nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL)) ||
      List == nullptr)
    return;
  auto *Database = ProtocolLocate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr) return;
  EFI_HII_HANDLE Handle = nullptr;
  if (EFI_ERROR(Database->NewPackageList(Database, static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List), nullptr,
                                         &Handle)))
    return;
  *Slot = Handle;
  gLookupPackage = Handle;
}

void StringPackageUnregister(void) {
  if (gFastBootSlot == nullptr) return;
  auto *Database = ProtocolLocate<EFI_HII_DATABASE_PROTOCOL>(gEfiHiiDatabaseProtocolGuid);
  if (Database == nullptr) return;
  Database->RemovePackageList(Database, gFastBootSlot);
  // Compared before the slot is emptied, or a stale handle would remain; a package registered
  // later through the other slot stays in use.
  if (gLookupPackage == gFastBootSlot) gLookupPackage = nullptr;
  gFastBootSlot = nullptr;
}
