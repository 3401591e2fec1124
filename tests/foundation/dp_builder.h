// Builds device path byte strings for the foundation tests.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace dpb {

using Bytes = std::vector<uint8_t>;

// A node whose length field is 4 + payload size, or Length when given.
inline Bytes Node(uint8_t Type, uint8_t SubType, Bytes Payload = {}, int Length = -1) {
  size_t L = Length >= 0 ? (size_t)Length : 4 + Payload.size();
  Bytes b = {Type, SubType, (uint8_t)(L & 0xFF), (uint8_t)(L >> 8)};
  b.insert(b.end(), Payload.begin(), Payload.end());
  return b;
}

inline Bytes Pci(uint8_t Device, uint8_t Function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Function, Device}); }
inline Bytes Acpi(uint32_t Uid) {
  return Node(ACPI_DEVICE_PATH, ACPI_DP,
              {0xD0, 0x41, 0x03, 0x0A, (uint8_t)Uid, (uint8_t)(Uid >> 8), (uint8_t)(Uid >> 16), (uint8_t)(Uid >> 24)});
}
inline Bytes Usb(uint8_t Port) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {Port, 0}); }
// A hardware vendor node of the given total length (payload zero).
inline Bytes Filler(size_t Length) { return Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, Bytes(Length - 4, 0)); }
// A media file path node holding Name and, when Terminated, its NUL.
inline Bytes File(const std::u16string &Name, bool Terminated = true) {
  Bytes payload;
  for (char16_t c : Name) {
    payload.push_back((uint8_t)(c & 0xFF));
    payload.push_back((uint8_t)(c >> 8));
  }
  if (Terminated) payload.insert(payload.end(), {0, 0});
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}
inline Bytes End(int Length = 4) { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}, Length); }
inline Bytes EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }

inline Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes out;
  for (const Bytes &n : Nodes) out.insert(out.end(), n.begin(), n.end());
  return out;
}

inline const EFI_DEVICE_PATH_PROTOCOL *Dp(const Bytes &b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(b.data());
}
inline Bytes Of(const EFI_DEVICE_PATH_PROTOCOL *p, size_t Size) {
  auto *u = reinterpret_cast<const uint8_t *>(p);
  return Bytes(u, u + Size);
}

}  // namespace dpb
