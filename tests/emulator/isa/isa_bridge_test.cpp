// The ISA bridge with its bus driver: the ISA children the bus driver makes below the bridge's PCI
// I/O child and takes down through ConnectController and DisconnectController.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/isa/isa_bridge.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_root_bridge.h"

namespace {

using emu::DevicePath;
using emu::Dp;

std::vector<EFI_HANDLE> HandlesWith(emu::Machine &m, const EFI_GUID &guid) {
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  std::vector<EFI_HANDLE> out;
  if (m.BootServices()->LocateHandleBuffer(ByProtocol, &guid, nullptr, &n, &buf) == EFI_SUCCESS) {
    out.assign(buf, buf + n);
    m.BootServices()->FreePool(buf);
  }
  return out;
}

TEST(IsaBridge, BusDriverMakesAndTakesDownTheChildren) {
  emu::Machine m;
  const uint32_t kKbd = EISA_PNP_ID(0x0303), kFdc = EISA_PNP_ID(0x0604);
  emu::PciRootBridge *root = emu::AddPciRootBridge(m);
  emu::IsaBridgeConfig cfg;
  cfg.devices = {{kKbd, 0, false, false}, {kFdc, 0, true, false}};
  emu::IsaBridgeModel *b = emu::AddIsaBridge(m, cfg);
  EFI_BOOT_SERVICES *bs = m.BootServices();

  // The bridge is a function the PCI bus driver enumerates: class 06/01 in the configuration
  // space it shares with the root bridge, and the root bridge's path plus its PCI node.
  EXPECT_EQ(b->Pci(), nullptr);
  ASSERT_EQ(bs->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  emu::PciIoDevice *pci = b->Pci();
  ASSERT_NE(pci, nullptr);
  EXPECT_EQ(emu::DpText(pci->path), "PciRoot(0x0)/Pci(0x1F,0x0)");
  UINT8 cls[2] = {};
  ASSERT_EQ(pci->pciIo.Pci.Read(&pci->pciIo, EfiPciIoWidthUint8, PCI_SUBCLASS_OFFSET, 2, cls), EFI_SUCCESS);
  EXPECT_EQ(cls[0], PCI_CLASS_BRIDGE_ISA);
  EXPECT_EQ(cls[1], PCI_CLASS_BRIDGE);
  uint32_t classPort = 0x80000000u | (0x1Fu << 11) | PCI_REVISION_ID_OFFSET;
  m.Hw().IoWrite(0xCF8, 4, classPort);
  EXPECT_EQ(m.Hw().IoRead(0xCFC, 4) >> 16, 0x0601u);

  // A remaining path naming the keyboard makes only the keyboard; then the floppy on request.
  DevicePath kbdNode = Dp({emu::DpAcpi(kKbd, 0)});
  ASSERT_EQ(bs->ConnectController(pci->handle, nullptr, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(kbdNode.data()),
                                  FALSE),
            EFI_SUCCESS);
  EXPECT_NE(b->LiveChild(kKbd), nullptr);
  EXPECT_EQ(b->LiveChild(kFdc), nullptr);
  ASSERT_EQ(bs->ConnectController(pci->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  const emu::IsaChild *fdc = b->LiveChild(kFdc);
  ASSERT_NE(fdc, nullptr);
  EXPECT_EQ(HandlesWith(m, gEfiBlockIoProtocolGuid), std::vector<EFI_HANDLE>{fdc->handle});

  // The child's path is the bridge's plus its ACPI node.
  DevicePath want = Dp({pci->path, emu::DpAcpi(kFdc, 0)});
  EFI_DEVICE_PATH_PROTOCOL *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(want.data());
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &path, &found), EFI_SUCCESS);
  EXPECT_EQ(found, fdc->handle);
  EXPECT_TRUE(emu::DpIsEnd(path));

  // A floppy drive without a diskette.
  auto *bio = const_cast<EFI_BLOCK_IO_PROTOCOL *>(&fdc->floppy.blockIo);
  uint8_t sector[512];
  EXPECT_EQ(bio->ReadBlocks(bio, bio->Media->MediaId, 0, sizeof sector, sector), EFI_NO_MEDIA);

  // One child, then the whole bridge; the root bridge's disconnect takes the bridge down after.
  EFI_HANDLE fdcHandle = fdc->handle;
  EXPECT_EQ(bs->DisconnectController(pci->handle, nullptr, fdcHandle), EFI_SUCCESS);
  EXPECT_EQ(b->stoppedHids, std::vector<uint32_t>{kFdc});
  EXPECT_TRUE(HandlesWith(m, gEfiBlockIoProtocolGuid).empty());
  EXPECT_EQ(bs->DisconnectController(pci->handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(b->stoppedHids, (std::vector<uint32_t>{kFdc, kKbd}));
  EXPECT_FALSE(b->started);
  ASSERT_EQ(bs->ConnectController(pci->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(root->handle, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(b->Pci(), nullptr);
  EXPECT_EQ(b->LiveChild(kKbd), nullptr);
}

}  // namespace
