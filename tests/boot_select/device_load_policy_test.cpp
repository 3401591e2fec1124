// DeviceLoadPolicyProtocol and ResetRequestProtocol of the boot selection driver.
#include <gtest/gtest.h>

#include <optional>

#include "boot_select/context/device_load_policy.h"
#include "engine_fixture.h"
#include "uefi/protocol/pci_io.h"

namespace {

using emu::DevicePath;
using enginetest::EngineMachine;

// A PCI function as far as the policy looks at it: its base class byte and its attributes.
struct FakePciIo {
  // Has to stay the first member: the callbacks below get a pointer to this protocol and cast it
  // straight back to the whole FakePciIo.
  EFI_PCI_IO_PROTOCOL protocol{};
  uint8_t baseClass = 0;
  bool configFails = false;
  uint64_t attributes = 0;
  bool attributesFail = false;
  int configReads = 0;
};

EFI_STATUS EFIAPI FakeConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                 UINTN Count, VOID *Buffer) {
  auto &f = *reinterpret_cast<FakePciIo *>(This);
  // Counted before the failure check, so a read that returns an error still shows up in
  // configReads.
  f.configReads++;
  if (f.configFails) return EFI_DEVICE_ERROR;
  // Exactly one access is served, a single byte at the base class offset. A wider read gets
  // EFI_UNSUPPORTED and leaves Buffer untouched.
  if (Width != EfiPciIoWidthUint8 || Offset != PCI_BASE_CLASS_OFFSET || Count != 1) return EFI_UNSUPPORTED;
  *static_cast<UINT8 *>(Buffer) = f.baseClass;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeAttributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64,
                                 UINT64 *Result) {
  auto &f = *reinterpret_cast<FakePciIo *>(This);
  if (f.attributesFail) return EFI_DEVICE_ERROR;
  // Answers only the query for current attributes. An attempt to change them through this call is
  // refused.
  if (Operation != EfiPciIoAttributeOperationGet || Result == nullptr) return EFI_UNSUPPORTED;
  *Result = f.attributes;
  return EFI_SUCCESS;
}

const EFI_GUID kVendorNode = {0x1c2b3a49, 0x5867, 0x4f76, {0x85, 0x94, 0xa3, 0xb2, 0xc1, 0xd0, 0xef, 0x01}};

// The two controllers sit under the same root and differ only in the PCI device number, 0x1C
// against 0x02, so a lookup has to compare node contents to tell them apart.
DevicePath Nic() { return emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x1C, 0)}); }
DevicePath Gpu() { return emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x02, 0)}); }
DevicePath Below(const DevicePath &device, const DevicePath &node) { return emu::Dp({device, node}); }
// The 33 payload bytes are a 32-byte address field followed by one interface type byte.
DevicePath MacNode() {
  std::vector<uint8_t> mac(33, 0);
  mac[0] = 0x52;
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac.data(), mac.size());
}
DevicePath MemMapNode() { return emu::DpMemMap(EfiBootServicesData, 0xFE000000, 0xFE00FFFF); }
// The payload is 4 reserved bytes, an 8-byte start offset and an 8-byte end offset. Byte 12 is
// therefore the low byte of the end, and the range runs from 0 to 0xFF.
DevicePath OffsetRangeNode() {
  std::vector<uint8_t> payload(20, 0);
  payload[12] = 0xFF;  // EndingOffset
  return emu::DpNode(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, payload.data(), payload.size());
}

// Machine with a network and a display controller, each carrying a fake PCI I/O protocol, plus
// short wrappers around the policy protocol under test.
class PolicyMachine : public EngineMachine {
 public:
  PolicyMachine() {
    Bind();
    nic.baseClass = PCI_CLASS_NETWORK;
    gpu.baseClass = PCI_CLASS_DISPLAY;
    // Only these two functions are filled in. The other protocol pointers stay null, so a policy
    // that starts using another one needs a fake for it here.
    for (FakePciIo *f : {&nic, &gpu}) {
      f->protocol.Pci.Read = FakeConfigRead;
      f->protocol.Attributes = FakeAttributes;
    }
    EFI_HANDLE h = m.AddDevice(Nic());
    // The handle database gets the address of a member of this object, so a PolicyMachine must
    // stay where it was built and not be copied.
    m.Install(&h, gEfiPciIoProtocolGuid, &nic.protocol);
    h = m.AddDevice(Gpu());
    m.Install(&h, gEfiPciIoProtocolGuid, &gpu.protocol);
    policy = DeviceLoadPolicyInterface();
  }
  std::optional<UINT32> Get(const DevicePath &p) {
    // A marker that no test expects: a lookup that succeeds without writing its result returns
    // 0xAAAA and cannot pass for 0.
    UINT32 value = 0xAAAA;
    EFI_STATUS s = policy->GetDevicePolicy(policy, emu::DpPtr(p), &value);
    if (EFI_ERROR(s)) return std::nullopt;
    return value;
  }
  EFI_STATUS Set(const DevicePath &p, INT32 v) { return policy->SetDevicePolicy(policy, emu::DpPtr(p), v); }
  EFI_STATUS Class(const EFI_GUID &g, INT32 v) { return policy->SetClassPolicy(policy, &g, v); }

  FakePciIo nic, gpu;
  DEVICE_LOAD_POLICY_PROTOCOL *policy = nullptr;
};

// One table row: the state to set up, the path to look up and the value expected. nicAttributes
// goes to the network controller only; the display controller keeps attributes 0.
struct PolicyCase {
  const char *name;
  INT32 network;
  INT32 externalRom;
  uint64_t nicAttributes;
  std::vector<std::pair<DevicePath, INT32>> entries;
  DevicePath query;
  UINT32 expected;
};

TEST(DeviceLoadPolicy, LookupPrecedenceAndClassRules) {
  const std::vector<PolicyCase> cases = {
      {"no policy at all", 0, 0, 0, {}, Nic(), 0},
      {"network class on the controller itself", 1, 0, 0, {}, Nic(), 1},
      {"network class does not reach a MAC node below the controller", 1, 0, 0, {}, Below(Nic(), MacNode()), 0},
      {"network class does not apply to a display controller", 1, 0, 0, {}, Gpu(), 0},
      {"explicit entry below the controller", 1, 0, 0, {{Below(Nic(), MacNode()), 1}}, Below(Nic(), MacNode()), 1},
      {"explicit entry wins with all class policies off", 0, 0, 0, {{Gpu(), 1}}, Gpu(), 1},
      {"entries match whole paths only", 0, 0, 0, {{Gpu(), 1}}, Below(Gpu(), MemMapNode()), 0},
      {"external ROM by memory-mapped node", 0, 1, 0, {}, Below(Gpu(), MemMapNode()), 1},
      {"external ROM by offset-range node", 0, 1, 0, {}, Below(Nic(), OffsetRangeNode()), 1},
      {"embedded ROM is not external", 0, 1, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, {}, Below(Nic(), OffsetRangeNode()),
       0},
      {"external ROM needs exactly one node", 0, 1, 0, {}, emu::Dp({Nic(), MemMapNode(), MemMapNode()}), 0},
      {"external ROM policy does not name the controller", 0, 1, 0, {}, Nic(), 0},
      {"a path without a PCI device", 1, 1, 0, {}, emu::Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, kVendorNode)}),
       0},
  };
  for (const PolicyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs to start without entries from an earlier row, so it builds its own machine.
    PolicyMachine pm;
    pm.nic.attributes = c.nicAttributes;
    // A failed ASSERT ends the whole test, not just this row, while the EXPECT on the result lets
    // later rows run.
    ASSERT_EQ(pm.Class(gEfiBootManagerPolicyNetworkGuid, c.network), EFI_SUCCESS);
    ASSERT_EQ(pm.Class(gExternalRomPolicyGuid, c.externalRom), EFI_SUCCESS);
    for (const auto &[path, value] : c.entries) ASSERT_EQ(pm.Set(path, value), EFI_SUCCESS);
    EXPECT_EQ(pm.Get(c.query), std::optional<UINT32>(c.expected));
  }
}

// Both class policies are on because the lookup would otherwise not get as far as the device. With
// a working config read the first query gives 1, as the table above shows; with the read failing,
// the call must still succeed and report 0.
TEST(DeviceLoadPolicy, DeviceAccessFailuresGiveNoRestriction) {
  PolicyMachine pm;
  ASSERT_EQ(pm.Class(gEfiBootManagerPolicyNetworkGuid, 1), EFI_SUCCESS);
  ASSERT_EQ(pm.Class(gExternalRomPolicyGuid, 1), EFI_SUCCESS);
  pm.nic.configFails = true;
  EXPECT_EQ(pm.Get(Nic()), std::optional<UINT32>(0));
  pm.nic.attributesFail = true;
  EXPECT_EQ(pm.Get(Below(Nic(), MemMapNode())), std::optional<UINT32>(0));
}

// The value 0 alone proves little, since a network controller with its class policy off gives 0
// either way. The read counter shows that the device was not touched.
TEST(DeviceLoadPolicy, ClassPoliciesOffSkipTheDeviceLookup) {
  PolicyMachine pm;
  EXPECT_EQ(pm.Get(Nic()), std::optional<UINT32>(0));
  EXPECT_EQ(pm.nic.configReads, 0);
}

TEST(DeviceLoadPolicy, RefusesBadArguments) {
  PolicyMachine pm;
  UINT32 value = 0;
  const uint8_t shortNode[] = {0x01, 0x01, 0x03, 0x00};  // a node shorter than its header
  // Both nodes have a valid length of 4 and the second one ends the path, so only the type 0x06 of
  // the first can cause the refusal.
  const uint8_t badType[] = {0x06, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  auto *shortPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(shortNode);
  auto *badPath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(badType);
  DevicePath nic = Nic();
  // These calls bypass the Get wrapper, which supplies a valid result pointer and turns every
  // error status into nullopt.
  EXPECT_EQ(pm.policy->GetDevicePolicy(pm.policy, emu::DpPtr(nic), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pm.policy->GetDevicePolicy(pm.policy, nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pm.policy->GetDevicePolicy(pm.policy, shortPath, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pm.policy->GetDevicePolicy(pm.policy, badPath, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pm.policy->SetDevicePolicy(pm.policy, nullptr, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(pm.policy->SetDevicePolicy(pm.policy, badPath, 1), EFI_INVALID_PARAMETER);
  // Only 0 and 1 are valid values. The final lookup of this test uses the same NIC path, so it
  // would reveal a refused value kept either as an entry or as the network class policy.
  for (INT32 v : {2, 100, -1}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(pm.Set(nic, v), EFI_INVALID_PARAMETER);
    EXPECT_EQ(pm.Class(gEfiBootManagerPolicyNetworkGuid, v), EFI_INVALID_PARAMETER);
  }
  EXPECT_EQ(pm.policy->SetClassPolicy(pm.policy, nullptr, 1), EFI_INVALID_PARAMETER);
  // Nothing was stored by the refused calls.
  EXPECT_EQ(pm.Get(nic), std::optional<UINT32>(0));
}

TEST(DeviceLoadPolicy, ClassGuidsOtherThanNetworkAndExternalRomAreUnsupported) {
  PolicyMachine pm;
  EXPECT_EQ(pm.Class(gEfiBootManagerPolicyConsoleGuid, 1), EFI_UNSUPPORTED);
  // Even 0, which would switch nothing on, is refused for an unsupported class.
  EXPECT_EQ(pm.Class(gEfiBootManagerPolicyConnectAllGuid, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(pm.Get(Nic()), std::optional<UINT32>(0));
}

TEST(DeviceLoadPolicy, EntriesComeAndGoWithoutLeaks) {
  PolicyMachine pm;
  // Taken after the fixture is set up, so only allocations made by the policy calls count.
  size_t baseline = pm.m.Mem().Outstanding().size();
  DevicePath gpu = Gpu(), nic = Nic();
  // Value 0 for a path without an entry changes nothing.
  EXPECT_EQ(pm.Set(gpu, 0), EFI_SUCCESS);
  EXPECT_EQ(pm.m.Mem().Outstanding().size(), baseline);
  ASSERT_EQ(pm.Set(gpu, 1), EFI_SUCCESS);
  ASSERT_EQ(pm.Set(nic, 1), EFI_SUCCESS);
  ASSERT_EQ(pm.Set(gpu, 1), EFI_SUCCESS);  // same path again: still one entry
  EXPECT_EQ(pm.m.Mem().Outstanding().size(), baseline + 4);  // entry and path copy each
  EXPECT_EQ(pm.Get(gpu), std::optional<UINT32>(1));
  // Removes the entry added first while the other remains, so the next two lookups check that only
  // the matching path is dropped.
  ASSERT_EQ(pm.Set(gpu, 0), EFI_SUCCESS);
  EXPECT_EQ(pm.Get(gpu), std::optional<UINT32>(0));
  EXPECT_EQ(pm.Get(nic), std::optional<UINT32>(1));
  ASSERT_EQ(pm.Set(nic, 0), EFI_SUCCESS);
  EXPECT_EQ(pm.m.Mem().Outstanding().size(), baseline);
}

// A new entry takes two allocations, and each is made to fail in turn. When the second fails, the
// first block must be released again for the count to return to the baseline.
TEST(DeviceLoadPolicy, AllocationFailuresLeaveNoEntry) {
  for (uint64_t failing : {1, 2}) {
    SCOPED_TRACE(failing);
    PolicyMachine pm;
    size_t baseline = pm.m.Mem().Outstanding().size();
    emu::FaultPlan plan;
    // failNth counts from the machine's first request, so those already made are added: after 10
    // requests, failing = 2 hits the twelfth.
    plan.failNth = pm.m.Mem().RequestCount() + failing;
    pm.m.Mem().SetFaultPlan(plan);
    DevicePath gpu = Gpu();
    EXPECT_EQ(pm.Set(gpu, 1), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pm.m.Mem().Outstanding().size(), baseline);
    EXPECT_EQ(pm.Get(gpu), std::optional<UINT32>(0));
  }
}

TEST(ResetRequest, SetsTheFlagOnce) {
  EngineMachine em;
  em.Bind();
  RESET_REQUEST_PROTOCOL *reset = ResetRequestInterface();
  EXPECT_EQ(reset->Revision, 1u);
  // Checked before any request, so the true value below can only come from the RequestReset call.
  EXPECT_FALSE(ResetRequested());
  EXPECT_EQ(reset->RequestReset(reset), EFI_SUCCESS);
  EXPECT_TRUE(ResetRequested());
  // A repeated request also succeeds and leaves the flag set rather than toggling it.
  EXPECT_EQ(reset->RequestReset(reset), EFI_SUCCESS);
  EXPECT_TRUE(ResetRequested());
}

}  // namespace
