// USB host controller preparation: discovery, the xHCI hand-off, the reserved memory and its
// layout, one-block sharing, DMA mapping through the IOMMU, EHCI buffers and the final SMI, on
// machines whose xHCI and EHCI controllers are register models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_select/connection/usb_prepare.h"
#include "emulator/description/machine_description.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/platform/iommu.h"
#include "emulator/platform/smm.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_stack.h"
#include "engine_fixture.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/vendor_guids.h"

namespace {

using enginetest::EngineMachine;
using nlohmann::ordered_json;

// A bound machine from a description: its PCI functions enumerated (no drivers started on them).
struct PrepMachine : EngineMachine {
  explicit PrepMachine(const std::string &json, emu::MachineConfig cfg = {}) : EngineMachine(std::move(cfg)) {
    Bind();
    emu::desc::ApplyMachineDescription(emu::desc::ParseMachineDescription(json, "usb.json", "."), m);
    UINTN n = 0;
    EFI_HANDLE *roots = nullptr;
    m.BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gEfiPciRootBridgeIoProtocolGuid),
                                         nullptr, &n, &roots);
    EFI_DEVICE_PATH_PROTOCOL *none = nullptr;
    for (UINTN i = 0; i < n; i++) m.BootServices()->ConnectController(roots[i], nullptr, none, FALSE);
    m.BootServices()->FreePool(roots);
  }
  emu::UsbStack &Stack() { return *emu::FindUsbStack(m); }
  ordered_json State() { return emu::UsbPreparationState(Stack()); }
  emu::UsbHostController &Controller(size_t i) { return *m.Ext<emu::UsbDrivers>().controllers.at(i); }
  const USB_XHCI_RECORD &XhciRecord(size_t i) {
    VOID **area = nullptr;
    std::memcpy(&area, Stack().hostData.data() + USB_HOST_XHCI_AREA, 8);
    return *static_cast<const USB_XHCI_RECORD *>(area[i]);
  }
  VOID *XhciPointer(size_t i) {
    VOID **area = nullptr;
    std::memcpy(&area, Stack().hostData.data() + USB_HOST_XHCI_AREA, 8);
    return area == nullptr ? nullptr : area[i];
  }
  uint32_t HostU32(size_t offset) {
    uint32_t v;
    std::memcpy(&v, Stack().hostData.data() + offset, 4);
    return v;
  }
  bool HasReservedMemory(size_t i) {
    void *p = nullptr;
    EFI_HANDLE h = emu::FindPciIoDevice(m, 0, Controller(i).config.device, 0)->handle;
    return !EFI_ERROR(m.BootServices()->HandleProtocol(h, const_cast<EFI_GUID *>(&gUsbReservedMemoryProtocolGuid), &p));
  }
};

std::string Machine(const std::string &pci, const std::string &stack, const std::string &extra = "") {
  return R"({"pci_root_bridges": [{}], "pci": [)" + pci + R"(], "platform": {"usb_stack": {)" + stack + "}" + extra +
         "}}";
}
std::string Xhci(int device, const std::string &fields = "") {
  return R"({"kind": "usb_host", "device": )" + std::to_string(device) + R"(, "controller": "xhci")" +
         (fields.empty() ? "" : ", " + fields) + "}";
}

TEST(UsbPrepare, PagesFollowSlotsContextSizeScratchpadsAndPageSize) {
  struct Case {
    const char *fields;
    uint64_t pages;
  };
  const Case cases[] = {
      {R"("max_slots": 32, "context_size": 32, "scratchpads": 0, "page_size": 1)", 279},
      {R"("max_slots": 64, "context_size": 64, "scratchpads": 35, "page_size": 1)", 603},
      {R"("max_slots": 255, "context_size": 64, "scratchpads": 1023, "page_size": 2)", 4286},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fields);
    PrepMachine pm(Machine(Xhci(0x14, c.fields), R"("xhci": true)"));
    UsbHostPrepareStep();
    ASSERT_NE(pm.XhciPointer(0), nullptr);
    const USB_XHCI_RECORD &r = pm.XhciRecord(0);
    EXPECT_EQ(r.MemoryPages, c.pages);
    ASSERT_NE(r.MemoryBase, 0u);
    EXPECT_LT(r.MemoryBase + r.MemoryPages * 4096, 1ull << 32);
    const uint64_t slots = r.HcsParams1 & 0xFF;
    const uint64_t s = ((r.HcsParams2 >> 21) & 0x1F) * 32 + ((r.HcsParams2 >> 27) & 0x1F);
    // The scratchpad array after the contexts, its entries one PAGESIZE apart after it, entry 0
    // of the device context array pointing at it.
    const uint64_t arrayOffset = ((slots + 25) * 0x400 + r.ContextSize * slots * 32 + slots * 0x8000 + 4095) / 4096 * 4096;
    // No scratchpads: no array, entry 0 stays 0 (the array would start right past the range).
    EXPECT_EQ(r.ScratchpadArray, s == 0 ? 0 : r.MemoryBase + arrayOffset);
    EXPECT_EQ(*reinterpret_cast<const uint64_t *>(r.MemoryBase), r.ScratchpadArray);
    const auto *array = reinterpret_cast<const uint64_t *>(r.ScratchpadArray);
    const uint64_t buffers = r.MemoryBase + (arrayOffset + s * 8 + 4095) / 4096 * 4096;
    if (s != 0) {
      EXPECT_EQ(array[0], buffers);
      EXPECT_EQ(array[s - 1], buffers + (s - 1) * r.PageSize * 4096);
      EXPECT_LE(array[s - 1] + r.PageSize * 4096, r.MemoryBase + r.MemoryPages * 4096);
    }
    EXPECT_EQ(r.WorkArea3, r.MemoryBase + 0x940);
    EXPECT_EQ(r.WorkArea0, r.MemoryBase + 0x6400);
    EXPECT_EQ(r.WorkArea1, r.WorkArea0 + slots * 0x400);
    EXPECT_EQ(r.WorkArea2, r.WorkArea1 + slots * 0x8000);
    EXPECT_EQ(r.MemoryDeviceAddress, r.MemoryBase);
    EXPECT_TRUE(pm.HasReservedMemory(0));
  }
}

TEST(UsbPrepare, HandOffClearsSemaphoresAndSmiEnablesOnly) {
  PrepMachine pm(Machine(Xhci(0x14, R"("legacy_support": {"bios_owned": true, "smi_enables": "0xE011"})"), "\"xhci\": true"));
  emu::XhciRegisters &x = *pm.Controller(0).xhci;
  const uint32_t legacy = x.LegacyOffset();
  ASSERT_NE(legacy, 0u);
  // Status bits set by hardware before the step: 29 and 31.
  x.space[legacy + 7] = 0xA0;
  UsbHostPrepareStep();
  EXPECT_EQ(x.Dword(legacy) & 0x01010000u, 0u);            // both semaphores clear
  EXPECT_EQ(x.Dword(legacy) & 0xFFFF, 0x0401u);              // ID 1 and its next pointer kept
  EXPECT_EQ(x.Dword(legacy + 4) & 0xE011u, 0xC010u);          // enables 0 and 13 cleared, 4, 14, 15 kept
  EXPECT_EQ(x.Dword(legacy + 4) & 0xE0000000u, 0u);          // status bits read as 1 were written back as 1
  EXPECT_EQ(pm.XhciRecord(0).LegacySupportOffset, legacy);
}

TEST(UsbPrepare, CapabilityWalkSortsProtocolsAndNotesDebug) {
  // USB 2, USB 3.0, 3.1 and 3.2, a debug capability; then a dump with an unknown ID in the chain
  // and no legacy support.
  PrepMachine pm(Machine(Xhci(0x14, R"("protocols": [{"major": 2, "ports": 2}, {"major": 3, "ports": 2},
      {"major": 3, "minor": 16, "ports": 1}, {"major": 3, "minor": 32, "ports": 1}], "debug_capability": true)"),
                         "\"xhci\": true"));
  UsbHostPrepareStep();
  const USB_XHCI_RECORD &r = pm.XhciRecord(0);
  EXPECT_EQ(r.LegacySupportOffset, 0x8000u);
  EXPECT_EQ(r.Usb2Protocol[0] >> 24, 2u);
  EXPECT_EQ(r.Usb30Protocol[0] >> 16, 0x0300u);
  ASSERT_EQ(r.ProtocolCount, 2);
  ASSERT_NE(r.ProtocolArray, nullptr);
  EXPECT_EQ(r.ProtocolArray[0] >> 16, 0x0310u);
  EXPECT_EQ(r.ProtocolArray[3] >> 16, 0x0320u);
  EXPECT_EQ(r.ProtocolArray[2], 5u | (1u << 8));  // its third dword: port 5, one port
  EXPECT_EQ(r.ProtocolArray[5], 6u | (1u << 8));
  EXPECT_EQ(r.DebugOffset, 0x8000u + 5 * 16);

  // A dump: capabilities at 0x40 (ID 0xC0, unknown), 0x50 (USB 3.1), nothing else.
  std::vector<uint8_t> dump(0x60, 0);
  dump[0] = 0x20;                                      // CAPLENGTH
  dump[4] = 8;                                         // MaxSlots
  dump[0x12] = 0x10;                                   // xECP 0x10 dwords = 0x40
  dump[0x28] = 1;                                      // PAGESIZE (operational 0x20 + 8)
  dump[0x40] = 0xC0, dump[0x41] = 4;                   // unknown ID, next 16 bytes on
  dump[0x50] = 2, dump[0x52] = 0x10, dump[0x53] = 3;  // USB 3.1, last
  std::string hex;
  for (uint8_t b : dump) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
  PrepMachine dumped(Machine(Xhci(0x14, "\"registers\": \"" + hex + "\""), "\"xhci\": true"));
  UsbHostPrepareStep();
  const USB_XHCI_RECORD &d = dumped.XhciRecord(0);
  EXPECT_EQ(d.LegacySupportOffset, 0u);
  EXPECT_EQ(d.CapLength, 0x20);
  EXPECT_EQ(d.OperationalBase & 0x7F, 0x20u);
  EXPECT_EQ(d.ProtocolCount, 1);
  EXPECT_EQ(d.Usb2Protocol[0], 0u);
}

TEST(UsbPrepare, BadRegisterRepliesSkipTheController) {
  // Each dump leaves controller 0x14 unprepared; controller 0x15 (a plain model) still is.
  auto dumpOf = [](std::vector<std::pair<size_t, uint8_t>> bytes) {
    std::vector<uint8_t> d(0x40, 0);
    d[0] = 0x20, d[4] = 8, d[0x28] = 1;
    for (auto [at, v] : bytes) d[at] = v;
    std::string hex;
    for (uint8_t b : d) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    return hex;
  };
  struct Case {
    const char *what;
    std::string dump;
  };
  const Case cases[] = {
      {"CAPLENGTH past the BAR: PAGESIZE out of reach", dumpOf({{0, 0xFF}, {1, 0xFF}})},
      {"MaxSlots 0", dumpOf({{4, 0}})},
      {"PAGESIZE 0", dumpOf({{0x28, 0}})},
      {"PAGESIZE with two bits", dumpOf({{0x28, 3}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PrepMachine pm(Machine(Xhci(0x14, "\"registers\": \"" + c.dump + "\"") + "," + Xhci(0x15), "\"xhci\": true"));
    UsbHostPrepareStep();
    EXPECT_EQ(pm.HostU32(USB_HOST_XHCI_COUNT), 2u);
    EXPECT_EQ(pm.XhciPointer(0), nullptr);
    EXPECT_NE(pm.XhciPointer(1), nullptr);
    EXPECT_FALSE(pm.HasReservedMemory(0));
  }
  // A capability chain that runs to the end of BAR 0: the walk stops there.
  std::vector<std::pair<size_t, uint8_t>> chain = {{0x12, 0xFF}, {0x13, 0x3F}};  // xECP 0xFFFC
  PrepMachine pm(Machine(Xhci(0x14, "\"registers\": \"" + dumpOf(chain) + "\""), "\"xhci\": true"));
  pm.Controller(0).xhci->space[0xFFFC] = 2;  // a USB 2 capability whose next pointer leaves the BAR
  pm.Controller(0).xhci->space[0xFFFD] = 0xFF;
  pm.Controller(0).xhci->space[0xFFFF] = 2;
  UsbHostPrepareStep();
  ASSERT_NE(pm.XhciPointer(0), nullptr);
  EXPECT_EQ(pm.XhciRecord(0).Usb2Protocol[0] & 0xFF, 2u);
  EXPECT_EQ(pm.XhciRecord(0).Usb2Protocol[1], 0u);  // the dwords past the BAR's end are not read
}

TEST(UsbPrepare, FailingAttributesAndMissingSharedDataSkip) {
  {
    PrepMachine pm(Machine(Xhci(0x14) + "," + Xhci(0x15), R"("xhci": true)"));
    const_cast<emu::PciFunctionSpec *>(pm.Controller(0).pci)->config.attributesStatus = EFI_DEVICE_ERROR;
    UsbHostPrepareStep();
    EXPECT_EQ(pm.XhciPointer(0), nullptr);
    EXPECT_NE(pm.XhciPointer(1), nullptr);
  }
  {
    // No host controller data: the step does nothing at all.
    PrepMachine pm(Machine(Xhci(0x14), R"("xhci": true)"));
    std::memset(pm.Stack().stackData.data() + USB_STACK_HOST_DATA, 0, 8);
    UsbHostPrepareStep();
    EXPECT_EQ(pm.Stack().preparationDoneSignals, 0u);
    EXPECT_TRUE(emu::Smis(pm.m).empty());
    EXPECT_FALSE(pm.HasReservedMemory(0));
  }
}

TEST(UsbPrepare, MoreThanTwentyOneArrayProtocolsStopAtTheArray) {
  std::string protocols;
  for (int i = 0; i < 23; i++) protocols += std::string(i ? "," : "") + R"({"major": 3, "minor": 1, "ports": 1})";
  PrepMachine pm(Machine(Xhci(0x14, "\"protocols\": [" + protocols + "]"), "\"xhci\": true"));
  UsbHostPrepareStep();
  const USB_XHCI_RECORD &r = pm.XhciRecord(0);
  EXPECT_EQ(r.ProtocolCount, 21);
  // The 21st entry holds the 21st capability; the area after the array (the next record's
  // pointers or EHCI part) is untouched.
  EXPECT_EQ(r.ProtocolArray[20 * 3] >> 16, 0x0301u);
}

TEST(UsbPrepare, OneBlockWithAPageCountServesControllersInOrder) {
  // The first controller needs 279 pages, the second (one slot) 15. A page count below the
  // first need, or equal to it, serves only the second; 290 serves the first and leaves 11, too
  // few for the second; 300 serves both; 0xFFFFFFFF pages cannot be had: nobody.
  struct Case {
    unsigned pcd;
    bool first, second;
  };
  const Case cases[] = {
      {200, false, true}, {279, false, true}, {290, true, false}, {300, true, true}, {0xFFFFFFFF, false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pcd);
    const std::string pcd = R"(, "pcds": [{"token": 107, "space": "A13D1E82-21B8-4204-92BB-373AFB01C6AC", "type": "u32", "value": )" +
                            std::to_string(c.pcd) + "}]";
    std::string json = Machine(Xhci(0x14) + "," + Xhci(0x15, R"("max_slots": 1)"), R"("xhci_one_block": true)");
    json.insert(json.size() - 1, pcd);
    PrepMachine pm(json);
    UsbHostPrepareStep();
    const USB_XHCI_RECORD &a = pm.XhciRecord(0), &b = pm.XhciRecord(1);
    EXPECT_EQ(a.MemoryBase != 0, c.first);
    EXPECT_EQ(b.MemoryBase != 0, c.second);
    if (c.pcd != 0xFFFFFFFF) {  // a block that could not be had hands out nothing, sizes stay
      EXPECT_EQ(a.MemoryPages, c.first ? 279u : 0u);
      EXPECT_EQ(b.MemoryPages, c.second ? 15u : 0u);
    }
    if (c.first && c.second) {
      EXPECT_EQ(b.MemoryBase, a.MemoryBase + 279 * 4096);
    }
    EXPECT_EQ(pm.HasReservedMemory(0), c.first);
    EXPECT_EQ(pm.HasReservedMemory(1), c.second);
  }
  // Without a page count the block is the total and both are served back to back.
  PrepMachine pm(Machine(Xhci(0x14) + "," + Xhci(0x15), R"("xhci_one_block": true)"));
  UsbHostPrepareStep();
  EXPECT_EQ(pm.XhciRecord(1).MemoryBase, pm.XhciRecord(0).MemoryBase + 279 * 4096);
}

TEST(UsbPrepare, AreaWithAPageCountHoldsEveryRecord) {
  // 21 xHCI controllers need 16,800 bytes, more than the fixed 0x4000: all records are written.
  std::string pci;
  for (int i = 0; i < 21; i++) pci += std::string(i ? "," : "") + Xhci(i + 1, R"("max_slots": 1)");
  std::string json = Machine(pci, R"("xhci_one_block": true)");
  json.insert(json.size() - 1,
              R"(, "pcds": [{"token": 107, "space": "A13D1E82-21B8-4204-92BB-373AFB01C6AC", "type": "u32", "value": 1}])");
  PrepMachine pm(json);
  UsbHostPrepareStep();
  ASSERT_EQ(pm.HostU32(USB_HOST_XHCI_COUNT), 21u);
  for (size_t i = 0; i < 21; i++) EXPECT_NE(pm.XhciPointer(i), nullptr) << i;
  EXPECT_EQ(pm.XhciRecord(20).MemoryBase, 0u);  // one page serves nobody
}

TEST(UsbPrepare, IommuMapsTheRangeAndTheControllerRunsOnDeviceAddresses) {
  const std::string pcd73 =
      R"(, "pcds": [{"token": 73, "space": "A13D1E82-21B8-4204-92BB-373AFB01C6AC", "type": "bool", "value": true}])";
  for (bool iommu : {true, false}) {
    SCOPED_TRACE(iommu);
    std::string json = Machine(Xhci(0x14, R"("scratchpads": 4)"), R"("xhci": true)", iommu ? R"(, "iommu": {})" : "");
    json.insert(json.size() - 1, pcd73);
    PrepMachine pm(json);
    UsbHostPrepareStep();
    const USB_XHCI_RECORD &r = pm.XhciRecord(0);
    uint32_t flags;
    std::memcpy(&flags, pm.Stack().stackData.data(), 4);
    EXPECT_EQ((flags & USB_STACK_FLAG_XHCI_DMA_MAP) != 0, iommu);
    EXPECT_EQ(r.Mapping != nullptr, iommu);
    EXPECT_EQ(r.MemoryDeviceAddress != r.MemoryBase, iommu);
    const uint64_t shift = r.MemoryDeviceAddress - r.MemoryBase;
    EXPECT_EQ(*reinterpret_cast<const uint64_t *>(r.MemoryBase), r.ScratchpadArray);
    const auto *array = reinterpret_cast<const uint64_t *>(r.ScratchpadArray - shift);
    EXPECT_GE(array[0], r.MemoryDeviceAddress);
    EXPECT_LT(array[3], r.MemoryDeviceAddress + r.MemoryPages * 4096);
    // The controller runs on the range: its driver programs DCBAAP and sets Run/Stop.
    EXPECT_EQ(pm.m.BootServices()->ConnectController(emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle, nullptr,
                                                     nullptr, FALSE),
              EFI_SUCCESS);
    const emu::XhciBringUp &up = pm.Controller(0).bringUp;
    EXPECT_TRUE(up.reservedMemory);
    EXPECT_TRUE(up.running) << up.failure;
    EXPECT_EQ(up.dcbaap, r.MemoryDeviceAddress);
  }
}

TEST(UsbPrepare, ControllerRefusesToRunWithoutItsScratchpads) {
  // The range published, but DCBAA entry 0 broken afterwards: the driver's start fails with HCE.
  PrepMachine pm(Machine(Xhci(0x14, R"("scratchpads": 2)"), R"("xhci": true)"));
  UsbHostPrepareStep();
  const USB_XHCI_RECORD &r = pm.XhciRecord(0);
  *reinterpret_cast<uint64_t *>(r.ScratchpadArray + 8) = r.MemoryBase + 100;  // not page-aligned
  EXPECT_EQ(pm.m.BootServices()->ConnectController(emu::FindPciIoDevice(pm.m, 0, 0x14, 0)->handle, nullptr, nullptr,
                                                   FALSE),
            EFI_NOT_FOUND);
  EXPECT_TRUE(pm.Controller(0).xhci->HostControllerError());
  EXPECT_NE(pm.Controller(0).bringUp.failure.find("scratchpad buffer 1"), std::string::npos);
}

TEST(UsbPrepare, DiscoveryRulesAndHandleListLimits) {
  // A bridge at 0x1C with an xHCI behind it; an EHCI; 0x6C9 bit 10 and the EHCI gate decide.
  const std::string pci = Xhci(0x14) + R"(,{"kind": "function", "device": "0x1C", "class": "0x06", "sub_class": "0x04",
      "bridge": true, "secondary_bus": 1},{"kind": "usb_host", "bus": 1, "device": 0, "controller": "xhci"},
      {"kind": "usb_host", "device": "0x1A", "controller": "ehci"})";
  struct Case {
    const char *stack;
    uint32_t xhci, ehci;
  };
  const Case cases[] = {{R"("xhci": true)", 1, 1},
                        {R"("behind_bridges": true)", 2, 1},
                        {R"("ehci": false)", 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stack);
    PrepMachine pm(Machine(pci, c.stack));
    UsbHostPrepareStep();
    EXPECT_EQ(pm.HostU32(USB_HOST_XHCI_COUNT), c.xhci);
    EXPECT_EQ(pm.HostU32(USB_HOST_EHCI_COUNT), c.ehci);
    const ordered_json s = pm.State();
    EXPECT_EQ(s["xhci"].size(), c.xhci);
    EXPECT_EQ(s["ehci"].size(), c.ehci);
    if (c.ehci != 0) {
      EXPECT_EQ(s["ehci"][0]["path"], "PciRoot(0x0)/Pci(0x1A,0x0)");
      EXPECT_NE(s["ehci"][0]["buffer"], 0);
    }
  }
  // 51 xHCI functions over two root bridges' buses: 50 prepared.
  std::string many;
  for (int i = 0; i < 51; i++)
    many += std::string(i ? "," : "") + R"({"kind": "usb_host", "controller": "xhci", "max_slots": 1, "bus": )" +
            std::to_string(i / 26) + ", \"device\": " + std::to_string(i % 26 + 1) + "}";
  std::string twoRoots = Machine(many, R"("xhci": true)");
  twoRoots.replace(twoRoots.find("[{}]"), 4, R"([{"uid": 0, "bus_last": 0}, {"uid": 1, "bus_first": 1, "bus_last": 1}])");
  PrepMachine pm(twoRoots);
  UsbHostPrepareStep();
  EXPECT_EQ(pm.HostU32(USB_HOST_XHCI_COUNT), 50u);
  EXPECT_NE(pm.XhciPointer(49), nullptr);
}

TEST(UsbPrepare, EhciBuffersFromOneBlockOrTheirOwn) {
  const std::string pci = R"({"kind": "usb_host", "device": "0x1A", "controller": "ehci"},
      {"kind": "usb_host", "device": "0x1D", "controller": "ehci"})";
  for (bool oneBlock : {true, false}) {
    SCOPED_TRACE(oneBlock);
    PrepMachine pm(Machine(pci, oneBlock ? R"("ehci_one_block": true)" : R"("ehci": true)"));
    UsbHostPrepareStep();
    const ordered_json s = pm.State();
    ASSERT_EQ(s["ehci"].size(), 2u);
    const uint64_t a = s["ehci"][0]["buffer"], b = s["ehci"][1]["buffer"];
    if (oneBlock) {
      EXPECT_EQ(b, a + 33 * 4096);
    }
    EXPECT_EQ(a % 4096, 0u);
    EXPECT_EQ(s["ehci"][0]["vendor_id"], 0x8086);
  }
}

TEST(UsbPrepare, FinalSmiConditions) {
  // The SMI needs SMM legacy support, memory of the runtime, and the SMM code ready (its byte,
  // the host data byte and pointer); boot-services memory also publishes no range.
  struct Case {
    const char *stack;
    bool smi, published;
  };
  const Case cases[] = {
      {R"("smi_command": 66)", true, true},
      {R"("smm_legacy": false)", false, true},
      {R"("smm_ready": false)", false, true},
      {R"("boot_services_memory": true)", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stack);
    PrepMachine pm(Machine(Xhci(0x14), c.stack));
    UsbHostPrepareStep();
    const auto &smis = emu::Smis(pm.m);
    ASSERT_EQ(smis.size(), c.smi ? 1u : 0u);
    EXPECT_EQ(pm.HasReservedMemory(0), c.published);
    EXPECT_EQ(pm.Stack().preparationDoneSignals, 1u);
    if (!c.smi) continue;
    EXPECT_EQ(smis[0].command, 66);
    EXPECT_EQ(smis[0].data, 1);
    EXPECT_EQ(smis[0].handler, "usb");
    EXPECT_EQ(smis[0].took["request"], "36000002" + std::string(54, '0'));
    EXPECT_EQ(smis[0].took["xhci"].size(), 1u);
  }
  // The request goes through the pointer at host data 0: without it, no SMI even though the
  // pointer at 8 and the ready bytes are there.
  {
    PrepMachine pm(Machine(Xhci(0x14), R"("xhci": true)"));
    std::memset(pm.Stack().hostData.data() + USB_HOST_REQUEST, 0, 8);
    UsbHostPrepareStep();
    EXPECT_TRUE(emu::Smis(pm.m).empty());
  }
  // Boot-services memory: the range is boot-services data.
  {
    PrepMachine pm(Machine(Xhci(0x14), R"("boot_services_memory": true)"));
    UsbHostPrepareStep();
    const uint64_t base = pm.XhciRecord(0).MemoryBase;
    bool found = false;
    for (const emu::AllocationRecord &a : pm.m.Mem().Outstanding())
      if (a.address == base) found = a.type == EfiBootServicesData;
    EXPECT_TRUE(found);
  }
  // No SMM control: everything prepared, no SMI.
  PrepMachine none(Machine(Xhci(0x14), R"("xhci": true)", R"(, "smm": {"control": false})"));
  UsbHostPrepareStep();
  EXPECT_TRUE(emu::Smis(none.m).empty());
  EXPECT_TRUE(none.HasReservedMemory(0));
}

TEST(UsbPrepare, EachAllocationFailedInTurnSkipsAndLeaksNothingElse) {
  const std::string json = Machine(Xhci(0x14, R"("scratchpads": 2)") + "," + Xhci(0x15) +
                                       R"(,{"kind": "usb_host", "device": "0x1A", "controller": "ehci"})",
                                   R"("xhci": true)");
  uint64_t requests = 0;
  {
    PrepMachine pm(json);
    const uint64_t before = pm.m.Mem().RequestCount();
    UsbHostPrepareStep();
    requests = pm.m.Mem().RequestCount() - before;
  }
  ASSERT_GT(requests, 3u);
  for (uint64_t n = 1; n <= requests; n++) {
    SCOPED_TRACE(n);
    PrepMachine pm(json);
    emu::FaultPlan plan;
    plan.failNth = pm.m.Mem().RequestCount() + n;
    pm.m.Mem().SetFaultPlan(plan);
    UsbHostPrepareStep();
    EXPECT_EQ(pm.m.Mem().Failed().size(), 1u);
    EXPECT_EQ(pm.Stack().preparationDoneSignals, 1u);
    // What stays is the area, the ranges and the interfaces the records and handles point to.
    for (const emu::AllocationRecord &a : pm.m.Mem().Outstanding())
      EXPECT_TRUE(a.type == EfiRuntimeServicesData) << a.service;
  }
}

}  // namespace
