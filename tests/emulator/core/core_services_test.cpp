// The platform pieces firmware reads: the HOB list, both PCD protocols, the status code
// protocol, the DXE services (GCD maps), the dispatch volume and configuration tables.
#include <gtest/gtest.h>

#include <cstring>
#include <cctype>

#include "emulator/emu_test_util.h"
#include "uefi/pi/dxe_services.h"
#include "uefi/pi/firmware_volume.h"
#include "uefi/pi/hob.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/status_code.h"

namespace {

using emu::Machine;
using emutest::TestGuid;

// Checks the platform as firmware sees it, reading through UEFI tables and protocols what was set
// on the host side of an emulated Machine. Each test builds its own Machine, so no state passes
// from one test to the next. Tests fill it through calls such as Hobs, Pcds and AddDriver, then
// fetch an interface by GUID and compare what it returns. Where HOBs are added, PublishHobs has to
// come before the firmware side is read. Table does a linear search of the configuration table and
// returns null when no GUID matches, so its callers assert the pointer first.
void *Table(Machine &m, const EFI_GUID &g) {
  EFI_SYSTEM_TABLE *st = m.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, g)) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

TEST(Hobs, ListLayout) {
  Machine m;
  m.Hobs().SetBootMode(BOOT_ON_FLASH_UPDATE);
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  const EFI_GUID name = TestGuid(0x51);
  // Five bytes are not a multiple of 8, so this HOB shows the padding, and the HOB after it shows
  // that the padding is counted in the length.
  m.Hobs().AddGuid(name, data, sizeof data);
  m.Hobs().AddCapsule(0x1000000, 0x2000);
  m.Hobs().AddFv3(0xFF000000, 0x100000, 7, true, TestGuid(0x52), TestGuid(0x53));
  m.PublishHobs();
  auto *p = static_cast<const uint8_t *>(Table(m, gEfiHobListGuid));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, p, sizeof phit);
  EXPECT_EQ(phit.Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit.BootMode, uint32_t{BOOT_ON_FLASH_UPDATE});
  std::vector<uint16_t> types;
  std::vector<uint16_t> lengths;
  const uint8_t *q = p;
  // The walk advances by each HobLength and stops on the end marker without stepping over it, so q
  // is left pointing at the end HOB itself for the EfiEndOfHobList check.
  for (;;) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, q, sizeof h);
    types.push_back(h.HobType);
    lengths.push_back(h.HobLength);
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    q += h.HobLength;
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_UEFI_CAPSULE,
                                          EFI_HOB_TYPE_FV3, EFI_HOB_TYPE_END_OF_HOB_LIST}));
  EXPECT_EQ(lengths[1], 32u);  // 24 + 5, rounded up to 8
  EXPECT_EQ(phit.EfiEndOfHobList, reinterpret_cast<uint64_t>(q));
  // The GUID HOB directly follows the handoff HOB. Its GUID sits after the 8-byte generic header
  // and its data after 8 + 16 = 24 bytes, so index 24 + 4 is the last of the five data bytes.
  const uint8_t *guidHob = p + sizeof phit;
  EXPECT_EQ(std::memcmp(guidHob + 8, &name, 16), 0);
  EXPECT_EQ(guidHob[24 + 4], 5);
}

TEST(Pcd, BothProtocolsReadTheMachinesTable) {
  Machine m;
  const EFI_GUID space = TestGuid(0x61);
  // This entry is set with an empty token space argument and read back by pcd->Get32(5), which
  // names no space at all.
  m.Pcds().Set32({}, 5, 0xDEADBEEF);
  m.Pcds().SetBool(space, 7, true);
  m.Pcds().Set16(space, 8, 0x1234);
  // The value holds three bytes out of a maximum of 8: GetSize reports the current 3, while the
  // limit shows only when a write exceeds it.
  m.Pcds().SetPtr(space, 9, {1, 2, 3}, 8);
  auto *pcd = static_cast<PCD_PROTOCOL *>(nullptr);
  auto *pi = static_cast<EFI_PCD_PROTOCOL *>(nullptr);
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pcd)), EFI_SUCCESS);
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gPiPcdProtocolGuid, nullptr, reinterpret_cast<void **>(&pi)), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get32(5), 0xDEADBEEFu);
  EXPECT_EQ(pcd->GetBoolEx(&space, 7), TRUE);
  EXPECT_EQ(pi->GetBool(&space, 7), TRUE);
  EXPECT_EQ(pi->Get16(&space, 8), 0x1234u);
  EXPECT_EQ(pi->GetSize(&space, 9), 3u);
  EXPECT_EQ(static_cast<uint8_t *>(pi->GetPtr(&space, 9))[2], 3);
  // Written through one protocol and read through the other, which proves that neither keeps its
  // own copy.
  EXPECT_EQ(pi->Set16(&space, 8, 0x4321), EFI_SUCCESS);
  EXPECT_EQ(pcd->Get16Ex(&space, 8), 0x4321u);
  EXPECT_EQ(pi->Set32(&space, 8, 1), EFI_INVALID_PARAMETER);  // a 16-bit token
  // The size is both input and output: asking for 9 bytes fails and the variable comes back as 8,
  // the largest size the token takes.
  UINTN big = 9;
  uint8_t buf[9] = {};
  EXPECT_EQ(pi->SetPtr(&space, 9, &big, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(big, 8u);
  EXPECT_EQ(pcd->Get8(99), 0u);  // not defined: zero, and reported
  // A count of exactly one also shows that the refused Set32 and SetPtr above were not reported as
  // diagnostics.
  EXPECT_EQ(m.Diagnostics().size(), 1u);
  // Token 0 starts the enumeration, which gives the lowest token of this space, 7 out of 7, 8 and
  // 9. Token 5 belongs to another space and is not returned.
  UINTN token = 0;
  ASSERT_EQ(pi->GetNextToken(&space, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 7u);
}

TEST(StatusCode, EveryReportIsRecorded) {
  Machine m;
  EFI_STATUS_CODE_RUNTIME_PROTOCOL *sc = nullptr;
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr,
                                             reinterpret_cast<void **>(&sc)),
            EFI_SUCCESS);
  const EFI_GUID caller = TestGuid(0x71);
  // The header gives its own size, 2 + 2 + 16 = 20 bytes, and the 4 bytes of payload that must
  // follow it directly. The record is expected to hold both, 24 bytes.
  struct {
    EFI_STATUS_CODE_DATA h;
    uint32_t payload;
  } data = {{20, 4, TestGuid(0x72)}, 0xAABBCCDD};
  EXPECT_EQ(sc->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, 0x03050007, 0, &caller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(sc->ReportStatusCode(EFI_PROGRESS_CODE, 0x03051001, 2, nullptr, &data.h), EFI_SUCCESS);
  ASSERT_EQ(m.StatusCodes().size(), 2u);
  // Type and severity are recorded as reported, ORed together: 0x90000000 | 0x2.
  EXPECT_EQ(m.StatusCodes()[0].type, 0x90000002u);
  EXPECT_EQ(m.StatusCodes()[0].value, 0x03050007u);
  EXPECT_TRUE(m.StatusCodes()[0].hasCallerId);
  EXPECT_TRUE(GuidEqual(m.StatusCodes()[0].callerId, caller));
  EXPECT_EQ(m.StatusCodes()[1].instance, 2u);
  EXPECT_FALSE(m.StatusCodes()[1].hasCallerId);
  EXPECT_EQ(m.StatusCodes()[1].data.size(), 24u);
}

TEST(DxeServices, MemorySpaceMap) {
  Machine m;
  // A resource HOB is how this range enters the GCD map, so it has to be added before PublishHobs.
  m.Hobs().AddResource(EFI_RESOURCE_MEMORY_RESERVED, EFI_RESOURCE_ATTRIBUTE_PRESENT, 0xF0000000, 0x100000);
  m.PublishHobs();
  auto *ds = static_cast<EFI_DXE_SERVICES *>(Table(m, gEfiDxeServicesTableGuid));
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  UINTN n = 0;
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR *map = nullptr;
  ASSERT_EQ(ds->GetMemorySpaceMap(&n, &map), EFI_SUCCESS);
  uint64_t system = 0, reserved = 0, covered = 0;
  for (UINTN i = 0; i < n; i++) {
    // The lengths of all types are summed, nonexistent space included, so a gap in the map would
    // make the total fall short of 2^48.
    covered += map[i].Length;
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeSystemMemory) system += map[i].Length;
    if (map[i].GcdMemoryType == EfiGcdMemoryTypeReserved) reserved += map[i].Length;
  }
  EXPECT_EQ(system, m.Mem().ArenaBytes());
  EXPECT_EQ(reserved, 0x100000u);
  EXPECT_EQ(covered, 1ull << 48);  // every address belongs to one descriptor
  // The service allocates the map from pool and leaves freeing it to the caller.
  m.BootServices()->FreePool(map);
  // Reserved memory handed back as system memory.
  EXPECT_EQ(ds->RemoveMemorySpace(0xF0000000, 0x100000), EFI_SUCCESS);
  // After the first removal the range is nonexistent space, so there is nothing to remove a second
  // time.
  EXPECT_EQ(ds->RemoveMemorySpace(0xF0000000, 0x100000), EFI_NOT_FOUND);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0xF0000000, 0x100000, EFI_MEMORY_WB), EFI_SUCCESS);
  // The range exists again, and adding even its first page a second time is refused.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, 0xF0000000, 0x1000, EFI_MEMORY_WB), EFI_ACCESS_DENIED);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR d;
  // The address lies one page inside the range, so the base returned is that of the containing
  // descriptor, not the address asked for.
  ASSERT_EQ(ds->GetMemorySpaceDescriptor(0xF0001000, &d), EFI_SUCCESS);
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.BaseAddress, 0xF0000000u);
  // Allocated space cannot be removed until freed.
  EFI_PHYSICAL_ADDRESS at = 0xF0000000;
  // The alignment is given as a power of two, so 12 means 4 KiB, and the address wanted is passed
  // in through at.
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeSystemMemory, 12, 0x1000, &at,
                                    m.CoreImageHandle(), nullptr),
            EFI_SUCCESS);
  // One allocated page is enough to block removal of the whole 1 MiB range.
  EXPECT_EQ(ds->RemoveMemorySpace(0xF0000000, 0x100000), EFI_ACCESS_DENIED);
  EXPECT_EQ(ds->FreeMemorySpace(0xF0000000, 0x1000), EFI_SUCCESS);
  EXPECT_EQ(ds->RemoveMemorySpace(0xF0000000, 0x100000), EFI_SUCCESS);
}

TEST(DispatchVolume, FirmwareCanReadTheDriversFiles) {
  Machine m;
  emu::DriverSpec d;
  d.name = "Blob";
  d.image = {'M', 'Z', 1, 2};
  m.AddDriver(d);
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv = nullptr;
  ASSERT_EQ(m.BootServices()->HandleProtocol(m.DispatchVolumeHandle(), &gEfiFirmwareVolume2ProtocolGuid,
                                             reinterpret_cast<void **>(&fv)),
            EFI_SUCCESS);
  // A key of 0 starts the enumeration, and each call updates it for the next.
  uint64_t key = 0;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_GUID name;
  EFI_FV_FILE_ATTRIBUTES attrs;
  UINTN size = 0;
  ASSERT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attrs, &size), EFI_SUCCESS);
  EXPECT_EQ(type, EFI_FV_FILETYPE_DRIVER);
  EXPECT_EQ(size, 4u);
  // The type is a filter on input and the type found on output. Left as it was, the second call
  // would look only for drivers.
  type = EFI_FV_FILETYPE_ALL;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attrs, &size), EFI_NOT_FOUND);
  void *buf = nullptr;
  // Starts as 1 so that the 0 expected below proves ReadSection wrote it.
  UINT32 auth = 1;
  // A null buffer makes the service allocate one, which the caller frees. The name is the one the
  // first GetNextFile gave, so the call that found nothing must have left it alone.
  ASSERT_EQ(fv->ReadSection(fv, &name, EFI_SECTION_PE32, 0, &buf, &size, &auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + size), d.image);
  EXPECT_EQ(auth, 0u);
  m.BootServices()->FreePool(buf);
  EXPECT_EQ(fv->ReadSection(fv, &name, EFI_SECTION_RAW, 0, &buf, &size, &auth), EFI_NOT_FOUND);
  void *dp = nullptr;
  ASSERT_EQ(m.BootServices()->HandleProtocol(m.DispatchVolumeHandle(), &gEfiDevicePathProtocolGuid, &dp), EFI_SUCCESS);
  std::string volume = emu::GuidText(&m.Config().dispatchVolume);
  // DpText prints GUIDs in capitals, so the expected text is raised to match. The cast to unsigned
  // char is needed because toupper is undefined for negative values.
  for (char &c : volume) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(emu::DpText(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp)), "Fv(" + volume + ")");
}

TEST(SystemTable, HeadersAndCrcs) {
  Machine m;
  EFI_SYSTEM_TABLE *st = m.SystemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->BootServices->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(st->RuntimeServices->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  // The CRC of a table is computed with its CRC field zero.
  EFI_SYSTEM_TABLE copy = *st;
  copy.Hdr.CRC32 = 0;
  UINT32 crc = 0;
  ASSERT_EQ(st->BootServices->CalculateCrc32(&copy, sizeof copy, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, st->Hdr.CRC32);
  EXPECT_EQ(st->BootServices->CalculateCrc32(&copy, 0, &crc), EFI_INVALID_PARAMETER);
  // The length passed is 9, which leaves out the terminating NUL; sizeof would count 10 and give
  // another CRC.
  const char check[] = "123456789";
  ASSERT_EQ(st->BootServices->CalculateCrc32(const_cast<char *>(check), 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(RuntimeTime, FollowsTheClockAndValidates) {
  Machine m;
  EFI_TIME t;
  ASSERT_EQ(m.RuntimeServices()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Year, 2024);
  // Stall takes microseconds, so this is 61 seconds, and the clock that GetTime reads moves from
  // 0:00 to 1:01 past the hour.
  m.BootServices()->Stall(61'000'000);
  ASSERT_EQ(m.RuntimeServices()->GetTime(&t, nullptr), EFI_SUCCESS);
  EXPECT_EQ(t.Minute, 1);
  EXPECT_EQ(t.Second, 1);
  // One second before midnight on the last day of February, so a one-second stall has to carry
  // through every field up to the month.
  EFI_TIME set = {2023, 2, 28, 23, 59, 59, 0, 0, 0x07FF, 0, 0};
  ASSERT_EQ(m.RuntimeServices()->SetTime(&set), EFI_SUCCESS);
  m.BootServices()->Stall(1'000'000);
  m.RuntimeServices()->GetTime(&t, nullptr);
  EXPECT_EQ(t.Month, 3);
  EXPECT_EQ(t.Day, 1);
  // Copied from a time that was just accepted, so the day alone can cause the refusal.
  EFI_TIME bad = set;
  bad.Day = 29;  // 2023 is no leap year
  EXPECT_EQ(m.RuntimeServices()->SetTime(&bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(m.RuntimeServices()->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
