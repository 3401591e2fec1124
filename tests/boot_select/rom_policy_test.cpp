// Option ROM and boot device policy: the class policy by setting and kind, the ROM policy
// protocols the legacy BIOS arrival installs (on PCI children of the bus model: network, display),
// the video check against a graphics driver with and without the platform's marker, the boot-mode
// filter, the PCI class search, and the device connection list call before enumeration.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "boot_select/connection/rom_policy.h"
#include "boot_select/boot/legacy_boot.h"
#include "boot_select/context/setup_variables.h"
#include "emulator/pci/display.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/usb/usb_stack.h"
#include "emulator/pci/pci_root_bridge.h"
#include "engine_fixture.h"
#include "uefi/protocol/rom_policy.h"

namespace {

using enginetest::EngineMachine;

constexpr uint8_t kStorage = 0x01, kNetwork = 0x02, kDisplay = 0x03, kSerialBus = 0x0C;

// A bound machine with one root bridge, "Setup" holding the five connection policy bytes (or no
// Setup), and, when asked, a legacy BIOS before the driver's start-up.
struct PolicyMachine : EngineMachine {
  explicit PolicyMachine(const std::vector<uint8_t> *policy, bool legacyBiosFirst = true) {
    Bind();
    root = emu::AddPciRootBridge(m);
    if (policy != nullptr) {
      std::vector<uint8_t> data(SETUP_VARIABLE_SIZE, 0);
      std::memcpy(&data[0xD84], policy->data(), policy->size());
      m.SetVariable(u"Setup", gSetupVariableGuid, 7, data);
    }
    if (legacyBiosFirst) InstallLegacyBios();
    ConnectionPolicyStartup();
    LegacyBiosBindingStartup();
  }
  void InstallLegacyBios() {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(m.Install(&h, gEfiLegacyBiosProtocolGuid, m.Make<EFI_LEGACY_BIOS_PROTOCOL>()), EFI_SUCCESS);
  }
  template <class T>
  T *Protocol(const EFI_GUID &guid) {
    void *p = nullptr;
    return EFI_ERROR(m.BootServices()->LocateProtocol(&guid, nullptr, &p)) ? nullptr : static_cast<T *>(p);
  }
  ROM_CLASS_POLICY_PROTOCOL *ClassPolicy() { return Protocol<ROM_CLASS_POLICY_PROTOCOL>(gRomClassPolicyProtocolGuid); }
  ROM_DEVICE_POLICY_PROTOCOL *DevicePolicy() {
    return Protocol<ROM_DEVICE_POLICY_PROTOCOL>(gRomDevicePolicyProtocolGuid);
  }
  EFI_STATUS Connect(EFI_HANDLE h, bool recursive) {
    return m.BootServices()->ConnectController(h, nullptr, nullptr, recursive);
  }
  // The flag DeviceCallback leaves for the child at bus 0, device `dev` (-1: record unchanged).
  int CallbackFlag(uint8_t dev, uint8_t flag = 1, bool nullInterface = false) {
    ROM_POLICY_DEVICE_RECORD record{};
    emu::PciIoDevice *child = emu::FindPciIoDevice(m, 0, dev, 0);
    EXPECT_NE(child, nullptr);
    record.PciIo = nullInterface || child == nullptr ? nullptr : &child->pciIo;
    record.UefiDriverAllowed = flag;
    DevicePolicy()->DeviceCallback(&record);
    return record.UefiDriverAllowed;
  }
  bool HasGraphicsOutput() {
    UINTN n = 0;
    EFI_HANDLE *hs = nullptr;
    if (EFI_ERROR(m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &n, &hs)))
      return false;
    m.BootServices()->FreePool(hs);
    return n != 0;
  }
  emu::PciRootBridge *root = nullptr;
};

void AddFunction(emu::Machine &m, uint8_t dev, uint8_t base, uint8_t sub) {
  emu::PciDeviceConfig cfg;
  cfg.device = dev;
  cfg.baseClass = base;
  cfg.subClass = sub;
  emu::AddPciDevice(m, cfg);
}

TEST(RomPolicy, ClassPolicyBySettingAndKind) {
  struct Expect {
    uint8_t value;
    bool legacy, uefi;
  };
  const Expect table[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {7, true, true}};
  for (const Expect &e : table) {
    for (uint8_t cls : {kStorage, kNetwork, kDisplay, kSerialBus}) {
      SCOPED_TRACE(testing::Message() << "value " << int(e.value) << " class " << int(cls));
      // Only the setting of the class under test has the value; the others allow nothing.
      std::vector<uint8_t> policy = {0, 0, 0, 0, 0};
      policy[cls == kNetwork ? 1 : cls == kStorage ? 2 : cls == kDisplay ? 3 : 4] = e.value;
      PolicyMachine pm(&policy);
      EXPECT_EQ(ClassPolicyCheck(cls, TRUE), e.legacy ? EFI_SUCCESS : EFI_UNSUPPORTED);
      EXPECT_EQ(ClassPolicyCheck(cls, FALSE), e.uefi ? EFI_SUCCESS : EFI_UNSUPPORTED);
      ASSERT_NE(pm.ClassPolicy(), nullptr);
      EXPECT_EQ(pm.ClassPolicy()->CheckClass(pm.ClassPolicy(), cls), e.legacy ? EFI_SUCCESS : EFI_UNSUPPORTED);
      for (uint8_t other : {kStorage, kNetwork, kDisplay, kSerialBus})
        if (other != cls) {
          EXPECT_EQ(ClassPolicyCheck(other, TRUE), EFI_UNSUPPORTED) << int(other);
        }
    }
  }
}

TEST(RomPolicy, ProtocolsOnlyWithALegacyBiosOnOneHandleOnce) {
  for (bool atStartup : {true, false}) {
    SCOPED_TRACE(atStartup ? "legacy BIOS at start-up" : "legacy BIOS later");
    const std::vector<uint8_t> policy = {1, 0, 1, 2, 1};
    PolicyMachine pm(&policy, atStartup);
    if (!atStartup) {
      EXPECT_EQ(pm.ClassPolicy(), nullptr);
      // Until then every device is kept and only legacy video ROMs run.
      EXPECT_EQ(ConnectionPolicySettings()->BootDeviceFilter, 0);
      EXPECT_EQ(ConnectionPolicySettings()->VideoRom, 1);
      pm.InstallLegacyBios();
    }
    // The arrival work runs once, whatever else installs a legacy BIOS.
    pm.InstallLegacyBios();
    UINTN n = 0;
    EFI_HANDLE *classHandles = nullptr, *deviceHandles = nullptr;
    ASSERT_EQ(pm.m.BootServices()->LocateHandleBuffer(ByProtocol, &gRomClassPolicyProtocolGuid, nullptr, &n,
                                                      &classHandles),
              EFI_SUCCESS);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(pm.m.BootServices()->LocateHandleBuffer(ByProtocol, &gRomDevicePolicyProtocolGuid, nullptr, &n,
                                                      &deviceHandles),
              EFI_SUCCESS);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(classHandles[0], deviceHandles[0]);
    pm.m.BootServices()->FreePool(classHandles);
    pm.m.BootServices()->FreePool(deviceHandles);
    EXPECT_EQ(ConnectionPolicySettings()->BootDeviceFilter, 1);
    EXPECT_EQ(ConnectionPolicySettings()->VideoRom, 2);
  }
  // Without a legacy BIOS nothing is installed.
  const std::vector<uint8_t> policy = {1, 0, 1, 2, 1};
  PolicyMachine none(&policy, false);
  EXPECT_EQ(none.ClassPolicy(), nullptr);
  EXPECT_EQ(none.DevicePolicy(), nullptr);
}

TEST(RomPolicy, UnreadableSetupRestoresTheDefaultsAtArrival) {
  PolicyMachine pm(nullptr, false);
  pm.InstallLegacyBios();
  // Filter 2 and video 1, the defaults of an unreadable Setup: not 0, which would run no
  // display ROM at all.
  EXPECT_EQ(ConnectionPolicySettings()->BootDeviceFilter, 2);
  EXPECT_EQ(ConnectionPolicySettings()->VideoRom, 1);
  EXPECT_EQ(ClassPolicyCheck(kDisplay, TRUE), EFI_SUCCESS);
}

TEST(RomPolicy, DeviceCallbackAndCheckDeviceOnBusChildren) {
  // Network 0 (neither), video 1 (legacy only).
  const std::vector<uint8_t> policy = {0, 0, 1, 1, 3};
  PolicyMachine pm(&policy);
  AddFunction(pm.m, 3, kNetwork, 0x00);
  AddFunction(pm.m, 4, kSerialBus, 0x03);
  emu::AddDisplayController(pm.m, {});
  ASSERT_EQ(pm.Connect(pm.root->handle, false), EFI_SUCCESS);

  EXPECT_EQ(pm.CallbackFlag(3), 0) << "network policy 0: no UEFI driver";
  EXPECT_EQ(pm.CallbackFlag(2), 0) << "video policy 1: no UEFI driver";
  EXPECT_EQ(pm.CallbackFlag(4), 1) << "other policy 3: both";
  // A record that does not ask, or has no interface, is left as it is.
  EXPECT_EQ(pm.CallbackFlag(3, 0), 0);
  EXPECT_EQ(pm.CallbackFlag(3, 1, true), 1);

  ROM_DEVICE_POLICY_PROTOCOL *dp = pm.DevicePolicy();
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(dp->CheckDevice(dp, emu::FindPciIoDevice(pm.m, 0, 2, 0)->handle), EFI_SUCCESS) << "legacy video admitted";
  EXPECT_EQ(dp->CheckDevice(dp, emu::FindPciIoDevice(pm.m, 0, 3, 0)->handle), EFI_UNSUPPORTED);
  EXPECT_EQ(dp->CheckDevice(dp, emu::FindPciIoDevice(pm.m, 0, 4, 0)->handle), EFI_SUCCESS);
  // A handle without PCI I/O: the lookup's failure.
  EXPECT_EQ(dp->CheckDevice(dp, pm.root->handle), EFI_UNSUPPORTED);
}

TEST(RomPolicy, VideoCheckSetsAsideAGraphicsDriverWithoutTheMarker) {
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "driver with the marker" : "driver without the marker");
    // Video policy 3: both the UEFI driver and the legacy ROM may run.
    const std::vector<uint8_t> policy = {0, 1, 1, 3, 1};
    PolicyMachine pm(&policy);
    emu::AddDisplayController(pm.m, {});
    emu::GraphicsDriver *driver = emu::InstallGraphicsDriver(pm.m);
    if (marker) {
      EFI_HANDLE h = driver->binding.DriverBindingHandle;
      ASSERT_EQ(pm.m.Install(&h, gGopDriverMarkerGuid, nullptr), EFI_SUCCESS);
    }
    ASSERT_EQ(pm.Connect(pm.root->handle, true), EFI_SUCCESS);
    ASSERT_TRUE(pm.HasGraphicsOutput());
    emu::PciIoDevice *display = emu::FindPciIoDevice(pm.m, 0, 2, 0);
    display->attributes = 0;

    EXPECT_EQ(pm.CallbackFlag(2), 1);
    EXPECT_EQ(pm.HasGraphicsOutput(), marker) << "a driver without the marker is disconnected";
    if (!marker) {
      EXPECT_EQ(display->attributes & 0x700, display->supports & 0x700) << "decoding on for the legacy ROM";
    }
    // After the next driver start the controller gets its drivers back, until the ROM phase ends.
    pm.DevicePolicy()->DeviceCallback(nullptr);
    EXPECT_TRUE(pm.HasGraphicsOutput());
    pm.m.RunOnFirmwareStack([] { LegacyRomPhaseEndStep(); });
    pm.m.BootServices()->DisconnectController(display->handle, nullptr, nullptr);
    pm.DevicePolicy()->DeviceCallback(nullptr);
    EXPECT_FALSE(pm.HasGraphicsOutput()) << "nothing reconnected after the ROM phase";
  }
}

TEST(RomPolicy, NullCallbackWithoutAHandledVideoDriverConnectsNothing) {
  const std::vector<uint8_t> policy = {0, 1, 1, 3, 1};
  PolicyMachine pm(&policy);
  emu::AddDisplayController(pm.m, {});
  ASSERT_EQ(pm.Connect(pm.root->handle, false), EFI_SUCCESS);
  // The display controller has no graphics driver yet: the video check finds none.
  EXPECT_EQ(pm.CallbackFlag(2), 1);
  pm.DevicePolicy()->DeviceCallback(nullptr);
  EXPECT_FALSE(pm.HasGraphicsOutput());
}

TEST(BootDeviceModeFilter, DropsByFilterOnlyWithALegacyBios) {
  struct Case {
    bool legacyBios;
    uint8_t filter;
    bool dropUefi, dropLegacy;
  };
  const Case cases[] = {
      {true, 0, false, false}, {true, 1, true, false}, {true, 2, false, true}, {false, 1, false, false},
      {false, 2, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "legacy BIOS " << c.legacyBios << " filter " << int(c.filter));
    const std::vector<uint8_t> policy = {c.filter, 1, 1, 1, 1};
    PolicyMachine pm(&policy, c.legacyBios);
    BBS_TABLE entry{};
    BootDeviceRecord uefi{nullptr, nullptr, reinterpret_cast<EFI_HANDLE>(0x10), kBbsIndexNone, nullptr};
    BootDeviceRecord legacy{nullptr, nullptr, nullptr, 3, &entry};
    EXPECT_EQ(BootDeviceModeFilter(&uefi), c.dropUefi ? TRUE : FALSE);
    EXPECT_EQ(BootDeviceModeFilter(&legacy), c.dropLegacy ? TRUE : FALSE);
  }
}

TEST(PciClassSearch, MatchesMovedToTheFront) {
  const std::vector<uint8_t> policy = {0, 1, 1, 1, 1};
  PolicyMachine pm(&policy);
  // Ten functions, the two USB host controllers (0x0C, 0x03) at devices 5 and 9; a FireWire
  // controller (0x0C, 0x00) of the same base class.
  const uint8_t classes[10][2] = {{0x06, 0x00}, {0x03, 0x00}, {0x01, 0x06}, {0x02, 0x00}, {0x0C, 0x00},
                                  {0x0C, 0x03}, {0x04, 0x03}, {0x0C, 0x05}, {0x08, 0x80}, {0x0C, 0x03}};
  for (uint8_t i = 0; i < 10; i++) AddFunction(pm.m, static_cast<uint8_t>(i + 1), classes[i][0], classes[i][1]);
  ASSERT_EQ(pm.Connect(pm.root->handle, false), EFI_SUCCESS);

  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  ASSERT_EQ(PciClassSearch(0x0C, 0x03, &count, &handles), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  std::vector<EFI_HANDLE> expected = {emu::FindPciIoDevice(pm.m, 0, 6, 0)->handle,
                                      emu::FindPciIoDevice(pm.m, 0, 10, 0)->handle};
  EXPECT_EQ(std::vector<EFI_HANDLE>(handles, handles + 2), expected);
  pm.m.BootServices()->FreePool(handles);

  EXPECT_EQ(PciClassSearch(0x0D, 0x00, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(handles, nullptr);
  EXPECT_EQ(PciClassSearch(0x0C, 0x03, nullptr, &handles), EFI_INVALID_PARAMETER);
}

TEST(PciClassSearch, NoPciDevicesGivesTheLookupFailure) {
  const std::vector<uint8_t> policy = {0, 1, 1, 1, 1};
  PolicyMachine pm(&policy);
  UINTN count = 7;
  EFI_HANDLE *handles = nullptr;
  EXPECT_EQ(PciClassSearch(0x0C, 0x03, &count, &handles), EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
}

TEST(DeviceConnectionListStep, CallsTheBeforeEnumerationMemberWhenPresent) {
  EngineMachine em;
  em.Bind();
  DeviceConnectionListStep();  // nothing to call
  emu::UsbStack *list = emu::AddUsbStack(em.m);
  DeviceConnectionListStep();
  EXPECT_EQ(list->beforeEnumerationCalls, 1u);
  EXPECT_EQ(list->countsCalls, 0u);
}

}  // namespace
