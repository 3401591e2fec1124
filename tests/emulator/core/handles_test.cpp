// The handle database: OpenProtocol attribute rules and open information, uninstall and
// reinstall with drivers attached, LocateHandle orders, protocol notify registration,
// LocateDevicePath longest match and the multiple-interface services.
#include <gtest/gtest.h>

#include "emulator/emu_test_util.h"

namespace {

using emu::DevicePath;
using emu::Machine;
using emutest::TestDriver;
using emutest::TestGuid;

// Builds small handle databases and checks the status codes, handle order and interface pointers
// that the boot services return. Addresses of local ints serve as protocol interfaces, since the
// tests compare these pointers and do not look behind them. Handles that act as agents,
// controllers or children come from AddDevice with short device paths. Where a driver is needed,
// Holder is attached to the machine first, ConnectController then starts it, and its log shows
// when Stop and Start ran. Tables and loops build a new Machine for each pass, because open
// records and installed protocols would otherwise carry over.
const EFI_GUID kProtoA = TestGuid(1);
const EFI_GUID kProtoB = TestGuid(2);

// One OpenProtocol call, reduced to who opens and how. The agent number indexes the agents array
// in the test, and the controller is not stored because the test derives it from the attributes.
struct Opener {
  int agent;  // 0: agent A, 1: agent B
  uint32_t attributes;
};

// The opens in before prepare the state and must succeed; only the status of open is compared with
// expect.
struct OpenCase {
  const char *name;
  std::vector<Opener> before;
  Opener open;
  EFI_STATUS expect;
};

TEST(OpenProtocol, AttributeRules) {
  const uint32_t kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
  const uint32_t kExcl = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  const uint32_t kDrvExcl = kDriver | kExcl;
  // The rows follow a few rules. GET, TEST and BY_HANDLE opens pass even against an exclusive
  // holder. Repeating a BY_DRIVER open with the same agent gives ALREADY_STARTED, while a
  // different agent gets ACCESS_DENIED. A plain exclusive holder blocks further exclusive or
  // driver opens, even its own.
  const OpenCase cases[] = {
      {"get protocol always", {{1, kDrvExcl}}, {0, EFI_OPEN_PROTOCOL_GET_PROTOCOL}, EFI_SUCCESS},
      {"test protocol always", {{1, kDrvExcl}}, {0, EFI_OPEN_PROTOCOL_TEST_PROTOCOL}, EFI_SUCCESS},
      {"by handle always", {{1, kExcl}}, {0, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL}, EFI_SUCCESS},
      {"by driver first", {}, {0, kDriver}, EFI_SUCCESS},
      {"by driver again", {{0, kDriver}}, {0, kDriver}, EFI_ALREADY_STARTED},
      {"by driver taken", {{1, kDriver}}, {0, kDriver}, EFI_ACCESS_DENIED},
      {"by driver vs exclusive", {{1, kExcl}}, {0, kDriver}, EFI_ACCESS_DENIED},
      {"by driver exclusive again", {{0, kDrvExcl}}, {0, kDrvExcl}, EFI_ALREADY_STARTED},
      {"by driver exclusive vs exclusive", {{1, kExcl}}, {0, kDrvExcl}, EFI_ACCESS_DENIED},
      {"exclusive again", {{0, kExcl}}, {0, kExcl}, EFI_ACCESS_DENIED},  // only BY_DRIVER opens are "started"
      {"by driver exclusive over own exclusive", {{0, kExcl}}, {0, kDrvExcl}, EFI_ACCESS_DENIED},
      {"exclusive vs exclusive", {{1, kDrvExcl}}, {0, kExcl}, EFI_ACCESS_DENIED},
      {"exclusive vs get", {{1, EFI_OPEN_PROTOCOL_GET_PROTOCOL}}, {0, kExcl}, EFI_SUCCESS},
      {"child controller with driver open", {{1, kDrvExcl}}, {0, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER}, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    Machine m;
    int dummy = 0;
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(m.Install(&h, kProtoA, &dummy), EFI_SUCCESS);
    // The agents are ordinary device handles without a driver behind them, so no Stop function can
    // release an open held by one of them. The rows thus test the attribute rules alone.
    EFI_HANDLE agents[2] = {m.AddDevice(emu::Dp({emu::DpPciRoot(1)})), m.AddDevice(emu::Dp({emu::DpPciRoot(2)}))};
    EFI_HANDLE child = m.AddDevice(emu::Dp({emu::DpPciRoot(3)}));
    EFI_BOOT_SERVICES *bs = m.BootServices();
    void *iface = nullptr;
    // Earlier opens use h as the controller, like the tested open, so the rows named "again"
    // repeat the same agent and controller pair.
    for (const auto &o : c.before)
      ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, agents[o.agent], h, o.attributes), EFI_SUCCESS) << c.name;
    // Cleared so that a pointer left by the earlier opens cannot satisfy the check after the
    // tested call.
    iface = nullptr;
    // A child open needs a controller other than h, as a handle is refused as its own child.
    EFI_HANDLE controller = c.open.attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER ? child : h;
    EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, agents[c.open.agent], controller, c.open.attributes), c.expect)
        << c.name;
    // The interface is expected even when the status is ACCESS_DENIED or ALREADY_STARTED, so
    // callers must go by the status and not by the pointer. TEST_PROTOCOL is left out because it
    // only asks whether the protocol is there.
    if (c.open.attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      EXPECT_EQ(iface, &dummy) << c.name;
    }
  }
}

TEST(OpenProtocol, ParameterChecks) {
  Machine m;
  int dummy = 0;
  EFI_HANDLE h = nullptr;
  m.Install(&h, kProtoA, &dummy);
  EFI_HANDLE agent = m.AddDevice(emu::Dp({emu::DpPciRoot(1)}));
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *iface = &dummy;
  EXPECT_EQ(bs->OpenProtocol(h, nullptr, &iface, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, nullptr, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  // The null interface pointer refused one line earlier is accepted here, because TEST_PROTOCOL
  // has nothing to hand back.
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, nullptr, agent, h, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  // The address of an int is not a handle in the database, so handles are looked up and not merely
  // checked for null.
  EXPECT_EQ(bs->OpenProtocol(&dummy, &kProtoA, &iface, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  // A BY_DRIVER open must name both an agent and a controller; this call and the next leave out
  // one each.
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, nullptr, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, agent, h, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER);  // a handle cannot be its own child
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, agent, h, 0x40), EFI_INVALID_PARAMETER);
  // This call is well formed and fails only because h lacks kProtoB, hence UNSUPPORTED instead of
  // INVALID_PARAMETER. The interface pointer reads null afterwards, so no stale value is left.
  EXPECT_EQ(bs->OpenProtocol(h, &kProtoB, &iface, agent, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);
}

TEST(OpenProtocol, OpenInformationCountsAndClose) {
  Machine m;
  int dummy = 0;
  EFI_HANDLE h = nullptr;
  m.Install(&h, kProtoA, &dummy);
  EFI_HANDLE a = m.AddDevice(emu::Dp({emu::DpPciRoot(1)}));
  EFI_HANDLE b = m.AddDevice(emu::Dp({emu::DpPciRoot(2)}));
  EFI_BOOT_SERVICES *bs = m.BootServices();
  void *iface;
  // The six opens that follow leave four records: the two identical GET opens share one with a
  // count of 2, the BY_DRIVER open gets its own although agent and controller are the same, b adds
  // one without a controller, and HandleProtocol adds the last.
  ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, a, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, a, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, a, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, &iface, b, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->OpenProtocol(h, &kProtoA, nullptr, b, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->HandleProtocol(h, &kProtoA, &iface), EFI_SUCCESS);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *info = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, &kProtoA, &info, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 4u);  // TEST_PROTOCOL leaves no record
  // Records are listed in the order of their first open, which is why fixed indexes can be used
  // here.
  EXPECT_EQ(info[0].AgentHandle, a);
  EXPECT_EQ(info[0].Attributes, uint32_t{EFI_OPEN_PROTOCOL_GET_PROTOCOL});
  EXPECT_EQ(info[0].OpenCount, 2u);
  EXPECT_EQ(info[1].Attributes, uint32_t{EFI_OPEN_PROTOCOL_BY_DRIVER});
  EXPECT_EQ(info[2].AgentHandle, b);
  EXPECT_EQ(info[2].ControllerHandle, nullptr);
  // HandleProtocol takes no agent argument, so its open is booked under the core image handle.
  EXPECT_EQ(info[3].AgentHandle, m.CoreImageHandle());
  EXPECT_EQ(info[3].Attributes, uint32_t{EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL});
  bs->FreePool(info);

  // Close drops every record of the agent and controller pair.
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoA, a, h), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoA, a, h), EFI_NOT_FOUND);
  // b opened with a null controller, so the pair of b and h has no record; the controller must
  // match exactly.
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoA, b, h), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoA, b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoB, b, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->CloseProtocol(h, &kProtoA, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->OpenProtocolInformation(h, &kProtoA, &info, &n), EFI_SUCCESS);
  // Closing a with h removed two of the four records and closing b one, which leaves the
  // HandleProtocol record.
  EXPECT_EQ(n, 1u);
  bs->FreePool(info);
  EXPECT_EQ(bs->OpenProtocolInformation(h, &kProtoB, &info, &n), EFI_NOT_FOUND);
}

// A driver that opens kProtoA BY_DRIVER in Start and closes it in Stop (unless told to refuse).
struct Holder {
  TestDriver d;
  // The agent handle of the driver's opens. Start and Stop must name the same agent and
  // controller, or CloseProtocol would not find the record.
  EFI_HANDLE self = nullptr;
  // Read at the time of each Stop, so it can be set before or after Attach.
  bool refuseStop = false;
  std::vector<std::string> log;
  // The callbacks capture this and the driver gets a pointer to log, so a Holder must stay in
  // place and outlive their use. Attach has to run before ConnectController, which otherwise has
  // no such driver to start.
  void Attach(Machine &m) {
    self = d.Install(m, 0x10, "holder", &log);
    // TEST_PROTOCOL leaves no open record, so merely asking whether the driver fits cannot block
    // other openers.
    d.supported = [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
      void *i;
      EFI_STATUS s = Machine::Current()->BootServices()->OpenProtocol(c, &kProtoA, &i, self, c,
                                                                      EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
      return s;
    };
    // The status of the open is the result of Start: if another agent holds the protocol
    // exclusively, the open is denied and the driver does not start.
    d.start = [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
      void *i;
      return Machine::Current()->BootServices()->OpenProtocol(c, &kProtoA, &i, self, c, EFI_OPEN_PROTOCOL_BY_DRIVER);
    };
    d.stop = [this](EFI_HANDLE c, UINTN, EFI_HANDLE *) {
      // Returning before CloseProtocol keeps the BY_DRIVER record in place, and that record is
      // what makes an uninstall fail.
      if (refuseStop) return EFI_DEVICE_ERROR;
      return Machine::Current()->BootServices()->CloseProtocol(c, &kProtoA, self, c);
    };
  }
};

TEST(OpenProtocol, ExclusiveDisconnectsTheDriverHoldingIt) {
  Machine m;
  int dummy = 0;
  EFI_HANDLE h = nullptr;
  m.Install(&h, kProtoA, &dummy);
  Holder holder;
  holder.Attach(m);
  ASSERT_EQ(m.BootServices()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE app = m.AddDevice(emu::Dp({emu::DpPciRoot(9)}));
  void *i = nullptr;
  // The exclusive open stops the driver as part of the call, and it succeeds because Stop closes
  // the BY_DRIVER record. The log entry checked next shows that Stop really ran.
  EXPECT_EQ(m.BootServices()->OpenProtocol(h, &kProtoA, &i, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(holder.log.back(), "holder: Stop " + m.Sym(h) + " 0");
  // While held exclusively, the driver cannot take it back.
  EXPECT_EQ(m.BootServices()->ConnectController(h, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
}

TEST(UninstallProtocol, RefusedWhileADriverWillNotStop) {
  for (bool refuse : {false, true}) {
    Machine m;
    int dummy = 0;
    EFI_HANDLE h = nullptr;
    m.Install(&h, kProtoA, &dummy);
    // The second protocol keeps the handle alive once kProtoA is gone. Without it the later
    // HandleProtocol would return INVALID_PARAMETER for a dead handle, not UNSUPPORTED.
    m.Install(&h, kProtoB, &dummy);
    Holder holder;
    holder.refuseStop = refuse;
    holder.Attach(m);
    ASSERT_EQ(m.BootServices()->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
    void *i;
    EFI_HANDLE other = m.AddDevice(emu::Dp({emu::DpPciRoot(7)}));
    // A GET_PROTOCOL open by some other agent does not stand in the way of the uninstall, as the
    // pass without refusal shows.
    m.BootServices()->OpenProtocol(h, &kProtoA, &i, other, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
    EFI_STATUS s = m.BootServices()->UninstallProtocolInterface(h, &kProtoA, &dummy);
    if (refuse) {
      EXPECT_EQ(s, EFI_ACCESS_DENIED);
      // A refused uninstall leaves the interface installed and usable.
      EXPECT_EQ(m.BootServices()->HandleProtocol(h, &kProtoA, &i), EFI_SUCCESS);
    } else {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(m.BootServices()->HandleProtocol(h, &kProtoA, &i), EFI_UNSUPPORTED);
      EXPECT_EQ(holder.log.back(), "holder: Stop " + m.Sym(h) + " 0");
    }
    // The address of holder was never installed as an interface of kProtoA, so both passes end in
    // NOT_FOUND, whether or not the protocol is still there.
    EXPECT_EQ(m.BootServices()->UninstallProtocolInterface(h, &kProtoA, &holder), refuse ? EFI_NOT_FOUND : EFI_NOT_FOUND);
  }
}

TEST(UninstallProtocol, LastProtocolTakesTheHandleWithIt) {
  Machine m;
  int dummy = 0;
  EFI_HANDLE h = nullptr;
  m.Install(&h, kProtoA, &dummy);
  EXPECT_EQ(m.BootServices()->UninstallProtocolInterface(h, &kProtoA, &dummy), EFI_SUCCESS);
  void *i;
  // The status is INVALID_PARAMETER and not UNSUPPORTED, because the handle itself no longer
  // exists.
  EXPECT_EQ(m.BootServices()->HandleProtocol(h, &kProtoA, &i), EFI_INVALID_PARAMETER);
  // h still holds its old value. Only a null handle asks for a new one, so the dead handle is
  // refused and not revived.
  EXPECT_EQ(m.BootServices()->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, &dummy),
            EFI_INVALID_PARAMETER);
}

TEST(InstallProtocol, ParameterAndDuplicateChecks) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int dummy = 0;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs->InstallProtocolInterface(nullptr, &kProtoA, EFI_NATIVE_INTERFACE, &dummy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, nullptr, EFI_NATIVE_INTERFACE, &dummy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kProtoA, static_cast<EFI_INTERFACE_TYPE>(1), &dummy),
            EFI_INVALID_PARAMETER);
  // A null interface is allowed, and h receives its new handle here. The next call shows that a
  // handle carries a protocol only once, even if the second interface pointer differs.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kProtoA, EFI_NATIVE_INTERFACE, &dummy), EFI_INVALID_PARAMETER);
  EFI_GUID **guids = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kProtoB, EFI_NATIVE_INTERFACE, &dummy), EFI_SUCCESS);
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  // The protocols are listed in the order they were installed.
  EXPECT_TRUE(GuidEqual(*guids[0], kProtoA));
  EXPECT_TRUE(GuidEqual(*guids[1], kProtoB));
  bs->FreePool(guids);
}

TEST(LocateHandle, OrdersAndBufferRules) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int dummy = 0;
  EFI_HANDLE h1 = m.AddDevice(emu::Dp({emu::DpPciRoot(1)}));
  EFI_HANDLE h2 = m.AddDevice(emu::Dp({emu::DpPciRoot(2)}));
  EFI_HANDLE h3 = m.AddDevice(emu::Dp({emu::DpPciRoot(3)}));
  // Installed in the order 3, 1: returned in handle creation order.
  m.Install(&h3, kProtoA, &dummy);
  m.Install(&h1, kProtoA, &dummy);
  // Size counts bytes, not handles. With 0 the call reports what it needs, which for two handles
  // of 8 bytes is 16.
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE buf[4];
  size = sizeof buf;
  // Size goes in as the capacity of four handles and comes back as the bytes used by two.
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(buf[0], h1);
  EXPECT_EQ(buf[1], h3);
  size = sizeof buf;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoB, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
  size = sizeof buf;
  // With a large enough size a null buffer is an error; in the size query above the same null
  // pointer was fine, because the size of 0 was judged first.
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kProtoA, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE *all = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &all), EFI_SUCCESS);
  // Only a lower bound is checked, since the machine adds handles of its own to the three devices.
  ASSERT_GE(count, 3u);
  // The machine's own handles come first; the three devices keep their order.
  std::vector<EFI_HANDLE> v(all, all + count);
  auto pos = [&](EFI_HANDLE h) { return std::find(v.begin(), v.end(), h) - v.begin(); };
  EXPECT_LT(pos(h1), pos(h2));
  EXPECT_LT(pos(h2), pos(h3));
  bs->FreePool(all);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoB, nullptr, &count, &all), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &kProtoA, nullptr, nullptr, &all), EFI_INVALID_PARAMETER);
}

TEST(ProtocolNotify, RegistrationHandsOutNewHandlesOneAtATime) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int dummy = 0;
  emutest::NotifyProbe probe;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, emutest::NotifyProbe::Fn, &probe, &ev), EFI_SUCCESS);
  void *reg = nullptr;
  EFI_HANDLE before = nullptr;
  m.Install(&before, kProtoA, &dummy);  // installed before the registration: not reported
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, ev, &reg), EFI_SUCCESS);
  void *reg2 = nullptr;
  EFI_EVENT ev2 = nullptr;
  emutest::NotifyProbe probe2;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, emutest::NotifyProbe::Fn, &probe2, &ev2);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kProtoA, ev2, &reg2), EFI_SUCCESS);

  EFI_HANDLE h[3] = {m.AddDevice(emu::Dp({emu::DpPciRoot(1)})), m.AddDevice(emu::Dp({emu::DpPciRoot(2)})),
                     m.AddDevice(emu::Dp({emu::DpPciRoot(3)}))};
  // The installation order 2, 0, 1 differs from the creation order, so the lookups further down
  // can tell which of the two a registration follows.
  for (int i : {2, 0, 1}) {
    ASSERT_EQ(bs->InstallProtocolInterface(&h[i], &kProtoA, EFI_NATIVE_INTERFACE, &dummy), EFI_SUCCESS);
  }
  // The notify function ran before each install returned (the caller was at TPL_APPLICATION).
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(probe.ranAt, TPL_CALLBACK);
  // In installation order, one handle per call.
  for (int i : {2, 0, 1}) {
    EFI_HANDLE got = nullptr;
    UINTN size = sizeof got;
    // The registration value alone selects what is searched, so the protocol argument may be null.
    // A successful call moves the registration on by one handle.
    ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got), EFI_SUCCESS);
    EXPECT_EQ(size, sizeof(EFI_HANDLE));
    EXPECT_EQ(got, h[i]);
  }
  EFI_HANDLE got = nullptr;
  UINTN size = sizeof got;
  // All three new handles have been handed out, and the one installed before the registration does
  // not turn up.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got), EFI_NOT_FOUND);
  // A too-small buffer hands nothing out.
  size = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg2, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The second registration keeps its own place; LocateProtocol shares it.
  void *iface = nullptr;
  // LocateProtocol uses up the first entry, h[2]. The LocateHandle call after it therefore returns
  // h[0], which also shows that draining reg left reg2 untouched.
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, reg2, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &dummy);
  size = sizeof got;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg2, &size, &got), EFI_SUCCESS);
  EXPECT_EQ(got, h[0]);
  // A NULL event is refused and removes nothing: only closing the event ends a registration.
  EXPECT_EQ(bs->RegisterProtocolNotify(&kProtoA, nullptr, &reg2), EFI_INVALID_PARAMETER);
  EFI_HANDLE later = m.AddDevice(emu::Dp({emu::DpPciRoot(4)}));
  ASSERT_EQ(bs->InstallProtocolInterface(&later, &kProtoA, EFI_NATIVE_INTERFACE, &dummy), EFI_SUCCESS);
  // Three installs in the loop and this one make four, so the refused call with the null event
  // left the registration of ev2 working.
  EXPECT_EQ(probe2.calls, 4);
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, reg2, &iface), EFI_SUCCESS);  // h[1]
  size = sizeof got;
  ASSERT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg2, &size, &got), EFI_SUCCESS);
  // h[1] was taken by the LocateProtocol call just before, so the newest handle is next in line.
  EXPECT_EQ(got, later);
  // Closing the event ends the registration.
  ASSERT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);
  size = sizeof got;
  // The registration value turns invalid together with its event, which differs from the NOT_FOUND
  // of a registration that has merely run dry.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, &got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->RegisterProtocolNotify(&kProtoA, ev, &reg), EFI_INVALID_PARAMETER);
}

TEST(ProtocolNotify, ReinstallNotifiesAndReconnects) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  m.Install(&h, kProtoA, &a);
  Holder holder;
  holder.Attach(m);
  ASSERT_EQ(bs->ConnectController(h, nullptr, nullptr, FALSE), EFI_SUCCESS);
  emutest::NotifyProbe probe;
  EFI_EVENT ev = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, emutest::NotifyProbe::Fn, &probe, &ev);
  void *reg = nullptr;
  bs->RegisterProtocolNotify(&kProtoA, ev, &reg);
  // The old interface is passed before the new one. Here &b is named as the old one but was never
  // installed, so the call fails; the later count of 1 shows that it sent no notification either.
  EXPECT_EQ(bs->ReinstallProtocolInterface(h, &kProtoA, &b, &a), EFI_NOT_FOUND);
  // Drops the entries from the first connect, so that index 0 is the Stop caused by the reinstall.
  holder.log.clear();
  ASSERT_EQ(bs->ReinstallProtocolInterface(h, &kProtoA, &a, &b), EFI_SUCCESS);
  EXPECT_EQ(probe.calls, 1);
  // Stopped on the old interface, started again on the new one.
  ASSERT_GE(holder.log.size(), 2u);
  EXPECT_EQ(holder.log[0], "holder: Stop " + m.Sym(h) + " 0");
  EXPECT_EQ(holder.log.back(), "holder: Start " + m.Sym(h));
  void *iface = nullptr;
  // h carried kProtoA before the registration was made, but the reinstall counts as a new
  // installation and makes the registration report it, with the new interface.
  ASSERT_EQ(bs->LocateProtocol(&kProtoA, reg, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &b);
}

TEST(LocateDevicePath, LongestMatchingPrefixAndRemainingPath) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int dummy = 0;
  EFI_HANDLE root = m.AddDevice(emu::Dp({emu::DpPciRoot(0)}));
  EFI_HANDLE bridge = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(1, 0)}));
  EFI_HANDLE deeper = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(1, 0), emu::DpPci(0, 0)}));
  EFI_HANDLE sibling = m.AddDevice(emu::Dp({emu::DpPciRoot(0), emu::DpPci(2, 0)}));
  for (EFI_HANDLE h : {root, bridge, sibling}) m.Install(&h, kProtoA, &dummy);
  (void)deeper;  // has the path but not the protocol
  // The target extends the paths of root, bridge and deeper by one, two or three matching nodes,
  // while sibling differs in its second node.
  DevicePath target = emu::Dp({emu::DpPciRoot(0), emu::DpPci(1, 0), emu::DpPci(0, 0), emu::DpSata(0, 0xFFFF, 0)});
  auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(target.data());
  EFI_HANDLE found = nullptr;
  // On success the call moves dp forward inside target, past the nodes that matched. deeper would
  // match three nodes but lacks kProtoA, so bridge wins with two and the last two nodes remain.
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, bridge);
  EXPECT_EQ(emu::DpText(dp), "Pci(0x0,0x0)/Sata(0x0,0xFFFF,0x0)");
  // With the device path protocol itself the deeper handle wins.
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(target.data());
  ASSERT_EQ(bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, deeper);
  // An exact match leaves the end node.
  DevicePath exact = emu::Dp({emu::DpPciRoot(0), emu::DpPci(2, 0)});
  // dp has to be set anew before a lookup, because an earlier success left it in the middle of
  // another path.
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(exact.data());
  ASSERT_EQ(bs->LocateDevicePath(&kProtoA, &dp, &found), EFI_SUCCESS);
  EXPECT_EQ(found, sibling);
  EXPECT_TRUE(emu::DpIsEnd(dp));
  // No handle's path is a prefix.
  DevicePath other = emu::Dp({emu::DpPciRoot(5)});
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(other.data());
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &dp, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, nullptr, &found), EFI_INVALID_PARAMETER);
  // A NULL Device is an error only when a handle matched; the path is then left as it was.
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &dp, nullptr), EFI_NOT_FOUND);
  dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(exact.data());
  EXPECT_EQ(bs->LocateDevicePath(&kProtoA, &dp, nullptr), EFI_INVALID_PARAMETER);
  // The match was found, but without a place to store the handle dp must not move.
  EXPECT_EQ(dp, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(exact.data()));
  EXPECT_EQ(bs->LocateDevicePath(nullptr, &dp, &found), EFI_INVALID_PARAMETER);
}

// The lookup follows the device path protocol as it is reinstalled and uninstalled, and of two
// handles with the same path the one made first answers.
TEST(LocateDevicePath, FollowsReinstalledAndRemovedPaths) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  DevicePath first = emu::Dp({emu::DpPciRoot(0), emu::DpPci(1, 0)});
  DevicePath moved = emu::Dp({emu::DpPciRoot(0), emu::DpPci(3, 0)});
  // Same bytes at another address, so a and b have equal paths but separate interface pointers.
  // The single install service accepts such a duplicate; the multiple-interface service refuses a
  // path already in the database.
  DevicePath copy = first;
  EFI_HANDLE a = nullptr, b = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&a, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, first.data()), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&b, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, copy.data()), EFI_SUCCESS);
  // Starts from the beginning of the target each time, as a successful lookup advances its
  // pointer, and turns a failed lookup into a null handle.
  auto locate = [&](DevicePath &target) -> EFI_HANDLE {
    auto *dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(target.data());
    EFI_HANDLE found = nullptr;
    return bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &dp, &found) == EFI_SUCCESS ? found : nullptr;
  };
  DevicePath below = emu::Dp({emu::DpPciRoot(0), emu::DpPci(1, 0), emu::DpPci(0, 0)});
  DevicePath belowMoved = emu::Dp({emu::DpPciRoot(0), emu::DpPci(3, 0), emu::DpPci(0, 0)});
  EXPECT_EQ(locate(below), a) << "the handle made first";
  // Changes the path of a from Pci(1,0) to Pci(3,0) below the same root, which leaves b as the
  // only one of the two that is a prefix of below.
  ASSERT_EQ(bs->ReinstallProtocolInterface(a, &gEfiDevicePathProtocolGuid, first.data(), moved.data()), EFI_SUCCESS);
  EXPECT_EQ(locate(below), b) << "a's old path is gone";
  EXPECT_EQ(locate(belowMoved), a) << "a's new path is found";
  ASSERT_EQ(bs->UninstallProtocolInterface(b, &gEfiDevicePathProtocolGuid, copy.data()), EFI_SUCCESS);
  // a still exists, but its path now goes through Pci(3,0) and is no prefix of below.
  EXPECT_EQ(locate(below), nullptr);
  EXPECT_EQ(locate(belowMoved), a);
}

TEST(MultipleInterfaces, AllOrNothing) {
  Machine m;
  EFI_BOOT_SERVICES *bs = m.BootServices();
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  // The GUID and interface pairs end with a null pointer; without it the call would read past its
  // arguments.
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kProtoA, &a, &kProtoB, &b, nullptr), EFI_SUCCESS);
  void *i;
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoB, &i), EFI_SUCCESS);
  // A second interface of a protocol already there fails the whole call.
  const EFI_GUID c = TestGuid(3);
  // The new protocol c is listed ahead of the clashing kProtoA, so the UNSUPPORTED that follows
  // shows that c did not stay on the handle.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &c, &a, &kProtoA, &b, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->HandleProtocol(h, &c, &i), EFI_UNSUPPORTED);
  // A device path that a handle already carries.
  DevicePath dp = emu::Dp({emu::DpPciRoot(4)});
  void *copy = m.Keep(dp);
  EFI_HANDLE first = nullptr, second = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&first, &gEfiDevicePathProtocolGuid, copy, nullptr), EFI_SUCCESS);
  // c comes first again, and the duplicate path after it fails the call. second stays null, so the
  // caller is not left with a half-built handle.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&second, &c, &a, &gEfiDevicePathProtocolGuid, copy, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  // Uninstall: one wrong interface puts everything back.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a, &kProtoB, &a, nullptr), EFI_INVALID_PARAMETER);
  // kProtoA was named with its right interface and only kProtoB with a wrong one, yet kProtoA must
  // still be there with its old pointer.
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoA, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &a);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kProtoA, &a, &kProtoB, &b, nullptr), EFI_SUCCESS);
  // Both protocols are gone and the handle with them, so even asking for kProtoA gives
  // INVALID_PARAMETER.
  EXPECT_EQ(bs->HandleProtocol(h, &kProtoA, &i), EFI_INVALID_PARAMETER);
}

}  // namespace
