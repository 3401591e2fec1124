// PE32+ images whose entry point jumps straight to a function of the test (movabs rax, entry;
// jmp rax), so a driver or application image loaded from a disk, a firmware volume or a load
// file device runs test code when it is started, with the image handle and system table the
// core passes. The function must be EFIAPI.
//
// The file's bytes hold the function's address, which differs from one test process to the next.
#pragma once
#include <cstdint>
#include <vector>

#include "uefi/uefi.h"

namespace testpe {

inline constexpr uint16_t kSubsystemApplication = 10;
inline constexpr uint16_t kSubsystemBootServiceDriver = 11;
inline constexpr uint16_t kSubsystemRuntimeDriver = 12;

std::vector<uint8_t> HostEntryImage(EFI_IMAGE_ENTRY_POINT entry, uint16_t subsystem);

// An image whose entry returns `status` at once (movabs rax, status; ret). Its bytes depend only
// on the arguments, so disk images holding it can be cached.
std::vector<uint8_t> ReturningImage(EFI_STATUS status, uint16_t subsystem);

}  // namespace testpe
