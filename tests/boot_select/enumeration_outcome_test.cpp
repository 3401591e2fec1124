// What the enumeration keeps, deletes and restores over one stored store: options protected by
// their description come back at their place, a boot whose picture of the devices is short
// deletes nothing, records without a file path list or description are harmless, and steps
// 48 to 68 survive any one allocation failing without leaking or deleting more than a clean run.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "boot_select/boot_options/enumeration.h"
#include "boot_select/context/boot_option_list.h"
#include "boot_select/engine/boot_flow.h"
#include "foundation/pool.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/platform/network_boot.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "uefi/protocol/simple_file_system.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using optiontest::GroupTag;
using optiontest::OptionTag;
using optiontest::Order;
using optiontest::Record;
using optiontest::SetGlobal;

const DevicePath kStick = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});
const DevicePath kSataController = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)});
const DevicePath kOnStick = Dp({emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
const DevicePath kNowhere = Dp({emu::DpFile(u"\\EFI\\gone\\loader.efi")});

DevicePath Bbs(uint16_t type) {
  const uint8_t payload[] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0};
  return Dp({emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, payload, sizeof payload)});
}

std::u16string Text(const CHAR16 *s) { return s == nullptr ? u"<null>" : std::u16string(reinterpret_cast<const char16_t *>(s)); }

// A machine with a removable FAT stick, a network card and a CSM with one SATA drive, bound for
// direct calls.
struct OutcomeMachine : enginetest::EngineMachine {
  explicit OutcomeMachine(emu::MachineConfig cfg = {}, EFI_STATUS bbsStatus = EFI_SUCCESS) : EngineMachine(std::move(cfg)) {
    Bind();
    disk_images::FatSpec files;
    files.files.push_back({"EFI/BOOT/BOOTX64.EFI", {'M', 'Z'}});
    emu::DiskConfig stick;
    stick.imagePath = disk_images::CachedFatImage(disk_images::kFat12Bytes, files);
    stick.path = kStick;
    stick.removable = true;
    emu::DiskDevice *disk = emu::AddDisk(m, stick);
    m.BootServices()->ConnectController(disk->handle, nullptr, nullptr, TRUE);
    emu::NetworkBootConfig net;
    net.controllerPath = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6)});
    emu::AddNetworkBoot(m, net);
    m.AddDevice(kSataController);
    emu::LegacyBiosConfig bios;
    emu::BbsEntryConfig drive;
    drive.device = 0x17;
    drive.classCode = 1;
    drive.subClass = 6;
    drive.devicePath = kSataController;
    bios.bbs.push_back(drive);
    bios.status = bbsStatus;
    emu::AddLegacyBios(m, bios);
  }
  ~OutcomeMachine() { ListsFree(); }

  static void ListsFree() {
    BootOptionListFreeAll();
    while (BootDevices()->First != nullptr) BootDeviceRemove(BootDevices()->First);
  }

  // The steps of the enumeration and binding, 48 to 68, without those of the other parts.
  static void Enumerate() {
    for (auto step : {BootListsResetStep, BootOptionsLoadStep, AbsentMarkerStripStep, BootDevicesCollectStep,
                      BootDevicesFilterStep, BootDevicesMatchStep, FixedDevicesDropStep, NewDeviceOptionsStep,
                      OptionsRefreshStep, ProtectedOptionsAsideStep, AbsentOptionsDeleteStep, ProtectedOptionsRestoreStep})
      step();
  }

  // The numbers of the numbered records of the list, in list order.
  static std::vector<uint16_t> Numbered() {
    std::vector<uint16_t> out;
    for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next)
      if (r->OptionNumber != kOptionNumberNone) out.push_back(r->OptionNumber);
    return out;
  }

  bool Has(const std::u16string &name) { return m.GetVariable(name, gEfiGlobalVariableGuid).has_value(); }
};

struct ScopedCache {
  ScopedCache() { setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1); }
  ~ScopedCache() { unsetenv("BOOTSIM_IMAGE_CACHE"); }
};

// ---- Protected options ------------------------------------------------------------------------

TEST(ProtectedOptions, AnAbsentOneComesBackBetweenItsNeighboursAndAFourthIsNotCopied) {
  ScopedCache cache;
  struct Case {
    const char *what;
    std::vector<std::pair<uint16_t, std::u16string>> absent;  // protected options without a device
    std::vector<uint16_t> order;
    std::vector<uint16_t> after;
  } cases[] = {
      {"one between two bound options", {{2, u"Restoria PBA"}}, {1, 2, 3}, {1, 2, 3}},
      {"at the front", {{2, u"Restoria PBA"}}, {2, 1, 3}, {2, 1, 3}},
      {"after a legacy option", {{2, u"Restoria PBA"}}, {4, 2, 1}, {4, 2, 1}},
      {"four of them: three come back",
       {{2, u"Restoria PBA"}, {5, u"USB Entry for Windows To Go"}, {6, u"USB Entry for Windows To Go Logo Test"},
        {7, u"Restoria PBA"}},
       {1, 2, 5, 6, 7, 3},
       {1, 2, 5, 6, 3}},
      {"a description that only starts like one", {{2, u"Restoria PBA 2"}}, {1, 2, 3}, {1, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OutcomeMachine om;
    SetGlobal(om.m, u"Boot0001", Record(1, u"first", {kOnStick}));
    SetGlobal(om.m, u"Boot0003", Record(1, u"last", {kOnStick}));
    SetGlobal(om.m, u"Boot0004", Record(1, u"legacy", {Bbs(BBS_HARDDISK)}, OptionTag()));
    for (const auto &[number, description] : c.absent) {
      wchar_t name[9];
      swprintf(name, 9, L"Boot%04X", number);
      SetGlobal(om.m, std::u16string(name, name + 8), Record(1, description, {kNowhere}));
    }
    SetGlobal(om.m, u"BootOrder", Order(c.order));
    om.Enumerate();
    EXPECT_EQ(om.Numbered(), c.after);
    // Steps 66 to 68 keep the record; its variable is deleted with the other unbound ones and
    // written again with the boot order.
    EXPECT_FALSE(om.Has(u"Boot0002"));
  }
}

// ---- A short picture of the devices --------------------------------------------------------------

// LocateHandleBuffer of the boot services, failing for one protocol with a given status.
const EFI_GUID *gFailingProtocol = nullptr;
EFI_STATUS gFailingStatus = EFI_SUCCESS;
EFI_LOCATE_HANDLE_BUFFER gLocateHandleBuffer = nullptr;
EFI_STATUS EFIAPI FailingLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *Key, UINTN *Count,
                                            EFI_HANDLE **Buffer) {
  if (Protocol != nullptr && gFailingProtocol != nullptr && GuidEqual(*Protocol, *gFailingProtocol)) {
    if (Count != nullptr) *Count = 0;
    return gFailingStatus;
  }
  return gLocateHandleBuffer(Type, Protocol, Key, Count, Buffer);
}

TEST(AbsentOptionsDelete, ABootThatCouldNotSeeEveryDeviceDeletesNothing) {
  ScopedCache cache;
  struct Case {
    const char *what;
    const EFI_GUID *protocol;
    EFI_STATUS locate, bbs;
    bool deleted;
  } cases[] = {
      {"every lookup answers", nullptr, EFI_SUCCESS, EFI_SUCCESS, true},
      {"no load file device at all", &gEfiLoadFileProtocolGuid, EFI_NOT_FOUND, EFI_SUCCESS, true},
      {"the file systems cannot be listed", &gEfiSimpleFileSystemProtocolGuid, EFI_OUT_OF_RESOURCES, EFI_SUCCESS, false},
      {"the load file devices cannot be listed", &gEfiLoadFileProtocolGuid, EFI_DEVICE_ERROR, EFI_SUCCESS, false},
      {"the BBS table cannot be had", nullptr, EFI_SUCCESS, EFI_DEVICE_ERROR, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OutcomeMachine om({}, c.bbs);
    SetGlobal(om.m, u"Boot0001", Record(1, u"stick", {kOnStick}));
    SetGlobal(om.m, u"Boot0002", Record(1, u"gone", {kNowhere}));
    SetGlobal(om.m, u"Boot0003", Record(1, u"disk", {Bbs(BBS_HARDDISK)}, OptionTag()));
    SetGlobal(om.m, u"BootOrder", Order({1, 2, 3}));
    gFailingProtocol = c.protocol;
    gFailingStatus = c.locate;
    gLocateHandleBuffer = om.m.BootServices()->LocateHandleBuffer;
    om.m.BootServices()->LocateHandleBuffer = FailingLocateHandleBuffer;
    om.Enumerate();
    om.m.BootServices()->LocateHandleBuffer = gLocateHandleBuffer;
    EXPECT_EQ(om.Has(u"Boot0002"), !c.deleted);
    EXPECT_TRUE(om.Has(u"Boot0001") && om.Has(u"Boot0003")) << "options of the devices that were seen stay";
  }
  gFailingProtocol = nullptr;
}

// GetVariable of the runtime services, failing for "BootOrder".
EFI_GET_VARIABLE gGetVariable = nullptr;
EFI_STATUS EFIAPI BootOrderUnreadable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes, UINTN *Size, VOID *Data) {
  if (Name != nullptr && Text(Name) == u"BootOrder") return EFI_DEVICE_ERROR;
  return gGetVariable(Name, Guid, Attributes, Size, Data);
}

TEST(ProtectedOptionsRestore, AnUnreadableOrderAppendsTheCopyAndAMissingOneDropsIt) {
  ScopedCache cache;
  for (bool unreadable : {true, false}) {
    SCOPED_TRACE(unreadable ? "BootOrder unreadable" : "BootOrder deleted");
    OutcomeMachine om;
    SetGlobal(om.m, u"Boot0001", Record(1, u"first", {kOnStick}));
    SetGlobal(om.m, u"Boot0002", Record(1, u"Restoria PBA", {kNowhere}));
    SetGlobal(om.m, u"Boot0003", Record(1, u"last", {kOnStick}));
    SetGlobal(om.m, u"BootOrder", Order({1, 2, 3}));
    for (auto step : {BootListsResetStep, BootOptionsLoadStep, BootDevicesCollectStep, BootDevicesMatchStep,
                      ProtectedOptionsAsideStep, AbsentOptionsDeleteStep})
      step();
    ASSERT_FALSE(om.Has(u"Boot0002"));
    gGetVariable = om.m.RuntimeServices()->GetVariable;
    if (unreadable) om.m.RuntimeServices()->GetVariable = BootOrderUnreadable;
    else om.m.RuntimeServices()->SetVariable(u"BootOrder", &gEfiGlobalVariableGuid, 0, 0, nullptr);
    ProtectedOptionsRestoreStep();
    om.m.RuntimeServices()->GetVariable = gGetVariable;
    // Its variable is gone: kept at the end rather than lost, unless "BootOrder" is known not to
    // name it.
    EXPECT_EQ(om.Numbered(), unreadable ? (std::vector<uint16_t>{1, 3, 2}) : (std::vector<uint16_t>{1, 3}));
  }
}

// ---- Records without a file path list or a description --------------------------------------------

TEST(BootDevicesMatch, RecordsWithoutPathsOrDescriptionMatchNothing) {
  ScopedCache cache;
  OutcomeMachine om;
  SetGlobal(om.m, u"Boot0001", Record(1, u"stick", {kOnStick}));
  SetGlobal(om.m, u"BootOrder", Order({1}));
  BootListsResetStep();
  BootOptionsLoadStep();
  // A bare record (nothing built for it) ahead of the stored one, and a described one without paths.
  BootOptionRecord *bare = BootOptionCreate();
  ASSERT_NE(bare, nullptr);
  BootOptionRecord *described = BootOptionCreate();
  ASSERT_NE(described, nullptr);
  static const CHAR16 kText[] = u"Restoria PBA";
  described->Description = static_cast<CHAR16 *>(PoolAllocCopy(sizeof kText, kText));
  BootOptionUnlink(bare);
  BootOptionInsertAfter(nullptr, bare);
  for (auto step : {BootDevicesCollectStep, BootDevicesMatchStep, FixedDevicesDropStep, OptionsRefreshStep,
                    ProtectedOptionsAsideStep, AbsentOptionsDeleteStep, ProtectedOptionsRestoreStep})
    step();
  EXPECT_EQ(om.Numbered(), (std::vector<uint16_t>{1}));
  EXPECT_TRUE(om.Has(u"Boot0001"));
}

// ---- Allocation failures ---------------------------------------------------------------------------

// Live firmware allocations made after the request count `from`.
size_t LiveSince(emu::Machine &m, uint64_t from) {
  size_t n = 0;
  for (const emu::AllocationRecord &r : m.Mem().Outstanding()) n += r.index > from;
  return n;
}

std::set<std::u16string> StoredOptions(emu::Machine &m) {
  std::set<std::u16string> out;
  for (const auto &v : m.Variables().All())
    if (GuidEqual(v.guid, gEfiGlobalVariableGuid) && v.name.size() == 8 && v.name.compare(0, 4, u"Boot") == 0)
      out.insert(v.name);
  return out;
}

void StoreFill(emu::Machine &m) {
  const auto member = [](const std::u16string &d) { return Record(1, d, {Bbs(BBS_HARDDISK)}, OptionTag()); };
  SetGlobal(m, u"Boot0001", Record(1, u"stick", {kOnStick}));
  SetGlobal(m, u"Boot0002", Record(1, u"Restoria PBA", {kNowhere}));
  SetGlobal(m, u"Boot0003", Record(1, u"Hard Drive", {Bbs(BBS_HARDDISK)}, GroupTag({member(u"SATA"), member(u"gone")})));
  SetGlobal(m, u"Boot0004", Record(1, u"gone", {kNowhere}));
  SetGlobal(m, u"Boot0005", Record(1, u"UEFI: stick", {kStick}, OptionTag()));
  SetGlobal(m, u"BootOrder", Order({1, 2, 3, 4, 5}));
}

// Steps 48 to 68 of the table; the lists are freed afterwards as step 83 would.
void Steps48To68() {
  const BOOT_FLOW_STEP *steps = BootFlowStepTable();
  for (int n = 48; n <= 68; n++) steps[n - 1]();
  OutcomeMachine::ListsFree();
}

TEST(EnumerationAllocationFaults, AnyOneFailureEndsCleanlyAndDeletesNoMoreThanACleanRun) {
  ScopedCache cache;
  OutcomeMachine om;
  StoreFill(om.m);
  uint64_t from = om.m.Mem().RequestCount();
  Steps48To68();
  const uint64_t requests = om.m.Mem().RequestCount() - from;
  const size_t cleanLive = LiveSince(om.m, from);
  const std::set<std::u16string> kept = StoredOptions(om.m);
  ASSERT_GT(requests, 20u);
  // The stick's options stay; the option of no device goes (and with its member, the group's
  // shared variable, which the write-back makes again).
  ASSERT_EQ(kept, (std::set<std::u16string>{u"Boot0001", u"Boot0005"}));
  for (uint64_t n = 1; n <= requests; n++) {
    SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(requests));
    StoreFill(om.m);
    from = om.m.Mem().RequestCount();
    emu::FaultPlan plan;
    plan.failNth = from + n;
    om.m.Mem().SetFaultPlan(plan);
    Steps48To68();
    om.m.Mem().SetFaultPlan({});
    EXPECT_LE(LiveSince(om.m, from), cleanLive) << "allocations kept beyond the list";
    const std::set<std::u16string> after = StoredOptions(om.m);
    for (const std::u16string &name : kept)
      EXPECT_TRUE(after.count(name)) << std::string(name.begin(), name.end()) << " deleted";
  }
}

}  // namespace
