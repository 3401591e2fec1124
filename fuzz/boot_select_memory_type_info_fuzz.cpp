// Fuzzes the memory type information update over arbitrary HOB and table bytes: the input gives
// a flags byte (reset allowed, a previous variable, the platform variable GUID HOB), the length
// of the memory type information HOB's data, that data (zero-padded to whole 8 bytes, as HOB
// lengths are), and the pages-used table. The HOB list is
// built in a heap buffer of its exact size, with the memory type information HOB last before the
// end HOB, so a read past the HOB's data meets the address sanitizer's bounds. The table is the
// 16 entries the core publishes, whatever the input puts in them.
//
// Checked: "MemoryTypeInformation" is written only as the whole HOB data, "PreviousMemoryType-
// Information" always is, and a reset is asked for only after the new values were saved. Then
// MemoryTypeInfoNext runs on entries taken straight from the input: what it accepts fits the
// limit, and types other than boot services data never shrink.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot_select/platform/memory_capsule.h"
#include "emulator/machine.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "uefi/pi/hob.h"

namespace {

constexpr uint8_t kResetAllowed = 1, kPreviousExists = 2, kPlatformGuidHob = 4;
constexpr size_t kTableEntries = MEMORY_TYPE_INFORMATION_END + 1;
const std::u16string kCurrent = u"MemoryTypeInformation";
const std::u16string kPrevious = u"PreviousMemoryTypeInformation";

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void AppendGuidHob(std::vector<uint8_t> &list, const EFI_GUID &name, const uint8_t *data, size_t size) {
  EFI_HOB_GUID_TYPE hob{};
  hob.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  hob.Header.HobLength = static_cast<uint16_t>(sizeof(hob) + size);
  hob.Name = name;
  const uint8_t *h = reinterpret_cast<const uint8_t *>(&hob);
  list.insert(list.end(), h, h + sizeof(hob));
  list.insert(list.end(), data, data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static emu::Machine *m = new emu::Machine();
  static EFI_HANDLE image = m->AddTestImage("BootSelectDriver");
  if (Size < 2) return 0;
  ModuleStateReset();
  m->GetTrace().Clear();
  HwBind(m->SystemTable());
  ServicesBind(image, m->SystemTable());

  const uint8_t flags = Data[0];
  const size_t dataBytes = Data[1] <= Size - 2 ? Data[1] : Size - 2;
  std::vector<uint8_t> padded(Data + 2, Data + 2 + dataBytes);
  padded.resize((dataBytes + 7) / 8 * 8, 0);
  const size_t hobBytes = padded.size();
  const uint8_t *hobData = padded.data();
  const uint8_t *tableData = Data + 2 + dataBytes;
  const size_t tableBytes = Size - 2 - dataBytes;

  std::vector<uint8_t> list;
  if (flags & kPlatformGuidHob) {
    const EFI_GUID named = gEfiMemoryTypeInformationGuid;
    AppendGuidHob(list, gPlatformVariableGuid, reinterpret_cast<const uint8_t *>(&named), sizeof(named));
  }
  AppendGuidHob(list, gEfiMemoryTypeInformationGuid, hobData, hobBytes);
  const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  list.insert(list.end(), reinterpret_cast<const uint8_t *>(&end), reinterpret_cast<const uint8_t *>(&end) + sizeof(end));
  auto *hobList = static_cast<uint8_t *>(malloc(list.size()));
  memcpy(hobList, list.data(), list.size());
  uint8_t *hobArray = hobList + list.size() - sizeof(end) - hobBytes;

  auto *table = static_cast<EFI_MEMORY_TYPE_INFORMATION *>(calloc(kTableEntries, sizeof(EFI_MEMORY_TYPE_INFORMATION)));
  memcpy(table, tableData, tableBytes < kTableEntries * sizeof(*table) ? tableBytes : kTableEntries * sizeof(*table));

  m->SetConfigurationTable(gEfiHobListGuid, hobList);
  m->SetConfigurationTable(gEfiMemoryTypeInformationGuid, table);
  m->Pcds().SetBool({}, 583, (flags & kResetAllowed) != 0);
  const EFI_GUID &guid = (flags & kPlatformGuidHob) ? gPlatformVariableGuid : gEfiMemoryTypeInformationGuid;
  for (const EFI_GUID *g : {&gPlatformVariableGuid, &gEfiMemoryTypeInformationGuid}) {
    m->Variables().Remove(kCurrent, *g);
    m->Variables().Remove(kPrevious, *g);
  }
  if (flags & kPreviousExists) m->SetVariable(kPrevious, guid, 3, std::vector<uint8_t>(8, 0));

  const std::vector<uint8_t> before(hobArray, hobArray + hobBytes);
  BOOLEAN reset = FALSE;
  MemoryTypeInfoUpdate(&reset);
  const std::vector<uint8_t> after(hobArray, hobArray + hobBytes);
  const auto current = m->GetVariable(kCurrent, guid);
  const auto previous = m->GetVariable(kPrevious, guid);
  if (hobBytes >= sizeof(EFI_MEMORY_TYPE_INFORMATION)) {
    Check(previous && previous->data == before);
    Check(!current || current->data == after);
    Check(current || after == before);
  } else {
    Check(!current && !reset);
  }
  Check(!reset || (current && !(flags & kPreviousExists) && (flags & kResetAllowed)));

  m->SetConfigurationTable(gEfiMemoryTypeInformationGuid, nullptr);
  m->SetConfigurationTable(gEfiHobListGuid, nullptr);
  free(table);
  free(hobList);

  // The working entries as the input gives them, at most the most the update takes.
  MEMORY_TYPE_WORK_ENTRY entries[kMemoryTypeWorkEntriesMax];
  size_t count = (Size - 2) / sizeof(MEMORY_TYPE_WORK_ENTRY);
  if (count > kMemoryTypeWorkEntriesMax) count = kMemoryTypeWorkEntriesMax;
  memcpy(entries, Data + 2, count * sizeof(MEMORY_TYPE_WORK_ENTRY));
  MEMORY_TYPE_WORK_ENTRY given[kMemoryTypeWorkEntriesMax];
  memcpy(given, entries, sizeof(entries));
  if (MemoryTypeInfoNext(entries, count)) {
    uint64_t sum = 0;
    for (size_t i = 0; i < count; i++) sum += entries[i].Next;
    Check(sum <= MemoryTypeInfoLimitPages());
  }
  for (size_t i = 0; i < count; i++)
    if (entries[i].Type != EfiBootServicesData) Check(entries[i].Next >= given[i].Previous);
  return 0;
}
