#include "emulator/core/device_path.h"

#include <cstdio>
#include <cstring>

#include "emulator/core/trace.h"

namespace emu {

DevicePath DpNode(uint8_t type, uint8_t subType, const void *payload, size_t payloadSize) {
  DevicePath n(4 + payloadSize);
  n[0] = type;
  n[1] = subType;
  n[2] = static_cast<uint8_t>(n.size());
  n[3] = static_cast<uint8_t>(n.size() >> 8);
  if (payloadSize) std::memcpy(n.data() + 4, payload, payloadSize);
  return n;
}

DevicePath DpPci(uint8_t device, uint8_t function) {
  uint8_t p[2] = {function, device};
  return DpNode(HARDWARE_DEVICE_PATH, HW_PCI_DP, p, 2);
}

DevicePath DpAcpi(uint32_t hid, uint32_t uid) {
  uint32_t p[2] = {hid, uid};
  return DpNode(ACPI_DEVICE_PATH, ACPI_DP, p, 8);
}

DevicePath DpPciRoot(uint32_t uid) { return DpAcpi(EISA_PNP_ID(0x0A03), uid); }

DevicePath DpMemMap(uint32_t memoryType, uint64_t start, uint64_t end) {
  uint8_t p[20];
  std::memcpy(p, &memoryType, 4);
  std::memcpy(p + 4, &start, 8);
  std::memcpy(p + 12, &end, 8);
  return DpNode(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, p, 20);
}

DevicePath DpVendor(uint8_t type, uint8_t subType, const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> p(16 + data.size());
  std::memcpy(p.data(), &guid, 16);
  if (!data.empty()) std::memcpy(p.data() + 16, data.data(), data.size());
  return DpNode(type, subType, p.data(), p.size());
}

DevicePath DpFvVol(const EFI_GUID &fvName) { return DpNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &fvName, 16); }
DevicePath DpFvFile(const EFI_GUID &fileName) { return DpNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, &fileName, 16); }

DevicePath DpFile(const std::u16string &path) {
  std::vector<uint8_t> p((path.size() + 1) * 2, 0);
  for (size_t i = 0; i < path.size(); i++) {
    p[2 * i] = static_cast<uint8_t>(path[i]);
    p[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
  }
  return DpNode(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, p.data(), p.size());
}

DevicePath DpUsb(uint8_t port, uint8_t interface) {
  uint8_t p[2] = {port, interface};
  return DpNode(MESSAGING_DEVICE_PATH, MSG_USB_DP, p, 2);
}

DevicePath DpSata(uint16_t port, uint16_t multiplier, uint16_t lun) {
  uint16_t p[3] = {port, multiplier, lun};
  return DpNode(MESSAGING_DEVICE_PATH, MSG_SATA_DP, p, 6);
}

DevicePath DpHardDrive(uint32_t partition, uint64_t start, uint64_t size, const EFI_GUID &signature) {
  uint8_t p[38] = {};
  std::memcpy(p, &partition, 4);
  std::memcpy(p + 4, &start, 8);
  std::memcpy(p + 12, &size, 8);
  std::memcpy(p + 20, &signature, 16);
  p[36] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  p[37] = SIGNATURE_TYPE_GUID;
  return DpNode(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, p, 38);
}

DevicePath DpEnd() { return DpNode(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

DevicePath Dp(const std::vector<DevicePath> &parts) {
  DevicePath out;
  for (const auto &p : parts) {
    size_t n = p.size();
    // Drop a trailing end node from whole paths.
    if (n >= 4 && p[n - 4] == END_DEVICE_PATH_TYPE && p[n - 3] == END_ENTIRE_DEVICE_PATH_SUBTYPE && p[n - 2] == 4 &&
        p[n - 1] == 0) {
      size_t size = DpSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data()), n);
      if (size == n) n -= 4;
    }
    out.insert(out.end(), p.begin(), p.begin() + static_cast<long>(n));
  }
  DevicePath e = DpEnd();
  out.insert(out.end(), e.begin(), e.end());
  return out;
}

bool DpIsEnd(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  return dp->Type == END_DEVICE_PATH_TYPE && dp->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

size_t DpSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit) {
  if (dp == nullptr) return 0;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  size_t off = 0;
  for (;;) {
    if (off + 4 > limit) return 0;
    size_t len = static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    if (len < 4 || off + len > limit) return 0;
    if (b[off] == END_DEVICE_PATH_TYPE && b[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return off + len;
    off += len;
  }
}

size_t DpInstanceSize(const EFI_DEVICE_PATH_PROTOCOL *dp, size_t limit) {
  if (dp == nullptr) return SIZE_MAX;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  size_t off = 0;
  for (;;) {
    if (off + 4 > limit) return SIZE_MAX;
    size_t len = static_cast<size_t>(b[off + 2] | (b[off + 3] << 8));
    if (len < 4 || off + len > limit) return SIZE_MAX;
    if (b[off] == END_DEVICE_PATH_TYPE) return off;
    off += len;
  }
}

DevicePath DpCopy(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  size_t n = DpSize(dp);
  if (n == 0) return {};
  const uint8_t *b = reinterpret_cast<const uint8_t *>(dp);
  return DevicePath(b, b + n);
}

}  // namespace emu
