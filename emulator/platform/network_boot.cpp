// Network boot devices (see network_boot.h).
#include "emulator/platform/network_boot.h"

#include <cstring>
#include <stdexcept>

#include "emulator/machine.h"

namespace emu {

namespace {

// The controller handles made so far, by their path.
struct NetworkControllers {
  std::vector<std::pair<DevicePath, EFI_HANDLE>> handles;
};

EFI_STATUS EFIAPI NetworkLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                  UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  auto &d = *reinterpret_cast<NetworkBootDevice *>(This);
  // A network boot stack serves only the boot file of the boot policy, for the path of its own
  // child (nothing after the device).
  if (!BootPolicy) return EFI_UNSUPPORTED;
  if (!DpIsEnd(FilePath)) return EFI_NOT_FOUND;
  if (EFI_ERROR(d.config.answer)) return d.config.answer;
  const std::vector<uint8_t> &file = d.config.bootFile;
  if (file.empty()) return EFI_NOT_FOUND;
  if (Buffer == nullptr || *BufferSize < file.size()) {
    *BufferSize = file.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, file.data(), file.size());
  *BufferSize = file.size();
  d.loads++;
  return EFI_SUCCESS;
}

}  // namespace

DevicePath DpMac(const std::array<uint8_t, 6> &mac, uint8_t ifType) {
  uint8_t payload[33] = {};
  std::memcpy(payload, mac.data(), mac.size());
  payload[32] = ifType;
  return DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, payload, sizeof payload);
}

DevicePath DpIpv4() {
  uint8_t payload[23] = {};
  payload[12] = 0x11;  // Protocol: UDP (low byte), as DHCP/TFTP use it
  return DpNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, payload, sizeof payload);
}

DevicePath DpIpv6() {
  uint8_t payload[56] = {};
  payload[36] = 0x11;  // Protocol: UDP
  payload[38] = 2;     // IpAddressOrigin: stateful (DHCPv6)
  return DpNode(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, payload, sizeof payload);
}

DevicePath DpUri(const std::string &uri) { return DpNode(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri.data(), uri.size()); }

namespace {
struct NetworkBootSlot {
  std::vector<NetworkBootDevice *> devices;
};
}  // namespace

const std::vector<NetworkBootDevice *> &NetworkBootDevices(Machine &m) { return m.Ext<NetworkBootSlot>().devices; }

NetworkBootDevice *AddNetworkBoot(Machine &m, NetworkBootConfig cfg) {
  if (cfg.controllerPath.empty()) throw std::invalid_argument("a network controller needs a device path");
  auto *d = m.Make<NetworkBootDevice>();
  d->machine = &m;
  d->config = std::move(cfg);
  d->loadFile.LoadFile = NetworkLoadFile;
  d->macPath = Dp({d->config.controllerPath, DpMac(d->config.mac, d->config.ifType)});
  const DevicePath uri = d->config.emptyUri ? DpUri("") : DpUri(d->config.uri);
  switch (d->config.kind) {
    case NetworkBootKind::kPxeIpv4:
      d->path = Dp({d->macPath, DpIpv4()});
      break;
    case NetworkBootKind::kPxeIpv6:
      d->path = Dp({d->macPath, DpIpv6()});
      break;
    case NetworkBootKind::kHttpIpv4:
      d->path = Dp({d->macPath, DpIpv4(), uri});
      break;
    case NetworkBootKind::kHttpIpv6:
      d->path = Dp({d->macPath, DpIpv6(), uri});
      break;
  }
  // One controller handle per card, whatever number of boot kinds it offers.
  auto &cards = m.Ext<NetworkControllers>();
  for (const auto &[path, handle] : cards.handles)
    if (path == d->macPath) d->controller = handle;
  if (d->controller == nullptr) {
    d->controller = m.AddDevice(d->macPath);
    cards.handles.emplace_back(d->macPath, d->controller);
  }
  d->handle = m.AddDevice(d->path);
  if (EFI_ERROR(m.Install(&d->handle, gEfiLoadFileProtocolGuid, &d->loadFile)))
    throw std::runtime_error("installing the network boot load file protocol failed");
  m.Ext<NetworkBootSlot>().devices.push_back(d);
  return d;
}

}  // namespace emu
