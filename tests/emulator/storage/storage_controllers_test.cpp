// The AHCI and NVMe controller drivers: the described disks below a controller become its
// children, the drivers name them in their languages only, and NVMe pass-through answers Identify
// (controller, namespace, active namespaces) from the disks with the checks of the protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/core/component_names.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/storage/storage.h"
#include "emulator/storage/storage_controllers.h"

namespace {

using emu::Dp;

// Builds a machine with an NVMe and an AHCI controller and four described disks, connects it from
// the PCI root bridge down, and checks through UEFI protocols what the controller drivers made of
// it. ControllerMachine does this in its constructor, so a test starts with the drivers already
// run and reads names from the child opens they left. Tests address disks by index, which ties
// them to the order in which the constructor adds them. Command bundles a pass-through packet with
// its command, completion and buffer; the NvmePassThru tests send it to the instance found on the
// NVMe controller's handle.
emu::DevicePath Nvme(uint32_t nsid) {
  // The UEFI namespace node holds a 4-byte namespace ID followed by an 8-byte EUI-64.
  uint8_t body[12] = {};
  std::memcpy(body, &nsid, 4);
  // First byte of the EUI-64. BuildDevicePath is compared with this node, so a path made from the
  // namespace ID alone, with a zero EUI-64, would fail.
  body[4] = 0xAB;
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, body, sizeof body);
}

// The device numbers here must match those given to AddPciDevice in the constructor: the disks are
// placed below these paths and Handle looks the controllers up by them.
const emu::DevicePath kNvmeController = Dp({emu::DpPciRoot(0), emu::DpPci(0x1D, 0)});
const emu::DevicePath kAhciController = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)});

struct ControllerMachine {
  // Identify data for both NVMe disks; an empty vector selects the default page built below.
  explicit ControllerMachine(std::vector<uint8_t> identify = {}) {
    emu::AddPciRootBridge(m);
    emu::PciDeviceConfig nvme;
    nvme.device = 0x1D;
    nvme.baseClass = 0x01;
    nvme.subClass = 0x08;
    nvme.progIf = 0x02;
    emu::AddPciDevice(m, nvme);
    emu::PciDeviceConfig ahci;
    ahci.device = 0x17;
    ahci.baseClass = 0x01;
    ahci.subClass = 0x06;
    ahci.progIf = 0x01;
    emu::AddPciDevice(m, ahci);
    if (identify.empty()) {
      // A full 4096-byte page with the serial number at offset 4, where Identify Controller data
      // has it. The field is 20 bytes padded with spaces, so the literal is 14 characters and 6
      // spaces.
      identify.assign(4096, 0);
      std::memcpy(identify.data() + 4, "S5H7NS0N812345      ", 20);
    }
    // Namespace 2 is added before 1 so that the ascending order expected later cannot come from
    // the order of adding. The digit arithmetic gives "NVMe 2" for 2 and works for one-digit IDs
    // only.
    for (uint32_t nsid : {2u, 1u}) disks.push_back(Disk(Dp({kNvmeController, Nvme(nsid)}), gEfiDiskInfoNvmeInterfaceGuid, identify,
                                                        u"NVMe " + std::u16string(1, static_cast<char16_t>(u'0' + nsid))));
    // 0xFFFF is the UEFI value for a SATA device attached directly, with no port multiplier
    // between.
    disks.push_back(Disk(Dp({kAhciController, emu::DpSata(0, 0xFFFF, 0)}), gEfiDiskInfoAhciInterfaceGuid,
                         emu::AtaIdentifyData("WD1", "WDC"), u"WDC"));
    // The constructor adds no PCI device 0x14, so this disk lies below neither of the two storage
    // controllers.
    disks.push_back(Disk(Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)}), gEfiDiskInfoUsbInterfaceGuid, {},
                         u"Stick"));
    // Comes last because the recursive connect starts the drivers, which need the controllers and
    // disks described by then.
    m.BootServices()->ConnectController(Handle(Dp({emu::DpPciRoot(0)})), nullptr, nullptr, TRUE);
  }
  emu::DiskDevice *Disk(const emu::DevicePath &path, const EFI_GUID &interface, std::vector<uint8_t> identify,
                        std::u16string name) {
    emu::DiskConfig cfg;
    // 1 MiB, or 2048 blocks of 512 bytes, the size the Identify Namespace check expects.
    cfg.image.assign(1 << 20, 0);
    cfg.path = path;
    emu::DiskInfoConfig info;
    info.interfaceGuid = interface;
    info.identify = std::move(identify);
    cfg.diskInfo = info;
    cfg.controllerName = std::move(name);
    return emu::AddDisk(m, cfg);
  }
  EFI_HANDLE Handle(const emu::DevicePath &path) {
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(path.data()));
    EFI_HANDLE h = nullptr;
    // LocateDevicePath returns the handle of the longest matching prefix and moves dp past it.
    // Only when dp has reached the end node did the whole path match; otherwise a missing
    // controller would yield its root bridge's handle.
    if (EFI_ERROR(m.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &dp, &h)) || !emu::DpIsEnd(dp))
      return nullptr;
    return h;
  }
  // The name the agents that opened Controller by child controller give Child.
  std::string ChildName(EFI_HANDLE controller, EFI_HANDLE child, const char *language, bool name2 = true) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN n = 0;
    if (EFI_ERROR(m.BootServices()->OpenProtocolInformation(controller, &gEfiPciIoProtocolGuid, &entries, &n))) return "<none>";
    std::string out = "<none>";
    for (UINTN i = 0; i < n; i++) {
      // Both conditions are needed: a controller with several children has an open for each, and
      // opens by driver sit in the same list.
      if (!(entries[i].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) || entries[i].ControllerHandle != child) continue;
      void *iface = nullptr;
      if (EFI_ERROR(m.BootServices()->HandleProtocol(entries[i].AgentHandle,
                                                     name2 ? &gEfiComponentName2ProtocolGuid : &gEfiComponentNameProtocolGuid,
                                                     &iface)))
        continue;
      // Either protocol is called through the newer type, as UEFI gives both the same member
      // layout. They differ in language codes: "eng" for the older, "en" or "en-US" for the newer.
      auto *cn = static_cast<EFI_COMPONENT_NAME2_PROTOCOL *>(iface);
      CHAR16 *name = nullptr;
      EFI_STATUS s = cn->GetControllerName(cn, controller, child, const_cast<CHAR8 *>(language), &name);
      out = s == EFI_SUCCESS ? emu::Utf16ToUtf8(reinterpret_cast<const char16_t *>(name)) : "<" + emu::StatusName(s) + ">";
    }
    m.BootServices()->FreePool(entries);
    return out;
  }
  emu::Machine m;
  // In order of adding: namespace 2, namespace 1, the AHCI disk, the USB stick.
  std::vector<emu::DiskDevice *> disks;
};

}  // namespace

TEST(StorageControllers, DisksBelowAControllerAreItsNamedChildren) {
  ControllerMachine cm;
  EFI_HANDLE nvme = cm.Handle(kNvmeController), ahci = cm.Handle(kAhciController);
  ASSERT_NE(nvme, nullptr);
  ASSERT_NE(ahci, nullptr);
  EXPECT_EQ(cm.ChildName(nvme, cm.disks[0]->handle, "en-US"), "NVMe 2");
  EXPECT_EQ(cm.ChildName(nvme, cm.disks[1]->handle, "en"), "NVMe 1");
  EXPECT_EQ(cm.ChildName(ahci, cm.disks[2]->handle, "en-US"), "WDC");
  EXPECT_EQ(cm.ChildName(ahci, cm.disks[2]->handle, "eng", false), "WDC");
  // Only in the protocol's own languages; not for another controller's disk; the USB stick is
  // nobody's child.
  EXPECT_EQ(cm.ChildName(ahci, cm.disks[2]->handle, "fr-FR"), "<EFI_UNSUPPORTED>");
  EXPECT_EQ(cm.ChildName(ahci, cm.disks[2]->handle, "en-US", false), "<EFI_UNSUPPORTED>");
  EXPECT_EQ(cm.ChildName(nvme, cm.disks[2]->handle, "en-US"), "<none>");
  EXPECT_EQ(cm.ChildName(cm.Handle(Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0)})), cm.disks[3]->handle, "en-US"), "<none>");
  EXPECT_EQ(emu::NvmePassThruOf(cm.m, ahci), nullptr);
}

namespace {

// The packet points at this object's own cmd, cq and data, so a copy would still refer to the
// source. Build it in place, as the cases table does with temporaries that C++17 constructs
// directly in the array.
struct Command {
  EFI_NVM_EXPRESS_COMMAND cmd{};
  EFI_NVM_EXPRESS_COMPLETION cq{};
  EFI_NVM_EXPRESS_PASS_THRU_COMMAND_PACKET packet{};
  // The 8 spare bytes keep a full page inside the array when it starts at a small offset: 2 + 4096
  // is below 4104.
  alignas(4096) uint8_t data[4096 + 8];
  Command(uint8_t opcode, uint32_t cdw10, uint32_t nsid = 0, uint32_t length = 4096, size_t offset = 0) {
    cmd.Cdw0.Value = opcode;
    cmd.Cdw10 = cdw10;
    cmd.Nsid = nsid;
    cmd.Flags = CDW10_VALID;
    // In units of 100 ns, so one second.
    packet.CommandTimeout = 10000000;
    packet.TransferBuffer = data + offset;
    packet.TransferLength = length;
    packet.QueueType = NVME_ADMIN_QUEUE;
    packet.NvmeCmd = &cmd;
    packet.NvmeCompletion = &cq;
    // A non-zero fill, so zeros found after a command were written by it.
    std::memset(data, 0xEE, sizeof data);
  }
};

}  // namespace

TEST(NvmePassThru, IdentifyAndTheNamespacesOfTheDisks) {
  ControllerMachine cm;
  emu::NvmePassThruInstance *p = emu::NvmePassThruOf(cm.m, cm.Handle(kNvmeController));
  ASSERT_NE(p, nullptr);
  EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *pt = &p->protocol;

  Command controller(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_CONTROLLER);
  ASSERT_EQ(pt->PassThru(pt, 0, &controller.packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(NvmeCompletionStatus(controller.cq), NVME_STATUS_SUCCESS);
  EXPECT_EQ(controller.packet.TransferLength, 4096u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(controller.data) + 4, 20), "S5H7NS0N812345      ");

  Command ns(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_NAMESPACE, 2);
  ASSERT_EQ(pt->PassThru(pt, 0, &ns.packet, nullptr), EFI_SUCCESS);
  uint64_t nsze = 0;
  std::memcpy(&nsze, ns.data, 8);
  EXPECT_EQ(nsze, (1u << 20) / 512);
  // LBA format 0 starts at byte 128 and its third byte is the block size as a power of two: 2^9 =
  // 512.
  EXPECT_EQ(ns.data[130], 9);  // 512-byte blocks

  // The list holds IDs above the given one, so 0 asks for all of them. The zero in ids[2] ends the
  // list and must have been written over the 0xEE fill.
  Command list(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_ACTIVE_NAMESPACES, 0);
  ASSERT_EQ(pt->PassThru(pt, 0, &list.packet, nullptr), EFI_SUCCESS);
  uint32_t ids[3] = {};
  std::memcpy(ids, list.data, sizeof ids);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 0u);

  struct Case {
    const char *name;
    Command command;
    EFI_STATUS status;
    uint16_t completion;
  };
  Case cases[] = {
      {"other opcode", Command(0x02, 0), EFI_DEVICE_ERROR, NVME_STATUS_INVALID_OPCODE},
      {"unknown CNS", Command(NVME_ADMIN_IDENTIFY_CMD, 0x10), EFI_DEVICE_ERROR, NVME_STATUS_INVALID_FIELD},
      {"absent namespace", Command(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_NAMESPACE, 7), EFI_DEVICE_ERROR,
       NVME_STATUS_INVALID_NAMESPACE},
      {"short buffer", Command(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_CONTROLLER, 0, 512), EFI_BAD_BUFFER_SIZE, 0},
      {"misaligned buffer", Command(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_CONTROLLER, 0, 4096, 2),
       EFI_INVALID_PARAMETER, 0},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pt->PassThru(pt, 0, &c.command.packet, nullptr), c.status);
    // Only a command that reached the controller has a completion to compare; the two buffer cases
    // are turned down before that, and their 0 is a filler.
    if (c.status == EFI_DEVICE_ERROR) {
      EXPECT_EQ(NvmeCompletionStatus(c.command.cq), c.completion);
    }
  }
  EXPECT_EQ(pt->PassThru(pt, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);

  // All ones starts the enumeration; each call then takes the previous ID and replaces it with the
  // next. An ID that is no namespace, such as 5, is an error and not a starting point.
  UINT32 id = 0xFFFFFFFF;
  ASSERT_EQ(pt->GetNextNamespace(pt, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(pt->GetNextNamespace(pt, &id), EFI_SUCCESS);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(pt->GetNextNamespace(pt, &id), EFI_NOT_FOUND);
  id = 5;
  EXPECT_EQ(pt->GetNextNamespace(pt, &id), EFI_INVALID_PARAMETER);

  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  ASSERT_EQ(pt->BuildDevicePath(pt, 2, &path), EFI_SUCCESS);
  EXPECT_EQ(emu::DpCopy(path), Dp({Nvme(2)}));
  UINT32 back = 0;
  EXPECT_EQ(pt->GetNamespace(pt, path, &back), EFI_SUCCESS);
  EXPECT_EQ(back, 2u);
  // BuildDevicePath allocates the node from pool and the caller frees it.
  cm.m.BootServices()->FreePool(path);
  EXPECT_EQ(pt->BuildDevicePath(pt, 9, &path), EFI_NOT_FOUND);
  emu::DevicePath sata = Dp({emu::DpSata(0, 0, 0)});
  EXPECT_EQ(pt->GetNamespace(pt, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(sata.data()), &back), EFI_UNSUPPORTED);
}

TEST(NvmePassThru, IdentifyDataShorterThanAPageIsAShortTransfer) {
  // 16 bytes of data against a 4096-byte buffer: the command succeeds and TransferLength reports
  // the bytes delivered.
  ControllerMachine cm(std::vector<uint8_t>(16, 'x'));
  emu::NvmePassThruInstance *p = emu::NvmePassThruOf(cm.m, cm.Handle(kNvmeController));
  ASSERT_NE(p, nullptr);
  Command controller(NVME_ADMIN_IDENTIFY_CMD, NVME_IDENTIFY_CNS_CONTROLLER);
  ASSERT_EQ(p->protocol.PassThru(&p->protocol, 0, &controller.packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(controller.packet.TransferLength, 16u);
}
