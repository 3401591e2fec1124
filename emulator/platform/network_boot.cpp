// Network cards, their drivers and their boot devices (see network_boot.h).
#include "emulator/platform/network_boot.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/description/section.h"
#include "emulator/core/services_internal.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_child_driver.h"

namespace emu {

namespace {

// Network state of one machine, kept as a machine extension: the bindings of both drivers, plus
// the cards and boot devices that AddNetworkBoot creates. The machine pointer stays null until
// InstallNetworkDrivers has run, which is how that function knows whether the drivers are in
// place.
struct NetworkDrivers {
  struct Driver {
    EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
    NetworkDrivers *owner = nullptr;
  };
  Machine *machine = nullptr;
  Driver interface, boot;
  std::vector<NetworkCard *> cards;
  std::vector<NetworkBootDevice *> devices;  // every boot kind, in the order added
};

// Casts the binding back to the Driver around it, which holds only while binding is the first
// member. The owner link then leads to the state both drivers share.
NetworkDrivers &DriversOf(EFI_DRIVER_BINDING_PROTOCOL *This) {
  return *reinterpret_cast<NetworkDrivers::Driver *>(This)->owner;
}

// Follows the usual two-call pattern: a null or short buffer gets the needed size with
// EFI_BUFFER_TOO_SMALL, and the next call gets the bytes. The configured answer is looked at
// before the size, so a failing server shows its error on the size query already.
EFI_STATUS EFIAPI NetworkLoadFile(EFI_LOAD_FILE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy,
                                  UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || FilePath == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  // This cast needs loadFile to sit at the very start of NetworkBootDevice.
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
  // Counts completed transfers only; size queries and errors have returned before this point.
  d.loads++;
  return EFI_SUCCESS;
}

// ---- Simple Network (UEFI 2.10, 24.1) ----------------------------------------------------------
// The interface's states and addresses; no other station is on the wire, so frames sent are kept
// for GetStatus to recycle and none is ever received.

NetworkCard &CardOf(EFI_SIMPLE_NETWORK_PROTOCOL *This) { return *reinterpret_cast<NetworkCard *>(This); }

std::string SnpName(const NetworkCard &c) { return c.machine->Sym(c.mac); }

// Start, Initialize, Shutdown and Stop move the interface between stopped, started and
// initialized. Start works from stopped alone, so a started and an initialized interface both
// answer EFI_ALREADY_STARTED.
EFI_STATUS EFIAPI SnpStart(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Start", SnpName(c));
  if (c.mode.State != EfiSimpleNetworkStopped) return call.Ret(EFI_ALREADY_STARTED);
  c.mode.State = EfiSimpleNetworkStarted;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpStop(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Stop", SnpName(c));
  if (c.mode.State == EfiSimpleNetworkStopped) return call.Ret(EFI_NOT_STARTED);
  // An initialized interface has to go through Shutdown first; Stop changes the state only from
  // started.
  if (c.mode.State == EfiSimpleNetworkInitialized) return call.Ret(EFI_DEVICE_ERROR, "initialized");
  c.mode.State = EfiSimpleNetworkStopped;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpInitialize(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN ExtraRx, UINTN ExtraTx) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Initialize", Args({SnpName(c), Hex(ExtraRx), Hex(ExtraTx)}));
  if (c.mode.State == EfiSimpleNetworkStopped) return call.Ret(EFI_NOT_STARTED);
  // A repeated call succeeds and changes nothing, so pending frames and receive filters survive
  // it.
  if (c.mode.State == EfiSimpleNetworkInitialized) return call.Ret(EFI_SUCCESS, "already");
  c.mode.State = EfiSimpleNetworkInitialized;
  c.mode.MediaPresent = TRUE;
  return call.Ret(EFI_SUCCESS);
}

// The calls that need an initialized interface.
EFI_STATUS NeedInitialized(const NetworkCard &c) {
  // The two errors tell the caller which step is due: EFI_NOT_STARTED means Start is missing,
  // EFI_DEVICE_ERROR means Start was done but Initialize was not.
  if (c.mode.State == EfiSimpleNetworkStopped) return EFI_NOT_STARTED;
  if (c.mode.State != EfiSimpleNetworkInitialized) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SnpReset(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Reset", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // The two lists match entry for entry, so they must be emptied together. Buffers still waiting
  // here will not come back through GetStatus.
  c.sent.clear();
  c.recycle.clear();
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpShutdown(EFI_SIMPLE_NETWORK_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Shutdown", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // Goes back to started, not stopped, so Initialize may follow without another Start. The receive
  // filters are dropped, while the station address stays as it was set.
  c.mode.State = EfiSimpleNetworkStarted;
  c.mode.ReceiveFilterSetting = 0;
  c.mode.MCastFilterCount = 0;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpReceiveFilters(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 Enable, UINT32 Disable,
                                    BOOLEAN ResetMCastFilter, UINTN MCastFilterCnt, EFI_MAC_ADDRESS *MCastFilter) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.ReceiveFilters", Args({SnpName(c), Hex(Enable), Hex(Disable)}));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  if (((Enable | Disable) & ~c.mode.ReceiveFilterMask) != 0) return call.Ret(EFI_INVALID_PARAMETER, "filter bits");
  // All checks come before the first store, so a rejected call leaves the filters unchanged. A
  // count of zero without a reset keeps the present multicast list, and a reset ignores whatever
  // list is passed.
  if (!ResetMCastFilter && MCastFilterCnt != 0) {
    if (MCastFilterCnt > c.mode.MaxMCastFilterCount || MCastFilter == nullptr ||
        (Enable & EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST) == 0)
      return call.Ret(EFI_INVALID_PARAMETER, "multicast list");
    for (UINTN i = 0; i < MCastFilterCnt; i++) c.mode.MCastFilter[i] = MCastFilter[i];
    c.mode.MCastFilterCount = static_cast<UINT32>(MCastFilterCnt);
  }
  if (ResetMCastFilter) c.mode.MCastFilterCount = 0;
  // Disable is applied last, so a bit named in both ends up off: setting 0x01 with Enable 0x06 and
  // Disable 0x04 gives 0x07, then 0x03.
  c.mode.ReceiveFilterSetting = (c.mode.ReceiveFilterSetting | Enable) & ~Disable;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpStationAddress(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN Reset, EFI_MAC_ADDRESS *New) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.StationAddress", Args({SnpName(c), Reset ? "reset" : "set"}));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // A reset needs no address and is allowed even where the address cannot be changed, because it
  // only brings back the permanent one.
  if (Reset) {
    c.mode.CurrentAddress = c.mode.PermanentAddress;
    return call.Ret(EFI_SUCCESS);
  }
  if (New == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!c.mode.MacAddressChangeable) return call.Ret(EFI_UNSUPPORTED);
  c.mode.CurrentAddress = *New;
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpStatistics(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN *, EFI_NETWORK_STATISTICS *) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Statistics", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // The state is checked first, so a caller on a stopped interface hears about that and not about
  // the lack of statistics.
  return call.Ret(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SnpMCastIpToMac(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN IPv6, EFI_IP_ADDRESS *IP,
                                  EFI_MAC_ADDRESS *MAC) {
  if (This == nullptr || IP == nullptr || MAC == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.MCastIpToMac", Args({SnpName(c), IPv6 ? "IPv6" : "IPv4"}));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  *MAC = {};
  if (IPv6) {
    // 33-33 and the low 32 bits of the group (RFC 2464).
    MAC->Addr[0] = MAC->Addr[1] = 0x33;
    // Bytes 12 to 15 of the group, its last four, go in the same order to bytes 2 to 5 of the MAC
    // address.
    std::memcpy(&MAC->Addr[2], &IP->v6.Addr[12], 4);
  } else {
    // A class D address: 01-00-5E and its low 23 bits (RFC 1112).
    if ((IP->v4.Addr[0] & 0xF0) != 0xE0) return call.Ret(EFI_INVALID_PARAMETER, "not multicast");
    const uint8_t prefix[3] = {0x01, 0x00, 0x5E};
    std::memcpy(MAC->Addr, prefix, 3);
    // Dropping the top bit of the second octet leaves 23 bits, so several groups share one MAC
    // address: a second octet of 129 (0x81) becomes 0x01, the same as a second octet of 1.
    MAC->Addr[3] = IP->v4.Addr[1] & 0x7F;
    MAC->Addr[4] = IP->v4.Addr[2];
    MAC->Addr[5] = IP->v4.Addr[3];
  }
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpNvData(EFI_SIMPLE_NETWORK_PROTOCOL *This, BOOLEAN, UINTN, UINTN, VOID *) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.NvData", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  return call.Ret(EFI_UNSUPPORTED, "no NVRAM");
}

EFI_STATUS EFIAPI SnpGetStatus(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINT32 *InterruptStatus, VOID **TxBuf) {
  if (This == nullptr || (InterruptStatus == nullptr && TxBuf == nullptr)) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.GetStatus", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // Worked out before a buffer is taken off the queue, so the call that returns the last buffer
  // still shows the interrupt. A caller that passes no TxBuf removes nothing and sees the bit
  // again next time.
  if (InterruptStatus != nullptr) *InterruptStatus = c.recycle.empty() ? 0 : 0x02;  // transmit interrupt
  if (TxBuf != nullptr) {
    *TxBuf = c.recycle.empty() ? nullptr : const_cast<void *>(c.recycle.front());
    if (!c.recycle.empty()) {
      // One buffer goes back per call, oldest first. Its frame copy leaves with it, which keeps
      // the two lists in step.
      c.recycle.erase(c.recycle.begin());
      c.sent.erase(c.sent.begin());
    }
  }
  return call.Ret(EFI_SUCCESS);
}

// Sending completes at once: the frame is stored and the caller's buffer is queued for GetStatus
// in the same call. With a HeaderSize of zero the caller has built the Ethernet header itself;
// otherwise it is written here from the address and protocol arguments.
EFI_STATUS EFIAPI SnpTransmit(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN HeaderSize, UINTN BufferSize, VOID *Buffer,
                              EFI_MAC_ADDRESS *SrcAddr, EFI_MAC_ADDRESS *DestAddr, UINT16 *Protocol) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Transmit", Args({SnpName(c), Hex(HeaderSize), Hex(BufferSize)}));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  if (Buffer == nullptr || BufferSize < c.mode.MediaHeaderSize) return call.Ret(EFI_BUFFER_TOO_SMALL);
  // With the values set in FillSimpleNetwork the limit is 14 + 1500 = 1514 bytes, header included.
  if (BufferSize > c.mode.MediaHeaderSize + c.mode.MaxPacketSize) return call.Ret(EFI_INVALID_PARAMETER, "too large");
  if (HeaderSize != 0 && (HeaderSize != c.mode.MediaHeaderSize || DestAddr == nullptr || Protocol == nullptr))
    return call.Ret(EFI_INVALID_PARAMETER, "header");
  // The header is written into this copy, so the caller's buffer is not altered. The recycle list
  // keeps the caller's own pointer, since that is what GetStatus must hand back.
  std::vector<uint8_t> frame(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + BufferSize);
  if (HeaderSize != 0) {  // the driver fills in the Ethernet header
    // Without a source address the current station address is used, which StationAddress may have
    // changed from the permanent one.
    const EFI_MAC_ADDRESS &src = SrcAddr != nullptr ? *SrcAddr : c.mode.CurrentAddress;
    std::memcpy(frame.data(), DestAddr->Addr, 6);
    std::memcpy(frame.data() + 6, src.Addr, 6);
    // The protocol number goes out high byte first: 0x0800 becomes 08 at offset 12 and 00 at
    // offset 13.
    frame[12] = static_cast<uint8_t>(*Protocol >> 8);
    frame[13] = static_cast<uint8_t>(*Protocol);
  }
  c.sent.push_back(std::move(frame));
  c.recycle.push_back(Buffer);
  return call.Ret(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SnpReceive(EFI_SIMPLE_NETWORK_PROTOCOL *This, UINTN *, UINTN *BufferSize, VOID *, EFI_MAC_ADDRESS *,
                             EFI_MAC_ADDRESS *, UINT16 *) {
  if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  NetworkCard &c = CardOf(This);
  Call call(TraceKind::kProtocol, "SimpleNetwork.Receive", SnpName(c));
  if (EFI_STATUS s = NeedInitialized(c); EFI_ERROR(s)) return call.Ret(s);
  // EFI_NOT_READY is the ordinary result for an empty receive queue, so a polling caller keeps
  // polling and does not take it for a device failure.
  return call.Ret(EFI_NOT_READY);
}

// Notify function of the WaitForPacket event, run when the event is checked or waited on. It does
// not signal the event, so a wait for a packet is not satisfied by it.
void EFIAPI NoPacket(EFI_EVENT, VOID *) {}

void FillSimpleNetwork(NetworkCard &c, const NetworkBootConfig &cfg) {
  // The initializer goes by position and must follow the member order of the protocol structure.
  // The null entry is WaitForPacket, an event that InterfaceStart creates.
  c.snp = {EFI_SIMPLE_NETWORK_PROTOCOL_REVISION,
           SnpStart,
           SnpStop,
           SnpInitialize,
           SnpReset,
           SnpShutdown,
           SnpReceiveFilters,
           SnpStationAddress,
           SnpStatistics,
           SnpMCastIpToMac,
           SnpNvData,
           SnpGetStatus,
           SnpTransmit,
           SnpReceive,
           nullptr,
           &c.mode};
  c.mode.State = EfiSimpleNetworkStopped;
  c.mode.HwAddressSize = 6;
  c.mode.MediaHeaderSize = 14;
  c.mode.MaxPacketSize = 1500;
  c.mode.ReceiveFilterMask = EFI_SIMPLE_NETWORK_RECEIVE_UNICAST | EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST |
                             EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST | EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS |
                             EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST;
  c.mode.MaxMCastFilterCount = MAX_MCAST_FILTER_CNT;
  // The permanent address comes from the configuration and the current one starts equal to it,
  // which is also what a StationAddress reset restores.
  std::memcpy(c.mode.PermanentAddress.Addr, cfg.mac.data(), 6);
  c.mode.CurrentAddress = c.mode.PermanentAddress;
  std::memset(c.mode.BroadcastAddress.Addr, 0xFF, 6);
  c.mode.IfType = cfg.ifType;
  c.mode.MediaPresentSupported = TRUE;
}

// ---- The network interface driver --------------------------------------------------------------

NetworkCard *CardOnController(NetworkDrivers &d, EFI_HANDLE controller) {
  // Goes from the handle to its PCI device and then to the card with the same function
  // description. The null check on the description also keeps cards without a PCI function from
  // matching.
  PciIoDevice *pci = PciIoDeviceOf(*d.machine, controller);
  if (pci == nullptr || pci->def == nullptr) return nullptr;
  for (NetworkCard *c : d.cards)
    if (c->pci == pci->def) return c;
  return nullptr;
}

// A remaining path the driver can serve: none, the end node, or the card's own MAC node.
bool RemainingIsMac(const NetworkCard &c, const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr || DpIsEnd(remaining)) return true;
  // Both paths end in a 4-byte end node, so their difference is the MAC node alone: 4 header bytes
  // and 33 of payload, 37 in all. That node begins where the controller path has its end node,
  // hence the 4 taken off the offset below. The size test comes first so that a short path is not
  // read past its end.
  const size_t node = c.macPath.size() - c.controllerPath.size();
  return DpInstanceSize(remaining) >= node &&
         std::memcmp(remaining, c.macPath.data() + c.controllerPath.size() - 4, node) == 0;
}

EFI_STATUS EFIAPI InterfaceSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  NetworkDrivers &d = DriversOf(This);
  NetworkCard *c = CardOnController(d, Controller);
  // A controller without a described card, or a remaining path for some other child, is turned
  // down before any protocol is opened.
  if (c == nullptr || !RemainingIsMac(*c, Remaining)) return EFI_UNSUPPORTED;
  return PciChildDriverSupported(d.machine->BootServices(), This, Controller, {PCI_CLASS_NETWORK, -1},
                                 [c] { return c->mac == nullptr; });
}

// Opens PCI I/O on the controller and makes one child that carries the MAC device path and Simple
// Network. The boot driver later binds to that child, so the card's boot devices learn its handle
// here.
EFI_STATUS EFIAPI InterfaceStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  NetworkDrivers &d = DriversOf(This);
  NetworkCard *c = CardOnController(d, Controller);
  if (c == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  Machine::Scratch<DevicePath> path(*d.machine);
  PciChildDriverStarted started;
  EFI_STATUS s = PciChildDriverStart(bs, This, Controller, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                                     &started, &*path);
  if (EFI_ERROR(s)) return s;
  c->controller = Controller;
  // Nothing more is made when the child already exists or when the remaining path is just the end
  // node, which asks for the controller without children. A null remaining path goes on and
  // creates the child.
  if (c->mac != nullptr || (Remaining != nullptr && DpIsEnd(Remaining))) return EFI_SUCCESS;
  // A start that cannot make the child leaves the controller as it found it.
  const auto fail = [&](EFI_STATUS failure) {
    // Undoes the open only if this very call was the first start; otherwise an earlier start still
    // depends on it.
    if (started.first) {
      bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
      c->controller = nullptr;
    }
    return failure;
  };
  // InterfaceStop does not close the event, so a later start finds it and uses it again.
  if (c->snp.WaitForPacket == nullptr) {
    s = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, NoPacket, nullptr, &c->snp.WaitForPacket);
    if (EFI_ERROR(s)) return fail(s);
  }
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one, and the two protocols are installed together or not at all.
  s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, c->macPath.data(),
                                            &gEfiSimpleNetworkProtocolGuid, &c->snp, static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) return fail(s);
  c->mac = h;
  for (NetworkBootDevice *b : c->boots) b->controller = h;
  // Records that the child uses the controller's PCI I/O. InterfaceStop closes this record by the
  // child's handle before it uninstalls the protocols.
  PciChildOpen(bs, This->DriverBindingHandle, Controller, h);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InterfaceStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                                EFI_HANDLE *Children) {
  NetworkDrivers &d = DriversOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  NetworkCard *c = CardOnController(d, Controller);
  // Stop comes in two forms: with children it removes them, with a count of zero it releases the
  // controller itself. DisconnectController makes the second kind of call once the children are
  // gone.
  if (NumberOfChildren == 0) {
    if (c != nullptr) c->controller = nullptr;
    return bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  bool all = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    // A handle that is not this card's child does not end the loop; the others are still handled
    // and the call reports EFI_DEVICE_ERROR at the end.
    if (c == nullptr || Children[i] != c->mac) {
      all = false;
      continue;
    }
    // The child's open is closed first and restored if the uninstall is refused, for instance
    // while another driver still holds Simple Network. The records then again match the child that
    // stayed.
    bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, c->mac);
    if (EFI_ERROR(bs->UninstallMultipleProtocolInterfaces(c->mac, &gEfiDevicePathProtocolGuid, c->macPath.data(),
                                                         &gEfiSimpleNetworkProtocolGuid, &c->snp,
                                                         static_cast<void *>(nullptr)))) {
      PciChildOpen(bs, This->DriverBindingHandle, Controller, c->mac);
      all = false;
      continue;
    }
    c->mac = nullptr;
    // The boot devices must not keep the handle of a child that is gone; the next InterfaceStart
    // gives them the new one.
    for (NetworkBootDevice *b : c->boots) b->controller = nullptr;
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// ---- The boot driver ---------------------------------------------------------------------------

NetworkCard *CardOnMac(NetworkDrivers &d, EFI_HANDLE mac) {
  // Cards without a PCI function are left out, because AddNetworkBoot installs their boot devices
  // directly. The null test matters since a card that has not been started has a null MAC handle.
  for (NetworkCard *c : d.cards)
    if (c->pci != nullptr && c->mac == mac && mac != nullptr) return c;
  return nullptr;
}

// Lets BootSupported accept a controller the driver already holds when some kinds have no child,
// as after a partial stop or a failed start.
bool BootChildMissing(const NetworkCard &c) {
  for (const NetworkBootDevice *b : c.boots)
    if (b->handle == nullptr) return true;
  return false;
}

EFI_STATUS EFIAPI BootSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  NetworkDrivers &d = DriversOf(This);
  NetworkCard *c = CardOnMac(d, Controller);
  if (c == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &iface, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // This status means the driver itself already has the interface open, so there is nothing to
  // close. Another start is useful only if a boot child is still to be made.
  if (s == EFI_ALREADY_STARTED) return BootChildMissing(*c) ? EFI_SUCCESS : EFI_ALREADY_STARTED;
  if (EFI_ERROR(s)) return s;
  // The open served only as a test, and BootStart repeats it, so it is closed again at once.
  bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  NetworkDrivers &d = DriversOf(This);
  NetworkCard *c = CardOnMac(d, Controller);
  if (c == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &iface, This->DriverBindingHandle,
                                  Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
  // Remembers whether this call took the interface, since only then may the error path below
  // release it.
  const bool first = s == EFI_SUCCESS;
  // Every boot kind of the card gets its child, whatever the remaining path asks for.
  for (NetworkBootDevice *b : c->boots) {
    // Existing children are kept, so a repeated start fills in only the kinds that are missing.
    if (b->handle != nullptr) continue;
    EFI_HANDLE h = nullptr;
    s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, b->path.data(), &gEfiLoadFileProtocolGuid,
                                              &b->loadFile, static_cast<void *>(nullptr));
    if (EFI_ERROR(s)) {
      // Without a child of its own the driver does not hold the interface.
      bool any = false;
      // Children made in earlier rounds of the loop stay installed after a failure, and they still
      // need the interface to be held.
      for (const NetworkBootDevice *k : c->boots) any = any || k->handle != nullptr;
      if (first && !any) bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
      return s;
    }
    b->handle = h;
    // This open links the child to its controller, which is how the core finds the handles to pass
    // to BootStop.
    bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &iface, This->DriverBindingHandle, h,
                     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BootStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE *Children) {
  NetworkDrivers &d = DriversOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  if (NumberOfChildren == 0)
    return bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, Controller);
  NetworkCard *c = CardOnMac(d, Controller);
  bool all = true;
  for (UINTN i = 0; i < NumberOfChildren; i++) {
    NetworkBootDevice *b = nullptr;
    if (c != nullptr)
      for (NetworkBootDevice *k : c->boots)
        if (k->handle == Children[i] && Children[i] != nullptr) b = k;
    // An unknown handle, or any handle once the card cannot be found, marks the call as failed but
    // does not keep the remaining children from being stopped.
    if (b == nullptr) {
      all = false;
      continue;
    }
    bs->CloseProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, This->DriverBindingHandle, b->handle);
    if (EFI_ERROR(bs->UninstallMultipleProtocolInterfaces(b->handle, &gEfiDevicePathProtocolGuid, b->path.data(),
                                                         &gEfiLoadFileProtocolGuid, &b->loadFile,
                                                         static_cast<void *>(nullptr)))) {
      void *iface = nullptr;
      // The uninstall was refused and the child lives on, so the open closed above is put back.
      bs->OpenProtocol(Controller, &gEfiSimpleNetworkProtocolGuid, &iface, This->DriverBindingHandle, b->handle,
                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      all = false;
      continue;
    }
    // A null handle marks the kind as missing, and the next BootStart creates its child anew.
    b->handle = nullptr;
  }
  return all ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

NetworkDrivers &InstallNetworkDrivers(Machine &m) {
  NetworkDrivers &d = m.Ext<NetworkDrivers>();
  // AddNetworkBoot calls this for each boot device on a PCI card; from the second call on it
  // returns here, so each driver is installed once per machine.
  if (d.machine != nullptr) return d;
  d.machine = &m;
  // The owner links must be set before the drivers are installed, because the driver callbacks
  // reach their state through them.
  d.interface.owner = d.boot.owner = &d;
  NetworkDrivers *dp = &d;
  // The interface driver names the controllers it runs on and their MAC children.
  auto namer = [dp](EFI_HANDLE controller, EFI_HANDLE child) -> std::optional<std::u16string> {
    NetworkCard *c = CardOnController(*dp, controller);
    // A null child asks for the name of the controller. Any other child must be the card's MAC
    // handle, and both questions get the same name.
    if (c == nullptr || (child != nullptr && child != c->mac)) return std::nullopt;
    return c->controllerName;
  };
  m.InstallDriver(d.interface.binding, "NetworkInterface", kNetworkDriverVersion, InterfaceSupported, InterfaceStart,
                  InterfaceStop, namer);
  m.InstallDriver(d.boot.binding, "NetworkBoot", kNetworkDriverVersion, BootSupported, BootStart, BootStop);
  return d;
}

}  // namespace

DevicePath DpMac(const std::array<uint8_t, 6> &mac, uint8_t ifType) {
  // The address field is 32 bytes wide: the six MAC bytes come first, zeros fill the rest, and the
  // interface type follows at offset 32.
  uint8_t payload[33] = {};
  std::memcpy(payload, mac.data(), mac.size());
  payload[32] = ifType;
  return DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, payload, sizeof payload);
}

DevicePath DpIpv4() {
  // Two 4-byte addresses and two 2-byte ports come before the protocol, which puts it at offset
  // 12. Everything else stays zero, so the node names no particular address.
  uint8_t payload[23] = {};
  payload[12] = 0x11;  // Protocol: UDP (low byte), as DHCP/TFTP use it
  return DpNode(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, payload, sizeof payload);
}

DevicePath DpIpv6() {
  // Here the addresses take 16 bytes each, so the protocol follows at 16 + 16 + 2 + 2 = 36.
  uint8_t payload[56] = {};
  payload[36] = 0x11;  // Protocol: UDP
  payload[38] = 2;     // IpAddressOrigin: stateful (DHCPv6)
  return DpNode(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, payload, sizeof payload);
}

// The text is stored without a terminating zero; its length follows from the length of the node.
DevicePath DpUri(const std::string &uri) { return DpNode(MESSAGING_DEVICE_PATH, MSG_URI_DP, uri.data(), uri.size()); }

const std::vector<NetworkBootDevice *> &NetworkBootDevices(Machine &m) { return m.Ext<NetworkDrivers>().devices; }

// Adds one boot kind, so a card with several kinds needs one call for each. On a PCI network
// function the handles appear later, when the drivers are started; without one, the card and its
// load file are installed right here.
NetworkBootDevice *AddNetworkBoot(Machine &m, NetworkBootConfig cfg) {
  if (cfg.controllerPath.empty()) throw std::invalid_argument("a network controller needs a device path");
  NetworkDrivers &drivers = m.Ext<NetworkDrivers>();
  auto *d = m.Make<NetworkBootDevice>();
  d->machine = &m;
  d->config = std::move(cfg);
  d->loadFile.LoadFile = NetworkLoadFile;
  d->macPath = Dp({d->config.controllerPath, DpMac(d->config.mac, d->config.ifType)});
  const DevicePath uri = d->config.emptyUri ? DpUri("") : DpUri(d->config.uri);
  // The PXE kinds leave the URI out of the path, whatever the configuration holds; the HTTP kinds
  // append it after the IP node.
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
  // One card per controller and MAC, whatever number of boot kinds it offers.
  NetworkCard *card = nullptr;
  // The path bytes also contain the interface type, so the same MAC with another type makes a
  // separate card. When a card is found, its name and Simple Network settings remain those of the
  // call that created it.
  for (NetworkCard *c : drivers.cards)
    if (c->macPath == d->macPath) card = c;
  if (card == nullptr) {
    card = m.Make<NetworkCard>();
    card->machine = &m;
    card->controllerPath = d->config.controllerPath;
    card->macPath = d->macPath;
    card->controllerName = d->config.controllerName;
    card->pci = PciFunctionAtPath(m, card->controllerPath);
    // A function of another class counts as no PCI function, which sends the card down the way
    // without drivers.
    if (card->pci != nullptr && card->pci->config.baseClass != PCI_CLASS_NETWORK) card->pci = nullptr;
    if (card->pci == nullptr && card->controllerName)
      throw std::invalid_argument("a network card's name comes from its driver: controller_path must name a described "
                                  "PCI function of class 0x02");
    FillSimpleNetwork(*card, d->config);
    if (card->pci == nullptr) card->mac = m.AddDevice(card->macPath);
    drivers.cards.push_back(card);
  }
  d->card = card;
  card->boots.push_back(d);
  // For a PCI card this is null until InterfaceStart has made the MAC child and updates the
  // devices listed in boots.
  d->controller = card->mac;
  if (card->pci != nullptr) {
    InstallNetworkDrivers(m);
  } else {
    // No driver will create this child, so its handle is made now and the load file is installed
    // on it directly.
    d->handle = m.AddDevice(d->path);
    if (EFI_ERROR(m.Install(&d->handle, gEfiLoadFileProtocolGuid, &d->loadFile)))
      throw std::runtime_error("installing the network boot load file protocol failed");
  }
  drivers.devices.push_back(d);
  return d;
}

// ---- Description section "network" -------------------------------------------------------------

namespace desc {
namespace {

// Reads one card and checks the fields against each other, so that a contradictory entry fails
// with the position of the field at fault.
NetworkDesc ReadNetwork(const Node &n, const std::string &dir) {
  n.OnlyFields({"controller_path", "mac", "if_type", "kind", "uri", "uri_node", "boot_file", "answer", "controller_name"});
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
      // Each kind becomes a child of its own, and a repeated kind would give two children the same
      // device path.
      if (std::find(net.kinds.begin(), net.kinds.end(), kind) != net.kinds.end()) k.Fail("the kind is listed twice");
      net.kinds.push_back(kind);
    }
    if (net.kinds.empty()) n.Field("kind").Fail("a network card boots in at least one kind");
  } else {
    net.kinds = {Choose(n.Field("kind"), kinds, "network boot kind")};
  }
  // One HTTP kind in the list is enough to allow the URI fields; PXE kinds beside it do not use
  // them.
  const bool http = std::any_of(net.kinds.begin(), net.kinds.end(), [](NetworkBootKind k) {
    return k == NetworkBootKind::kHttpIpv4 || k == NetworkBootKind::kHttpIpv6;
  });
  // Only a first value: ApplyNetworkSection sets the kind anew in each copy it passes on.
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
  // Without a stated answer, a boot file implies success and its absence means no response. A
  // failing answer may still come with a boot file, which is then not served.
  c.answer = n.Has("answer") ? Choose(n.Field("answer"), answers, "server answer")
                             : (n.Has("boot_file") ? EFI_SUCCESS : EFI_NO_RESPONSE);
  if (c.answer == EFI_SUCCESS && !n.Has("boot_file")) n.Fail("a server that answers needs a \"boot_file\"");
  if (n.Has("controller_name")) c.controllerName = ReadControllerName(n.Field("controller_name"));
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
    if (net.config.controllerName) {
      // AddNetworkBoot rejects the same case, but checking here lets the error point at the
      // controller_name field instead of the whole entry.
      const PciFunctionSpec *f = PciFunctionAtPath(m, net.config.controllerPath);
      if (f == nullptr || f->config.baseClass != PCI_CLASS_NETWORK)
        throw DescriptionError(d.file, net.where + ".controller_name",
                               "the name comes from the card's driver, which needs a PCI function of class 0x02 at "
                               "controller_path");
    }
    try {
      // Every kind gets its own copy of the configuration. The copies share controller path, MAC
      // and interface type, so AddNetworkBoot gathers them under one card.
      for (NetworkBootKind kind : net.kinds) {
        NetworkBootConfig c = net.config;
        c.kind = kind;
        AddNetworkBoot(m, c);
      }
    } catch (const std::exception &e) {
      // Errors from adding a device know nothing of the description, so they are thrown again with
      // the file and the entry they belong to.
      throw DescriptionError(d.file, net.where, e.what());
    }
  }
}

// The section is registered while this constant is initialized, before any description is read by
// code that runs from main.
[[maybe_unused]] const bool kNetworkSection =
    RegisterModelSection<std::vector<NetworkDesc>>("network", SectionOrder::kStorage, ReadNetworkSection, ApplyNetworkSection);

}  // namespace
}  // namespace desc

}  // namespace emu
