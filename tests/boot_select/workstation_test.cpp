// The example workstation (machines/workstation.json) booted with the linked driver: after the
// boot option rebuild every record has the description and device name its device gives (named
// network cards, the loaders of two fixed disks, a named stick and a removable-media SATA drive
// known by their serial numbers, the built-in shell, French
// platform language with the English-only package), and steps 48 to 68 survive any one
// allocation failing there without keeping more than a clean run keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "boot_select/boot_options/boot_order.h"
#include "boot_select/boot_options/description.h"
#include "boot_select/boot_options/driver_strings.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/engine/boot_flow.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/step_hook.h"
#include "engine_fixture.h"
#include "foundation/services.h"
#include "support/disk_images.h"
#include "uefi/protocol/hii.h"

namespace {

std::string Narrow(const CHAR16 *s) { return s ? emu::Utf16ToUtf8(reinterpret_cast<const char16_t *>(s)) : "<none>"; }

void ApplyWorkstation(emu::Machine &m) {
  const std::string file = std::string(SOURCE_DIR) + "/machines/workstation.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  emu::desc::ApplyMachineDescription(
      emu::desc::ParseMachineDescription(text.str(), file, emu::desc::DescriptionDirectory(file)), m);
}

// What one record says: its description, the device name its path list carries, and whether its
// path starts with a hard drive node (the short form of a loader option).
struct Described {
  std::string description;
  std::string name;
  bool shortForm = false;
  bool operator==(const Described &o) const {
    return description == o.description && name == o.name && shortForm == o.shortForm;
  }
};
std::ostream &operator<<(std::ostream &out, const Described &d) {
  return out << "{\"" << d.description << "\", \"" << d.name << "\"" << (d.shortForm ? ", short form" : "") << "}";
}

// The device name element of a record's file path list (a vendor node with the device name
// GUID), or "" without one.
std::string NameElement(const BootOptionRecord *r) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(r->FilePathList);
  for (size_t at = 0; bytes != nullptr && at + 4 <= r->FilePathListLength;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    const size_t length = node->Length[0] | node->Length[1] << 8;
    if (length < 4) break;
    if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_VENDOR_DP && length > sizeof(VENDOR_DEVICE_PATH) &&
        std::memcmp(bytes + at + 4, &gDeviceNameNodeGuid, sizeof(EFI_GUID)) == 0) {
      // The node may sit at an odd offset (after a MAC node): copied out before it is read.
      std::u16string name((length - sizeof(VENDOR_DEVICE_PATH)) / 2, u'\0');
      std::memcpy(name.data(), bytes + at + sizeof(VENDOR_DEVICE_PATH), name.size() * 2);
      return Narrow(reinterpret_cast<const CHAR16 *>(name.c_str()));
    }
    at += length;
  }
  return "";
}

std::vector<Described> ListNow() {
  std::vector<Described> out;
  for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next)
    out.push_back({Narrow(r->Description), NameElement(r),
                   r->FilePathList != nullptr && r->FilePathList->Type == MEDIA_DEVICE_PATH &&
                       r->FilePathList->SubType == MEDIA_HARDDRIVE_DP});
  return out;
}

// Everything steps 48 to 68 leave for the later steps, freed, and the string package taken off
// the database again, so that the steps can run once more as at the start.
void RebuildStateFree() {
  BootOptionListFreeAll();
  while (BootDevices()->First != nullptr) BootDeviceRemove(BootDevices()->First);
  NewOptionPathsFree();
  EFI_HII_HANDLE *slot = BootStringPackageSlot();
  if (*slot != nullptr) {
    EFI_HII_DATABASE_PROTOCOL *db = nullptr;
    BootServices()->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&db));
    if (db != nullptr) db->RemovePackageList(db, *slot);
    *slot = nullptr;
  }
}

void Steps48To68() {
  const BOOT_FLOW_STEP *steps = BootFlowStepTable();
  for (int n = 48; n <= 68; n++) steps[n - 1]();
}

// The calls that fetch a device's identity for its name (ATA identify data, NVMe identify
// controller data, USB serial string descriptors), each with the boot flow step it ran in and its
// result.
std::vector<std::string> NameCalls(emu::Machine &m) {
  std::vector<std::string> out;
  std::string step = "before the steps";
  for (const emu::TraceEntry &e : m.GetTrace().Entries()) {
    if (e.service == "BootFlowStepHook.BeforeStep") step = "step " + e.args;
    if (e.service == "DiskInfo.Identify" || e.service == "NvmePassThru.PassThru" ||
        e.service == "UsbIo.UsbGetStringDescriptor")
      out.push_back(step + " " + e.service + "(" + e.args + ") = " + e.result);
  }
  return out;
}

size_t LiveSince(emu::Machine &m, uint64_t from) {
  size_t n = 0;
  for (const emu::AllocationRecord &r : m.Mem().Outstanding()) n += r.index > from;
  return n;
}

struct Workstation {
  Workstation() {
    setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
    ApplyWorkstation(em.m);
    unsetenv("BOOTSIM_IMAGE_CACHE");
  }
  // Boots with the linked driver and its string package; `beforeStep69` runs in the step hook
  // right after step 68.
  emu::RunResult Boot(std::function<void()> beforeStep69) {
    emu::StepHookModel *hook = emu::FindStepHook(em.m);
    EXPECT_NE(hook, nullptr);
    hook->onCall = [fn = std::move(beforeStep69)](size_t call) {
      if (call == 69) fn();
    };
    em.m.OnBeforeRun([] { ModuleStateReset(); });
    emu::DriverSpec d;
    d.name = "BootSelectDriver";
    d.entry = BootSelectDriverEntry;
    d.hiiPackageList = disk_images::ReadFileBytes(std::string(HOST_DRIVER_DIR) + "/BootSelectDriver.hpk");
    em.m.AddDriver(std::move(d));
    return em.m.Run();
  }
  enginetest::EngineMachine em;
};

}  // namespace

TEST(Workstation, EveryOptionHasTheDescriptionAndNameOfItsDevice) {
  Workstation ws;
  std::vector<Described> list;
  emu::RunResult r = ws.Boot([&] { list = ListNow(); });
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kHandoff) << r.outcome.detail;
  const std::vector<Described> expected = {
      // Loaders of the SATA disk: Windows, the Red Hat grub row, the ubuntu shim (not its grub);
      // the NVMe disk has only the removable-media loader.
      {"Windows Boot Manager", "", true},
      {"RedHat Boot Manager", "", true},
      {"ubuntu", "", true},
      {"UEFI OS", "", true},
      {"UEFI: Built-in EFI Shell", ""},
      // New devices: network cards in the order of their PCI functions, named by their
      // interface driver, then the stick's first partition, named by its driver and known by its
      // USB serial number.
      {"UEFI: HTTP IPv4 Realtek PCIe GbE Family Controller", "HTTP IPv4 Realtek PCIe GbE Family Controller"},
      {"UEFI: PXE IPv6 Intel(R) Ethernet Connection I219-LM", "PXE IPv6 Intel(R) Ethernet Connection I219-LM"},
      {"UEFI: SanDisk Cruzer Blade, Partition 1", "4C530001230510112345"},
      // The cartridge drive on the second SATA port: its identify serial field as the device
      // returns it, characters swapped in pairs and blank padded.
      {"UEFI: Removable Cartridge Drive, Partition 1", "RC0T24A0713Z        "},
  };
  EXPECT_EQ(list, expected);
  // Only the removable disks are asked for a name, each once, when its option is made; the fixed
  // SATA and NVMe disks get loader options, which carry none.
  const std::vector<std::string> calls = {
      "step 61 UsbIo.UsbGetStringDescriptor(0x409, 3) = EFI_SUCCESS",
      "step 61 DiskInfo.Identify(512) = EFI_SUCCESS",
  };
  EXPECT_EQ(NameCalls(ws.em.m), calls);
}

TEST(Workstation, AnyOneAllocationFailureOfTheRebuildEndsCleanly) {
  Workstation ws;
  std::vector<Described> clean;
  size_t runs = 0;
  emu::RunResult r = ws.Boot([&] {
    emu::Machine &m = ws.em.m;
    RebuildStateFree();
    uint64_t from = m.Mem().RequestCount();
    Steps48To68();
    const uint64_t requests = m.Mem().RequestCount() - from;
    clean = ListNow();
    // What outlives the rebuild once its lists are freed (nothing, when nothing leaks).
    RebuildStateFree();
    const size_t cleanLeft = LiveSince(m, from);
    EXPECT_EQ(cleanLeft, 0u);
    ASSERT_GT(requests, 50u);
    for (uint64_t n = 1; n <= requests; n++) {
      SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(requests));
      from = m.Mem().RequestCount();
      emu::FaultPlan plan;
      plan.failNth = from + n;
      m.Mem().SetFaultPlan(plan);
      Steps48To68();
      m.Mem().SetFaultPlan({});
      runs++;
      RebuildStateFree();
      EXPECT_LE(LiveSince(m, from), cleanLeft) << "allocations the lists do not own";
    }
    // The rest of the boot works from a clean rebuild.
    Steps48To68();
    EXPECT_EQ(ListNow(), clean);
  });
  EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kHandoff) << r.outcome.detail;
  EXPECT_GT(runs, 50u);
  EXPECT_EQ(clean.size(), 9u);
}
