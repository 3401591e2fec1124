// Scenarios that boot both shipped drivers, each run with the shared objects and with the firmware
// images; the two records must be the same apart from addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "emulator/description/machine_description.h"
#include "emulator/core/device_path.h"
#include "emulator/core/guid_text.h"
#include "emulator/storage/block_device.h"
#include "support/disk_images.h"
#include "support/firmware_scenario.h"
#include "support/pe_image_builder.h"
#include "uefi/guids.h"

namespace {

void DefaultPlatform(emu::Machine &m) {
  emu::desc::ApplyMachineDescription(
      emu::desc::ParseMachineDescription(emu::desc::DefaultMachineJson(), "<built-in>", ""), m);
}

// An EFI_LOAD_OPTION: attributes, file path list length, description, the device path.
std::vector<uint8_t> LoadOption(uint32_t attributes, const std::u16string &description, const emu::DevicePath &path) {
  std::vector<uint8_t> o(6);
  std::memcpy(o.data(), &attributes, 4);
  const uint16_t pathLength = static_cast<uint16_t>(path.size());
  std::memcpy(o.data() + 4, &pathLength, 2);
  const size_t at = o.size();
  o.resize(at + 2 * (description.size() + 1), 0);
  std::memcpy(o.data() + at, description.data(), 2 * description.size());
  o.insert(o.end(), path.begin(), path.end());
  return o;
}

// A stored EFI_LOAD_OPTION as text: its attributes, description (ASCII) and first device path.
struct LoadOptionText {
  uint32_t attributes = 0;
  std::string description;
  std::string path;
};
LoadOptionText ReadLoadOption(const std::vector<uint8_t> &o) {
  LoadOptionText t;
  if (o.size() < 8) return t;
  std::memcpy(&t.attributes, o.data(), 4);
  size_t at = 6;
  for (; at + 1 < o.size() && (o[at] != 0 || o[at + 1] != 0); at += 2) t.description += static_cast<char>(o[at]);
  at += 2;
  if (at < o.size()) t.path = emu::DpText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(o.data() + at));
  return t;
}

constexpr uint32_t kNvBsRt = 0x7;

void BootOptionToAMissingDisk(emu::Machine &m) {
  const emu::DevicePath path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xffff, 0),
                                        emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  m.SetVariable(u"Boot0000", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(1, u"Missing disk", path));
  m.SetVariable(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x00, 0x00});
}

// Nothing but the two drivers: dispatch, the boot flow with no devices, Entry returning.
FIRMWARE_SCENARIO(EmptyMachine, true) {
  s.check = [](const firmware_scenario::Run &r) {
    EXPECT_EQ(r.result.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.result.outcome.detail;
    ASSERT_NE(r.machine->SystemTable()->FirmwareVendor, nullptr);
    EXPECT_EQ(std::u16string(r.machine->SystemTable()->FirmwareVendor), u"Korvanthe");
  };
}

// The built-in machine: the boot makes its options, writes "BootOrder" and hands off to the first
// of them that takes the machine over, the Windows Boot Manager on the NVMe system partition.
FIRMWARE_SCENARIO(DefaultMachine, true) {
  s.setup = DefaultPlatform;
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    const std::string image = emu::DpText(r.result.outcome.handoffPath);
    EXPECT_NE(image.find("NVMe("), std::string::npos) << image;
    EXPECT_NE(image.find("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), std::string::npos) << image;
    auto order = r.machine->GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
    auto current = r.machine->GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(current.has_value());
    ASSERT_EQ(current->data.size(), 2u);
    // The option booted is one "BootOrder" names, and its variable describes the loader.
    bool listed = false;
    for (size_t i = 0; i + 1 < order->data.size(); i += 2)
      listed |= order->data[i] == current->data[0] && order->data[i + 1] == current->data[1];
    EXPECT_TRUE(listed);
    char name[16];
    std::snprintf(name, sizeof name, "Boot%04X", current->data[0] | current->data[1] << 8);
    auto option = r.machine->GetVariable(std::u16string(name, name + 8), gEfiGlobalVariableGuid);
    ASSERT_TRUE(option.has_value());
    EXPECT_EQ(ReadLoadOption(option->data).description, "Windows Boot Manager") << name;
  };
}

// A boot option whose disk is not there: it does not boot, and the boot goes on to the loader
// option made for the disk that is there.
FIRMWARE_SCENARIO(BootOptionToAMissingDisk, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    BootOptionToAMissingDisk(m);
  };
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    EXPECT_NE(emu::DpText(r.result.outcome.handoffPath).find("bootmgfw.efi"), std::string::npos);
  };
}

// The same with UEFI Secure Boot on: the image verification driver's Secure Boot handler is armed
// when boot device selection starts.
FIRMWARE_SCENARIO(SecureBootOnWithAMissingDisk, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, 0x6, {1});
    BootOptionToAMissingDisk(m);
  };
}

// A SATA disk whose EFI system partition holds the removable-media loader (an x64 application
// from outside the firmware, so starting it is the hand-off).
const emu::DevicePath kSataDisk = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xffff, 0)});
const char *const kEspGuid = "6F1C2A4B-8E3D-4B7A-9C21-5D0E3F4A6B7C";

std::string DiskWithAnOsLoader(emu::Machine &m) {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 40ull << 20;
  esp.typeCode = "EF00";
  esp.name = "EFI system";
  esp.uniqueGuid = kEspGuid;
  disk_images::FatSpec fat;
  fat.fatBits = 32;
  fat.files.push_back({"EFI/BOOT/BOOTX64.EFI", testpe::MinimalDriver(10).bytes});
  esp.fat = fat;
  emu::DiskConfig disk;
  disk.imagePath = disk_images::CachedGptDisk(48ull << 20, {esp}, "0B5E1D2C-3A4F-4E6D-8C7B-9A0F1E2D3C4B");
  disk.path = kSataDisk;
  disk.diskInfo = emu::DiskInfoConfig{gEfiDiskInfoAhciInterfaceGuid, emu::AtaIdentifyData("SN0001", "Test Disk"), {}, {}};
  emu::AddDisk(m, disk);
  return disk.imagePath;
}

// The loader's full device path on that disk: SATA, partition 1, file.
emu::DevicePath OsLoaderPath(const std::string &image) {
  const std::vector<disk_images::SgdiskPartition> parts = disk_images::SgdiskReport(image);
  EFI_GUID signature{};
  EXPECT_TRUE(emu::ParseGuidText(kEspGuid, &signature));
  const uint64_t first = parts.empty() ? 2048 : parts[0].firstSector;
  const uint64_t count = parts.empty() ? 0 : parts[0].lastSector - parts[0].firstSector + 1;
  return emu::Dp({kSataDisk, emu::DpHardDrive(1, first, count, signature), emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
}

// Boot device enumeration over a disk with an operating system loader.
FIRMWARE_SCENARIO(DiskWithAnOsLoader, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    DiskWithAnOsLoader(m);
  };
  // Enumeration makes one loader option for the SATA system partition, listed in "BootOrder"
  // beside the built-in machine's; the boot still hands off to the first of them that starts, the
  // Windows Boot Manager on NVMe, so the SATA loader is never started.
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    EXPECT_NE(emu::DpText(r.result.outcome.handoffPath).find("\\EFI\\Microsoft\\Boot\\bootmgfw.efi"), std::string::npos)
        << emu::DpText(r.result.outcome.handoffPath);
    auto order = r.machine->GetVariable(u"BootOrder", gEfiGlobalVariableGuid);
    ASSERT_TRUE(order.has_value());
    std::vector<std::string> sata;
    for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
      char name[16];
      std::snprintf(name, sizeof name, "Boot%04X", order->data[i] | order->data[i + 1] << 8);
      auto option = r.machine->GetVariable(std::u16string(name, name + 8), gEfiGlobalVariableGuid);
      ASSERT_TRUE(option.has_value()) << name << " is listed in BootOrder";
      const LoadOptionText o = ReadLoadOption(option->data);
      if (o.path.find("6f1c2a4b-8e3d-4b7a-9c21-5d0e3f4a6b7c") == std::string::npos) continue;
      sata.push_back(name);
      EXPECT_EQ(o.attributes, 1u) << name;
      EXPECT_EQ(o.description, "UEFI OS") << name;
      EXPECT_EQ(o.path, "HD(1,GPT,6f1c2a4b-8e3d-4b7a-9c21-5d0e3f4a6b7c,0x800,0x14000)/\\EFI\\BOOT\\BOOTX64.EFI") << name;
    }
    EXPECT_EQ(sata.size(), 1u) << "one option for the SATA loader";
    auto current = r.machine->GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
    ASSERT_TRUE(current.has_value());
    char booted[16];
    std::snprintf(booted, sizeof booted, "Boot%04X", current->data.at(0) | current->data.at(1) << 8);
    EXPECT_EQ(ReadLoadOption(r.machine->GetVariable(std::u16string(booted, booted + 8), gEfiGlobalVariableGuid)->data)
                  .description,
              "Windows Boot Manager");
  };
}

// A boot option naming that loader by its full path, first in BootOrder.
FIRMWARE_SCENARIO(BootOptionToAnOsLoader, true) {
  s.setup = [](emu::Machine &m) {
    DefaultPlatform(m);
    const std::string image = DiskWithAnOsLoader(m);
    m.SetVariable(u"Boot0001", gEfiGlobalVariableGuid, kNvBsRt, LoadOption(1, u"Disk loader", OsLoaderPath(image)));
    m.SetVariable(u"BootOrder", gEfiGlobalVariableGuid, kNvBsRt, {0x01, 0x00});
  };
  // The boot walks "BootOrder" to Boot0001 and hands the machine to the loader it names.
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    EXPECT_NE(emu::DpText(r.result.outcome.handoffPath).find("\\EFI\\BOOT\\BOOTX64.EFI"), std::string::npos)
        << emu::DpText(r.result.outcome.handoffPath);
    EXPECT_NE(emu::DpText(r.result.outcome.handoffPath).find("HD(1,GPT,"), std::string::npos);
    auto current = r.machine->GetVariable(u"BootCurrent", gEfiGlobalVariableGuid);
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(current->data, (std::vector<uint8_t>{0x01, 0x00}));
  };
}

}  // namespace
