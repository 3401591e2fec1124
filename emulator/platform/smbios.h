// The platform's SMBIOS table and EFI_SMBIOS_PROTOCOL over it (PI 1.8 volume 5 chapter 6; SMBIOS
// 3.x structure and string rules). The table comes from a dump as `dmidecode --dump-bin` writes
// it (an entry point, then the structures) or from records in the description, and can be
// written back in that dump form for `dmidecode --from-dump`.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/smbios.h"

namespace emu {

class Machine;

// One structure: its whole bytes (header, formatted area, strings, the double NUL).
struct SmbiosStructure {
  std::vector<uint8_t> bytes;
  uint8_t Type() const { return bytes[0]; }
  uint16_t Handle() const { return static_cast<uint16_t>(bytes[2] | (bytes[3] << 8)); }
};

struct SmbiosTable {
  uint8_t major = 3, minor = 0;
  std::vector<SmbiosStructure> structures;
};

// A table from a dump; false with the offset and the reason of the first fault (entry point
// anchor, length or checksum; a table outside the file; a structure whose formatted area or
// strings run past the table).
bool ParseSmbiosDump(const std::vector<uint8_t> &dump, SmbiosTable *table, std::string *error);
// The dump of a table: an SMBIOS 3.0 entry point at offset 0, the structures at offset 0x20.
std::vector<uint8_t> SmbiosDump(const SmbiosTable &table);
// A structure from its parts: the formatted area after the 4-byte header, and its strings.
// Throws std::invalid_argument for a formatted area over 251 bytes or a string with a NUL.
SmbiosStructure MakeSmbiosStructure(uint8_t type, uint16_t handle, const std::vector<uint8_t> &formatted,
                                    const std::vector<std::string> &strings);

// A string change made through UpdateString.
struct SmbiosChange {
  uint16_t handle = 0;
  uint8_t type = 0;
  uint64_t string = 0;
  std::string before, after;
};

struct SmbiosModel {
  EFI_SMBIOS_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  EFI_HANDLE handle = nullptr;
  std::list<SmbiosStructure> structures;  // a list: GetNext hands out pointers into the records
  std::vector<SmbiosChange> changes;
  SmbiosTable Table() const;
};

SmbiosModel *AddSmbios(Machine &m, const SmbiosTable &table);
SmbiosModel *FindSmbios(Machine &m);

}  // namespace emu
