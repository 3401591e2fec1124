// The platform's HII database over arbitrary package lists: NewPackageList refuses a malformed
// one with EFI_INVALID_PARAMETER and nothing else, and a list it takes answers GetLanguages and
// GetString for every language and id without reading past its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/hii_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static emu::Machine *machine = [] {
    emu::MachineConfig cfg;
    cfg.trace = false;
    return new emu::Machine(cfg);
  }();
  emu::HiiDatabaseModel *db = emu::FindHiiDatabase(*machine);
  if (size < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || size > (1u << 20)) return 0;
  // The list's length field names exactly the bytes there are (the database trusts it).
  std::vector<uint8_t> list(data, data + size);
  const uint32_t length = static_cast<uint32_t>(size);
  std::memcpy(list.data() + 16, &length, 4);

  EFI_HII_DATABASE_PROTOCOL *database = &db->database.protocol;
  EFI_HII_STRING_PROTOCOL *strings = &db->string.protocol;
  EFI_HII_HANDLE handle = nullptr;
  const EFI_STATUS s =
      database->NewPackageList(database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), nullptr, &handle);
  if (s == EFI_INVALID_PARAMETER) return 0;
  if (s != EFI_SUCCESS || handle == nullptr) __builtin_trap();

  UINTN n = 0;
  if (strings->GetLanguages(strings, handle, nullptr, &n) != EFI_BUFFER_TOO_SMALL || n == 0) __builtin_trap();
  std::string languages(n, '\0');
  if (strings->GetLanguages(strings, handle, languages.data(), &n) != EFI_SUCCESS) __builtin_trap();
  languages.resize(std::strlen(languages.c_str()));
  size_t at = 0;
  while (at <= languages.size()) {
    size_t end = languages.find(';', at);
    if (end == std::string::npos) end = languages.size();
    const std::string language = languages.substr(at, end - at);
    for (EFI_STRING_ID id = 0; id < 64; id++) {
      std::vector<CHAR16> text(16);
      UINTN bytes = text.size() * sizeof(CHAR16);
      EFI_STATUS g = strings->GetString(strings, language.c_str(), handle, id, text.data(), &bytes, nullptr);
      if (g == EFI_BUFFER_TOO_SMALL) {
        text.resize(bytes / sizeof(CHAR16) + 1);
        g = strings->GetString(strings, language.c_str(), handle, id, text.data(), &bytes, nullptr);
        if (g != EFI_SUCCESS) __builtin_trap();
      }
      if (g == EFI_SUCCESS && (bytes < sizeof(CHAR16) || text[bytes / sizeof(CHAR16) - 1] != 0)) __builtin_trap();
    }
    at = end + 1;
  }
  if (database->RemovePackageList(database, handle) != EFI_SUCCESS) __builtin_trap();
  return 0;
}
