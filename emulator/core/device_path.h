// Device paths on the host side: building them in tests and machine descriptions, measuring and
// comparing them inside the emulator, and a short text form for traces and reports.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace emu {

using DevicePath = std::vector<uint8_t>;  // whole nodes, ending with an End Entire node

// Node builders; each returns one node (no end node). Concatenate with Dp({...}).
DevicePath DpNode(uint8_t type, uint8_t subType, const void *payload = nullptr, size_t payloadSize = 0);
DevicePath DpPci(uint8_t device, uint8_t function);
DevicePath DpAcpi(uint32_t hid, uint32_t uid);  // hid already compressed (EISA_PNP_ID)
DevicePath DpPciRoot(uint32_t uid = 0);         // PNP0A03
DevicePath DpMemMap(uint32_t memoryType, uint64_t start, uint64_t end);
DevicePath DpVendor(uint8_t type, uint8_t subType, const EFI_GUID &guid, const std::vector<uint8_t> &data = {});
DevicePath DpFvVol(const EFI_GUID &fvName);
DevicePath DpFvFile(const EFI_GUID &fileName);
DevicePath DpFile(const std::u16string &path);
DevicePath DpUsb(uint8_t port, uint8_t interface);
DevicePath DpSata(uint16_t port, uint16_t multiplier, uint16_t lun);
DevicePath DpHardDrive(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID &signature);
DevicePath DpEnd();
// Joins nodes (or whole paths, whose end nodes are dropped) and appends one End Entire node.
DevicePath Dp(const std::vector<DevicePath> &parts);

// Size in bytes of a path up to and including its End Entire node; 0 when the path is malformed
// within `limit` bytes (a node shorter than 4 bytes, or running past the limit).
size_t DpSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit = 0x100000);
// Size up to (not including) the first end node of any kind; SIZE_MAX when malformed.
size_t DpInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit = 0x100000);
bool DpIsEnd(const EFI_DEVICE_PATH_PROTOCOL *dp);
inline const EFI_DEVICE_PATH_PROTOCOL *DpPtr(const DevicePath &p) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data());
}
DevicePath DpCopy(const EFI_DEVICE_PATH_PROTOCOL *dp);  // empty when malformed

// The UEFI text form, as the firmware prints it and the description reader reads it back to the
// same bytes: PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,...)/\EFI\BOOT\BOOTX64.EFI.
// Nodes whose keyword form would not read back to their bytes print in the generic form
// (Msg(64,ABCD), Path(6,1)). A malformed path gives "<malformed device path: ... at offset N>".
std::string DpText(const EFI_DEVICE_PATH_PROTOCOL *dp);

// Where and why a path cannot be printed: a node shorter than its header or its kind's fixed
// fields, a file path node of odd length or without its NUL, a node past the end, no End Entire.
struct DpTextProblem {
  size_t offset = 0;  // of the node at fault
  std::string what;
};
// The text of the path in bytes[0, size) up to its End Entire node; false with the problem.
bool DpTextOf(const uint8_t *bytes, size_t size, std::string *text, DpTextProblem *problem);
inline std::string DpText(const DevicePath &p) { return p.empty() ? std::string("<empty>") : DpText(DpPtr(p)); }

}  // namespace emu
