/*
 * Builds EFI device path nodes, whole device paths and load option records as byte vectors through
 * libefiboot's C functions. Each node function wraps one library call in a lambda and hands it to
 * Build, which sizes and fills the buffer. Path joins finished nodes and closes them, LoadOption
 * wraps a path in a record, and DevicePathText goes the other way, from bytes to text. No state is
 * kept between calls.
 */
#include "support/efiboot_options.h"

extern "C" {
#include <efiboot.h>
}

#include <stdexcept>

namespace efiboot_options {

namespace {
// Runs a libefiboot builder twice, as its callers do: once for the size, once into the buffer.
template <typename Make>
std::vector<uint8_t> Build(const char *what, Make make) {
  // With a null buffer and size 0 the library writes nothing and returns the byte count it needs.
  ssize_t need = make(nullptr, 0);
  if (need < 0) throw std::runtime_error(std::string(what) + ": size query failed");
  std::vector<uint8_t> out(static_cast<size_t>(need));
  // A count that differs from the first call is an error too, so the returned vector is exactly as
  // long as the data written.
  if (make(out.data(), need) != need) throw std::runtime_error(std::string(what) + ": build failed");
  return out;
}
}  // namespace

std::vector<uint8_t> ShortFormPath(const HardDriveFile &where) {
  return Path({HardDriveNode(where), FileNode(where.file)});
}

std::vector<uint8_t> PciRootNode(uint32_t uid) {
  return Build("efidp_make_acpi_hid", [&](uint8_t *buf, ssize_t size) {
    return efidp_make_acpi_hid(buf, size, EFIDP_ACPI_PCI_ROOT_HID, uid);
  });
}

std::vector<uint8_t> PciNode(uint8_t device, uint8_t function) {
  return Build("efidp_make_pci", [&](uint8_t *buf, ssize_t size) { return efidp_make_pci(buf, size, device, function); });
}

std::vector<uint8_t> NvmeNode(uint32_t namespaceId, const std::vector<uint8_t> &eui64) {
  std::vector<uint8_t> eui = eui64;
  // Shorter input is padded with zeros and longer input cut, so the library can read eight bytes
  // even when eui64 is empty.
  eui.resize(8, 0);
  return Build("efidp_make_nvme", [&](uint8_t *buf, ssize_t size) {
    return efidp_make_nvme(buf, size, namespaceId, eui.data());
  });
}

std::vector<uint8_t> HardDriveNode(const HardDriveFile &where) {
  std::vector<uint8_t> signature = where.signature;
  // The signature field is 16 bytes: a 4-byte MBR signature becomes those 4 bytes followed by 12
  // zeros.
  signature.resize(16, 0);
  return Build("efidp_make_hd", [&](uint8_t *buf, ssize_t size) {
    return efidp_make_hd(buf, size, where.partition, where.startLba, where.sizeLba, signature.data(),
                         where.gpt ? EFIDP_HD_FORMAT_GPT : EFIDP_HD_FORMAT_PCAT,
                         where.gpt ? EFIDP_HD_SIGNATURE_GUID : EFIDP_HD_SIGNATURE_MBR);
  });
}

std::vector<uint8_t> FileNode(const std::string &file) {
  // The library takes a non-const char pointer, hence the local copy.
  std::string name = file;
  return Build("efidp_make_file", [&](uint8_t *buf, ssize_t size) { return efidp_make_file(buf, size, name.data()); });
}

std::vector<uint8_t> Path(std::initializer_list<std::vector<uint8_t>> nodes) {
  std::vector<uint8_t> path;
  // Nodes are joined in list order without a check; an empty list gives just the end node.
  for (const auto &n : nodes) path.insert(path.end(), n.begin(), n.end());
  std::vector<uint8_t> end = Build("efidp_make_end_entire", [](uint8_t *buf, ssize_t size) {
    return efidp_make_end_entire(buf, size);
  });
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string &description, const HardDriveFile &where,
                                const std::vector<uint8_t> &optionalData) {
  return LoadOption(attributes, description, ShortFormPath(where), optionalData);
}

std::vector<uint8_t> LoadOption(uint32_t attributes, const std::string &description, const std::vector<uint8_t> &devicePath,
                                const std::vector<uint8_t> &optionalData) {
  std::vector<uint8_t> path = devicePath;
  std::string desc = description;
  std::vector<uint8_t> optional = optionalData;
  // The copies above supply non-const pointers and outlive both calls of the lambda, because Build
  // finishes before this function returns.
  return Build("efi_loadopt_create", [&](uint8_t *buf, ssize_t size) {
    return efi_loadopt_create(buf, size, attributes, reinterpret_cast<efidp>(path.data()),
                              static_cast<ssize_t>(path.size()), reinterpret_cast<unsigned char *>(desc.data()),
                              optional.empty() ? nullptr : optional.data(), optional.size());
  });
}

std::string DevicePathText(const std::vector<uint8_t> &path) {
  const auto dp = reinterpret_cast<const_efidp>(path.data());
  ssize_t need = efidp_format_device_path(nullptr, 0, dp, static_cast<ssize_t>(path.size()));
  if (need <= 0) return {};
  std::string text(static_cast<size_t>(need), '\0');
  if (efidp_format_device_path(text.data(), text.size(), dp, static_cast<ssize_t>(path.size())) < 0) return {};
  // Cuts at the first NUL, so the text carries no terminator whether or not the library counted
  // one.
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  return text;
}

}  // namespace efiboot_options
