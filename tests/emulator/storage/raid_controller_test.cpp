// The RAID controller driver and the platform hold on a controller's device path: a held
// controller gets no driver and its volume no handle until the hold is closed; a free one gets
// its volume on the first connect; a stop takes the volume away again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/pci/platform_hold.h"
#include "emulator/storage/storage.h"

namespace {

using emu::Dp;

emu::DevicePath Controller(uint8_t device) { return Dp({emu::DpPciRoot(0), emu::DpPci(device, 0)}); }
emu::DevicePath Volume(uint8_t device) {
  const uint32_t number = 0;
  return Dp({Controller(device), emu::DpNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, &number, sizeof number)});
}

struct RaidMachine {
  RaidMachine() {
    emu::AddPciRootBridge(m);
    for (uint8_t device : {0x17, 0x18}) {
      emu::PciDeviceConfig raid;
      raid.device = device;
      raid.baseClass = 0x01;
      raid.subClass = 0x04;
      emu::AddPciDevice(m, raid);
      emu::DiskConfig volume;
      volume.image.assign(64 * 512, 0);
      volume.path = Volume(device);
      volume.raidVolume = true;
      volume.controllerName = u"RAID volume";
      volumes.push_back(emu::AddDisk(m, volume));
    }
    emu::HoldPciFunctionPath(m, 0, 0x17, 0);
    EFI_HANDLE root = nullptr;
    for (EFI_HANDLE h : Handles(gEfiPciRootBridgeIoProtocolGuid)) root = h;
    EXPECT_EQ(bs->ConnectController(root, nullptr, nullptr, TRUE), EFI_SUCCESS);
  }
  std::vector<EFI_HANDLE> Handles(const EFI_GUID &guid) {
    UINTN count = 0;
    EFI_HANDLE *list = nullptr;
    std::vector<EFI_HANDLE> out;
    if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&guid), nullptr, &count, &list)))
      return out;
    out.assign(list, list + count);
    bs->FreePool(list);
    return out;
  }
  EFI_HANDLE Handle(uint8_t device) {
    emu::PciIoDevice *d = emu::FindPciIoDevice(m, 0, device, 0);
    return d != nullptr ? d->handle : nullptr;
  }
  // The BY_DRIVER opens of a controller's device path, as (agent, controller) pairs.
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> DriverOpens(EFI_HANDLE controller) {
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> out;
    if (EFI_ERROR(bs->OpenProtocolInformation(controller, &gEfiDevicePathProtocolGuid, &entries, &count))) return out;
    for (UINTN i = 0; i < count; i++)
      if (entries[i].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER)
        out.emplace_back(entries[i].AgentHandle, entries[i].ControllerHandle);
    bs->FreePool(entries);
    return out;
  }
  emu::Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  std::vector<emu::DiskDevice *> volumes;
};

TEST(RaidController, AHeldControllerGetsItsVolumeOnlyOnceTheHoldIsClosed) {
  RaidMachine r;
  const EFI_HANDLE held = r.Handle(0x17), free = r.Handle(0x18);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(free, nullptr);
  // The root bridge's recursive connect started the driver on the free controller only.
  EXPECT_EQ(r.volumes[0]->handle, nullptr) << "the held controller's volume";
  ASSERT_NE(r.volumes[1]->handle, nullptr) << "the free controller's volume";
  EXPECT_EQ(r.bs->ConnectController(held, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(r.volumes[0]->handle, nullptr);
  void *path = nullptr;
  ASSERT_EQ(r.bs->HandleProtocol(r.volumes[1]->handle, &gEfiDevicePathProtocolGuid, &path), EFI_SUCCESS);
  EXPECT_EQ(emu::DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path)), Volume(0x18));

  // What the boot flow does to release it: close the hold's open, then connect.
  const auto opens = r.DriverOpens(held);
  ASSERT_EQ(opens.size(), 1u);
  ASSERT_NE(r.m.ImageOf(opens[0].first), nullptr);
  EXPECT_EQ(r.m.ImageOf(opens[0].first)->name, "PlatformDeviceHold");
  ASSERT_EQ(r.bs->CloseProtocol(held, &gEfiDevicePathProtocolGuid, opens[0].first, opens[0].second), EFI_SUCCESS);
  EXPECT_EQ(r.bs->ConnectController(held, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_NE(r.volumes[0]->handle, nullptr);
  void *blockIo = nullptr;
  EXPECT_EQ(r.bs->HandleProtocol(r.volumes[0]->handle, &gEfiBlockIoProtocolGuid, &blockIo), EFI_SUCCESS);
  EXPECT_EQ(r.DriverOpens(held).size(), 1u) << "now the RAID driver's own";

  // A stop takes the volume away; a new start brings it back.
  EXPECT_EQ(r.bs->DisconnectController(held, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(r.volumes[0]->handle, nullptr);
  EXPECT_TRUE(r.DriverOpens(held).empty());
  EXPECT_EQ(r.bs->ConnectController(held, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EXPECT_NE(r.volumes[0]->handle, nullptr);
}

}  // namespace
