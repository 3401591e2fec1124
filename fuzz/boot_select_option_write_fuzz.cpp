// Fuzzes the boot option round trip: stored option bytes that pass the well-formedness check are
// parsed into records (a group header with its members), written back as the write-back stores
// them, and parsed again. What the write-back stores must be well formed, and writing the records
// parsed from it must give the same bytes again.
//
// Variables live in a small map of this harness; pool comes from the C heap, so the address
// sanitizer bounds every buffer.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/context/boot_option_list.h"
#include "foundation/services.h"
#include "fuzz/heap_boot_services.h"

namespace {

std::map<std::u16string, std::vector<uint8_t>> gVariables;
EFI_RUNTIME_SERVICES gRuntime;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::u16string Name(const CHAR16 *n) {
  std::u16string s;
  while (*n != 0) s += static_cast<char16_t>(*n++);
  return s;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *VariableName, const EFI_GUID *, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  auto it = gVariables.find(Name(VariableName));
  if (it == gVariables.end()) return EFI_NOT_FOUND;
  if (Attributes != nullptr) *Attributes = 7;
  if (*DataSize < it->second.size()) {
    *DataSize = it->second.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = it->second.size();
  if (!it->second.empty()) memcpy(Data, it->second.data(), it->second.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *VariableName, const EFI_GUID *, UINT32 Attributes, UINTN DataSize, const VOID *Data) {
  if (Attributes == 0 || DataSize == 0) {
    gVariables.erase(Name(VariableName));
    return EFI_SUCCESS;
  }
  const auto *b = static_cast<const uint8_t *>(Data);
  gVariables[Name(VariableName)] = std::vector<uint8_t>(b, b + DataSize);
  return EFI_SUCCESS;
}

// Parses Bytes as option 1 into an empty list and writes the list back; the bytes of "Boot0001"
// afterwards (empty when nothing was written).
std::vector<uint8_t> ParseAndWrite(const std::vector<uint8_t> &bytes) {
  BootListsEmpty();
  gVariables.clear();
  UINT32 counter = 256;
  if (BootOptionParse(bytes.data(), bytes.size(), 1, &counter) != EFI_SUCCESS) {
    BootOptionListFreeAll();
    return {};
  }
  BootOptionsWriteStep();
  BootOptionListFreeAll();
  auto it = gVariables.find(u"Boot0001");
  return it != gVariables.end() ? it->second : std::vector<uint8_t>{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (fuzzheap::gSystem.BootServices == nullptr) {
    gRuntime.GetVariable = GetVariable;
    gRuntime.SetVariable = SetVariable;
    fuzzheap::gSystem.RuntimeServices = &gRuntime;
    fuzzheap::Bind();
  }
  const std::vector<uint8_t> input(Data, Data + Size);
  if (!BootOptionIsValid(input.data(), input.size())) return 0;
  const std::vector<uint8_t> first = ParseAndWrite(input);
  if (first.empty()) return 0;
  Check(BootOptionIsValid(first.data(), first.size()));
  Check(ParseAndWrite(first) == first);
  return 0;
}
