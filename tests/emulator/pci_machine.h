// A machine with one PCI root bridge, and the lookups the PCI, display, USB and console tests
// share.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/platform/console_drivers.h"
#include "emulator/pci/display.h"
#include "emulator/usb/usb.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/usb_io.h"

namespace {

using emu::Dp;
using emu::DpPci;
using emu::DpPciRoot;

// Builds a machine that has a root bridge from the moment it is constructed, and gives tests short
// ways to connect controllers, list PCI I/O handles as text, store device paths in global
// variables and make device configurations. PciIoPaths and HandleOfPath query the machine's boot
// services, so they report what connecting has produced so far.
constexpr uint32_t kGlobalVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A machine with one root bridge (PciRoot(0), bus 0).
struct PciMachine {
  // m is initialised before the body runs although it is declared below, so the bridge has a
  // machine to join.
  PciMachine() { root = emu::AddPciRootBridge(m); }
  EFI_BOOT_SERVICES *Bs() { return m.BootServices(); }
  EFI_STATUS Connect(EFI_HANDLE h, const emu::DevicePath *remaining = nullptr, bool recursive = false) {
    return Bs()->ConnectController(
        h, nullptr,
        remaining ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(remaining->data())) : nullptr,
        recursive);
  }
  std::vector<std::string> PciIoPaths() {
    std::vector<std::string> out;
    UINTN n = 0;
    EFI_HANDLE *hs = nullptr;
    // A failed lookup, such as no handle carrying the protocol yet, gives an empty list.
    if (EFI_ERROR(Bs()->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &n, &hs))) return out;
    for (UINTN i = 0; i < n; i++) {
      void *dp = nullptr;
      Bs()->HandleProtocol(hs[i], &gEfiDevicePathProtocolGuid, &dp);
      out.push_back(emu::DpText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp)));
    }
    Bs()->FreePool(hs);
    return out;
  }
  void SetGlobal(const std::u16string &name, const std::vector<emu::DevicePath> &instances) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < instances.size(); i++) {
      // Each instance must end in its own 4-byte end node, which is cut off here and replaced: two
      // paths A and B become A, 7F 01 04 00, B, 7F FF 04 00. The 01 ends one instance, the FF the
      // whole path.
      emu::DevicePath body(instances[i].begin(), instances[i].end() - 4);
      bytes.insert(bytes.end(), body.begin(), body.end());
      uint8_t end[4] = {0x7F, static_cast<uint8_t>(i + 1 == instances.size() ? 0xFF : 0x01), 4, 0};
      bytes.insert(bytes.end(), end, end + 4);
    }
    m.SetVariable(name, gEfiGlobalVariableGuid, EFI_VARIABLE_NON_VOLATILE | kGlobalVolatile, bytes);
  }
  emu::Machine m;
  emu::PciRootBridge *root = nullptr;
};

inline emu::PciDeviceConfig Function(uint8_t bus, uint8_t dev, uint8_t fn, uint8_t baseClass) {
  emu::PciDeviceConfig c;
  c.bus = bus;
  c.device = dev;
  c.function = fn;
  c.baseClass = baseClass;
  return c;
}


inline emu::DevicePath GopPath(uint8_t dev) {
  return Dp({DpPciRoot(0), DpPci(dev, 0), emu::DpAcpiAdr(emu::kDisplayOutputVga)});
}

inline EFI_HANDLE HandleOfPath(emu::Machine &m, const emu::DevicePath &path, const EFI_GUID &protocol) {
  auto *p = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
  EFI_HANDLE h = nullptr;
  // LocateDevicePath accepts a handle whose path is only a prefix and leaves p at the rest.
  // Requiring p to be at the end node makes the match exact; otherwise asking for a child not yet
  // created could return its parent.
  if (EFI_ERROR(m.BootServices()->LocateDevicePath(&protocol, &p, &h)) || !emu::DpIsEnd(p)) return nullptr;
  return h;
}


inline emu::UsbHostControllerConfig TwoDevices() {
  emu::UsbHostControllerConfig cfg;
  emu::UsbDeviceConfig disk;
  disk.port = 1;
  disk.interfaceClass = USB_CLASS_MASS_STORAGE;
  disk.interfaceSubClass = 0x06;
  disk.interfaceProtocol = 0x50;
  disk.product = u"USB Disk";
  emu::UsbDeviceConfig keyboard;
  keyboard.port = 2;
  cfg.devices = {disk, keyboard};
  return cfg;
}

inline emu::DevicePath UsbClassNode(uint16_t vid, uint16_t pid, uint8_t cls, uint8_t sub, uint8_t proto) {
  // The ids go in low byte first: vid 0x1234 is stored as 34 12.
  uint8_t payload[7] = {static_cast<uint8_t>(vid), static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(pid),
                        static_cast<uint8_t>(pid >> 8), cls, sub, proto};
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, payload, sizeof payload);
}


}  // namespace
