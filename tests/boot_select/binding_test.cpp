// Binding stored options to present devices on one machine: a GPT disk made with sgdisk,
// mkfs.fat and mcopy, a removable stick behind a hub port, a network card with PXE over IPv4 and
// IPv6 and HTTP with an empty URI node, and a CSM with three drives of one SATA function and a
// floppy without an EFI handle. Each row is a stored option and the device it binds (or none):
// one row per matcher and its nearest miss, then the rules of the bind check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "boot_select/boot_options/enumeration.h"
#include "boot_select/context/boot_option_list.h"
#include "emulator/platform/legacy_bios.h"
#include "emulator/platform/network_boot.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/usb/usb.h"
#include "emulator/storage/storage.h"
#include "engine_fixture.h"
#include "option_fixture.h"
#include "support/disk_images.h"
#include "support/efiboot_options.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/vendor_guids.h"

namespace {

using emu::DevicePath;
using emu::Dp;
using optiontest::OptionTag;
using optiontest::Record;

// The partition's unique GUID in text form. The disk is built with it and the stored hard drive
// nodes get the same value as bytes from GuidBytes, so a change here moves both sides together.
const char *const kEspGuid = "3A9C5E71-2B4D-4F68-9A1C-5E7D2B4F6A8C";
// Used in three ways: as the parent in the SATA disk's path, as the path of a handle of its own,
// and as the handle path of the legacy drives.
const DevicePath kSataController = Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0)});
const DevicePath kSataDisk = Dp({kSataController, emu::DpSata(0, 0xFFFF, 0)});
// Port 3 of the controller, then port 1 of the hub there. BindingMachine has to attach the hub and
// the stick to these ports, or the lookup of the stick's handle finds nothing.
const DevicePath kStick = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0), emu::DpUsb(1, 0)});
const DevicePath kFloppyController = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 2)});

// Makes a bare node with no end node, to be joined with others by Dp. Partition start and size
// stay 0, so a row that binds with this node does so on number, signature and types. The signature
// may have at most 16 bytes, the size of the field it is copied into.
DevicePath HardDrive(uint32_t partition, const std::vector<uint8_t> &signature) {
  HARDDRIVE_DEVICE_PATH hd{};
  hd.Header.Type = MEDIA_DEVICE_PATH;
  hd.Header.SubType = MEDIA_HARDDRIVE_DP;
  hd.Header.Length[0] = sizeof hd;
  hd.PartitionNumber = partition;
  std::memcpy(hd.Signature, signature.data(), signature.size());
  hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
  hd.SignatureType = SIGNATURE_TYPE_GUID;
  return DevicePath(reinterpret_cast<uint8_t *>(&hd), reinterpret_cast<uint8_t *>(&hd) + sizeof hd);
}

// The payload is the device type (low byte first), two bytes of status flags and the lone NUL of
// an empty description. Unlike HardDrive this returns a finished path, because the BBS node is an
// element of its own in an option.
DevicePath Bbs(uint16_t type) {
  const uint8_t payload[] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0};
  return Dp({emu::DpNode(BBS_DEVICE_PATH, BBS_BBS_DP, payload, sizeof payload)});
}

// The node has 26 bytes: a 4-byte header, the 16-byte GUID and six identity bytes. The rows that
// cut it to 25, 21 and 20 bytes rely on this layout. The bus has one byte here, so a bus above 255
// cannot be expressed.
DevicePath Identity(uint8_t bus, uint8_t device, uint8_t function, uint8_t cls, uint8_t sub, uint8_t instance) {
  return emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gLegacyDeviceNodeGuid, {bus, device, function, cls, sub, instance});
}

// The text goes in without a terminating NUL; the node's length alone says where the URI ends.
DevicePath Uri(const std::string &text) { return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_URI_DP, text.data(), text.size()); }

// A node cut to `length` bytes (its length field too).
DevicePath Truncated(DevicePath node, size_t length) {
  // Bytes 2 and 3 of a node are its length, low byte first. They must shrink with the data: a node
  // cut to 27 bytes gets 27 and 0, and the next node then starts right behind it. The length must
  // be at least 4 to keep the header.
  node.resize(length);
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  return node;
}

// The text is stored as UTF-16, low byte first, with a NUL. "AA01" takes 10 bytes after the 4-byte
// header and the GUID, 30 in all, so a cut to 27 leaves 7 text bytes and splits a character.
DevicePath NameNode(const std::u16string &text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  bytes.insert(bytes.end(), {0, 0});
  return emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gDeviceNameNodeGuid, bytes);
}

// Product, class, subclass and protocol are all ones, which matches any value. With vendor 0xFFFF
// the whole node is a wildcard; with another vendor that field alone decides.
DevicePath UsbClass(uint16_t vendor) {
  const uint8_t payload[] = {static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return emu::DpNode(MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, payload, sizeof payload);
}

// Gives an empty vector, not a path of just an end node, when the handle is null or carries no
// path. Callers test for that with empty() or by size. The result is a copy, so it stays usable
// apart from the handle.
DevicePath PathOn(emu::Machine &m, EFI_HANDLE h) {
  VOID *dp = nullptr;
  if (h == nullptr || EFI_ERROR(m.BootServices()->HandleProtocol(h, &gEfiDevicePathProtocolGuid, &dp))) return {};
  return emu::DpCopy(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp));
}

// The file system handle whose path is `prefix` or runs through it.
EFI_HANDLE VolumeUnderOn(emu::Machine &m, const DevicePath &prefix) {
  // The handle array is allocated by the call and belongs to the caller, hence the FreePool after
  // the search. The search stops at the first match, so with several volumes under one prefix the
  // handle order decides.
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &count,
                                                     &handles)))
    return nullptr;
  EFI_HANDLE found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; i++) {
    const DevicePath path = PathOn(m, handles[i]);
    // The prefix ends in a 4-byte end node, which a longer path does not have at that place, so it
    // is left out of the comparison. The size check comes first because std::equal would otherwise
    // read past a shorter path.
    if (path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end() - 4, path.begin())) found = handles[i];
  }
  m.BootServices()->FreePool(handles);
  return found;
}

// The machine, built once per test.
struct BindingMachine : enginetest::EngineMachine {
  BindingMachine() {
    Bind();
    disk_images::FatSpec esp;
    // The stick below gets a different file, so an option that names just this loader can be
    // satisfied by the SATA partition alone.
    esp.files.push_back({"EFI/os/loader.efi", {'M', 'Z'}});
    disk_images::GptPartitionSpec part;
    part.sizeBytes = 16ull << 20;
    part.typeCode = "EF00";
    part.uniqueGuid = kEspGuid;
    part.fat = esp;
    emu::DiskConfig sata;
    sata.imagePath = disk_images::CachedGptDisk(32ull << 20, {part});
    sata.path = kSataDisk;
    emu::AddDisk(m, sata);
    // The stick: a USB mass storage device on port 1 of a hub in port 3 of the xHCI controller.
    disk_images::FatSpec stickFiles;
    stickFiles.files.push_back({"EFI/BOOT/BOOTX64.EFI", {'M', 'Z'}});
    emu::DiskConfig medium;
    medium.imagePath = disk_images::CachedFatImage(disk_images::kFat12Bytes, stickFiles);
    medium.usb = true;
    medium.removable = true;
    emu::PciRootBridge *root = emu::AddPciRootBridge(m);
    emu::UsbDeviceConfig hub;
    hub.port = 3;
    hub.hubPorts = 4;
    emu::UsbHostControllerConfig usb;
    usb.devices = {hub};
    emu::UsbHostController *hc = emu::AddUsbHostController(m, usb);
    emu::UsbDeviceConfig stick = emu::UsbStickConfig(emu::AddDisk(m, medium));
    stick.port = 1;
    stick.serial = u"AA01";
    emu::AttachUsbDevice(*hc, {3}, stick);
    emu::NetworkBootConfig net;
    net.controllerPath = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6)});
    // The order matters: the tests take network[0] as PXE over IPv4 and network[2] as HTTP. The
    // same configuration object is reused, with the kind changed for each device.
    for (emu::NetworkBootKind kind : {emu::NetworkBootKind::kPxeIpv4, emu::NetworkBootKind::kPxeIpv6,
                                      emu::NetworkBootKind::kHttpIpv4}) {
      net.kind = kind;
      net.emptyUri = true;
      network.push_back(emu::AddNetworkBoot(m, net));
    }
    // This handle is what the tests expect for the three legacy drives. The floppy controller also
    // gets a handle, but no BBS entry is linked to it.
    sataController = m.AddDevice(kSataController);
    m.AddDevice(kFloppyController);
    emu::LegacyBiosConfig bios;
    // The three entries share one PCI function and one class and differ in their index alone. An
    // identity must therefore count instances: instance 2 is the third drive, and instance 3 has
    // no entry.
    for (uint16_t i = 0; i < 3; i++) {
      emu::BbsEntryConfig drive;
      drive.index = i;
      drive.device = 0x17;
      drive.classCode = 1;
      drive.subClass = 6;
      drive.devicePath = kSataController;
      bios.bbs.push_back(drive);
    }
    // No devicePath is set, so a binding to this entry is a null handle with index 3. That is
    // still a binding and differs from kUnbound.
    emu::BbsEntryConfig floppy;
    floppy.index = 3;
    floppy.deviceType = BBS_FLOPPY;
    floppy.device = 0x1F;
    floppy.function = 2;
    floppy.classCode = 1;
    floppy.subClass = 2;
    bios.bbs.push_back(floppy);
    // An entry whose identity reads like an end node (7F FF 04 00): a reader that ran past a
    // short identity node into the end node behind it would find it there.
    emu::BbsEntryConfig endLike;
    // Meant for the row whose identity node is cut to 21 bytes: header, GUID and bus. The four
    // bytes of the end node behind it would then read as device 0x7F, function 0xFF, class 4 and
    // subclass 0, just as this entry has them.
    endLike.index = 4;
    endLike.device = 0x7F;
    endLike.function = 0xFF;
    endLike.classCode = 4;
    bios.bbs.push_back(endLike);
    emu::AddLegacyBios(m, bios);
    // Connecting comes last, when the devices and the legacy BIOS are in place, so that the
    // recursive connect can reach them. The SATA disk was added under a path of its own and is
    // connected separately; the tests look for a file system on it.
    m.BootServices()->ConnectController(root->handle, nullptr, nullptr, TRUE);
    m.BootServices()->ConnectController(Handle(kSataDisk), nullptr, nullptr, TRUE);
  }

  // LocateDevicePath settles for the closest parent when the full path has no handle, and leaves
  // the rest in remaining. Requiring the end node there turns this into an exact lookup: a missing
  // stick gives null, not the handle of its hub or controller.
  EFI_HANDLE Handle(const DevicePath &path) {
    DevicePath copy = path;
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.data());
    EFI_HANDLE h = nullptr;
    if (EFI_ERROR(m.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &h)) || !emu::DpIsEnd(remaining))
      return nullptr;
    return h;
  }

  DevicePath PathOf(EFI_HANDLE h) { return PathOn(m, h); }
  EFI_HANDLE VolumeUnder(const DevicePath &prefix) { return VolumeUnderOn(m, prefix); }

  // Binds the options (stored bytes each) to the present devices; the binding of each record.
  std::vector<std::pair<EFI_HANDLE, uint16_t>> BindAll(const std::vector<std::vector<uint8_t>> &options) {
    // The lists are global, so they are emptied before parsing. Devices are collected after the
    // options are parsed and before matching, which works on both lists. The result follows the
    // order of the options, and one that found no device stays in it as kUnbound.
    BootListsResetStep();
    UINT32 counter = 256;
    for (const auto &bytes : options) EXPECT_EQ(BootOptionParse(bytes.data(), bytes.size(), 1, &counter), EFI_SUCCESS);
    BootDevicesCollectStep();
    BootDevicesMatchStep();
    std::vector<std::pair<EFI_HANDLE, uint16_t>> out;
    for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next)
      out.emplace_back(r->DeviceHandle, r->BbsIndex);
    // The handles and indexes were copied out above, so the records can go. The device list is
    // emptied as well, so a drive claimed in this call is free again in the next one.
    BootOptionListFreeAll();
    while (BootDevices()->First != nullptr) BootDeviceRemove(BootDevices()->First);
    return out;
  }

  // Filled by the constructor; the network devices stand in the order in which their kinds were
  // added.
  EFI_HANDLE sataController = nullptr;
  std::vector<emu::NetworkBootDevice *> network;
};

// Both halves are needed: the floppy binds with a null handle and a real index, while devices
// outside the BBS table bind with a handle and kBbsIndexNone.
constexpr std::pair<EFI_HANDLE, uint16_t> kUnbound = {nullptr, kBbsIndexNone};

// Stores one option per row and compares the pair it binds to. The rows share one machine, yet do
// not influence each other, because BindAll starts with empty lists and clears them again.
TEST(Binding, EachMatcherAndItsNearestMiss) {
  // Set before the machine is built, since its constructor asks for the cached disk images.
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  BindingMachine bm;
  const std::vector<uint8_t> esp = disk_images::GuidBytes(kEspGuid);
  std::vector<uint8_t> otherEsp = esp;
  // Flips one bit in the last byte, so the signature differs as little as possible and a
  // comparison that stops early would still accept it.
  otherEsp[15] ^= 1;
  const EFI_HANDLE partition = bm.VolumeUnder(kSataDisk);
  const EFI_HANDLE stick = bm.Handle(kStick);
  // A null handle here would make the expected value of the binding rows equal to kUnbound, and
  // those rows would pass without any device being bound.
  ASSERT_NE(partition, nullptr);
  ASSERT_NE(stick, nullptr);
  const EFI_HANDLE pxe4 = bm.network[0]->handle, http = bm.network[2]->handle;
  const auto loader = emu::DpFile(u"\\EFI\\os\\loader.efi");
  // One stored option: its path elements in order, whether it carries the firmware's tag as
  // optional data, and the handle and BBS index it must get. The tag matters because options with
  // and without it are judged by different rules.
  struct Row {
    const char *what;
    std::vector<DevicePath> paths;
    bool tagged;
    std::pair<EFI_HANDLE, uint16_t> bound;
  } rows[] = {
      {"device path: the partition, then a file", {Dp({bm.PathOf(partition), loader})}, false, {partition, kBbsIndexNone}},
      {"device path: a node after the device that is no file", {Dp({bm.PathOf(partition), emu::DpPci(1, 0)})}, false,
       kUnbound},
      {"device path: the network child", {bm.network[0]->path}, true, {pxe4, kBbsIndexNone}},
      {"short form: partition and file", {Dp({HardDrive(1, esp), loader})}, false, {partition, kBbsIndexNone}},
      {"short form: another signature", {Dp({HardDrive(1, otherEsp), loader})}, false, kUnbound},
      {"short form: a file the volume lacks", {Dp({HardDrive(1, esp), emu::DpFile(u"\\EFI\\os\\gone.efi")})}, false, kUnbound},
      {"file on a volume", {Dp({loader})}, false, {partition, kBbsIndexNone}},
      {"file on no volume", {Dp({emu::DpFile(u"\\none.efi")})}, false, kUnbound},
      {"USB wildcard", {Dp({UsbClass(0xFFFF)})}, false, {stick, kBbsIndexNone}},
      {"USB class of one vendor", {Dp({UsbClass(0x0781)})}, false, kUnbound},
      {"URI alone: the device asks its server", {Dp({Uri("http://192.0.2.7/a.efi")})}, true, {http, kBbsIndexNone}},
      {"URI after the card's path", {Dp({bm.network[0]->macPath, emu::DpIpv4(), Uri("http://192.0.2.7/a.efi")})}, true,
       {http, kBbsIndexNone}},
      {"URI over IPv6 where the card has IPv4", {Dp({bm.network[0]->macPath, emu::DpIpv6(), Uri("http://x/")})}, true, kUnbound},
      {"BBS type: the first drive", {Bbs(BBS_HARDDISK)}, true, {bm.sataController, 0}},
      {"BBS type no entry has", {Bbs(BBS_CDROM)}, true, kUnbound},
      {"legacy identity: the third drive", {Bbs(BBS_HARDDISK), Dp({Identity(0, 0x17, 0, 1, 6, 2)})}, true, {bm.sataController, 2}},
      {"legacy identity: a fourth drive", {Bbs(BBS_HARDDISK), Dp({Identity(0, 0x17, 0, 1, 6, 3)})}, true, kUnbound},
      {"PCI path and identity: the floppy without a handle",
       {Bbs(BBS_FLOPPY), Dp({kFloppyController, Identity(0, 0x1F, 2, 1, 2, 0)})}, true, {nullptr, 3}},
      {"PCI path and identity with the wrong class", {Bbs(BBS_FLOPPY), Dp({kFloppyController, Identity(0, 0x1F, 2, 1, 6, 0)})},
       true, kUnbound},
      // Stored nodes too short for what they carry decline without reading past themselves.
      {"identity node with only its GUID", {Bbs(BBS_HARDDISK), Dp({Truncated(Identity(0, 0x17, 0, 1, 6, 0), 20)})}, true,
       kUnbound},
      {"identity node of 25 bytes", {Bbs(BBS_HARDDISK), Dp({Truncated(Identity(0, 0x17, 0, 1, 6, 0), 25)})}, true, kUnbound},
      {"identity node of the bus alone", {Bbs(BBS_HARDDISK), Dp({Truncated(Identity(0, 0, 0, 0, 0, 0), 21)})}, true,
       kUnbound},
      {"name node with only its GUID", {Dp({Truncated(NameNode(u"AA01"), 20)})}, false, kUnbound},
      {"name node of an odd length", {Dp({Truncated(NameNode(u"AA01"), 27)})}, false, kUnbound},
      {"file path without its NUL", {Dp({Truncated(loader, loader.size() - 2)})}, false, kUnbound},
  };
  for (const Row &row : rows) {
    const auto bytes = Record(1, u"row", row.paths, row.tagged ? OptionTag() : std::vector<uint8_t>{});
    const auto bound = bm.BindAll({bytes});
    // An option that binds nothing still has its record, so one result is expected in the kUnbound
    // rows too. The assertion also guards the access to bound[0].
    ASSERT_EQ(bound.size(), 1u) << row.what;
    EXPECT_EQ(bound[0], row.bound) << row.what;
  }
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

// Several options go into one BindAll call where a rule concerns competition for a device, because
// claims do not last from one call to the next. Their order in the call decides who gets the first
// legacy drive.
TEST(Binding, TheRulesOfTheBindCheck) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  BindingMachine bm;
  const std::vector<uint8_t> esp = disk_images::GuidBytes(kEspGuid);
  const EFI_HANDLE partition = bm.VolumeUnder(kSataDisk);
  const auto loader = emu::DpFile(u"\\EFI\\os\\loader.efi");
  // A legacy drive binds only a legacy option: a firmware option whose identity element alone
  // would match stays unbound.
  EXPECT_EQ(bm.BindAll({Record(1, u"uefi", {Dp({Identity(0, 0x17, 0, 1, 6, 0)})}, OptionTag())}),
            (std::vector<std::pair<EFI_HANDLE, uint16_t>>{kUnbound}));
  // One file system binds two options.
  EXPECT_EQ(bm.BindAll({Record(1, u"a", {Dp({HardDrive(1, esp), loader})}), Record(1, u"b", {Dp({loader})})}),
            (std::vector<std::pair<EFI_HANDLE, uint16_t>>{{partition, kBbsIndexNone}, {partition, kBbsIndexNone}}));
  // One legacy drive binds one option; the next option gets the next drive.
  EXPECT_EQ(bm.BindAll({Record(1, u"a", {Bbs(BBS_HARDDISK)}, OptionTag()), Record(1, u"b", {Bbs(BBS_HARDDISK)}, OptionTag())}),
            (std::vector<std::pair<EFI_HANDLE, uint16_t>>{{bm.sataController, 0}, {bm.sataController, 1}}));
  // An option written elsewhere is judged on its first element; a firmware one on all of them.
  const DevicePath stray = Dp({emu::DpFile(u"\\nowhere.efi")});
  EXPECT_EQ(bm.BindAll({Record(1, u"os", {Dp({loader}), stray})}),
            (std::vector<std::pair<EFI_HANDLE, uint16_t>>{{partition, kBbsIndexNone}}));
  // The same two elements as in the case before, now with the tag. The loader still matches and
  // the stray file still does not, so the tag alone turns a bound option into an unbound one.
  EXPECT_EQ(bm.BindAll({Record(1, u"fw", {Dp({loader}), stray}, OptionTag())}),
            (std::vector<std::pair<EFI_HANDLE, uint16_t>>{kUnbound}));
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

// Options as efibootmgr writes them (libefiboot: a hard drive node and the file, untagged, with
// or without optional data): loaded as they are and bound by the short form.
TEST(Binding, OptionsAnOperatingSystemWrote) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  BindingMachine bm;
  const EFI_HANDLE partition = bm.VolumeUnder(kSataDisk);
  // The rows that must not bind expect a null handle, so a missing partition would make the
  // binding rows look like them.
  ASSERT_NE(partition, nullptr);
  efiboot_options::HardDriveFile loader;
  // In sectors of 512 bytes: the start is at 1 MiB, and 32768 sectors are the 16 MiB given to the
  // partition when the disk is built.
  loader.startLba = 2048;
  loader.sizeLba = 32768;
  loader.signature = disk_images::GuidBytes(kEspGuid);
  loader.file = "\\EFI\\os\\loader.efi";
  // The copies are taken once the loader is complete, so each variant differs from the good option
  // in a single respect.
  efiboot_options::HardDriveFile otherPartition = loader, otherFile = loader, mbr = loader;
  otherPartition.partition = 2;
  otherFile.file = "\\EFI\\os\\gone.efi";
  mbr.gpt = false;
  // Keeps the first four bytes of the GUID, the size of an MBR signature. A matcher that ignored
  // the signature type and compared just these bytes would wrongly find the partition.
  mbr.signature.resize(4);
  // The text "-v" with its NUL in UTF-16, low byte first: six bytes that must come back unchanged
  // and must not be taken for the firmware's tag.
  const std::vector<uint8_t> arguments = {'-', 0, 'v', 0, 0, 0};
  struct Row {
    const char *what;
    efiboot_options::HardDriveFile where;
    std::vector<uint8_t> optional;
    EFI_HANDLE bound;
  } rows[] = {
      {"the loader on the ESP", loader, {}, partition},
      {"with arguments as optional data", loader, arguments, partition},
      {"another partition number", otherPartition, {}, nullptr},
      {"a file the volume lacks", otherFile, {}, nullptr},
      {"an MBR signature for a GPT partition", mbr, {}, nullptr},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> bytes = efiboot_options::LoadOption(LOAD_OPTION_ACTIVE, "os", row.where, row.optional);
    ASSERT_TRUE(BootOptionIsValid(bytes.data(), bytes.size()));
    BootListsResetStep();
    UINT32 counter = 256;
    // The option is parsed here first to inspect its record. BindAll parses the same bytes again
    // later, which is why the list is freed in between.
    ASSERT_EQ(BootOptionParse(bytes.data(), bytes.size(), 1, &counter), EFI_SUCCESS);
    const BootOptionRecord *r = BootOptions()->First;
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->FwTagged);
    EXPECT_EQ(std::vector<uint8_t>(r->OptionalData, r->OptionalData + r->OptionalDataSize), row.optional);
    const std::vector<uint8_t> path = efiboot_options::ShortFormPath(row.where);
    // The stored path list must be kept byte for byte: the short form is matched against devices
    // but not replaced by a full path in the record.
    EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<const uint8_t *>(r->FilePathList),
                                   reinterpret_cast<const uint8_t *>(r->FilePathList) + r->FilePathListLength),
              path);
    BootOptionListFreeAll();
    const auto bound = bm.BindAll({bytes});
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0].first, row.bound);
  }
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

// Two sticks written from one image: the same MBR, so the same partition path in the same
// port. A firmware option made for stick "AA01" in port 2 ([port 2's partition][name "AA01"])
// binds that stick there and no other: another stick in port 2, or AA01 moved to port 3, leaves
// it unbound (deleted at step 67) and gets a new option of its own at step 61.
TEST(Binding, SticksWrittenFromOneImageAreToldApartByTheirSerialNumbers) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  disk_images::GptPartitionSpec part;
  part.sizeBytes = 4ull << 20;
  part.typeCode = "0700";
  disk_images::FatSpec files;
  files.files.push_back({"EFI/BOOT/BOOTX64.EFI", {'M', 'Z'}});
  part.fat = files;
  // Every stick below uses this one image file, so the partition node is identical on all of them
  // and the serial number is the only thing that tells them apart in a given port.
  const std::string image = disk_images::CachedMbrDisk(8ull << 20, {part});
  const auto name = [](const std::u16string &text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    bytes.insert(bytes.end(), {0, 0});
    return Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gDeviceNameNodeGuid, bytes)});
  };
  const DevicePath port2 = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(2, 0)});
  const DevicePath port3 = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)});
  // One arrangement of sticks: what is plugged in, whether the stored option for AA01 in port 2
  // must survive, and the new options expected, in list order. The port pointers refer to the two
  // paths above, which outlive the loop.
  struct Case {
    const char *what;
    std::vector<std::pair<uint8_t, std::u16string>> sticks;  // port, serial number
    bool bound;
    std::vector<std::pair<const DevicePath *, std::u16string>> created;  // the new options' port and name
  } cases[] = {
      {"AA01 in port 2", {{2, u"AA01"}, {3, u"BB02"}}, true, {{&port3, u"BB02"}}},
      {"BB02 in port 2, AA01 in port 3", {{2, u"BB02"}, {3, u"AA01"}}, false, {{&port2, u"BB02"}, {&port3, u"AA01"}}},
      {"AA01 alone in port 3", {{3, u"AA01"}}, false, {{&port3, u"AA01"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    enginetest::EngineMachine em;
    em.Bind();
    emu::PciRootBridge *root = emu::AddPciRootBridge(em.m);
    emu::UsbHostController *hc = emu::AddUsbHostController(em.m, {});
    for (const auto &[port, serial] : c.sticks) {
      emu::DiskConfig medium;
      medium.imagePath = image;
      medium.usb = true;
      medium.removable = true;
      emu::UsbDeviceConfig stick = emu::UsbStickConfig(emu::AddDisk(em.m, medium));
      stick.port = port;
      stick.serial = serial;
      emu::AttachUsbDevice(*hc, {}, stick);
    }
    ASSERT_EQ(em.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
    // Asks the machine of the current case; an empty path means that no file system sits behind
    // the port.
    const auto partitionOn = [&](const DevicePath &port) {
      const EFI_HANDLE h = VolumeUnderOn(em.m, port);
      return h != nullptr ? PathOn(em.m, h) : DevicePath{};
    };
    // The stored option: the partition path in port 2 (the same for either stick) and the name.
    DevicePath stored = partitionOn(port2);
    // With port 2 empty, the path is composed from the stick in port 3. The offset port3.size() -
    // 4 skips the nodes up to the USB port but not the end node, so it lands on the partition
    // node. That tail is then joined to port 2, giving the path the stick would have there.
    if (stored.empty()) {
      const DevicePath other = partitionOn(port3);
      stored = Dp({port2, DevicePath(other.begin() + static_cast<std::ptrdiff_t>(port3.size() - 4), other.end())});
    }
    // Longer than the port's own path means that a partition node is present, which is the
    // situation this test is about.
    ASSERT_GT(stored.size(), port2.size());
    optiontest::SetGlobal(em.m, u"Boot0001", Record(1, u"UEFI: USB Flash Drive", {stored, name(u"AA01")}, OptionTag()));
    optiontest::SetGlobal(em.m, u"BootOrder", optiontest::Order({1}));
    // The steps share the global option and device lists, so their order counts. Devices must be
    // collected before matching, and matching must precede both the making of new options and the
    // deletion of absent ones, since those depend on what was bound.
    for (auto step : {BootListsResetStep, BootOptionsLoadStep, AbsentMarkerStripStep, BootDevicesCollectStep,
                      BootDevicesFilterStep, BootDevicesMatchStep, FixedDevicesDropStep, NewDeviceOptionsStep,
                      OptionsRefreshStep, ProtectedOptionsAsideStep, AbsentOptionsDeleteStep, ProtectedOptionsRestoreStep})
      step();
    EXPECT_EQ(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid).has_value(), c.bound);
    std::vector<std::pair<DevicePath, DevicePath>> created;
    for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
      // Number 1 is the stored option. It may remain in the list only if its stick was found, and
      // then its handle must be the partition in port 2; the other records are new ones.
      if (r->OptionNumber == 1) {
        EXPECT_TRUE(c.bound);
        EXPECT_EQ(PathOn(em.m, r->DeviceHandle), partitionOn(port2));
        continue;
      }
      const auto *list = reinterpret_cast<const uint8_t *>(r->FilePathList);
      // The size of the first element splits the list into the partition path and everything
      // behind it. The rest is compared whole with the name element, so an unexpected third
      // element would make the comparison fail.
      const size_t first = BootOptionElementSize(list, r->FilePathListLength);
      created.emplace_back(DevicePath(list, list + first), DevicePath(list + first, list + r->FilePathListLength));
    }
    std::vector<std::pair<DevicePath, DevicePath>> want;
    for (const auto &[port, serial] : c.created) want.emplace_back(partitionOn(*port), name(serial));
    EXPECT_EQ(created, want);
    BootOptionListFreeAll();
    (void)hc;
  }
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

// The elements of the options made for devices no option claims: a stick's path and serial
// number, a network child's path, a legacy drive's BBS element followed by its PCI function's
// path with the legacy identity (instances 0, 1, 2 of one function), by the identity alone when
// the entry names no PCI function that is there, or by its handle's path; a fixed disk gets none.
// An entry whose bus is above 255 binds no stored identity of bus 0.
TEST(Binding, NewOptionsCarryTheElementsOfTheirDevice) {
  setenv("BOOTSIM_IMAGE_CACHE", (std::string(TEST_WORK_BASE) + "/image_cache").c_str(), 1);
  enginetest::EngineMachine em;
  em.Bind();
  emu::PciRootBridge *root = emu::AddPciRootBridge(em.m);
  emu::UsbHostController *hc = emu::AddUsbHostController(em.m, {});
  disk_images::FatSpec files;
  files.files.push_back({"EFI/BOOT/BOOTX64.EFI", {'M', 'Z'}});
  emu::DiskConfig medium;
  medium.imagePath = disk_images::CachedFatImage(disk_images::kFat12Bytes, files);
  medium.usb = true;
  medium.removable = true;
  emu::UsbDeviceConfig stick = emu::UsbStickConfig(emu::AddDisk(em.m, medium));
  stick.port = 2;
  stick.serial = u"AA01";
  emu::AttachUsbDevice(*hc, {}, stick);
  emu::DiskConfig fixed;
  // The fixed disk has the stick's image, boot file included. That it gets no option is then due
  // to the kind of device and not to its content.
  fixed.imagePath = medium.imagePath;
  fixed.path = kSataDisk;
  emu::AddDisk(em.m, fixed);
  emu::NetworkBootConfig net;
  net.controllerPath = Dp({emu::DpPciRoot(0), emu::DpPci(0x1F, 6)});
  emu::NetworkBootDevice *nic = emu::AddNetworkBoot(em.m, net);
  em.m.AddDevice(kSataController);
  emu::LegacyBiosConfig bios;
  // Builds an entry without a handle; the entries that need a handle, another priority or a stale
  // reference are changed afterwards.
  const auto entry = [&](uint16_t index, uint16_t type, uint32_t bus, uint8_t device, uint8_t function, uint8_t cls,
                         uint8_t sub) {
    emu::BbsEntryConfig e;
    e.index = index;
    e.deviceType = type;
    e.bus = bus;
    e.device = device;
    e.function = function;
    e.classCode = cls;
    e.subClass = sub;
    return e;
  };
  // Device 0x14, function 0 is the USB controller, which exists as a PCI function here. The new
  // options can therefore start with its path, followed by identities with instances 0, 1 and 2.
  for (uint16_t i = 0; i < 3; i++) bios.bbs.push_back(entry(i, BBS_HARDDISK, 0, 0x14, 0, 0x0C, 0x03));
  // This machine has no handle for function 2 of device 0x1F, so the option for the floppy carries
  // the identity without a PCI path.
  bios.bbs.push_back(entry(3, BBS_FLOPPY, 0, 0x1F, 2, 1, 2));
  emu::BbsEntryConfig withHandle = entry(4, BBS_HARDDISK, 0, 0x17, 0, 1, 6);
  withHandle.devicePath = kSataController;
  bios.bbs.push_back(withHandle);
  // The low byte of bus 0x100 is 0, so in a one-byte field this entry looks like bus 0. The stored
  // option Boot0001 names exactly that identity and must still not bind to it.
  bios.bbs.push_back(entry(5, BBS_CDROM, 0x100, 0x30, 0, 1, 1));
  // An entry marked to be ignored gets no option, so device 0x31 does not appear in the expected
  // list.
  emu::BbsEntryConfig ignored = entry(6, BBS_HARDDISK, 0, 0x31, 0, 1, 6);
  ignored.bootPriority = BBS_IGNORE_ENTRY;
  bios.bbs.push_back(ignored);
  emu::BbsEntryConfig stale = entry(7, BBS_HARDDISK, 0, 0x32, 0, 1, 6);
  stale.ibv = 0x1234;  // names no handle
  bios.bbs.push_back(stale);
  emu::AddLegacyBios(em.m, bios);
  ASSERT_EQ(em.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, TRUE), EFI_SUCCESS);
  {
    // The disk is not reached through the root bridge and is connected by hand. Without its file
    // system, the absence of an option for it would prove nothing.
    DevicePath copy = kSataDisk;
    auto *remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(copy.data());
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(em.m.BootServices()->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &h), EFI_SUCCESS);
    em.m.BootServices()->ConnectController(h, nullptr, nullptr, TRUE);
  }
  ASSERT_NE(VolumeUnderOn(em.m, kSataDisk), nullptr) << "the fixed disk has a file system";
  // A stored firmware option naming bus 0 of the device the bus-256 entry names.
  optiontest::SetGlobal(em.m, u"Boot0001", Record(1, u"cd", {Bbs(BBS_CDROM), Dp({Identity(0, 0x30, 0, 1, 1, 0)})}, OptionTag()));
  optiontest::SetGlobal(em.m, u"BootOrder", optiontest::Order({1}));
  for (auto step : {BootListsResetStep, BootOptionsLoadStep, BootDevicesCollectStep, BootDevicesFilterStep,
                    BootDevicesMatchStep, FixedDevicesDropStep, NewDeviceOptionsStep, AbsentOptionsDeleteStep})
    step();
  // The option was deleted as absent: the entry on bus 256 did not satisfy its identity for bus 0,
  // although the new option made for that entry holds the same identity bytes.
  EXPECT_FALSE(em.m.GetVariable(u"Boot0001", gEfiGlobalVariableGuid).has_value());

  const DevicePath xhci = Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0)});
  const auto name = [](const std::u16string &text) {
    std::vector<uint8_t> bytes;
    for (char16_t c : text) bytes.insert(bytes.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
    bytes.insert(bytes.end(), {0, 0});
    return Dp({emu::DpVendor(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, gDeviceNameNodeGuid, bytes)});
  };
  // Each new record's elements; a legacy drive's name element (its PCI ids) is checked apart.
  struct Made {
    // The expected elements without the name; named says that one more element must follow them.
    std::vector<DevicePath> elements;
    bool named;
  };
  // Compared by position, so the order is part of the test: the network child, the stick, then the
  // legacy entries by index. Of the eight entries the ignored one is missing, which makes nine
  // options in all.
  const std::vector<Made> want = {
      {{nic->path}, false},
      {{Dp({xhci, emu::DpUsb(2, 0)}), name(u"AA01")}, false},
      {{Bbs(BBS_HARDDISK), Dp({xhci, Identity(0, 0x14, 0, 0x0C, 0x03, 0)})}, true},
      {{Bbs(BBS_HARDDISK), Dp({xhci, Identity(0, 0x14, 0, 0x0C, 0x03, 1)})}, true},
      {{Bbs(BBS_HARDDISK), Dp({xhci, Identity(0, 0x14, 0, 0x0C, 0x03, 2)})}, true},
      {{Bbs(BBS_FLOPPY), Dp({Identity(0, 0x1F, 2, 1, 2, 0)})}, false},
      {{Bbs(BBS_HARDDISK), kSataController}, false},
      {{Bbs(BBS_CDROM), Dp({Identity(0, 0x30, 0, 1, 1, 0)})}, false},
      {{Bbs(BBS_HARDDISK), Dp({Identity(0, 0x32, 0, 1, 6, 0)})}, false},
  };
  std::vector<std::vector<DevicePath>> made;
  for (const BootOptionRecord *r = BootOptions()->First; r != nullptr; r = r->Next) {
    EXPECT_TRUE(r->FwTagged);
    std::vector<DevicePath> elements;
    const auto *list = reinterpret_cast<const uint8_t *>(r->FilePathList);
    // The list is a run of paths, each closed by its own end node, and the size of one leads to
    // the next. A size of 0 would keep the loop on the spot forever, hence the assertion.
    for (size_t at = 0; at < r->FilePathListLength;) {
      const size_t size = BootOptionElementSize(list + at, r->FilePathListLength - at);
      ASSERT_GT(size, 0u);
      elements.emplace_back(list + at, list + at + size);
      at += size;
    }
    made.push_back(elements);
  }
  // Must stop the test on a mismatch, because the loop below indexes made by the positions of
  // want.
  ASSERT_EQ(made.size(), want.size());
  std::set<DevicePath> names;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE("new option " + std::to_string(i));
    std::vector<DevicePath> got = made[i];
    if (want[i].named) {
      ASSERT_EQ(got.size(), want[i].elements.size() + 1);
      // The name's text is not compared with a fixed value; it is put aside in a set and removed,
      // so that the remaining elements can be compared exactly.
      names.insert(got.back());
      got.pop_back();
    }
    EXPECT_EQ(got, want[i].elements);
  }
  // A set drops duplicates, so three entries from the three named rows mean that no two drives
  // share a name.
  EXPECT_EQ(names.size(), 3u) << "the three drives of one function have names of their own";
  BootOptionListFreeAll();
  unsetenv("BOOTSIM_IMAGE_CACHE");
}

}  // namespace
