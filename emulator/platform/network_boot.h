// Network cards and their boot devices. A card is a network controller (a PCI function), the
// child for its MAC address (controller path, then the MAC node) and one boot child below that
// per boot kind with EFI_LOAD_FILE_PROTOCOL, as a PXE (IPv4 or IPv6) or HTTP (IPv4 or IPv6 with a
// URI node) boot stack publishes it. LoadFile with the boot policy hands out the boot file.
//
// When the card's controller path names a described PCI function, the card's handles are made as
// a network stack makes them, by two UEFI drivers: the network interface driver starts on the
// function (class 02; PCI I/O by driver) and makes the MAC child with
// EFI_SIMPLE_NETWORK_PROTOCOL (opening PCI I/O by child controller for it); the boot driver starts
// on the MAC child (Simple Network by driver) and makes the boot children (Simple Network by
// child controller for each). The interface driver names the controller and its MAC child by the
// card's controller name; the boot driver names nothing. A card whose controller is no described
// function gets its MAC and boot handles at once, without drivers.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "uefi/uefi.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/simple_network.h"

namespace emu {

class Machine;
struct PciFunctionSpec;
struct NetworkCard;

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
  // What the network interface driver calls the card (none: it gives no name). Needs a card made
  // by the drivers; the first boot kind of a card sets it.
  std::optional<std::u16string> controllerName;
};

struct NetworkBootDevice {
  EFI_LOAD_FILE_PROTOCOL loadFile{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  NetworkCard *card = nullptr;
  NetworkBootConfig config;
  EFI_HANDLE controller = nullptr;  // the MAC child (controller path + MAC); NULL until made
  EFI_HANDLE handle = nullptr;      // the boot child with LoadFile; NULL until made
  DevicePath macPath;               // controller path + MAC node
  DevicePath path;                  // the boot child's path
  size_t loads = 0;                 // LoadFile calls that handed out the file
};

struct NetworkCard {
  EFI_SIMPLE_NETWORK_PROTOCOL snp{};  // first: the MAC child's interface
  EFI_SIMPLE_NETWORK_MODE mode{};
  Machine *machine = nullptr;
  DevicePath controllerPath, macPath;
  std::optional<std::u16string> controllerName;
  const PciFunctionSpec *pci = nullptr;  // the described function; nullptr: handles made at once
  EFI_HANDLE controller = nullptr;       // the PCI I/O handle the interface driver runs on
  EFI_HANDLE mac = nullptr;              // the MAC child
  std::vector<NetworkBootDevice *> boots;
  std::vector<std::vector<uint8_t>> sent;  // frames transmitted and not yet recycled by GetStatus
  std::vector<const void *> recycle;       // their buffers, handed back by GetStatus
};

// The MAC address node of a controller (no end node).
DevicePath DpMac(const std::array<uint8_t, 6> &mac, uint8_t ifType = 1);
// A DHCP-configured IPv4 node and an IPv6 node (no end node).
DevicePath DpIpv4();
DevicePath DpIpv6();
// A URI node (no end node).
DevicePath DpUri(const std::string &uri);

// A boot kind of the card at cfg.controllerPath with cfg.mac: the first kind of a card makes the
// card (and, without drivers, its MAC handle), every further kind shares it. Throws
// std::invalid_argument for a card without a path or a controller name on a card without drivers.
NetworkBootDevice *AddNetworkBoot(Machine &m, NetworkBootConfig cfg);
// The network boot devices of the machine, in the order they were added.
const std::vector<NetworkBootDevice *> &NetworkBootDevices(Machine &m);

inline constexpr uint32_t kNetworkDriverVersion = 0x10;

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
