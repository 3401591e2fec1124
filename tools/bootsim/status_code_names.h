// Status codes by name: the code type (kind and severity) and the value (class, subclass and
// operation) in the names of the status code definitions of the platform initialization
// interfaces, as "EFI_SOFTWARE_DXE_BS_DRIVER | EFI_SW_DXE_BS_PC_READY_TO_BOOT_EVENT".
#pragma once
#include <cstdint>
#include <string>

namespace bootsim {

// "EFI_PROGRESS_CODE", "EFI_ERROR_CODE | EFI_ERROR_MAJOR"; unknown parts in hexadecimal.
std::string StatusCodeTypeName(uint32_t type);
// The subclass (the class when the subclass has no name) and the operation, joined by " | ".
// Operations are named by the code's kind: progress and error codes share numbers.
std::string StatusCodeValueName(uint32_t type, uint32_t value);

}  // namespace bootsim
