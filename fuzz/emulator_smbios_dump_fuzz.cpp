// Fuzzes the SMBIOS dump reader (the dmidecode --dump-bin form a machine description may give):
// a dump it takes must write back to a dump it takes again, with the same structures.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "emulator/platform/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<uint8_t> dump(Data, Data + Size);
  emu::SmbiosTable table;
  std::string error;
  if (!emu::ParseSmbiosDump(dump, &table, &error)) return 0;
  emu::SmbiosTable again;
  if (!emu::ParseSmbiosDump(emu::SmbiosDump(table), &again, &error)) __builtin_trap();
  if (again.structures.size() != table.structures.size()) __builtin_trap();
  for (size_t i = 0; i < table.structures.size(); i++)
    if (again.structures[i].bytes != table.structures[i].bytes) __builtin_trap();
  return 0;
}
