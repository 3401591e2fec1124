// Image origin classification against platform set-ups: firmware volumes trusted through the
// firmware area layout (by name and by memory range), through the volume they were extracted
// from (block protocol parent, FV3 and FV2 HOBs), volumes that appear before and after Ready To
// Boot; option ROM images, disks, network boot paths and the built-in image device.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulator/platform/firmware_area_layout.h"
#include "emulator/storage/firmware_volume_block.h"
#include "emulator/platform/network_boot.h"
#include "emulator/pci/pci_rom_device.h"
#include "emulator/platform/deferred_images.h"
#include "emulator/pci/pci_root_bridge.h"
#include "emulator/storage/block_device.h"
#include "frame_fixture.h"

namespace {

using ivframe::Bytes;
using ivframe::FrameMachine;

constexpr EFI_GUID kMainFv = {0x8d2f3c11, 0x4b1e, 0x4a7e, {0x9a, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};
constexpr EFI_GUID kInnerFv = {0x8d2f3c11, 0x4b1e, 0x4a7e, {0x9a, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};
constexpr EFI_GUID kDriverFile = {0x0c7f1d3a, 0x2b5e, 0x4d10, {0x8e, 0x21, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0x01}};
constexpr EFI_GUID kInnerDriverFile = {0x0c7f1d3a, 0x2b5e, 0x4d10, {0x8e, 0x21, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0x02}};
constexpr EFI_GUID kVolumeImageFile = {0x0c7f1d3a, 0x2b5e, 0x4d10, {0x8e, 0x21, 0xa0, 0xb0, 0xc0, 0xd0, 0xe0, 0x03}};
constexpr EFI_GUID kOtherVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

emu::FvFile DriverFile(const EFI_GUID &name) {
  emu::FvFile f;
  f.name = name;
  f.type = EFI_FV_FILETYPE_DRIVER;
  f.sections = {emu::FvSection::Pe32(FrameMachine::Pe())};
  return f;
}

// A volume with one driver; named unless `name` is empty.
emu::FvDescription Volume(std::optional<EFI_GUID> name, const EFI_GUID &file = kDriverFile) {
  emu::FvDescription fv;
  fv.name = name;
  fv.files = {DriverFile(file)};
  return fv;
}

// A volume with a driver and a file carrying an inner volume (named unless innerName is empty).
emu::FvDescription VolumeWithInner(std::optional<EFI_GUID> innerName) {
  emu::FvDescription fv = Volume(kMainFv);
  emu::FvFile holder;
  holder.name = kVolumeImageFile;
  holder.type = EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE;
  holder.sections = {emu::FvSection::FirmwareVolumeImage(emu::BuildFirmwareVolume(Volume(innerName, kInnerDriverFile)))};
  fv.files.push_back(holder);
  return fv;
}

// Where an inner volume was taken out of its file.
enum class Extraction { kDxe, kBeforeDxe };

Bytes FvFilePath(const emu::FvBlockDevice &d, const EFI_GUID &file) { return emu::Dp({d.Path(), emu::DpFvFile(file)}); }

struct Env {
  FrameMachine fm;
};

struct OriginCase {
  const char *name;
  std::function<Bytes(Env &)> setUp;  // builds the platform before the driver starts; the image path
  UINT32 origin;
  // A step after the driver started; when given, its path is the one classified.
  std::function<Bytes(Env &)> afterStart = nullptr;
};

Bytes TrustedByName(Env &e, uint32_t attributes, bool asTable) {
  emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(kMainFv));
  emu::AddFirmwareAreaLayout(e.fm.m, {emu::AreaOf(*fv, attributes)}, asTable);
  return FvFilePath(*fv, kDriverFile);
}

// The inner volume of a trusted (or untrusted) main volume, extracted in DXE or before.
// With innerArea, the layout also holds an area without the trusted bit over the inner volume.
Bytes Inner(Env &e, bool parentTrusted, Extraction how, std::optional<EFI_GUID> innerName = kInnerFv,
            emu::FvHobs hobs = emu::FvHobs::kExtracted, bool innerArea = false) {
  emu::PlatformVolumeConfig mainCfg;
  mainCfg.publishNested = how == Extraction::kDxe;
  emu::FvBlockDevice *main = emu::AddPlatformVolume(e.fm.m, VolumeWithInner(innerName), mainCfg);
  emu::FvBlockDevice *inner = nullptr;
  if (how == Extraction::kDxe) {
    inner = emu::NestedVolume(*main, kVolumeImageFile);
  } else {
    emu::PlatformVolumeConfig cfg;
    cfg.hobs = hobs;
    inner = emu::AddVolumeExtractedBeforeDxe(e.fm.m, *main, kVolumeImageFile, cfg);
  }
  EXPECT_NE(inner, nullptr);
  if (inner == nullptr) return Bytes{};
  std::vector<emu::FirmwareArea> areas = {emu::AreaOf(*main, parentTrusted ? emu::kAreaTrusted : 0)};
  if (innerArea) areas.push_back(emu::AreaOf(*inner, 0));
  emu::AddFirmwareAreaLayout(e.fm.m, areas);
  return FvFilePath(*inner, kInnerDriverFile);
}

Bytes Disk(Env &e, bool removable) {
  emu::DiskConfig d;
  d.image.assign(64 * 512, 0);
  d.path = removable ? emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(3, 0)})
                     : emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
  d.removable = removable;
  d.withDrivers = false;
  emu::AddDisk(e.fm.m, d);
  return emu::Dp({d.path, emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
}

// A function with a one-image option ROM at device `device`, enumerated by the PCI bus driver
// (its drivers not run) before the image verification driver starts; the child it made.
const emu::PciIoDevice &Rom(Env &e, bool embedded, EFI_STATUS attributesStatus = EFI_SUCCESS) {
  emu::PciRootBridge *root = emu::AddPciRootBridge(e.fm.m);
  emu::PciRomDeviceConfig c;
  c.embeddedRom = embedded;
  c.attributesStatus = attributesStatus;
  c.loadRomImages = false;
  c.images = {emu::PciRomImageSpec{FrameMachine::Pe(), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}}};
  emu::AddPciRomDevice(e.fm.m, c);
  EXPECT_EQ(e.fm.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  const emu::PciIoDevice *d = emu::FindPciIoDevice(e.fm.m, c.bus, c.device, c.function);
  if (d == nullptr) throw std::runtime_error("the PCI bus driver did not enumerate the ROM's function");
  return *d;
}

Bytes Builtin(const EFI_GUID &vendor = gBuiltinImageMediaGuid) {
  return emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, vendor)});
}

const OriginCase kCases[] = {
    // Firmware volumes.
    {"named volume in a trusted area", [](Env &e) { return TrustedByName(e, emu::kAreaTrusted, false); },
     IMAGE_ORIGIN_FIRMWARE},
    {"named volume in a trusted area, layout already a table",
     [](Env &e) { return TrustedByName(e, emu::kAreaTrusted, true); }, IMAGE_ORIGIN_FIRMWARE},
    {"named volume in an area without the trusted bit", [](Env &e) { return TrustedByName(e, 0, false); },
     IMAGE_ORIGIN_UNKNOWN},
    {"volume in no area and of no origin",
     [](Env &e) { return FvFilePath(*emu::AddPlatformVolume(e.fm.m, Volume(kMainFv)), kDriverFile); },
     IMAGE_ORIGIN_UNKNOWN},
    {"trusted volume, a node after the file",
     [](Env &e) {
       return emu::Dp({TrustedByName(e, emu::kAreaTrusted, false), emu::DpFile(u"x")});
     },
     IMAGE_ORIGIN_UNKNOWN},
    {"trusted volume, no file node",
     [](Env &e) {
       emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(kMainFv));
       emu::AddFirmwareAreaLayout(e.fm.m, {emu::AreaOf(*fv, emu::kAreaTrusted)});
       return fv->Path();
     },
     IMAGE_ORIGIN_UNKNOWN},
    {"memory-mapped volume inside a trusted area",
     [](Env &e) {
       emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(std::nullopt));
       emu::FirmwareArea flash{{}, fv->Base() - 0x1000, static_cast<uint32_t>(fv->Length() + 0x2000), emu::kAreaTrusted};
       emu::AddFirmwareAreaLayout(e.fm.m, {flash});
       return FvFilePath(*fv, kDriverFile);
     },
     IMAGE_ORIGIN_FIRMWARE},
    {"memory-mapped volume outside every area",
     [](Env &e) {
       emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(std::nullopt));
       emu::FirmwareArea elsewhere{{}, fv->Base() + fv->Length() + 0x10000, 0x1000, emu::kAreaTrusted};
       emu::AddFirmwareAreaLayout(e.fm.m, {elsewhere});
       return FvFilePath(*fv, kDriverFile);
     },
     IMAGE_ORIGIN_UNKNOWN},
    {"memory-mapped volume at the start of an area that follows a trusted one",
     [](Env &e) {
       // Back-to-back areas: the trusted one ends where the volume's own area begins.
       emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(std::nullopt));
       emu::FirmwareArea before{{}, fv->Base() - 0x10000, 0x10000, emu::kAreaTrusted};
       emu::FirmwareArea own{{}, fv->Base(), static_cast<uint32_t>(fv->Length()), 0};
       emu::AddFirmwareAreaLayout(e.fm.m, {before, own});
       return FvFilePath(*fv, kDriverFile);
     },
     IMAGE_ORIGIN_UNKNOWN},
    // Extracted volumes.
    {"extracted in DXE from a trusted volume",
     [](Env &e) { return Inner(e, true, Extraction::kDxe); }, IMAGE_ORIGIN_FIRMWARE},
    {"extracted in DXE from an untrusted volume",
     [](Env &e) { return Inner(e, false, Extraction::kDxe); }, IMAGE_ORIGIN_UNKNOWN},
    {"memory-mapped volume extracted in DXE from a trusted volume",
     [](Env &e) { return Inner(e, true, Extraction::kDxe, std::nullopt); }, IMAGE_ORIGIN_FIRMWARE},
    {"memory-mapped volume extracted in DXE from a trusted volume, inside an area without the bit",
     [](Env &e) { return Inner(e, true, Extraction::kDxe, std::nullopt, emu::FvHobs::kExtracted, true); },
     IMAGE_ORIGIN_UNKNOWN},
    {"extracted before DXE from a trusted volume (FV3 HOB)",
     [](Env &e) { return Inner(e, true, Extraction::kBeforeDxe); }, IMAGE_ORIGIN_FIRMWARE},
    {"extracted before DXE from a trusted volume, FV2 HOB only",
     [](Env &e) { return Inner(e, true, Extraction::kBeforeDxe, kInnerFv, emu::FvHobs::kFv2Only); },
     IMAGE_ORIGIN_FIRMWARE},
    {"extracted before DXE from an untrusted volume",
     [](Env &e) { return Inner(e, false, Extraction::kBeforeDxe); }, IMAGE_ORIGIN_UNKNOWN},
    {"extracted before DXE, its block device cannot give its address",
     [](Env &e) {
       emu::PlatformVolumeConfig mainCfg;
       mainCfg.publishNested = false;
       emu::FvBlockDevice *main = emu::AddPlatformVolume(e.fm.m, VolumeWithInner(kInnerFv), mainCfg);
       emu::AddFirmwareAreaLayout(e.fm.m, {emu::AreaOf(*main, emu::kAreaTrusted)});
       // The block protocol goes in before the volume protocol's watchers look again.
       emu::FvBlockDevice *inner = emu::AddVolumeExtractedBeforeDxe(e.fm.m, *main, kVolumeImageFile);
       inner->physicalAddressStatus = EFI_DEVICE_ERROR;
       return FvFilePath(*inner, kInnerDriverFile);
     },
     IMAGE_ORIGIN_UNKNOWN},
    // Volumes after start.
    {"trusted volume that appears after start, before Ready To Boot",
     [](Env &e) {
       // The layout names the volume before it exists.
       emu::AddFirmwareAreaLayout(e.fm.m, {emu::FirmwareArea{kMainFv, 0, 0, emu::kAreaTrusted}});
       return Bytes{};
     },
     IMAGE_ORIGIN_FIRMWARE,
     [](Env &e) { return FvFilePath(*emu::AddPlatformVolume(e.fm.m, Volume(kMainFv)), kDriverFile); }},
    {"trusted volume that appears after Ready To Boot",
     [](Env &e) {
       emu::AddFirmwareAreaLayout(e.fm.m, {emu::FirmwareArea{kMainFv, 0, 0, emu::kAreaTrusted}});
       return Bytes{};
     },
     IMAGE_ORIGIN_UNKNOWN,
     [](Env &e) {
       e.fm.SignalReadyToBoot();
       return FvFilePath(*emu::AddPlatformVolume(e.fm.m, Volume(kMainFv)), kDriverFile);
     }},
    // Option ROMs.
    {"option ROM image", [](Env &e) { return emu::RomImagePath(Rom(e, false), 0); }, IMAGE_ORIGIN_OPTION_ROM},
    {"embedded option ROM image", [](Env &e) { return emu::RomImagePath(Rom(e, true), 0); }, IMAGE_ORIGIN_FIRMWARE},
    {"option ROM path with a node after the range",
     [](Env &e) { return emu::Dp({emu::RomImagePath(Rom(e, false), 0), emu::DpFile(u"x")}); }, IMAGE_ORIGIN_UNKNOWN},
    {"option ROM whose attributes cannot be read",
     [](Env &e) { return emu::RomImagePath(Rom(e, true, EFI_DEVICE_ERROR), 0); }, IMAGE_ORIGIN_UNKNOWN},
    {"memory-mapped node right below a PCI function",
     [](Env &e) { return emu::Dp({Rom(e, false).path, emu::DpMemMap(EfiMemoryMappedIO, 0xC0000, 0xCFFFF)}); },
     IMAGE_ORIGIN_OPTION_ROM},
    // Media and network.
    {"file on a USB stick", [](Env &e) { return Disk(e, true); }, IMAGE_ORIGIN_REMOVABLE},
    {"file on an internal disk", [](Env &e) { return Disk(e, false); }, IMAGE_ORIGIN_FIXED},
    {"file path on no block device",
     [](Env &) { return emu::Dp({emu::DpPciRoot(0), emu::DpFile(u"\\a.efi")}); }, IMAGE_ORIGIN_UNKNOWN},
    {"PXE boot path",
     [](Env &e) { return emu::AddNetworkBoot(e.fm.m, {})->path; }, IMAGE_ORIGIN_REMOVABLE},
    {"MAC node followed by a file path",
     [](Env &e) {
       emu::NetworkBootDevice *n = emu::AddNetworkBoot(e.fm.m, {});
       return emu::Dp({n->path, emu::DpFile(u"\\boot.efi")});
     },
     IMAGE_ORIGIN_REMOVABLE},
    {"URI path without a MAC node",
     [](Env &) { return emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x19, 0), emu::DpUri("http://192.0.2.1/a.efi")}); },
     IMAGE_ORIGIN_UNKNOWN},
    // The built-in image device.
    {"built-in image device",
     [](Env &e) {
       emu::AddLoadFileImage(e.fm.m, Builtin(), FrameMachine::Pe());
       return Builtin();
     },
     IMAGE_ORIGIN_FIRMWARE},
    {"built-in image device, one firmware file",
     [](Env &e) {
       emu::AddLoadFileImage(e.fm.m, Builtin(), FrameMachine::Pe());
       return emu::Dp({Builtin(), emu::DpFvFile(kDriverFile)});
     },
     IMAGE_ORIGIN_FIRMWARE},
    {"built-in image node without its load file device", [](Env &) { return Builtin(); }, IMAGE_ORIGIN_UNKNOWN},
    {"load file device of another vendor",
     [](Env &e) {
       emu::AddLoadFileImage(e.fm.m, Builtin(kOtherVendor), FrameMachine::Pe());
       return Builtin(kOtherVendor);
     },
     IMAGE_ORIGIN_UNKNOWN},
    {"built-in image node not first",
     [](Env &e) {
       Bytes path = emu::Dp({emu::DpPciRoot(0), Builtin()});
       emu::AddLoadFileImage(e.fm.m, path, FrameMachine::Pe());
       return path;
     },
     IMAGE_ORIGIN_UNKNOWN},
};

TEST(ImageOrigin, ClassifiesByTheFirstDecidingNode) {
  for (const OriginCase &c : kCases) {
    SCOPED_TRACE(c.name);
    Env e;
    Bytes path = c.setUp(e);
    e.fm.Boot();
    if (c.afterStart) path = c.afterStart(e);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(ClassifyImageOrigin(ivframe::PathOf(path)), c.origin) << emu::DpText(path);
  }
}

TEST(ImageOrigin, PathsThatCannotBeWalkedAreOfNoKnownOrigin) {
  Env e;
  e.fm.Boot();
  EXPECT_EQ(ClassifyImageOrigin(nullptr), IMAGE_ORIGIN_UNKNOWN);
  // A zero-length node would stop a walk in place; a node type no path has.
  Bytes zeroLength = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0, 0x7F, 0xFF, 4, 0};
  Bytes badType = {0x06, 0x01, 4, 0, MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 4, 0, 0x7F, 0xFF, 4, 0};
  EXPECT_EQ(ClassifyImageOrigin(ivframe::PathOf(zeroLength)), IMAGE_ORIGIN_UNKNOWN);
  EXPECT_EQ(ClassifyImageOrigin(ivframe::PathOf(badType)), IMAGE_ORIGIN_UNKNOWN);
}

TEST(ImageOrigin, TheLayoutFoundInAHobIsPublishedAsAConfigurationTable) {
  Env e;
  emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(kMainFv));
  emu::AddFirmwareAreaLayout(e.fm.m, {emu::AreaOf(*fv, emu::kAreaTrusted)});
  e.fm.Boot();
  EFI_SYSTEM_TABLE *st = e.fm.m.SystemTable();
  const uint8_t *layout = nullptr;
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, gFirmwareAreaLayoutGuid))
      layout = static_cast<const uint8_t *>(st->ConfigurationTable[i].VendorTable);
  ASSERT_NE(layout, nullptr);
  Bytes expected = emu::FirmwareAreaLayoutHob({emu::AreaOf(*fv, emu::kAreaTrusted)});
  EXPECT_EQ(Bytes(layout, layout + expected.size()), expected);
  // Runtime memory, so the operating system still finds it.
  bool runtime = false;
  for (const emu::AllocationRecord &r : e.fm.m.Mem().Outstanding())
    if (r.address == reinterpret_cast<uintptr_t>(layout)) runtime = r.type == EfiRuntimeServicesData;
  EXPECT_TRUE(runtime);
}

TEST(ImageOrigin, ALayoutHobTooShortForItsHeaderTrustsNothing) {
  // The published copy is exactly as long as the HOB says: its header fields past that length
  // must not be read. A volume named in the HOB's trailing bytes stays untrusted.
  struct Case {
    const char *name;
    size_t dataBytes;  // GUID HOB data after the 24-byte GUID header
  } cases[] = {{"no data", 0}, {"record size only", 8}, {"stride cut", 10}, {"header without entries", 16}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    emu::FvBlockDevice *fv = emu::AddPlatformVolume(e.fm.m, Volume(kMainFv));
    Bytes full = emu::FirmwareAreaLayoutHob({emu::AreaOf(*fv, emu::kAreaTrusted)});
    e.fm.m.Hobs().AddGuid(gFirmwareAreaLayoutGuid, full.data() + sizeof(EFI_HOB_GUID_TYPE), c.dataBytes);
    e.fm.m.PublishHobs();
    e.fm.Boot();
    Bytes path = FvFilePath(*fv, kDriverFile);
    EXPECT_EQ(ClassifyImageOrigin(ivframe::PathOf(path)), IMAGE_ORIGIN_UNKNOWN);
  }
}

TEST(ImageOrigin, OptionRomImagesThroughLoadImage) {
  // The PCI bus driver loads ROM images with a buffer when it enumerates their functions: an
  // external ROM before End of DXE is deferred, an embedded one is firmware and passes.
  Env e;
  emu::PciRootBridge *root = emu::AddPciRootBridge(e.fm.m);
  emu::PciRomDeviceConfig external;
  external.images = {emu::PciRomImageSpec{FrameMachine::Pe(), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}}};
  emu::PciRomDeviceConfig embedded = external;
  embedded.device = 3;
  embedded.embeddedRom = true;
  emu::AddPciRomDevice(e.fm.m, external);
  emu::AddPciRomDevice(e.fm.m, embedded);
  e.fm.Boot();
  ASSERT_EQ(e.fm.m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  const emu::PciIoDevice *ext = emu::FindPciIoDevice(e.fm.m, 0, 2, 0);
  ASSERT_NE(ext, nullptr);
  const std::vector<emu::PciRomLoad> &loads = emu::PciModelOf(e.fm.m).romLoads;
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0].load, EFI_ACCESS_DENIED);
  EXPECT_EQ(loads[0].start, EFI_NOT_STARTED);
  EXPECT_EQ(loads[1].load, EFI_SUCCESS);
  EXPECT_NE(loads[1].start, EFI_NOT_STARTED);
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *d = e.fm.Deferred();
  EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
  void *image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = TRUE;
  ASSERT_EQ(d->GetImageInfo(d, 0, &path, &image, &size, &boot), EFI_SUCCESS);
  EXPECT_EQ(emu::DpCopy(path), emu::RomImagePath(*ext, 0));
  EXPECT_EQ(boot, FALSE);
}

TEST(ImageOrigin, VolumeImagesThroughLoadImage) {
  // LoadImage reads the driver out of the volume: from a trusted volume it loads before End of
  // DXE, from an untrusted one it is deferred.
  Env e;
  emu::FvBlockDevice *trusted = emu::AddPlatformVolume(e.fm.m, Volume(kMainFv));
  emu::FvBlockDevice *other = emu::AddPlatformVolume(e.fm.m, Volume(kInnerFv));
  emu::AddFirmwareAreaLayout(e.fm.m, {emu::AreaOf(*trusted, emu::kAreaTrusted), emu::AreaOf(*other, 0)});
  e.fm.Boot();
  auto load = [&](const emu::FvBlockDevice &fv) {
    Bytes path = FvFilePath(fv, kDriverFile);
    EFI_STATUS s = EFI_NOT_STARTED;
    EFI_HANDLE image = nullptr;
    e.fm.m.RunOnFirmwareStack([&] {
      s = e.fm.m.BootServices()->LoadImage(FALSE, e.fm.m.CoreImageHandle(), ivframe::PathOf(path), nullptr, 0, &image);
    });
    if (image != nullptr) e.fm.m.BootServices()->UnloadImage(image);
    return s;
  };
  EXPECT_EQ(load(*trusted), EFI_SUCCESS);
  EXPECT_EQ(load(*other), EFI_ACCESS_DENIED);
}

}  // namespace
