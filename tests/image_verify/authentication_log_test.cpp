// The authentication record a run gives bootsim: every image the DXE core authenticated, with
// its path, the device behind it, the answer, and whether it was deferred and later released;
// connect-policy queries too. The image verification driver judges; the core records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/platform/authentication_log.h"
#include "emulator/platform/network_boot.h"
#include "emulator/pci/pci_rom_device.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/storage/block_device.h"
#include "frame_fixture.h"
#include "uefi/protocol/device_load_policy.h"

namespace {

using ivframe::Bytes;
using ivframe::FrameMachine;

emu::MachineConfig Traced() {
  emu::MachineConfig cfg;
  cfg.trace = true;
  return cfg;
}

EFI_STATUS LoadNetworkImage(FrameMachine &fm, const Bytes &path) {
  EFI_STATUS s = EFI_NOT_STARTED;
  EFI_HANDLE image = nullptr;
  Bytes p = path;
  fm.m.RunOnFirmwareStack([&] {
    // TRUE is the boot policy that record 3 later shows. With no source buffer the core has to
    // fetch the image through the path.
    s = fm.m.BootServices()->LoadImage(TRUE, fm.m.CoreImageHandle(), ivframe::PathOf(p), nullptr, 0, &image);
  });
  // The handle decides, not the status: LoadImage also returns a handle with
  // EFI_SECURITY_VIOLATION, and that image must be unloaded too.
  if (image != nullptr) fm.m.BootServices()->UnloadImage(image);
  return s;
}

// The calls after Boot produce the seven records in order: the root connect gives 0 to 2, the
// network load 3, then after End of DXE the ROM load 4, the disk connect 5 and the child connect
// 6. Changing their order changes the expected table.
TEST(AuthenticationLog, RecordsAnswersDevicesDeferralAndRelease) {
  FrameMachine fm(Traced());
  emu::AuthenticationLog *log = emu::AddAuthenticationLog(fm.m);

  emu::PciRootBridge *root = emu::AddPciRootBridge(fm.m);
  emu::PciRomDeviceConfig external;
  external.images = {emu::PciRomImageSpec{FrameMachine::Pe(), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}}};
  // A copy, so the two ROMs differ only in device number and in being embedded, and their
  // different answers come from that.
  emu::PciRomDeviceConfig embedded = external;
  embedded.device = 3;
  embedded.embeddedRom = true;
  emu::AddPciRomDevice(fm.m, external);
  emu::AddPciRomDevice(fm.m, embedded);
  emu::NetworkBootConfig net;
  net.bootFile = FrameMachine::Pe();
  emu::NetworkBootDevice *pxe = emu::AddNetworkBoot(fm.m, net);
  emu::DiskConfig disk;
  disk.image.assign(64 * 512, 0);
  disk.path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
  disk.removable = true;
  disk.withDrivers = false;
  emu::DiskDevice *usb = emu::AddDisk(fm.m, disk);
  fm.Boot();

  // Enumeration: the bus driver loads both ROMs' drivers (the connect query comes first).
  ASSERT_EQ(fm.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  const emu::PciIoDevice *ext = emu::FindPciIoDevice(fm.m, 0, 2, 0);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(LoadNetworkImage(fm, pxe->path), EFI_ACCESS_DENIED);
  fm.SignalEndOfDxe();
  // The same ROM refused before End of DXE now loads. This adds record 4 and turns record 1 into a
  // released one; the network image is not tried again, so record 3 stays unreleased.
  EXPECT_EQ(emu::LoadRomImages(fm.m, *ext), std::vector<EFI_STATUS>{EFI_SUCCESS});
  // Allowed, but no driver binds the disk: the log holds EFI_SUCCESS for the query while the
  // connect itself returns EFI_NOT_FOUND.
  EXPECT_EQ(fm.m.BootServices()->ConnectController(usb->handle, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // A child below a PCI function that is not a ROM image (a display output, say).
  EFI_HANDLE output = fm.m.AddDevice(emu::Dp({ext->path, emu::DpAcpi(0x0A0341D0, 1)}));
  EXPECT_EQ(fm.m.BootServices()->ConnectController(output, nullptr, nullptr, FALSE), EFI_NOT_FOUND);

  ASSERT_TRUE(log->EndOfDxeSeen());
  std::vector<emu::AuthenticationRecord> r = log->Records();
  // Must stop the test on a mismatch, because the loop runs to r.size() and indexes expect, which
  // has seven rows.
  ASSERT_EQ(r.size(), 7u);
  struct Expect {
    const char *device;
    const char *answer;
    // In this run the connect queries are the rows without a buffer, and the image loads have one.
    // The deferred rows are loads refused before End of DXE.
    bool withBuffer, afterEndOfDxe, deferred, released;
  };
  const Expect expect[] = {
      {"unknown device", "EFI_SUCCESS", false, false, false, false},
      {"option ROM", "EFI_ACCESS_DENIED", true, false, true, true},
      {"embedded option ROM", "EFI_SUCCESS", true, false, false, false},
      {"network", "EFI_ACCESS_DENIED", true, false, true, false},
      {"option ROM", "EFI_SUCCESS", true, true, false, false},
      {"removable media", "EFI_SUCCESS", false, true, false, false},
      {"PCI device", "EFI_SUCCESS", false, true, false, false},
  };
  for (size_t i = 0; i < r.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r[i].device, expect[i].device);
    EXPECT_EQ(r[i].answer, expect[i].answer);
    EXPECT_EQ(r[i].withBuffer, expect[i].withBuffer);
    EXPECT_EQ(r[i].afterEndOfDxe, expect[i].afterEndOfDxe);
    EXPECT_EQ(r[i].deferred, expect[i].deferred);
    EXPECT_EQ(r[i].released, expect[i].released);
  }
  EXPECT_EQ(r[0].path, "PciRoot(0x0)");
  EXPECT_EQ(r[1].path, emu::DpText(emu::RomImagePath(*ext, 0)));
  EXPECT_EQ(r[2].path, emu::DpText(emu::RomImagePath(*emu::FindPciIoDevice(fm.m, 0, 3, 0), 0)));
  EXPECT_TRUE(r[3].bootPolicy);
  std::string text = emu::AuthenticationReportText(r);
  EXPECT_NE(text.find("EFI_ACCESS_DENIED option ROM " + r[1].path + " deferred released\n"), std::string::npos);
  EXPECT_NE(text.find(" connect\n"), std::string::npos);
}

// A policy of 1 refuses the connect as well as the load; the core records both refusals.
TEST(AuthenticationLog, ARefusedConnectIsRecorded) {
  FrameMachine fm(Traced());
  emu::AuthenticationLog *log = emu::AddAuthenticationLog(fm.m);
  emu::DiskConfig disk;
  disk.image.assign(64 * 512, 0);
  disk.path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
  disk.removable = true;
  disk.withDrivers = false;
  emu::DiskDevice *usb = emu::AddDisk(fm.m, disk);
  struct Refuse {
    DEVICE_LOAD_POLICY_PROTOCOL protocol{DEVICE_LOAD_POLICY_PROTOCOL_REVISION, Get, nullptr, nullptr};
    // Static, so that its address can go into the protocol's function pointer; the instance
    // argument is not used.
    static EFI_STATUS EFIAPI Get(DEVICE_LOAD_POLICY_PROTOCOL *, const EFI_DEVICE_PATH_PROTOCOL *, UINT32 *Policy) {
      *Policy = 1;
      return EFI_SUCCESS;
    }
  } refuse;
  EFI_HANDLE h = nullptr;
  // Installed before Boot, so the policy is in place by the time the connect asks for it.
  ASSERT_EQ(fm.m.Install(&h, gDeviceLoadPolicyProtocolGuid, &refuse.protocol), EFI_SUCCESS);
  fm.Boot();
  // The same disk setup gave EFI_NOT_FOUND when the connect was allowed, so this status shows the
  // refusal reaching the caller.
  EXPECT_EQ(fm.m.BootServices()->ConnectController(usb->handle, nullptr, nullptr, FALSE), EFI_SECURITY_VIOLATION);
  std::vector<emu::AuthenticationRecord> r = log->Records();
  // One record: the refused connect leads to no image load.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].answer, "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(r[0].device, "removable media");
  EXPECT_FALSE(r[0].withBuffer);
}

}  // namespace
