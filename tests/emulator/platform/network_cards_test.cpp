// Network cards: on a described PCI function the interface driver makes the MAC child with Simple
// Network and the boot driver the Load File children, each opening its parent by child
// controller, named by the interface driver only; a card without a function gets its handles at
// once. Simple Network keeps the interface's states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/platform/network_boot.h"
#include "uefi/protocol/component_name.h"
#include "uefi/protocol/pci_io.h"

namespace {

using emu::Dp;

const emu::DevicePath kNic = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6)});
const emu::DevicePath kPlainNic = Dp({emu::DpPciRoot(0), emu::DpPci(0x1C, 0)});

struct NicMachine {
  NicMachine() {
    emu::AddPciRootBridge(m);
    emu::PciDeviceConfig lpc;
    lpc.device = 0x1F;
    lpc.multiFunction = true;
    lpc.baseClass = 0x06;
    lpc.subClass = 0x01;
    emu::AddPciDevice(m, lpc);
    emu::PciDeviceConfig nic;
    nic.device = 0x1F;
    nic.function = 6;
    nic.baseClass = PCI_CLASS_NETWORK;
    emu::AddPciDevice(m, nic);
    emu::NetworkBootConfig net;
    net.controllerPath = kNic;
    net.controllerName = u"Ethernet I219";
    net.kind = emu::NetworkBootKind::kPxeIpv6;
    pxe = emu::AddNetworkBoot(m, net);
    net.kind = emu::NetworkBootKind::kHttpIpv4;
    http = emu::AddNetworkBoot(m, net);
    emu::NetworkBootConfig plainNet;
    plainNet.controllerPath = kPlainNic;  // no PCI function there
    plain = emu::AddNetworkBoot(m, plainNet);
  }
  EFI_BOOT_SERVICES *bs() { return m.BootServices(); }
  EFI_HANDLE Handle(const emu::DevicePath &path) {
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
    EFI_HANDLE h = nullptr;
    if (EFI_ERROR(bs()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &dp, &h)) || !emu::DpIsEnd(dp)) return nullptr;
    return h;
  }
  void ConnectAll() { bs()->ConnectController(Handle(Dp({emu::DpPciRoot(0)})), nullptr, nullptr, TRUE); }
  // The agents that opened Protocol on Controller with the attribute, for Child (NULL: any).
  std::vector<EFI_HANDLE> Openers(EFI_HANDLE controller, const EFI_GUID &protocol, uint32_t attribute,
                                  EFI_HANDLE child = nullptr) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN n = 0;
    std::vector<EFI_HANDLE> out;
    if (EFI_ERROR(bs()->OpenProtocolInformation(controller, &protocol, &entries, &n))) return out;
    for (UINTN i = 0; i < n; i++)
      if ((entries[i].Attributes & attribute) && (child == nullptr || entries[i].ControllerHandle == child))
        out.push_back(entries[i].AgentHandle);
    bs()->FreePool(entries);
    return out;
  }
  std::string Name(EFI_HANDLE agent, EFI_HANDLE controller, EFI_HANDLE child, const char *language) {
    void *iface = nullptr;
    if (EFI_ERROR(bs()->HandleProtocol(agent, &gEfiComponentName2ProtocolGuid, &iface))) return "<no protocol>";
    auto *cn = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(iface);
    CHAR16 *name = nullptr;
    EFI_STATUS s = cn->GetControllerName(cn, controller, child, const_cast<CHAR8 *>(language), &name);
    return s == EFI_SUCCESS ? emu::Utf16ToUtf8(reinterpret_cast<const char16_t *>(name)) : "<" + emu::StatusName(s) + ">";
  }
  emu::Machine m;
  emu::NetworkBootDevice *pxe = nullptr, *http = nullptr, *plain = nullptr;
};

}  // namespace

TEST(NetworkCards, DriversMakeTheMacChildAndTheBootChildrenOnConnect) {
  NicMachine nm;
  // The card without a PCI function has its handles from the start; the driven card none yet.
  EXPECT_NE(nm.plain->handle, nullptr);
  EXPECT_EQ(nm.Handle(nm.plain->path), nm.plain->handle);
  EXPECT_EQ(nm.pxe->controller, nullptr);
  EXPECT_EQ(nm.pxe->handle, nullptr);

  nm.ConnectAll();
  EFI_HANDLE pci = nm.Handle(kNic);
  ASSERT_NE(pci, nullptr);
  EFI_HANDLE mac = nm.pxe->controller;
  ASSERT_NE(mac, nullptr);
  EXPECT_EQ(nm.http->controller, mac);
  EXPECT_EQ(nm.Handle(nm.pxe->macPath), mac);
  EXPECT_EQ(nm.Handle(nm.pxe->path), nm.pxe->handle);
  EXPECT_EQ(nm.Handle(nm.http->path), nm.http->handle);
  void *iface = nullptr;
  EXPECT_EQ(nm.bs()->HandleProtocol(mac, &gEfiSimpleNetworkProtocolGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(nm.bs()->HandleProtocol(nm.pxe->handle, &gEfiLoadFileProtocolGuid, &iface), EFI_SUCCESS);

  // Who holds what: the interface driver the controller (by driver, and by child controller for
  // the MAC child), the boot driver the MAC child (likewise for each boot child).
  const std::vector<EFI_HANDLE> interface = nm.Openers(pci, gEfiPciIoProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER);
  ASSERT_EQ(interface.size(), 1u);
  EXPECT_EQ(nm.Openers(pci, gEfiPciIoProtocolGuid, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, mac), interface);
  const std::vector<EFI_HANDLE> boot = nm.Openers(mac, gEfiSimpleNetworkProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER);
  ASSERT_EQ(boot.size(), 1u);
  EXPECT_NE(boot, interface);
  for (EFI_HANDLE child : {nm.pxe->handle, nm.http->handle})
    EXPECT_EQ(nm.Openers(mac, gEfiSimpleNetworkProtocolGuid, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, child), boot);

  // Names: the interface driver names its controller and its child in its languages; the boot
  // driver names nothing.
  EXPECT_EQ(nm.Name(interface[0], pci, mac, "en-US"), "Ethernet I219");
  EXPECT_EQ(nm.Name(interface[0], pci, nullptr, "en"), "Ethernet I219");
  EXPECT_EQ(nm.Name(interface[0], pci, mac, "fr-FR"), "<EFI_UNSUPPORTED>");
  EXPECT_EQ(nm.Name(interface[0], pci, nm.pxe->handle, "en-US"), "<EFI_UNSUPPORTED>");
  EXPECT_EQ(nm.Name(boot[0], mac, nullptr, "en-US"), "<EFI_UNSUPPORTED>");

  // Disconnected, the children go; connected again by the boot child's path, they come back.
  EXPECT_EQ(nm.bs()->DisconnectController(pci, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(nm.pxe->controller, nullptr);
  EXPECT_EQ(nm.pxe->handle, nullptr);
  EXPECT_EQ(nm.Handle(nm.pxe->macPath), nullptr);
  auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(nm.pxe->macPath.data() + kNic.size() - 4);
  EXPECT_EQ(nm.bs()->ConnectController(pci, nullptr, remaining, FALSE), EFI_SUCCESS);
  ASSERT_NE(nm.pxe->controller, nullptr);
  EXPECT_EQ(nm.pxe->handle, nullptr);  // not recursive: the boot driver has not run
  EXPECT_EQ(nm.bs()->ConnectController(nm.pxe->controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_NE(nm.pxe->handle, nullptr);
  EXPECT_NE(nm.http->handle, nullptr);
}

TEST(NetworkCards, ARemainingEndNodeStartsTheInterfaceWithoutItsChild) {
  NicMachine nm;
  nm.bs()->ConnectController(nm.Handle(Dp({emu::DpPciRoot(0)})), nullptr, nullptr, FALSE);
  EFI_HANDLE pci = nm.Handle(kNic);
  ASSERT_NE(pci, nullptr);
  emu::DevicePath end = emu::DpEnd();
  EXPECT_EQ(nm.bs()->ConnectController(pci, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), FALSE),
            EFI_SUCCESS);
  EXPECT_EQ(nm.Openers(pci, gEfiPciIoProtocolGuid, EFI_OPEN_PROTOCOL_BY_DRIVER).size(), 1u);
  EXPECT_EQ(nm.pxe->controller, nullptr);
  // Another card's MAC node is not this driver's to make.
  emu::DevicePath other = emu::Dp({emu::DpMac({1, 2, 3, 4, 5, 6})});
  EXPECT_EQ(nm.bs()->ConnectController(pci, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(other.data()), FALSE),
            EFI_NOT_FOUND);
  EXPECT_EQ(nm.pxe->controller, nullptr);
}

TEST(NetworkCards, SimpleNetworkKeepsTheInterfaceStates) {
  NicMachine nm;
  nm.ConnectAll();
  void *iface = nullptr;
  ASSERT_EQ(nm.bs()->HandleProtocol(nm.pxe->controller, &gEfiSimpleNetworkProtocolGuid, &iface), EFI_SUCCESS);
  auto *snp = static_cast<EFI_SIMPLE_NETWORK_PROTOCOL *>(iface);
  ASSERT_NE(snp->Mode, nullptr);
  EXPECT_EQ(snp->Revision, EFI_SIMPLE_NETWORK_PROTOCOL_REVISION);
  EXPECT_NE(snp->WaitForPacket, nullptr);
  EXPECT_EQ(std::memcmp(snp->Mode->PermanentAddress.Addr, nm.pxe->config.mac.data(), 6), 0);
  EXPECT_EQ(snp->Mode->HwAddressSize, 6u);

  uint8_t frame[60] = {};
  UINT32 interrupts = 0;
  VOID *recycled = nullptr;
  EXPECT_EQ(snp->Initialize(snp, 0, 0), EFI_NOT_STARTED);
  EXPECT_EQ(snp->Transmit(snp, 0, sizeof frame, frame, nullptr, nullptr, nullptr), EFI_NOT_STARTED);
  EXPECT_EQ(snp->Stop(snp), EFI_NOT_STARTED);
  EXPECT_EQ(snp->Start(snp), EFI_SUCCESS);
  EXPECT_EQ(snp->Start(snp), EFI_ALREADY_STARTED);
  UINTN size = sizeof frame;
  EXPECT_EQ(snp->Receive(snp, nullptr, &size, frame, nullptr, nullptr, nullptr), EFI_DEVICE_ERROR);  // not initialized
  EXPECT_EQ(snp->Initialize(snp, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->State, uint32_t{EfiSimpleNetworkInitialized});
  EXPECT_EQ(snp->Stop(snp), EFI_DEVICE_ERROR);

  // A frame with the header left to the driver; it comes back through GetStatus once.
  EFI_MAC_ADDRESS broadcast = snp->Mode->BroadcastAddress;
  UINT16 ipv6 = 0x86DD;
  EXPECT_EQ(snp->Transmit(snp, 10, sizeof frame, frame, nullptr, &broadcast, &ipv6), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->Transmit(snp, 14, sizeof frame, frame, nullptr, &broadcast, &ipv6), EFI_SUCCESS);
  EXPECT_EQ(snp->Transmit(snp, 0, 8, frame, nullptr, nullptr, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(snp->GetStatus(snp, &interrupts, &recycled), EFI_SUCCESS);
  EXPECT_EQ(recycled, frame);
  EXPECT_EQ(snp->GetStatus(snp, &interrupts, &recycled), EFI_SUCCESS);
  EXPECT_EQ(recycled, nullptr);
  EXPECT_EQ(snp->Receive(snp, nullptr, &size, frame, nullptr, nullptr, nullptr), EFI_NOT_READY);

  EXPECT_EQ(snp->ReceiveFilters(snp, 0x80, 0, FALSE, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(snp->ReceiveFilters(snp, EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST, 0, FALSE,
                                0, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(snp->Mode->ReceiveFilterSetting, uint32_t{EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST});
  EFI_IP_ADDRESS group = {};
  group.v4 = {{239, 129, 2, 3}};
  EFI_MAC_ADDRESS mac = {};
  EXPECT_EQ(snp->MCastIpToMac(snp, FALSE, &group, &mac), EFI_SUCCESS);
  const uint8_t want[6] = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
  EXPECT_EQ(std::memcmp(mac.Addr, want, 6), 0);
  group.v4 = {{192, 0, 2, 1}};
  EXPECT_EQ(snp->MCastIpToMac(snp, FALSE, &group, &mac), EFI_INVALID_PARAMETER);

  EXPECT_EQ(snp->Shutdown(snp), EFI_SUCCESS);
  EXPECT_EQ(snp->Stop(snp), EFI_SUCCESS);
}
