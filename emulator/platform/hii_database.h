// The HII database and string protocols of the platform (UEFI 2.10, 33.3 and 34.3, 34.8):
// EFI_HII_DATABASE_PROTOCOL keeps package lists (NewPackageList checks the lengths, the packages
// and the end package; RemovePackageList, ListPackageLists, GetPackageListHandle), and
// EFI_HII_STRING_PROTOCOL reads and changes the strings of their string packages (GetString,
// GetLanguages, GetSecondaryLanguages, NewString, SetString).
//
// A string package is read as 33.3.6 lays it out: the header with its language, then string
// blocks of every kind (UCS-2 and SCSU strings, single and in runs, with and without a font,
// duplicates, skips, extended and font blocks), ending with an end block. SCSU text is taken in
// its ASCII form: bytes below 0x80 are characters, 0x80-0xFF the Latin-1 characters of SCSU's
// initial window; a package using SCSU's tag bytes is refused. Sizes are in bytes.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/hii.h"

namespace emu {

class Machine;

struct HiiString {
  std::u16string text;
  std::optional<uint8_t> font;  // the font identifier of a block that names one
};

struct HiiStringPackage {
  std::string languages;  // as the package header holds them: "primary;secondary;..."
  std::string Primary() const { return languages.substr(0, languages.find(';')); }
  EFI_STRING_ID languageName = 0;
  std::map<EFI_STRING_ID, HiiString> strings;
  EFI_STRING_ID lastId = 0;  // the highest id the blocks reach (skips included)
};

struct HiiPackageListRecord {
  EFI_GUID guid{};
  EFI_HANDLE driverHandle = nullptr;
  std::vector<uint8_t> bytes;  // the list as registered
  std::vector<std::pair<uint8_t, EFI_GUID>> packages;  // type (and GUID of a GUID package), in order
  std::vector<HiiStringPackage> strings;
};

struct HiiDatabaseModel {
  struct DatabaseInterface {
    EFI_HII_DATABASE_PROTOCOL protocol;  // first
    HiiDatabaseModel *owner;
  } database{};
  struct StringInterface {
    EFI_HII_STRING_PROTOCOL protocol;  // first
    HiiDatabaseModel *owner;
  } string{};
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  std::vector<std::unique_ptr<HiiPackageListRecord>> lists;  // in registration order
  HiiPackageListRecord *Find(EFI_HII_HANDLE h);
};

// Parses a package list of at most `size` bytes. Throws std::invalid_argument with the reason
// when it is malformed: a length that does not fit, a package shorter than its header, packages
// that do not end with the end package exactly at the list's length, a string package whose
// header or blocks break the layout.
HiiPackageListRecord ParseHiiPackageList(const void *list, size_t size);

// Installs both protocols on one new handle.
HiiDatabaseModel *AddHiiDatabase(Machine &m);
// Takes both protocols off the machine again (before any driver ran: a platform without them).
void RemoveHiiDatabase(Machine &m);
// The model installed on the machine, or nullptr.
HiiDatabaseModel *FindHiiDatabase(Machine &m);

}  // namespace emu
