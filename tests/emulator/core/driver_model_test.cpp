// The driver model: ConnectController ordering, remaining device path, recursion over children
// opened BY_CHILD_CONTROLLER, DisconnectController, and the security connect policy.
#include <gtest/gtest.h>

#include <cstring>

#include "emulator/emu_test_util.h"
#include "uefi/pi/security_arch.h"

namespace {

using emu::DevicePath;
using emu::Machine;
using emutest::TestDriver;
using emutest::TestGuid;

// Runs ConnectController and DisconnectController against a small stack: a PCI controller, a bus
// driver that creates children on it, and two device drivers that compete for those children.
// Platform wires these together, and every driver writes its calls to one shared log, which the
// tests compare with the expected order. On connect the bus driver's Start creates the child
// handles, and a recursive connect then offers each of them to the device drivers. On disconnect
// the children are stopped first and the controller last. Ownership is held in the protocol opens,
// so each open made in Start needs its matching close in Stop.
const EFI_GUID kBusIo = TestGuid(0x21);    // on the controller, consumed by the bus driver
const EFI_GUID kChildIo = TestGuid(0x22);  // on each child, consumed by the device driver

// A bus driver: opens kBusIo BY_DRIVER and creates one child per port; with a remaining path
// whose first node is Ctrl(n) it creates only child n.
struct BusDriver {
  TestDriver d;
  // The agent handle for the bus driver's BY_DRIVER and BY_CHILD_CONTROLLER opens; the closes in
  // Stop must name the same one.
  EFI_HANDLE self = nullptr;
  // Only the addresses matter, as interface pointers; the values are not read. All children share
  // the address of childIo.
  int busIo = 0, childIo = 0;
  // Start appends and Stop removes nothing, so after a disconnect the list still names the old
  // handles. The entry at an index here and in kidPaths belongs to the same child.
  std::vector<EFI_HANDLE> kids;
  std::vector<DevicePath> kidPaths;
  // The start and stop callbacks capture this, so the BusDriver must stay at the same address for
  // as long as it may be called.
  void Attach(Machine &m, std::vector<std::string> *log, int ports) {
    self = d.Install(m, 0x10, "bus", log);
    d.supported = [](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
      void *i;
      // A test open leaves nothing to close and also succeeds on a controller this driver already
      // manages, which is why Start has to accept EFI_ALREADY_STARTED.
      return Machine::Current()->BootServices()->OpenProtocol(c, &kBusIo, &i, nullptr, c,
                                                              EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
    };
    d.start = [this, ports](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *rem) {
      Machine &mm = *Machine::Current();
      EFI_BOOT_SERVICES *bs = mm.BootServices();
      void *i;
      EFI_STATUS s = bs->OpenProtocol(c, &kBusIo, &i, self, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
      // EFI_ALREADY_STARTED means this driver holds the controller from an earlier Start, so it
      // goes on to create children. Any other error means the controller was not obtained.
      if (EFI_ERROR(s) && s != EFI_ALREADY_STARTED) return s;
      void *parentDp = nullptr;
      bs->HandleProtocol(c, &gEfiDevicePathProtocolGuid, &parentDp);
      for (int port = 0; port < ports; port++) {
        if (rem && !emu::DpIsEnd(rem)) {
          uint32_t want;
          // The controller number follows the 4-byte node header and is copied out because device
          // path nodes may be unaligned. With Ctrl(2) and four ports, ports 0, 1 and 3 are
          // skipped; with no remaining path every port gets a child.
          std::memcpy(&want, reinterpret_cast<uint8_t *>(rem) + 4, 4);
          if (static_cast<int>(want) != port) continue;
        }
        if (rem && emu::DpIsEnd(rem)) break;  // an end node: the controller, no children
        uint32_t n = static_cast<uint32_t>(port);
        // The child's path is the parent's with one Ctrl node added, for example
        // PciRoot(0x0)/Pci(0x3,0x0)/Ctrl(0x2) for port 2.
        kidPaths.push_back(emu::Dp({emu::DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(parentDp)),
                                    emu::DpNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, &n, 4)}));
        EFI_HANDLE kid = nullptr;
        bs->InstallMultipleProtocolInterfaces(&kid, &gEfiDevicePathProtocolGuid, mm.Keep(kidPaths.back()), &kChildIo,
                                              &childIo, nullptr);
        // This open ties the child to the controller. Without it a recursive connect would not
        // reach the child, nor would a disconnect list it for Stop.
        bs->OpenProtocol(c, &kBusIo, &i, self, kid, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
        kids.push_back(kid);
      }
      return EFI_SUCCESS;
    };
    d.stop = [this](EFI_HANDLE c, UINTN n, EFI_HANDLE *list) {
      EFI_BOOT_SERVICES *bs = Machine::Current()->BootServices();
      // With no children listed, Stop is asked to release the controller itself, so it gives up
      // the BY_DRIVER open made in Start.
      if (n == 0) return bs->CloseProtocol(c, &kBusIo, self, c);
      for (UINTN k = 0; k < n; k++) {
        bs->CloseProtocol(c, &kBusIo, self, list[k]);
        void *dp = nullptr;
        // Uninstalling needs the exact pointer that was installed, so it is looked up on the
        // handle.
        bs->HandleProtocol(list[k], &gEfiDevicePathProtocolGuid, &dp);
        EFI_STATUS s = bs->UninstallMultipleProtocolInterfaces(list[k], &gEfiDevicePathProtocolGuid, dp, &kChildIo,
                                                               &childIo, nullptr);
        // A child whose interfaces cannot be removed ends the loop, and the children after it in
        // the list are left untouched.
        if (EFI_ERROR(s)) return s;
      }
      return EFI_SUCCESS;
    };
  }
};

// A device driver for the children.
void AttachDeviceDriver(TestDriver &d, Machine &m, uint32_t version, const char *name, std::vector<std::string> *log) {
  // The callbacks below capture this handle by value, so they stay valid after the function
  // returns.
  EFI_HANDLE self = d.Install(m, version, name, log);
  // Supported tries the BY_DRIVER open, as drivers do, so a child already managed is refused.
  d.supported = [self](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
    EFI_BOOT_SERVICES *bs = Machine::Current()->BootServices();
    void *i;
    EFI_STATUS s = bs->OpenProtocol(c, &kChildIo, &i, self, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(s)) return s;
    // The open was only a probe. If it were kept, the same open in Start would fail with
    // EFI_ALREADY_STARTED.
    bs->CloseProtocol(c, &kChildIo, self, c);
    return EFI_SUCCESS;
  };
  d.start = [self](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
    void *i;
    return Machine::Current()->BootServices()->OpenProtocol(c, &kChildIo, &i, self, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
  };
  d.stop = [self](EFI_HANDLE c, UINTN, EFI_HANDLE *) {
    return Machine::Current()->BootServices()->CloseProtocol(c, &kChildIo, self, c);
  };
}

// The bus callbacks hold the address of bus, and the drivers are given a pointer to log, so a
// Platform has to stay where it was built.
struct Platform {
  Machine m;
  std::vector<std::string> log;
  BusDriver bus;
  TestDriver low, high;
  EFI_HANDLE controller = nullptr;
  explicit Platform(int ports = 2) {
    controller = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(3, 0)}));
    m.Install(&controller, kBusIo, &bus.busIo);
    bus.Attach(m, &log, ports);
    // The lower version is attached first, so when "high" wins it is not because of installation
    // order.
    AttachDeviceDriver(low, m, 0x10, "low", &log);
    AttachDeviceDriver(high, m, 0x20, "high", &log);
  }
  // The log also holds entries for calls other than Start; this keeps the Start lines in the order
  // they happened.
  std::vector<std::string> Starts() const {
    std::vector<std::string> s;
    for (const auto &l : log)
      if (l.find(": Start ") != std::string::npos) s.push_back(l);
    return s;
  }
};

TEST(ConnectController, RecursiveConnectsChildrenWithTheHighestVersionFirst) {
  Platform p;
  ASSERT_EQ(p.m.BootServices()->ConnectController(p.controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(p.bus.kids.size(), 2u);
  // Each child is started once: after "high" holds it BY_DRIVER, the probe in Supported of "low"
  // is refused.
  EXPECT_EQ(p.Starts(), (std::vector<std::string>{"bus: Start " + p.m.Sym(p.controller),
                                                  "high: Start " + p.m.Sym(p.bus.kids[0]),
                                                  "high: Start " + p.m.Sym(p.bus.kids[1])}));
  // Not recursive: the children wait.
  Platform q;
  ASSERT_EQ(q.m.BootServices()->ConnectController(q.controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(q.Starts().size(), 1u);
  EXPECT_EQ(q.bus.kids.size(), 2u);
}

TEST(ConnectController, RemainingPathSelectsOneChild) {
  Platform p(4);
  uint32_t two = 2;
  DevicePath rem = emu::Dp({emu::DpNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, &two, 4)});
  ASSERT_EQ(p.m.BootServices()->ConnectController(p.controller, nullptr,
                                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(rem.data()), FALSE),
            EFI_SUCCESS);
  ASSERT_EQ(p.bus.kids.size(), 1u);
  EXPECT_EQ(emu::DpText(p.bus.kidPaths[0]), "PciRoot(0x0)/Pci(0x3,0x0)/Ctrl(0x2)");
  // An end node as the remaining path: the controller starts, no child appears.
  Platform q(4);
  DevicePath end = emu::DpEnd();
  ASSERT_EQ(q.m.BootServices()->ConnectController(q.controller, nullptr,
                                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data()), TRUE),
            EFI_SUCCESS);
  EXPECT_TRUE(q.bus.kids.empty());
}

TEST(ConnectController, DriverListComesFirstAndNothingSupportedIsNotFound) {
  Platform p;
  // Not recursive, so the children exist but no driver manages them yet, and the next call decides
  // which one does.
  ASSERT_EQ(p.m.BootServices()->ConnectController(p.controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The list ends with a null handle. Naming "low" lets version 0x10 win over 0x20.
  EFI_HANDLE list[2] = {p.low.binding.DriverBindingHandle, nullptr};
  ASSERT_EQ(p.m.BootServices()->ConnectController(p.bus.kids[0], list, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(p.Starts().back(), "low: Start " + p.m.Sym(p.bus.kids[0]));
  // A handle no driver supports.
  EFI_HANDLE lonely = p.m.AddDevice(emu::Dp({emu::DpPciRoot(7)}));
  EXPECT_EQ(p.m.BootServices()->ConnectController(lonely, nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  int notAHandle = 0;
  EXPECT_EQ(p.m.BootServices()->ConnectController(&notAHandle, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

TEST(DisconnectController, StopsChildrenThenTheController) {
  // With three ports, kid1 is the middle child, and stopping it must leave those on either side
  // running.
  Platform p(3);
  EFI_BOOT_SERVICES *bs = p.m.BootServices();
  ASSERT_EQ(bs->ConnectController(p.controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  EFI_HANDLE kid1 = p.bus.kids[1];
  p.log.clear();
  // One child: the bus driver stops only it.
  ASSERT_EQ(bs->DisconnectController(p.controller, nullptr, kid1), EFI_SUCCESS);
  // The child's driver stops when the bus driver uninstalls the child's interfaces.
  EXPECT_EQ(p.log, (std::vector<std::string>{"bus: Stop " + p.m.Sym(p.controller) + " 1",
                                             "high: Stop " + p.m.Sym(kid1) + " 0"}));
  void *i;
  // Uninstalling its last interfaces removed the handle itself, so the call fails on the handle
  // and not on the protocol.
  EXPECT_EQ(bs->HandleProtocol(kid1, &kChildIo, &i), EFI_INVALID_PARAMETER);
  // Everything.
  p.log.clear();
  ASSERT_EQ(bs->DisconnectController(p.controller, nullptr, nullptr), EFI_SUCCESS);
  // The number that ends a Stop line is the count of children passed. The two remaining children
  // go in one call, logged as 2, their own drivers stop inside it, and a last call with 0 releases
  // the controller.
  EXPECT_EQ(p.log.back(), "bus: Stop " + p.m.Sym(p.controller) + " 0");
  EXPECT_EQ(p.log.front(), "bus: Stop " + p.m.Sym(p.controller) + " 2");
  EXPECT_EQ(p.log[1], "high: Stop " + p.m.Sym(p.bus.kids[0]) + " 0");
  // Nothing left to disconnect is still a success.
  EXPECT_EQ(bs->DisconnectController(p.controller, nullptr, nullptr), EFI_SUCCESS);
  // The address of a local variable is no handle, so it is refused even though nothing is
  // connected.
  EXPECT_EQ(bs->DisconnectController(p.controller, &i, nullptr), EFI_INVALID_PARAMETER);
  // A driver image handle must carry a driver binding, whether or not it holds the controller.
  EXPECT_EQ(bs->DisconnectController(p.controller, p.controller, nullptr), EFI_INVALID_PARAMETER);
  EFI_HANDLE app = p.m.AddDevice(emu::Dp({emu::DpPciRoot(7)}));
  // The agent now holds the controller BY_DRIVER but has no driver binding, which shows that
  // holding it is not enough. The open succeeds because the bus driver has already let go.
  ASSERT_EQ(bs->OpenProtocol(p.controller, &kBusIo, &i, app, p.controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(p.controller, app, nullptr), EFI_INVALID_PARAMETER);
  // Needed for the connect below: while this open stands, the bus driver cannot take the
  // controller.
  ASSERT_EQ(bs->CloseProtocol(p.controller, &kBusIo, app, p.controller), EFI_SUCCESS);
  // And the controller connects again.
  EXPECT_EQ(bs->ConnectController(p.controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
}

struct ConnectPolicy {
  // Must stay the first member, because Auth turns the protocol pointer back into a pointer to the
  // whole struct.
  EFI_SECURITY2_ARCH_PROTOCOL sec2{};
  std::vector<std::string> seen;
  std::string refuse;
  static EFI_STATUS EFIAPI Auth(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *dp, VOID *buf,
                                UINTN size, BOOLEAN) {
    auto *self = reinterpret_cast<ConnectPolicy *>(const_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(This));
    std::string t = emu::DpText(dp);
    // Records what was passed along with the path, so a test can tell a connect request, which has
    // no file buffer and no size, from a file check.
    self->seen.push_back(t + (buf ? " buffer" : " no-buffer") + (size ? " sized" : ""));
    return t == self->refuse ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  }
};

TEST(ConnectController, SecurityPolicyIsAskedWithTheDevicePath) {
  Platform p;
  ConnectPolicy pol;
  pol.sec2.FileAuthentication = ConnectPolicy::Auth;
  EFI_HANDLE h = nullptr;
  // Once this protocol is installed, ConnectController has to ask it before it tries a driver.
  p.m.Install(&h, gEfiSecurity2ArchProtocolGuid, &pol.sec2);
  pol.refuse = "PciRoot(0x0)/Pci(0x3,0x0)";
  EXPECT_EQ(p.m.BootServices()->ConnectController(p.controller, nullptr, nullptr, TRUE), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(p.Starts().empty());
  EXPECT_TRUE(p.log.empty());  // not even Supported was asked
  // One question covers the recursive request, and it is refused before any child exists.
  ASSERT_EQ(pol.seen.size(), 1u);
  EXPECT_EQ(pol.seen[0], "PciRoot(0x0)/Pci(0x3,0x0) no-buffer");
  // Not recursive with a remaining path: the path asked about includes it.
  pol.refuse.clear();
  uint32_t one = 1;
  DevicePath rem = emu::Dp({emu::DpNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, &one, 4)});
  EXPECT_EQ(p.m.BootServices()->ConnectController(p.controller, nullptr,
                                                  reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(rem.data()), FALSE),
            EFI_SUCCESS);
  // The entry is the controller's path with the remaining node added, so a policy can decide on
  // the child that is about to be created.
  EXPECT_EQ(pol.seen.back(), "PciRoot(0x0)/Pci(0x3,0x0)/Ctrl(0x1) no-buffer");
}

}  // namespace
