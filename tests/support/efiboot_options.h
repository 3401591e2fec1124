// Load options as the operating system's tools write them, made with libefiboot
// (efidp_make_hd, efidp_make_file, efi_loadopt_create), the library efibootmgr uses: the
// short form of `efibootmgr -r`, a hard drive node followed by the file path.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace efiboot_options {

struct HardDriveFile {
  uint32_t partition = 1;
  uint64_t startLba = 0;
  uint64_t sizeLba = 0;
  std::vector<uint8_t> signature;  // 16 bytes (GPT unique GUID, on-disk layout) or 4 (MBR)
  bool gpt = true;
  std::string file;  // e.g. "\\EFI\\drivers\\x.efi"
};

// HD(...)/File(...)/End as libefiboot builds it.
std::vector<uint8_t> ShortFormPath(const HardDriveFile &where);

// A whole load option record (efi_loadopt_create) over ShortFormPath.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string &description, const HardDriveFile &where,
                                const std::vector<uint8_t> &optionalData = {});

// Device path nodes as libefiboot builds them (efidp_make_acpi_hid, efidp_make_pci,
// efidp_make_nvme, efidp_make_hd, efidp_make_file), and a path of them closed by End Entire.
std::vector<uint8_t> PciRootNode(uint32_t uid);
std::vector<uint8_t> PciNode(uint8_t device, uint8_t function);
std::vector<uint8_t> NvmeNode(uint32_t namespaceId, const std::vector<uint8_t> &eui64);  // 8 bytes as in the node
std::vector<uint8_t> HardDriveNode(const HardDriveFile &where);
std::vector<uint8_t> FileNode(const std::string &file);
std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes);

// A whole load option record (efi_loadopt_create) over any device path.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string &description, const std::vector<uint8_t> &path,
                                const std::vector<uint8_t> &optionalData = {});

// The text libefivar prints for a device path (efidp_format_device_path); empty when it cannot.
std::string DevicePathText(const std::vector<uint8_t> &path);

}  // namespace efiboot_options
