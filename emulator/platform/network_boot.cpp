// Network boot devices (see network_boot.h).
#include "emulator/platform/network_boot.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/description/section.h"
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

// ---- Description section "network" -------------------------------------------------------------

namespace desc {
namespace {

NetworkDesc ReadNetwork(const Node &n, const std::string &dir) {
  n.OnlyFields({"controller_path", "mac", "if_type", "kind", "uri", "uri_node", "boot_file", "answer"});
  NetworkDesc net;
  net.where = n.Path();
  NetworkBootConfig &c = net.config;
  c.controllerPath = ReadDevicePath(n.Field("controller_path"));
  std::vector<uint8_t> mac = n.Field("mac").Hex();
  if (mac.size() != 6) n.Field("mac").Fail("a MAC address has six bytes, found " + std::to_string(mac.size()));
  std::copy(mac.begin(), mac.end(), c.mac.begin());
  c.ifType = (uint8_t)n.UintOr("if_type", 1, 0xFF);
  static const std::vector<std::pair<const char *, NetworkBootKind>> kinds = {
      {"pxe-ipv4", NetworkBootKind::kPxeIpv4},
      {"pxe-ipv6", NetworkBootKind::kPxeIpv6},
      {"http-ipv4", NetworkBootKind::kHttpIpv4},
      {"http-ipv6", NetworkBootKind::kHttpIpv6}};
  // One kind, or a list of them: the card's boot stack makes a child for each.
  if (!n.Has("kind")) {
    net.kinds = {NetworkBootKind::kPxeIpv4};
  } else if (n.Field("kind").IsArray()) {
    for (const Node &k : n.Field("kind").Items()) {
      const NetworkBootKind kind = Choose(k, kinds, "network boot kind");
      if (std::find(net.kinds.begin(), net.kinds.end(), kind) != net.kinds.end()) k.Fail("the kind is listed twice");
      net.kinds.push_back(kind);
    }
    if (net.kinds.empty()) n.Field("kind").Fail("a network card boots in at least one kind");
  } else {
    net.kinds = {Choose(n.Field("kind"), kinds, "network boot kind")};
  }
  const bool http = std::any_of(net.kinds.begin(), net.kinds.end(), [](NetworkBootKind k) {
    return k == NetworkBootKind::kHttpIpv4 || k == NetworkBootKind::kHttpIpv6;
  });
  c.kind = net.kinds.front();
  if (n.Has("uri")) {
    if (!http) n.Field("uri").Fail("only an HTTP boot device has a URI");
    c.uri = Ascii(n.Field("uri"), 2048);
  }
  if (n.Has("uri_node")) {
    if (!http) n.Field("uri_node").Fail("only an HTTP boot device has a URI node");
    const std::string form = n.Field("uri_node").String();
    if (form != "empty" && form != "uri") n.Field("uri_node").Fail("the URI node is \"uri\" (the boot file's URI) or \"empty\"");
    c.emptyUri = form == "empty";
    if (c.emptyUri && n.Has("uri")) n.Field("uri").Fail("an empty URI node holds no URI");
  }
  if (n.Has("boot_file")) {
    Node f = n.Field("boot_file");
    f.OnlyFields(ContentFields());
    c.bootFile = ReadContent(f, dir);
  }
  static const std::vector<std::pair<const char *, EFI_STATUS>> answers = {
      {"success", EFI_SUCCESS},       {"no-response", EFI_NO_RESPONSE}, {"not-found", EFI_NOT_FOUND},
      {"timeout", EFI_TIMEOUT},       {"access-denied", EFI_ACCESS_DENIED}, {"tftp-error", EFI_TFTP_ERROR},
  };
  c.answer = n.Has("answer") ? Choose(n.Field("answer"), answers, "server answer")
                             : (n.Has("boot_file") ? EFI_SUCCESS : EFI_NO_RESPONSE);
  if (c.answer == EFI_SUCCESS && !n.Has("boot_file")) n.Fail("a server that answers needs a \"boot_file\"");
  return net;
}

std::vector<NetworkDesc> ReadNetworkSection(const Node &section, MachineDescription &d) {
  std::vector<NetworkDesc> cards;
  for (const Node &n : section.Items()) {
    cards.push_back(ReadNetwork(n, d.directory));
    d.ClaimDevicePath(cards.back().config.controllerPath, n.Field("controller_path"));
  }
  return cards;
}

void ApplyNetworkSection(const std::vector<NetworkDesc> &cards, Machine &m, const MachineDescription &d) {
  for (const NetworkDesc &net : cards) {
    try {
      for (NetworkBootKind kind : net.kinds) {
        NetworkBootConfig c = net.config;
        c.kind = kind;
        AddNetworkBoot(m, c);
      }
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, net.where, e.what());
    }
  }
}

[[maybe_unused]] const bool kNetworkSection =
    RegisterModelSection<std::vector<NetworkDesc>>("network", SectionOrder::kStorage, ReadNetworkSection, ApplyNetworkSection);

}  // namespace
}  // namespace desc

}  // namespace emu
