// Network boot devices: a network controller handle (PCI path, then its MAC address node) and a
// boot child below it with EFI_LOAD_FILE_PROTOCOL, as a PXE (IPv4 or IPv6) or HTTP (IPv4 with a
// URI node) boot stack publishes it. LoadFile with the boot policy hands out the boot file.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/load_file.h"

namespace emu {

class Machine;

enum class NetworkBootKind { kPxeIpv4, kPxeIpv6, kHttpIpv4, kHttpIpv6 };

struct NetworkBootConfig {
  DevicePath controllerPath = Dp({DpPciRoot(0), DpPci(0x19, 0)});  // the PCI function of the controller
  std::array<uint8_t, 6> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  uint8_t ifType = 1;  // Ethernet
  NetworkBootKind kind = NetworkBootKind::kPxeIpv4;
  std::string uri = "http://192.0.2.1/boot.efi";  // HTTP kinds
  bool emptyUri = false;  // HTTP kinds: a 4-byte URI node (the URI comes from the DHCP server)
  std::vector<uint8_t> bootFile;                  // what LoadFile hands out
  EFI_STATUS answer = EFI_SUCCESS;                // a failing server: what LoadFile answers instead
};

struct NetworkBootDevice {
  EFI_LOAD_FILE_PROTOCOL loadFile{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  NetworkBootConfig config;
  EFI_HANDLE controller = nullptr;  // controller path + MAC
  EFI_HANDLE handle = nullptr;      // the boot child with LoadFile
  DevicePath macPath;               // controller path + MAC node
  DevicePath path;                  // the boot child's path
  size_t loads = 0;                 // LoadFile calls that handed out the file
};

// The MAC address node of a controller (no end node).
DevicePath DpMac(const std::array<uint8_t, 6> &mac, uint8_t ifType = 1);
// A DHCP-configured IPv4 node and an IPv6 node (no end node).
DevicePath DpIpv4();
DevicePath DpIpv6();
// A URI node (no end node).
DevicePath DpUri(const std::string &uri);

// A boot child of the controller at cfg.controllerPath with cfg.mac: the controller's handle
// (path and MAC node) is made by the first child and shared by every further kind of the card.
NetworkBootDevice *AddNetworkBoot(Machine &m, NetworkBootConfig cfg);
// The network boot devices of the machine, in the order they were added.
const std::vector<NetworkBootDevice *> &NetworkBootDevices(Machine &m);

namespace desc {

// An entry of a machine description's "network" (the section's value, by path "network"): a card
// and the boot kinds it offers, a boot child each.
struct NetworkDesc {
  std::string where;
  NetworkBootConfig config;
  std::vector<NetworkBootKind> kinds;
};

}  // namespace desc

}  // namespace emu
