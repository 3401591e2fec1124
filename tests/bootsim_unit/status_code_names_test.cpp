// Status codes by name: the kind and severity of the type, and class, subclass and operation of
// the value, with the parts no definition names kept as numbers.
#include <gtest/gtest.h>

#include "tools/bootsim/status_code_names.h"
#include "uefi/protocol/status_code.h"

namespace {

TEST(StatusCodeNames, NamesTypeAndValue) {
  struct Case {
    uint32_t type, value;
    const char *typeName, *valueName;
  } cases[] = {
      {EFI_PROGRESS_CODE, 0x03051001, "EFI_PROGRESS_CODE",
       "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT"},
      {EFI_PROGRESS_CODE, 0x01030000, "EFI_PROGRESS_CODE", "EFI_PERIPHERAL_LOCAL_CONSOLE | EFI_P_PC_INIT"},
      // Progress and error codes share operation numbers; the kind picks the name.
      {EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03051003, "EFI_ERROR_CODE | EFI_ERROR_MAJOR",
       "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_EC_BOOT_OPTION_FAILED"},
      {EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x03050005, "EFI_ERROR_CODE | EFI_ERROR_MINOR",
       "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_EC_OUT_OF_RESOURCES"},
      {EFI_PROGRESS_CODE, 0x02011000, "EFI_PROGRESS_CODE", "EFI_IO_BUS_PCI | EFI_IOB_PCI_BUS_ENUM"},
      // A keyboard operation is not the PCI bus's, though both are the first subclass-specific.
      {EFI_PROGRESS_CODE, 0x01011000, "EFI_PROGRESS_CODE", "EFI_PERIPHERAL_KEYBOARD | EFI_P_KEYBOARD_PC_CLEAR_BUFFER"},
      // Unnamed parts stay numbers, in the part they belong to.
      {EFI_PROGRESS_CODE, 0x01031000, "EFI_PROGRESS_CODE", "EFI_PERIPHERAL_LOCAL_CONSOLE | EFI_SUBCLASS_SPECIFIC | 0x0000"},
      {EFI_PROGRESS_CODE, 0x03058012, "EFI_PROGRESS_CODE", "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_OEM_SPECIFIC | 0x0012"},
      {EFI_PROGRESS_CODE, 0x03FF0001, "EFI_PROGRESS_CODE", "EFI_SOFTWARE | 0x00FF0000 | EFI_SW_PC_LOAD"},
      {EFI_DEBUG_CODE, 0x7E000000, "EFI_DEBUG_CODE", "0x7E000000 | 0x0000"},
      {0x00000009 | 0x00000100 | 0x20000000, 0, "0x09 | 0x20000000 | 0x00000100", "EFI_COMPUTING_UNIT_UNSPECIFIED | 0x0000"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bootsim::StatusCodeTypeName(c.type), c.typeName) << std::hex << c.type;
    EXPECT_EQ(bootsim::StatusCodeValueName(c.type, c.value), c.valueName) << std::hex << c.value;
  }
}

}  // namespace
