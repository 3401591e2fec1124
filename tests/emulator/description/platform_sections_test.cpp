// The "platform" object of a machine description: each service's section switches its model on
// with what the description says, refuses what it cannot take with the JSON path, and a service
// absent from "platform" is not installed.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emulator/description/machine_description.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/authentication_log.h"
#include "emulator/usb/usb_stack.h"
#include "emulator/platform/s3_save.h"
#include "emulator/platform/step_hook.h"
#include "uefi/acpi/fpdt.h"
#include "uefi/capsule.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/acpi_s3_save.h"
#include "uefi/protocol/boot_flow_step_hook.h"
#include "uefi/protocol/device_connection_list.h"
#include "uefi/protocol/platform_setup.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

// Asks the machine's own boot services, so it sees what firmware code would see. The interface
// pointer is thrown away: the answer says only that at least one instance of the protocol exists.
// The const_cast is there because LocateProtocol takes a non-const GUID pointer.
bool Installed(emu::Machine &m, const EFI_GUID &protocol) {
  void *iface = nullptr;
  return m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&protocol), nullptr, &iface) == EFI_SUCCESS;
}

// Collects the capsule headers in HOB list order, which lets the tests match them by index to the
// "capsules" array. The returned pointers are borrowed from the memory the HOBs refer to, so use
// them only while the machine is alive. An empty vector means the list holds no capsule HOB.
std::vector<const EFI_CAPSULE_HEADER *> CapsulesOf(emu::Machine &m) {
  std::vector<const EFI_CAPSULE_HEADER *> out;
  // HOBs vary in size and lie back to back, so each step advances by the current HOB's own
  // HobLength. The walk has no other bound than the end-of-list HOB, so the list must carry one
  // and every length must be right. A capsule HOB holds just an address, which is used directly as
  // a host pointer.
  for (auto *hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(m.Hobs().Build());
       hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(hob) + hob->HobLength))
    if (hob->HobType == EFI_HOB_TYPE_UEFI_CAPSULE)
      out.push_back(reinterpret_cast<const EFI_CAPSULE_HEADER *>(
          reinterpret_cast<const EFI_HOB_UEFI_CAPSULE *>(hob)->BaseAddress));
  return out;
}

TEST(PlatformSections, EachServiceReachesTheMachineAsDescribed) {
  // "CapsuleUpdateData" is described as a variable because the capsules depend on its being in the
  // store; a value of 0 is enough. The counts string is 4 bytes plus 12 zero bytes, the full
  // 16-byte record. The two capsules cover both ways to write flags, names joined by "|" and a
  // plain number.
  auto d = ParseMachineDescription(R"J({"variables": [{"name": "CapsuleUpdateData",
      "guid": "711C703F-C285-4B10-A3B0-36ECBD3C8BE2", "attributes": "NV|BS|RT", "u64": 0}],
      "platform": {
      "step_hook": {},
      "authentication_log": {},
      "usb_stack": {"counts": "02 01 00 03 000000000000000000000000", "counts_status": "success",
                    "device_list": ["11111111111111111111111111111111", "22222222222222222222222222222222"],
                    "connection_state": {"mode": 2}},
      "capsules": [{"guid": "6dcbd5ed-e82d-4c44-bda1-7194199ad92a", "flags": "persist_across_reset|initiate_reset",
                    "hex": "a1a2a3"},
                   {"guid": "global", "flags": 131072}]}})J",
                                   "t.json", ".");
  emu::Machine m;
  ApplyMachineDescription(d, m);

  // An empty object is enough to switch the step hook on; it is the presence of the key that
  // counts.
  EXPECT_TRUE(Installed(m, gBootFlowStepHookGuid));
  ASSERT_NE(emu::FindStepHook(m), nullptr);
  EXPECT_NE(emu::FindAuthenticationLog(m), nullptr);

  // Fatal assertions guard the lookups, since the pointers they fill are dereferenced right after.
  ASSERT_TRUE(Installed(m, gDeviceConnectionListProtocolGuid));
  DEVICE_CONNECTION_LIST_PROTOCOL *list = nullptr;
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gDeviceConnectionListProtocolGuid, nullptr, (void **)&list), EFI_SUCCESS);
  DEVICE_CONNECTION_COUNTS counts{};
  EXPECT_EQ(list->CountsGet(list, &counts), EFI_SUCCESS);
  // The fields follow the bytes of the described record "02 01 00 03": Count0 is byte 0, Count1 is
  // byte 1 and Count3 is byte 3.
  EXPECT_EQ(counts.Count0, 2);
  EXPECT_EQ(counts.Count1, 1);
  EXPECT_EQ(counts.Count3, 3);
  // Room for exactly the two described records. Each record repeats one byte value, so the first
  // byte of each slot shows that it arrived in order: 0x11 at offset 0 and 0x22 one entry size
  // later.
  uint8_t entries[2 * DEVICE_CONNECTION_LIST_ENTRY_SIZE] = {};
  UINT8 count = 2;
  EXPECT_EQ(list->DeviceList(entries, &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(entries[0], 0x11);
  EXPECT_EQ(entries[DEVICE_CONNECTION_LIST_ENTRY_SIZE], 0x22);
  USB_CONNECTION_STATE_PROTOCOL *state = nullptr;
  // The connection state is a protocol of its own, although the same "usb_stack" section describes
  // it.
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gUsbConnectionStateProtocolGuid, nullptr, (void **)&state), EFI_SUCCESS);
  EXPECT_EQ(state->State[USB_CONNECTION_STATE_MODE], 2);
  // The description gives only "mode", so this 1 is a default and not something read from the
  // JSON.
  EXPECT_EQ(state->State[USB_CONNECTION_STATE_ENABLE], 1);

  // The capsule HOBs are there once the run has seen "CapsuleUpdateData" in the store.
  m.Run();
  // Collected only after the run, and the size is asserted before the elements are indexed.
  const auto capsules = CapsulesOf(m);
  ASSERT_EQ(capsules.size(), 2u);
  EXPECT_EQ(capsules[0]->Flags, uint32_t{CAPSULE_FLAGS_PERSIST_ACROSS_RESET | CAPSULE_FLAGS_INITIATE_RESET});
  // CapsuleImageSize counts the header as well as the body. The hex "a1a2a3" adds 3 bytes, and the
  // last of them, 0xa3, lies at header size + 2.
  EXPECT_EQ(capsules[0]->CapsuleImageSize, sizeof(EFI_CAPSULE_HEADER) + 3);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(capsules[0])[sizeof(EFI_CAPSULE_HEADER) + 2], 0xa3);
  EXPECT_TRUE(GuidEqual(capsules[1]->CapsuleGuid, gEfiGlobalVariableGuid));
  // The description wrote this flag as 131072, which is 0x20000, the bit for populating the system
  // table.
  EXPECT_EQ(capsules[1]->Flags, uint32_t{CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE});
  // A capsule described without a body is still valid and consists of its header alone.
  EXPECT_EQ(capsules[1]->CapsuleImageSize, sizeof(EFI_CAPSULE_HEADER));
}

TEST(PlatformSections, CapsulesReachTheHobListOnlyWhileTheirUpdateVariableExists) {
  // Neither description defines "CapsuleUpdateData", so no capsule HOB may appear in either mode.
  // Asking for "flash-update" does not change that: after the run the HOB list reports a
  // full-configuration boot, the same as when that mode was requested.
  for (const char *bootMode : {"flash-update", "full-configuration"}) {
    // The first piece is wrapped in std::string because two C string pointers cannot be joined
    // with +.
    auto d = ParseMachineDescription(std::string(R"J({"boot_mode": ")J") + bootMode + R"J(", "platform": {
        "capsules": [{"guid": "global", "flags": "populate_system_table"}]}})J",
                                     "t.json", ".");
    emu::Machine m;
    ApplyMachineDescription(d, m);
    m.Run();
    EXPECT_TRUE(CapsulesOf(m).empty()) << bootMode;
    EXPECT_EQ(m.Hobs().BootMode(), uint32_t{BOOT_WITH_FULL_CONFIGURATION}) << bootMode;
  }
}

TEST(PlatformSections, S3SaveAndTheBootPerformanceRecord) {
  auto d = ParseMachineDescription(R"J({"platform": {"acpi_s3_save": {"legacy_memory_size": "0x10000"},
                                                    "boot_performance": {"tsc_multiplier": 250000}}})J",
                                   "t.json", ".");
  emu::Machine m;
  ApplyMachineDescription(d, m);
  EFI_ACPI_S3_SAVE_PROTOCOL *s3 = nullptr;
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gAcpiS3SaveProtocolGuid, nullptr, (void **)&s3), EFI_SUCCESS);
  UINTN size = 0;
  EXPECT_EQ(s3->GetLegacyMemorySize(s3, &size), EFI_SUCCESS);
  // The description gave the size as the string "0x10000", so this also covers hexadecimal text as
  // a number.
  EXPECT_EQ(size, 0x10000u);
  // The variable's data is not the record itself but the 8-byte address of it.
  std::optional<emu::Variable> record = m.GetVariable(u"FPDT_Volatile", gPlatformVariableGuid);
  ASSERT_TRUE(record.has_value());
  uint64_t address = 0;
  // The size must match exactly before the copy, or memcpy could read past the end of the data.
  // Copying the bytes also avoids assuming that the buffer is aligned for a uint64_t.
  ASSERT_EQ(record->data.size(), sizeof address);
  std::memcpy(&address, record->data.data(), sizeof address);
  // The address is valid in this process, so it can be cast and read directly while the machine
  // exists.
  EXPECT_EQ(reinterpret_cast<const PLATFORM_PERFORMANCE_RECORD *>(address)->TscMultiplier, 250000u);

  // The record without its variable.
  auto quiet = ParseMachineDescription(R"J({"platform": {"boot_performance": {"publish_variable": false}}})J",
                                       "t.json", ".");
  // A second machine is needed because the first one already has the variable in its store.
  emu::Machine m2;
  ApplyMachineDescription(quiet, m2);
  EXPECT_FALSE(m2.GetVariable(u"FPDT_Volatile", gPlatformVariableGuid).has_value());
}

TEST(PlatformSections, AServiceTheDescriptionLeavesOutIsNotInstalled) {
  // Both ways of leaving services out must act alike: no "platform" object at all, and one with no
  // fields.
  for (const char *json : {R"J({})J", R"J({"platform": {}})J"}) {
    auto d = ParseMachineDescription(json, "t.json", ".");
    emu::Machine m;
    ApplyMachineDescription(d, m);
    EXPECT_FALSE(Installed(m, gBootFlowStepHookGuid)) << json;
    EXPECT_FALSE(Installed(m, gDeviceConnectionListProtocolGuid)) << json;
    EXPECT_FALSE(Installed(m, gAcpiS3SaveProtocolGuid)) << json;
    EXPECT_FALSE(m.GetVariable(u"FPDT_Volatile", gPlatformVariableGuid).has_value()) << json;
    EXPECT_EQ(emu::FindStepHook(m), nullptr) << json;
    EXPECT_EQ(emu::FindAuthenticationLog(m), nullptr) << json;
    EXPECT_TRUE(CapsulesOf(m).empty()) << json;
  }
}

// Each case is one malformed description with the JSON path expected in the error, "$" being the
// root and "[0]" an array index. The path must match exactly, while the reason need only occur
// somewhere in the message, so a case can quote just its telling part.
TEST(PlatformSections, MalformedServicesAreRefusedWithTheirPath) {
  struct Case {
    std::string json;
    std::string path;
    std::string reason;
  } cases[] = {
      {R"J({"platform": []})J", "$.platform", "one field per platform service"},
      {R"J({"platform": {"step_hooks": {}}})J", "$.platform.step_hooks", "unknown field (known here: "},
      {R"J({"platform": {"step_hook": {"calls": 1}}})J", "$.platform.step_hook.calls", "unknown field"},
      {R"J({"platform": {"step_hook": true}})J", "$.platform.step_hook", "expected an object"},
      {R"J({"platform": {"authentication_log": {"x": 1}}})J", "$.platform.authentication_log.x", "unknown field"},
      {R"J({"platform": {"usb_stack": {"counts": "0102"}}})J", "$.platform.usb_stack.counts",
       "a record of 16 bytes, not 2"},
      {R"J({"platform": {"usb_stack": {"counts_status": "maybe"}}})J", "$.platform.usb_stack.counts_status",
       "unknown status \"maybe\""},
      {R"J({"platform": {"usb_stack": {"device_list": ["00"]}}})J", "$.platform.usb_stack.device_list[0]",
       "a record of 16 bytes, not 1"},
      {R"J({"platform": {"usb_stack": {"list": []}}})J", "$.platform.usb_stack.list", "unknown field"},
      {R"J({"platform": {"front_end": {"hotkey": 1}}})J", "$.platform.front_end.hotkey", ""},
      {R"J({"platform": {"usb_stack": {"connection_state": {"mode": 256}}}})J",
       "$.platform.usb_stack.connection_state.mode", ""},
      {R"J({"platform": {"usb_stack": {"connection_state": {"byte": 1}}}})J",
       "$.platform.usb_stack.connection_state.byte", "unknown field"},
      {R"J({"platform": {"capsules": {}}})J", "$.platform.capsules", "expected an array"},
      {R"J({"platform": {"capsules": [{"flags": 0}]}})J", "$.platform.capsules[0]", "guid"},
      {R"J({"platform": {"capsules": [{"guid": "global", "flags": "reset_now"}]}})J",
       "$.platform.capsules[0].flags", "unknown capsule flag \"reset_now\""},
      {R"J({"platform": {"capsules": [{"guid": "global", "hex": "00", "text": "a"}]}})J", "$.platform.capsules[0]",
       "one form only"},
      {R"J({"platform": {"capsules": [{"guid": "global", "body": "00"}]}})J", "$.platform.capsules[0].body",
       "unknown field"},
      {R"J({"platform": {"acpi_s3_save": {"legacy_memory_size": "4 GiB"}}})J",
       "$.platform.acpi_s3_save.legacy_memory_size", ""},
      {R"J({"platform": {"boot_performance": {"publish_variable": 1}}})J",
       "$.platform.boot_performance.publish_variable", ""},
      {R"J({"platform": {"boot_performance": {"signature": "FBPT"}}})J", "$.platform.boot_performance.signature",
       "unknown field"},
  };
  // Parsing alone must refuse these descriptions; no machine is created and nothing is applied.
  for (const auto &c : cases) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      // Reached only when the parser accepts the text. The failure is recorded without ending the
      // test, so the remaining cases still run.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << c.json << "\n  " << e.what();
    }
  }
}

// Every field a description may give is one registered section's; the reader knows no other.
TEST(DescriptionSections, EachFieldIsOneSectionsAndTheOrderPutsBusesBeforeTheirDevices) {
  // Services inside "platform" are registered under dotted paths such as "platform.step_hook", so
  // one flat list holds the order of top-level fields and services together.
  std::vector<std::string> paths;
  for (const emu::desc::Section *s : emu::desc::Sections()) paths.push_back(s->path);
  // Returns a section's position in the registered order. A missing path records a failure itself
  // and then yields the list size, so calling it with the result ignored works as a check that the
  // section exists.
  auto at = [&](const std::string &p) {
    for (size_t i = 0; i < paths.size(); i++)
      if (paths[i] == p) return i;
    ADD_FAILURE() << "no section " << p;
    return paths.size();
  };
  // Compares positions, not adjacency: other sections may stand between the two.
  EXPECT_LT(at("variable_dir"), at("variables"));  // loaded first, then the description's own variables
  EXPECT_LT(at("pci_root_bridges"), at("pci"));
  EXPECT_LT(at("pci"), at("disks"));               // USB device paths are claimed before the disks'
  EXPECT_LT(at("firmware_volumes"), at("platform.step_hook"));
  // Sections registered from model files nothing else names are linked in too.
  for (const char *p : {"platform.legacy_bios", "platform.authentication_log", "platform.usb_stack",
                        "platform.capsules", "network", "guid_hobs", "pcds", "boot_mode"})
    at(p);
}

}  // namespace
