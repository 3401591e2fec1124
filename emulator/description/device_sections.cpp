// The device sections of a machine description: PCI functions (by kind), disks and network
// cards, with the firmware area layout switch. Reading checks everything that can be checked without building (device path
// text, sizes, names, files that must exist); applying builds the disk images and adds the
// devices to the machine through the device models' own interfaces.
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "emulator/platform/console_drivers.h"
#include "emulator/description/device_path_parser.h"
#include "emulator/description/efi_application.h"
#include "emulator/description/machine_description.h"
#include "emulator/description/section.h"
#include "emulator/platform/firmware_area_layout.h"
#include "emulator/storage/firmware_volume_block.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/storage/storage.h"
#include "uefi/guids.h"

namespace emu::desc {

namespace {

// The path is made absolute against the process's current directory, then "." and ".." are folded
// as text, without following symbolic links: "/vm/a/../disk.img" becomes "/vm/disk.img". Nothing
// has to exist yet, so the callers test the result for existence afterwards.
std::string AbsolutePath(const std::string &path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// ---- PCI functions ------------------------------------------------------------------------

uint8_t U8Field(const Node &n, const char *field, uint8_t fallback, uint8_t max = 0xFF) {
  // The cast keeps the whole value while `max` stays within 0xFF. Callers narrow it where the
  // field has fewer bits: 0x1F for a PCI device number, 7 for a function number.
  return (uint8_t)n.UintOr(field, fallback, max);
}
uint16_t U16Field(const Node &n, const char *field, uint16_t fallback) {
  return (uint16_t)n.UintOr(field, fallback, 0xFFFF);
}

// An absent field keeps the value the caller already holds, which is how the defaults of a config
// struct survive a partial description.
std::u16string Ucs2Or(const Node &n, const char *field, const std::u16string &fallback) {
  return n.Has(field) ? n.Field(field).Ucs2() : fallback;
}

// The devices on the ports of one hub (`ports` 0: the controller's root hub, any port number).
void ReadUsbDevices(const Node &list, unsigned ports, std::vector<UsbDeviceConfig> &out) {
  // The set lives for one call, so port numbers are unique per hub. Port 1 of the root hub and
  // port 1 of a hub plugged in there do not collide.
  std::set<uint8_t> taken;
  for (const Node &d : list.Items()) {
    d.OnlyFields({"port", "vendor_id", "product_id", "class", "sub_class", "protocol", "manufacturer", "product", "hub"});
    UsbDeviceConfig u;
    u.port = (uint8_t)d.Field("port").Uint(0xFF);
    if (u.port == 0) d.Field("port").Fail("USB ports are numbered from 1");
    // With `ports` 0 the upper bound is skipped, so a root port may be any number from 1 to 255.
    if (ports != 0 && u.port > ports) d.Field("port").Fail("the hub has " + std::to_string(ports) + " ports");
    if (!taken.insert(u.port).second) d.Field("port").Fail("two devices cannot share a port");
    // This branch has to come before the general fields below. It stores the hub's class,
    // subclass, protocol and product, and those then serve as the fallbacks there. Because the
    // three class fields are refused beside "hub", the hub class cannot be overridden, while
    // "product" still can.
    if (d.Has("hub")) {
      for (const char *f : {"class", "sub_class", "protocol"})
        if (d.Has(f)) d.Field(f).Fail("a hub's interface is the hub class");
      const Node hub = d.Field("hub");
      hub.OnlyFields({"ports", "devices"});
      u.hubPorts = (uint8_t)hub.Field("ports").Uint(15);
      if (u.hubPorts == 0) hub.Field("ports").Fail("a hub has at least one port");
      u.interfaceClass = USB_CLASS_HUB;
      u.interfaceSubClass = u.interfaceProtocol = 0;
      u.product = u"USB Hub";
      // The recursion hands down the hub's own port count, so a device on port 5 of a four-port
      // hub is refused. The results go into `downstream`, which makes the configuration a tree
      // shaped like the description.
      if (hub.Has("devices")) ReadUsbDevices(hub.Field("devices"), u.hubPorts, u.downstream);
    }
    u.vendorId = U16Field(d, "vendor_id", u.vendorId);
    u.productId = U16Field(d, "product_id", u.productId);
    u.interfaceClass = U8Field(d, "class", u.interfaceClass);
    u.interfaceSubClass = U8Field(d, "sub_class", u.interfaceSubClass);
    u.interfaceProtocol = U8Field(d, "protocol", u.interfaceProtocol);
    u.manufacturer = Ucs2Or(d, "manufacturer", u.manufacturer);
    u.product = Ucs2Or(d, "product", u.product);
    out.push_back(u);
  }
}

// The kind is read first because it decides which fields are allowed and which of the three
// configs is filled. A display or USB host also copies its bus, device and function into
// `p.function`, since ReadPciSection does its location, bus and duplicate checks on that member
// whatever the kind is.
PciDesc ReadPci(const Node &n, const std::string &dir) {
  PciDesc p;
  p.where = n.Path();
  static const std::vector<std::pair<const char *, PciDesc::Kind>> kinds = {
      {"function", PciDesc::Kind::kFunction}, {"display", PciDesc::Kind::kDisplay}, {"usb_host", PciDesc::Kind::kUsbHost}};
  p.kind = Choose(n.Field("kind"), kinds, "PCI function kind");
  if (p.kind == PciDesc::Kind::kDisplay) {
    n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "sub_class", "embedded", "outputs", "modes"});
    DisplayControllerConfig &c = p.display;
    c.bus = U8Field(n, "bus", 0);
    c.device = U8Field(n, "device", c.device, 0x1F);
    c.function = U8Field(n, "function", 0, 7);
    c.vendorId = U16Field(n, "vendor_id", c.vendorId);
    c.deviceId = U16Field(n, "device_id", c.deviceId);
    c.subClass = U8Field(n, "sub_class", c.subClass);
    c.embedded = n.BoolOr("embedded", false);
    if (n.Has("outputs")) {
      // A given list replaces the default outputs and does not add to them. An empty list is
      // therefore refused, as it would leave the controller without an output.
      c.outputs.clear();
      for (const Node &o : n.Field("outputs").Items()) c.outputs.push_back((uint32_t)o.Uint(0xFFFFFFFF));
      if (c.outputs.empty()) n.Field("outputs").Fail("a display controller has at least one output");
    }
    if (n.Has("modes")) {
      c.modes.clear();
      for (const Node &m : n.Field("modes").Items()) {
        std::string s = m.String();
        size_t x = s.find('x');
        DisplayMode mode;
        // Both numbers must use up their whole side of the 'x'. For "1920x1080", x is 4, the first
        // stoul uses 4 characters and the second uses 9 - 4 - 1 = 4. Text without an 'x' throws by
        // hand, so it ends in the same message as stoul's own failures on missing digits or
        // overflow.
        try {
          size_t used = 0;
          if (x == std::string::npos) throw std::invalid_argument("");
          mode.width = (uint32_t)std::stoul(s.substr(0, x), &used);
          if (used != x) throw std::invalid_argument("");
          mode.height = (uint32_t)std::stoul(s.substr(x + 1), &used);
          if (used != s.size() - x - 1) throw std::invalid_argument("");
        } catch (const std::exception &) {
          m.Fail("a mode is written WIDTHxHEIGHT, such as \"1920x1080\"");
        }
        if (mode.width < 640 || mode.height < 480 || mode.width > 8192 || mode.height > 8192)
          m.Fail("a mode lies between 640x480 and 8192x8192");
        c.modes.push_back(mode);
      }
      if (c.modes.empty()) n.Field("modes").Fail("a display controller has at least one mode");
    }
    p.function.bus = c.bus, p.function.device = c.device, p.function.function = c.function;
  } else if (p.kind == PciDesc::Kind::kUsbHost) {
    n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "controller", "embedded", "devices"});
    UsbHostControllerConfig &c = p.usbHost;
    c.bus = U8Field(n, "bus", 0);
    c.device = U8Field(n, "device", c.device, 0x1F);
    c.function = U8Field(n, "function", 0, 7);
    c.vendorId = U16Field(n, "vendor_id", c.vendorId);
    c.deviceId = U16Field(n, "device_id", c.deviceId);
    // The numbers are the PCI programming interface codes of the USB host controller subclass,
    // stored as they are in `progIf`. Without "controller" the default of the config stays.
    static const std::vector<std::pair<const char *, uint8_t>> controllers = {
        {"uhci", 0x00}, {"ohci", 0x10}, {"ehci", 0x20}, {"xhci", 0x30}};
    if (n.Has("controller")) c.progIf = Choose(n.Field("controller"), controllers, "USB controller");
    c.embedded = n.BoolOr("embedded", true);
    if (n.Has("devices")) ReadUsbDevices(n.Field("devices"), 0, c.devices);
    p.function.bus = c.bus, p.function.device = c.device, p.function.function = c.function;
  } else {
    n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "class", "sub_class", "prog_if",
                  "revision", "subsystem_vendor_id", "subsystem_id", "bridge", "secondary_bus", "multi_function",
                  "embedded", "bars", "rom"});
    PciDeviceConfig &c = p.function;
    c.bus = U8Field(n, "bus", 0);
    // Device number and class have no fallback here, unlike in the other two kinds: a plain
    // function has no typical place or class to assume.
    c.device = (uint8_t)n.Field("device").Uint(0x1F);
    c.function = U8Field(n, "function", 0, 7);
    c.vendorId = U16Field(n, "vendor_id", c.vendorId);
    c.deviceId = U16Field(n, "device_id", c.deviceId);
    c.baseClass = (uint8_t)n.Field("class").Uint(0xFF);
    c.subClass = U8Field(n, "sub_class", 0);
    c.progIf = U8Field(n, "prog_if", 0);
    c.revision = U8Field(n, "revision", 0);
    c.subsystemVendorId = U16Field(n, "subsystem_vendor_id", 0);
    c.subsystemId = U16Field(n, "subsystem_id", 0);
    c.bridge = n.BoolOr("bridge", false);
    // The secondary bus must be strictly above the bridge's own bus, so a chain of bridges cannot
    // form a loop. ReadPciSection relies on this when it accepts a bus merely because some bridge
    // leads to it: followed upwards, the bus numbers fall until a root bus is reached.
    if (c.bridge) {
      c.secondaryBus = (uint8_t)n.Field("secondary_bus").Uint(0xFF);
      if (c.secondaryBus <= c.bus) n.Field("secondary_bus").Fail("a bridge leads to a bus above its own");
    } else if (n.Has("secondary_bus")) {
      n.Field("secondary_bus").Fail("only a bridge has a secondary bus");
    }
    c.multiFunction = n.BoolOr("multi_function", false);
    c.embedded = n.BoolOr("embedded", false);
    // Counts 32-bit BAR registers, not list entries, because a 64-bit BAR takes two. Three mem64
    // BARs fill the six registers of a function, so a fourth BAR of any kind is refused; on a
    // bridge a single mem64 BAR already takes both.
    unsigned registers = 0;
    if (n.Has("bars")) {
      for (const Node &b : n.Field("bars").Items()) {
        b.OnlyFields({"kind", "size", "prefetchable"});
        static const std::vector<std::pair<const char *, PciBarConfig::Kind>> barKinds = {
            {"mem32", PciBarConfig::Kind::kMem32}, {"mem64", PciBarConfig::Kind::kMem64}, {"io", PciBarConfig::Kind::kIo}};
        PciBarConfig bar;
        bar.kind = Choose(b.Field("kind"), barKinds, "BAR kind");
        // The upper limit depends on the kind, 256 bytes for I/O and 1 GiB for memory, so the kind
        // has to be read before the size.
        bar.size = ReadByteSize(b.Field("size"), bar.kind == PciBarConfig::Kind::kIo ? 0x100 : 1ull << 30);
        uint64_t min = bar.kind == PciBarConfig::Kind::kIo ? 4 : 16;
        // A power of two shares no bit with the number below it: 0x1000 & 0x0FFF is 0, while
        // 0x1800 & 0x17FF leaves 0x1000 and is refused. Zero would pass that test, but the minimum
        // already excludes it.
        if (bar.size < min || (bar.size & (bar.size - 1)) != 0)
          b.Field("size").Fail("a BAR size is a power of two of at least " + std::to_string(min) + " bytes");
        bar.prefetchable = b.BoolOr("prefetchable", false);
        if (bar.prefetchable && bar.kind == PciBarConfig::Kind::kIo) b.Field("prefetchable").Fail("an I/O BAR is not prefetchable");
        registers += bar.kind == PciBarConfig::Kind::kMem64 ? 2 : 1;
        if (registers > (c.bridge ? 2u : 6u)) b.Fail(c.bridge ? "a bridge has two BAR registers" : "a function has six BAR registers");
        c.bars.push_back(bar);
      }
    }
    if (n.Has("rom")) {
      Node rom = n.Field("rom");
      rom.OnlyFields(ContentFields());
      c.rom = ReadContent(rom, dir);
      // The length is tested first, so the two signature bytes are not read from a shorter image.
      // The rest of the image is not examined here.
      if (c.rom.size() < 2 || c.rom[0] != 0x55 || c.rom[1] != 0xAA) rom.Fail("an option ROM image starts with 55 AA");
    }
  }
  return p;
}

// The device path the PCI bus driver gives a function on bus 0 of the root bridge that decodes
// bus 0 (functions behind bridges are left out of the device path checks).
std::optional<DevicePath> PciPathOf(const MachineDescription &d, uint8_t bus, uint8_t device, uint8_t function) {
  // An empty result means that no path can be predicted, not that the description is wrong.
  // ReadPciSection then claims no USB paths for the controller, and UsbPlaceOf passes over it.
  if (bus != 0) return std::nullopt;
  for (const PciRootBridgeConfig &rb : d.pciRootBridges)
    if (rb.busFirst == 0) return Dp({DpPciRoot(rb.uid), DpPci(device, function)});
  return std::nullopt;
}

// A `controller_name`: UCS-2 text of at most 4096 characters, or null for none.
std::optional<std::u16string> ReadControllerName(const Node &name) {
  // Null is a value of its own: it takes a name away. ReadDisk depends on this to let a
  // description remove the name it derived from the model or product.
  if (name.IsNull()) return std::nullopt;
  std::u16string text;
  size_t at = 0;
  std::string why;
  // The type is tested first, so a number or list is not handed to the text conversion. The
  // failure repeats the test to choose between the two messages.
  if (!name.IsString() || !Utf8ToUcs2(name.String(), &text, &at, &why))
    name.Fail(name.IsString() ? "not UCS-2 text: " + why : "a controller name is a string or null");
  // The limit counts UTF-16 units, not the bytes of the UTF-8 text in the description.
  if (text.size() > 4096) name.Fail("a controller name of at most 4096 characters");
  return text;
}

// ---- Disks --------------------------------------------------------------------------------

struct PartitionType {
  const char *gpt;  // sgdisk type code
  uint8_t mbr;      // MBR type byte
};

// One table serves both partition schemes: callers look up a row by name and take its `gpt` or
// `mbr` half. Several names share a GPT code and differ in the MBR byte alone: "fat16" and "ntfs"
// are both "0700" on GPT but 0x0E and 0x07 on an MBR.
const std::vector<std::pair<const char *, PartitionType>> &PartitionTypes() {
  static const std::vector<std::pair<const char *, PartitionType>> types = {
      {"efi-system", {"EF00", 0xEF}},
      {"basic-data", {"0700", 0x07}},
      {"microsoft-reserved", {"0C01", 0x0C}},
      {"windows-recovery", {"2700", 0x27}},
      {"fat12", {"0700", 0x01}},
      {"fat16", {"0700", 0x0E}},
      {"fat32", {"0700", 0x0C}},
      {"ntfs", {"0700", 0x07}},
      {"linux", {"8300", 0x83}},
      {"linux-swap", {"8200", 0x82}},
      {"linux-root-x86-64", {"8304", 0x83}},
      {"linux-lvm", {"8E00", 0x8E}},
      {"bios-boot", {"EF02", 0xDA}},
  };
  return types;
}

// `seed` identifies the volume within its machine and supplies the volume ID when none is given.
// Callers must pass a different seed for each volume, which ReadPartitions does by adding the
// partition index.
FatSpec ReadFat(const Node &n, const std::string &dir, const std::string &seed) {
  n.OnlyFields({"bits", "label", "volume_id", "directory", "files"});
  FatSpec f;
  if (n.Has("bits")) {
    // The bound of 32 alone would let 20 through, so the exact widths are tested afterwards.
    // Without "bits" the default of FatSpec stays.
    f.bits = (int)n.Field("bits").Uint(32);
    if (f.bits != 12 && f.bits != 16 && f.bits != 32) n.Field("bits").Fail("FAT comes in 12, 16 or 32 bits");
  }
  if (n.Has("label")) {
    f.label = Ascii(n.Field("label"), 11);
    // The search string lists the characters a volume label may not contain. A NUL would be
    // refused as well, because strchr also finds the terminator of the string it searches.
    for (char c : f.label)
      if (std::strchr("\"*+,./:;<=>?[\\]|", c) != nullptr)
        n.Field("label").Fail(std::string("'") + c + "' is not allowed in a volume label");
  }
  f.volumeId = n.Has("volume_id") ? (uint32_t)n.Field("volume_id").Uint(0xFFFFFFFF) : DerivedNumber(seed + "|volume");
  if (n.Has("directory")) {
    Node d = n.Field("directory");
    // A relative directory is taken from `dir`, the description's directory, not from where the
    // process was started. What is checked here is that the directory exists; its contents are not
    // listed.
    f.hostDirectory = AbsolutePath(ResolvePath(dir, d.String()));
    if (!std::filesystem::is_directory(f.hostDirectory)) d.Fail("\"" + f.hostDirectory + "\" is not a directory");
  }
  std::set<std::string> seen;
  if (n.Has("files")) {
    for (const Node &file : n.Field("files").Items()) {
      std::vector<const char *> fields = ContentFields();
      fields.push_back("path");
      file.OnlyFields(fields);
      FatFileSpec fs;
      Node p = file.Field("path");
      fs.path = p.String();
      while (!fs.path.empty() && fs.path[0] == '/') fs.path.erase(0, 1);  // "/EFI/BOOT" is the root's EFI
      std::string problem = FatPathProblem(fs.path);
      if (!problem.empty()) p.Fail(problem);
      // Duplicates are found on an upper-case copy, while `fs.path` keeps the spelling it was
      // given. "/EFI/boot.efi" and "efi/BOOT.EFI" both become "EFI/BOOT.EFI", so the second is
      // refused. Files that come in through "directory" are not part of this comparison.
      std::string upper = fs.path;
      for (char &c : upper) c = (char)toupper((unsigned char)c);
      if (!seen.insert(upper).second) p.Fail("\"" + fs.path + "\" is given twice (FAT names ignore case)");
      fs.data = ReadContent(file, dir);
      f.files.push_back(std::move(fs));
    }
  }
  return f;
}

// Fills `def.partitions` in the order of the description, and that order must be kept: the build
// reports a failing partition by its index, and ApplyDisksSection turns the index back into a
// place such as ".gpt.partitions[2]". `def.sizeBytes` must be set before the call, as it bounds
// each partition's size.
void ReadPartitions(const Node &n, DiskImageSpec &def, bool mbr, const std::string &dir, const std::string &seed) {
  auto items = n.Items();
  if (items.empty()) n.Fail("a partition table needs at least one partition");
  // At(4) is the fifth entry, so the message points at the first partition too many and not at the
  // whole list. The same holds for At(128) below.
  if (mbr && items.size() > 4) n.At(4).Fail("an MBR holds at most four primary partitions");
  if (items.size() > 128) n.At(128).Fail("a GPT holds at most 128 partitions");
  std::set<std::string> guids;
  for (size_t i = 0; i < items.size(); i++) {
    const Node &p = items[i];
    if (mbr) p.OnlyFields({"type", "size", "active", "fat"});
    else p.OnlyFields({"type", "size", "name", "guid", "fat"});
    PartitionBuildSpec part;
    Node type = p.Field("type");
    if (mbr) {
      // An MBR type may be a raw byte, for types the table has no name for. Two bytes are kept out
      // because they would change what the entry means: 0 marks it unused and 0xEE announces a
      // GPT.
      if (type.IsNumber()) {
        part.mbrType = (uint8_t)type.Uint(0xFF);
        if (part.mbrType == 0) type.Fail("type 0 marks an unused entry");
        if (part.mbrType == 0xEE) type.Fail("type 0xEE is the protective MBR of a GPT disk (use \"gpt\")");
      } else {
        part.mbrType = Choose(type, PartitionTypes(), "partition type").mbr;
      }
      part.active = p.BoolOr("active", false);
    } else {
      EFI_GUID g;
      // The text is tried as a GUID first and as a name from the table second. `gptType` thus
      // holds either GUID text or a short type code.
      if (type.IsString() && ParseGuidText(type.String(), &g)) part.gptType = GuidText(g);
      else part.gptType = Choose(type, PartitionTypes(), "partition type").gpt;
      if (p.Has("name")) part.name = Ascii(p.Field("name"), 36);
      // The index is part of the seed, so partitions of one disk derive from different seeds.
      // Inserting a partition earlier in the list changes the seeds of those after it, and with
      // them their derived GUIDs.
      EFI_GUID unique = p.Has("guid") ? p.Field("guid").Guid() : DerivedGuid(seed + "|partition" + std::to_string(i));
      part.uniqueGuid = GuidText(unique);
      // The comparison uses the text written back from the parsed GUID, so two spellings of the
      // same GUID, such as upper and lower case, count as equal.
      if (!guids.insert(part.uniqueGuid).second) p.Field("guid").Fail("two partitions cannot share a unique GUID");
    }
    if (p.Has("size")) {
      // Each size is bounded by the whole disk here; whether all partitions fit together is tested
      // in ReadDisk once the list is complete. The last partition may omit its size, and
      // `sizeBytes` then keeps its default.
      part.sizeBytes = ReadByteSize(p.Field("size"), def.sizeBytes);
      if (part.sizeBytes == 0 || part.sizeBytes % 512 != 0)
        p.Field("size").Fail("a partition size is a positive multiple of 512 bytes");
    } else if (i + 1 != items.size()) {
      p.Fail("missing field \"size\" (only the last partition may take the rest of the disk)");
    }
    if (p.Has("fat")) part.fat = ReadFat(p.Field("fat"), dir, seed + "|partition" + std::to_string(i));
    def.partitions.push_back(std::move(part));
  }
}

// Disk information for EFI_DISK_INFO_PROTOCOL, with identify or inquiry data made from the
// serial number, model and firmware revision.
DiskInfoConfig ReadDiskInfo(const Node &n, bool removable, const std::string &dir) {
  n.OnlyFields({"interface", "serial", "model", "firmware", "vendor", "port", "port_multiplier", "identify"});
  static const std::vector<std::pair<const char *, const EFI_GUID *>> interfaces = {
      {"ide", &gEfiDiskInfoIdeInterfaceGuid},   {"ahci", &gEfiDiskInfoAhciInterfaceGuid},
      {"nvme", &gEfiDiskInfoNvmeInterfaceGuid}, {"usb", &gEfiDiskInfoUsbInterfaceGuid},
      {"scsi", &gEfiDiskInfoScsiInterfaceGuid}, {"ufs", &gEfiDiskInfoUfsInterfaceGuid},
      {"sdmmc", &gEfiDiskInfoSdMmcInterfaceGuid},
  };
  // The name is kept as text beside the GUID, since the data built below depends on the family of
  // the interface. Choose refuses unknown names, so the last branch of the chain is reached by
  // "sdmmc" alone.
  const std::string kind = n.Field("interface").String();
  DiskInfoConfig c;
  c.interfaceGuid = *Choose(n.Field("interface"), interfaces, "disk interface");
  const bool ata = kind == "ide" || kind == "ahci";
  const bool nvme = kind == "nvme";
  const bool scsi = kind == "usb" || kind == "scsi" || kind == "ufs";
  auto text = [&](const char *field, size_t max) { return n.Has(field) ? Ascii(n.Field(field), max) : std::string(); };
  // Writes a fixed-width text field filled up with spaces and without a terminator: "AB" in a
  // width of 4 gives 41 42 20 20. The buffer must already have its full size, which is why each
  // caller assigns it first. An absent field arrives as an empty string and becomes all spaces.
  auto padded = [](std::vector<uint8_t> &b, size_t at, size_t width, const std::string &s) {
    for (size_t i = 0; i < width; i++) b[at + i] = i < s.size() ? (uint8_t)s[i] : ' ';
  };
  if (ata) {
    if (n.Has("vendor")) n.Field("vendor").Fail("ATA identify data has no vendor field (put it in the model)");
    c.identify = AtaIdentifyData(text("serial", 20), text("model", 40), n.Has("firmware") ? text("firmware", 8) : "1.0",
                                 removable);
    c.ideChannel = (uint32_t)n.UintOr("port", 0, 0xFFFF);
    // One field serves two meanings: the device on an IDE channel, 0 by default, and the port
    // multiplier port of an AHCI disk, 0xFFFF by default.
    c.ideDevice = (uint32_t)n.UintOr("port_multiplier", kind == "ahci" ? 0xFFFF : 0, 0xFFFF);
  } else if (nvme) {
    if (n.Has("vendor")) n.Field("vendor").Fail("NVMe identify data names no vendor text");
    // Identify Controller: serial number at 4, model at 24, firmware revision at 64.
    c.identify.assign(4096, 0);
    padded(c.identify, 4, 20, text("serial", 20));
    padded(c.identify, 24, 40, text("model", 40));
    padded(c.identify, 64, 8, text("firmware", 8));
  } else if (scsi) {
    if (n.Has("serial")) n.Field("serial").Fail("standard inquiry data has no serial number field");
    // Standard inquiry data: direct-access device, removable bit, SPC-4, 36 bytes.
    c.inquiry.assign(36, 0);
    c.inquiry[1] = removable ? 0x80 : 0x00;
    c.inquiry[2] = 0x06;
    c.inquiry[3] = 0x02;
    // The additional length counts the bytes after this one: 36 - 5 = 31. It has to follow if the
    // size of the buffer changes. The three text fields below then fill bytes 8 to 35 without a
    // gap: 8 + 8 = 16, 16 + 16 = 32, 32 + 4 = 36.
    c.inquiry[4] = 31;
    padded(c.inquiry, 8, 8, text("vendor", 8));
    padded(c.inquiry, 16, 16, text("model", 16));
    padded(c.inquiry, 32, 4, text("firmware", 4));
  } else {
    for (const char *f : {"serial", "model", "firmware", "vendor"})
      if (n.Has(f)) n.Field(f).Fail("the " + kind + " interface carries no identify data here");
  }
  // Identify data given as it stands replaces the built one (short or odd data for tests).
  if (n.Has("identify")) {
    // This runs after the normal build, so serial, model and firmware are still checked even
    // though the given data then takes the place of the block made from them. No length is
    // demanded of it here.
    if (!ata && !nvme) n.Field("identify").Fail("only IDE, AHCI and NVMe disks answer Identify");
    c.identify = ReadDataForms(n.Field("identify"), dir);
  }
  if (!ata)
    for (const char *f : {"port", "port_multiplier"})
      if (n.Has(f)) n.Field(f).Fail("only IDE and AHCI disks have a port here");
  return c;
}

// The USB host controller port a disk's path leads to: the path of a described usb_host
// followed by USB nodes alone (hubs on the way, the stick's port last). Nothing for any other
// path; a failure at the path when a hub on the way is missing.
std::optional<DiskDesc::UsbPlace> UsbPlaceOf(const MachineDescription &m, const DevicePath &path, const Node &at) {
  for (size_t k = 0; k < m.pci.size(); k++) {
    const PciDesc &p = m.pci[k];
    if (p.kind != PciDesc::Kind::kUsbHost) continue;
    const auto controller = PciPathOf(m, p.usbHost.bus, p.usbHost.device, p.usbHost.function);
    if (!controller) continue;
    // PciPathOf returns a whole path, closed by an End Entire node of 4 bytes. Without that node
    // it is the prefix that a disk path behind this controller begins with.
    const size_t prefix = controller->size() - 4;
    // The length test comes first, so memcmp does not run past the end of a shorter path.
    if (path.size() <= controller->size() || std::memcmp(path.data(), controller->data(), prefix) != 0) continue;
    std::vector<uint8_t> route;
    size_t at_ = prefix;
    // Steps over USB nodes up to the closing End node. For
    // PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)/USB(0x1,0x0) the path has 12 + 6 + 6 + 6 + 4 = 34
    // bytes and the prefix 18. The offset goes 18, 24, 30 and stops at 34 - 4, with the route {2,
    // 1}.
    for (; at_ + sizeof(USB_DEVICE_PATH) <= path.size() - 4; at_ += sizeof(USB_DEVICE_PATH)) {
      const auto *node = reinterpret_cast<const USB_DEVICE_PATH *>(path.data() + at_);
      if (node->Header.Type != MESSAGING_DEVICE_PATH || node->Header.SubType != MSG_USB_DP ||
          (node->Header.Length[0] | node->Header.Length[1] << 8) != sizeof(USB_DEVICE_PATH))
        break;
      route.push_back(node->ParentPortNumber);
    }
    // Stopping short of the End node means that something other than a USB node follows, such as a
    // partition. Such a path is not a place for a stick, and the next controller is tried.
    if (route.empty() || at_ != path.size() - 4) continue;
    DiskDesc::UsbPlace place;
    // This is an index into `m.pci`, which ApplyDisksSection uses on the same list, so the order
    // of the PCI functions must not change once disks have been read.
    place.controller = k;
    // The last port is the stick's own and the ports before it lead through hubs. The route {2, 1}
    // becomes port 1 with the hub route {2}; a stick directly on the controller has an empty hub
    // route.
    place.port = route.back();
    route.pop_back();
    // Walks down the described hubs, one level for each port of the route. `level` points at the
    // devices of the hub reached so far, and `ports` stays 0 while that is still the root hub,
    // which turns off the port check after the loop.
    const std::vector<UsbDeviceConfig> *level = &p.usbHost.devices;
    unsigned ports = 0;
    for (uint8_t port : route) {
      auto hub = std::find_if(level->begin(), level->end(), [&](const UsbDeviceConfig &d) { return d.port == port; });
      if (hub == level->end() || hub->hubPorts == 0)
        at.Fail("no hub on port " + std::to_string(port) + " on the way to the disk (" + p.where + ")");
      ports = hub->hubPorts;
      level = &hub->downstream;
    }
    if (ports != 0 && place.port > ports)
      at.Fail("the hub the disk sits behind has " + std::to_string(ports) + " ports");
    place.hubRoute = route;
    return place;
  }
  return std::nullopt;
}

// A stick's USB identity.
UsbDeviceConfig ReadUsbIdentity(const Node &n) {
  n.OnlyFields({"vendor_id", "product_id", "manufacturer", "product", "serial"});
  // Starting from the standard stick means a description names just what differs. No disk is
  // attached yet, because the disk device does not exist until ApplyDisksSection adds it and fills
  // in the pointer.
  UsbDeviceConfig u = UsbStickConfig(nullptr);
  u.vendorId = U16Field(n, "vendor_id", u.vendorId);
  u.productId = U16Field(n, "product_id", u.productId);
  // A string descriptor holds at most 126 characters.
  auto text = [&](const char *field, std::u16string &out) {
    if (!n.Has(field)) return;
    out = n.Field(field).Ucs2();
    if (out.empty()) n.Field(field).Fail("a USB string has at least one character (leave the field out for none)");
    // The length byte of a descriptor reaches 255, two bytes go to the header and each character
    // takes two: (255 - 2) / 2 gives 126.
    if (out.size() > 126) n.Field(field).Fail("a USB string holds at most 126 characters");
  };
  text("manufacturer", u.manufacturer);
  text("product", u.product);
  text("serial", u.serial);
  return u;
}

// The ASCII characters of a USB string (standard inquiry data is ASCII).
std::string AsciiOf(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  return out;
}

// The order of the steps matters: the path decides whether the disk is a USB stick, that decides
// the default for "removable", and the removable flag goes into the inquiry data. `m` must already
// hold the PCI section, since the USB place is looked up among its host controllers.
DiskDesc ReadDisk(const Node &n, const std::string &dir, const std::string &machineName, const MachineDescription &m) {
  n.OnlyFields({"path", "removable", "present", "read_only", "block_size", "image", "size", "gpt", "mbr", "fat",
                "disk_info", "controller_name", "usb"});
  DiskDesc d;
  d.where = n.Path();
  d.path = ReadDevicePath(n.Field("path"));
  d.usbPlace = UsbPlaceOf(m, d.path, n.Field("path"));
  if (n.Has("usb") && !d.usbPlace)
    n.Field("usb").Fail("only a disk on a port of a described usb_host is a USB device: its path is the controller's "
                        "followed by USB nodes");
  if (d.usbPlace) d.usb = n.Has("usb") ? ReadUsbIdentity(n.Field("usb")) : UsbStickConfig(nullptr);
  // A stick is removable media unless the description says otherwise.
  d.removable = n.BoolOr("removable", d.usbPlace.has_value());
  d.present = n.BoolOr("present", true);
  d.readOnly = n.BoolOr("read_only", false);
  if (!d.removable && !d.present) n.Field("present").Fail("only a removable disk can be without its medium");

  const char *contents = nullptr;
  // After the loop `contents` names the one form that was given. The null test that follows has to
  // stay ahead of the string comparisons, which could not take a null pointer.
  for (const char *f : {"image", "gpt", "mbr", "fat"}) {
    if (!n.Has(f)) continue;
    if (contents != nullptr) n.Fail(std::string("give the contents in one form only, not both \"") + contents + "\" and \"" + f + "\"");
    contents = f;
  }
  if (contents == nullptr) n.Fail("missing contents: give one of image, gpt, mbr, fat");
  // Derived signatures, GUIDs and volume IDs start from the machine's name and the disk's place in
  // the description. The same description therefore gives the same seeds again, and two disks of
  // one machine get different ones.
  const std::string seed = machineName + "|" + n.Path();
  if (std::string(contents) == "image") {
    if (n.Has("size")) n.Field("size").Fail("the size of a disk image is the size of its file");
    Node img = n.Field("image");
    d.imageFile = AbsolutePath(ResolvePath(dir, img.String()));
    // The kind first and the open without blocking: opening a FIFO for reading waits for a writer.
    std::error_code kindError;
    const auto kind = std::filesystem::status(d.imageFile, kindError);
    if (kindError || !std::filesystem::exists(kind)) img.Fail("cannot read file \"" + d.imageFile + "\"");
    if (!std::filesystem::is_regular_file(kind)) img.Fail("\"" + d.imageFile + "\" is not a regular file");
    // The file status does not tell whether this process may read the file, so it is opened once
    // and closed again. An unreadable image is then reported while reading and not when the
    // machine is built.
    const int probe = open(d.imageFile.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) img.Fail("cannot read file \"" + d.imageFile + "\"");
    close(probe);
    d.blockSize = (uint32_t)n.UintOr("block_size", 512, 0x10000);
    if (d.blockSize < 512 || (d.blockSize & (d.blockSize - 1)) != 0)
      n.Field("block_size").Fail("a block size is a power of two of at least 512");
    std::error_code ec;
    uint64_t bytes = std::filesystem::file_size(d.imageFile, ec);
    // Blocks must fill the file exactly: a 10240-byte file with 4096-byte blocks leaves 2048 bytes
    // over and is refused. An empty file is refused too, although its remainder is 0.
    if (ec || bytes == 0 || bytes % d.blockSize != 0)
      img.Fail("the image is not a whole number of " + std::to_string(d.blockSize) + "-byte blocks");
  } else {
    if (n.Has("block_size") && n.Field("block_size").Uint() != 512)
      n.Field("block_size").Fail("disks built from a description have 512-byte blocks");
    DiskImageSpec def;
    def.sizeBytes = ReadByteSize(n.Field("size"), 16ull << 40);
    if (def.sizeBytes < (1u << 20) || def.sizeBytes % 512 != 0)
      n.Field("size").Fail("a disk has at least 1 MiB, in whole 512-byte blocks");
    std::string form = contents;
    if (form == "fat") {
      def.table = PartitionTable::kNone;
      def.fat = ReadFat(n.Field("fat"), dir, seed);
    } else if (form == "gpt") {
      Node g = n.Field("gpt");
      g.OnlyFields({"disk_guid", "partitions"});
      def.table = PartitionTable::kGpt;
      def.diskGuid = GuidText(g.Has("disk_guid") ? g.Field("disk_guid").Guid() : DerivedGuid(seed + "|disk"));
      ReadPartitions(g.Field("partitions"), def, false, dir, seed);
    } else {
      // Inside this block `m` is the "mbr" node and hides the machine description of the same
      // name.
      Node m = n.Field("mbr");
      m.OnlyFields({"signature", "partitions"});
      def.table = PartitionTable::kMbr;
      def.mbrSignature = m.Has("signature") ? (uint32_t)m.Field("signature").Uint(0xFFFFFFFF) : DerivedNumber(seed + "|disk");
      ReadPartitions(m.Field("partitions"), def, true, dir, seed);
    }
    uint64_t total = 0;
    for (const auto &p : def.partitions) total += p.sizeBytes;
    // 2 MiB are kept back for the tables and alignment. On a 64 MiB disk, partitions of 62 MiB in
    // total pass and one more block of 512 bytes fails. The sum cannot overflow, as at most 128
    // partitions of at most 16 TiB each are added. A disk in "fat" form has no partition list and
    // skips the test.
    if (total + (2u << 20) > def.sizeBytes && !def.partitions.empty())
      n.Field("size").Fail("the partitions (" + std::to_string(total) +
                           " bytes) and the tables around them do not fit on the disk");
    // From here on a set `build` is what tells a disk made from a description from one backed by
    // `imageFile`; ApplyDisksSection branches on it.
    d.build = std::move(def);
  }
  if (n.Has("disk_info")) {
    const Node info = n.Field("disk_info");
    d.diskInfo = ReadDiskInfo(info, d.removable, dir);
    if (d.usbPlace && !GuidEqual(d.diskInfo->interfaceGuid, gEfiDiskInfoUsbInterfaceGuid))
      info.Field("interface").Fail("a disk on a USB port is a USB device: its interface is \"usb\"");
    // The name the disk's driver reports defaults to the model its identity names.
    if (info.Has("model")) {
      // ReadDiskInfo has already checked this text. Trailing spaces are padding in identify data
      // and do not belong in a name, and a model of nothing but spaces leaves the name as it was.
      std::string model = info.Field("model").String();
      while (!model.empty() && model.back() == ' ') model.pop_back();
      if (!model.empty()) d.controllerName = Utf8ToUtf16(model);
    }
  } else if (d.usbPlace) {
    // The mass storage driver's disk info: inquiry data from the stick's strings.
    DiskInfoConfig info;
    info.interfaceGuid = gEfiDiskInfoUsbInterfaceGuid;
    // Filling with spaces first means short strings need no padding of their own. The header then
    // overwrites bytes 0 to 7, and cutting the vendor to 8 and the product to 16 characters keeps
    // each copy inside its field.
    info.inquiry.assign(36, ' ');
    const uint8_t head[8] = {0x00, static_cast<uint8_t>(d.removable ? 0x80 : 0x00), 0x06, 0x02, 31, 0, 0, 0};
    std::memcpy(info.inquiry.data(), head, sizeof head);
    const std::string vendor = AsciiOf(d.usb.manufacturer).substr(0, 8), model = AsciiOf(d.usb.product).substr(0, 16);
    std::memcpy(info.inquiry.data() + 8, vendor.data(), vendor.size());
    std::memcpy(info.inquiry.data() + 16, model.data(), model.size());
    std::memcpy(info.inquiry.data() + 32, "1.00", 4);
    d.diskInfo = info;
    // The mass storage driver names the stick by its product string.
    d.controllerName = d.usb.product;
  }
  // This comes last so that an explicit name wins over one taken from the model or product, and an
  // explicit null removes it.
  if (n.Has("controller_name")) d.controllerName = ReadControllerName(n.Field("controller_name"));
  return d;
}

// ---- Network ------------------------------------------------------------------------------

NetworkDesc ReadNetwork(const Node &n, const std::string &dir) {
  n.OnlyFields({"controller_path", "mac", "if_type", "kind", "uri", "uri_node", "boot_file", "answer", "controller_name"});
  NetworkDesc net;
  net.where = n.Path();
  NetworkBootConfig &c = net.config;
  c.controllerPath = ReadDevicePath(n.Field("controller_path"));
  std::vector<uint8_t> mac = n.Field("mac").Hex();
  // The length has to be tested before the copy, which writes as many bytes as were given into the
  // six of the config.
  if (mac.size() != 6) n.Field("mac").Fail("a MAC address has six bytes, found " + std::to_string(mac.size()));
  std::copy(mac.begin(), mac.end(), c.mac.begin());
  c.ifType = (uint8_t)n.UintOr("if_type", 1, 0xFF);
  static const std::vector<std::pair<const char *, NetworkBootKind>> kinds = {
      {"pxe-ipv4", NetworkBootKind::kPxeIpv4},
      {"pxe-ipv6", NetworkBootKind::kPxeIpv6},
      {"http-ipv4", NetworkBootKind::kHttpIpv4},
      {"http-ipv6", NetworkBootKind::kHttpIpv6}};
  // One kind, or a list of them: the card's boot stack makes a child for each.
  if (!n.Has("kind")) {
    net.kinds = {NetworkBootKind::kPxeIpv4};
  } else if (n.Field("kind").IsArray()) {
    for (const Node &k : n.Field("kind").Items()) {
      const NetworkBootKind kind = Choose(k, kinds, "network boot kind");
      // The list order is kept because its first kind becomes `config.kind`, and
      // ApplyNetworkSection adds the boot devices in this order. Duplicates are refused, as they
      // would add the same boot device twice.
      if (std::find(net.kinds.begin(), net.kinds.end(), kind) != net.kinds.end()) k.Fail("the kind is listed twice");
      net.kinds.push_back(kind);
    }
    if (net.kinds.empty()) n.Field("kind").Fail("a network card boots in at least one kind");
  } else {
    net.kinds = {Choose(n.Field("kind"), kinds, "network boot kind")};
  }
  // One HTTP kind in the list is enough to allow the URI fields, even when PXE kinds stand beside
  // it.
  const bool http = std::any_of(net.kinds.begin(), net.kinds.end(), [](NetworkBootKind k) {
    return k == NetworkBootKind::kHttpIpv4 || k == NetworkBootKind::kHttpIpv6;
  });
  c.kind = net.kinds.front();
  if (n.Has("uri")) {
    if (!http) n.Field("uri").Fail("only an HTTP boot device has a URI");
    c.uri = Ascii(n.Field("uri"), 2048);
  }
  if (n.Has("uri_node")) {
    if (!http) n.Field("uri_node").Fail("only an HTTP boot device has a URI node");
    const std::string form = n.Field("uri_node").String();
    if (form != "empty" && form != "uri") n.Field("uri_node").Fail("the URI node is \"uri\" (the boot file's URI) or \"empty\"");
    c.emptyUri = form == "empty";
    if (c.emptyUri && n.Has("uri")) n.Field("uri").Fail("an empty URI node holds no URI");
  }
  if (n.Has("boot_file")) {
    Node f = n.Field("boot_file");
    f.OnlyFields(ContentFields());
    c.bootFile = ReadContent(f, dir);
  }
  static const std::vector<std::pair<const char *, EFI_STATUS>> answers = {
      {"success", EFI_SUCCESS},       {"no-response", EFI_NO_RESPONSE}, {"not-found", EFI_NOT_FOUND},
      {"timeout", EFI_TIMEOUT},       {"access-denied", EFI_ACCESS_DENIED}, {"tftp-error", EFI_TFTP_ERROR},
  };
  // Without "answer" the boot file decides: a server with a file succeeds and one without does not
  // respond. A file together with an error such as "timeout" is accepted, but success without a
  // file is refused on the next line.
  c.answer = n.Has("answer") ? Choose(n.Field("answer"), answers, "server answer")
                             : (n.Has("boot_file") ? EFI_SUCCESS : EFI_NO_RESPONSE);
  if (c.answer == EFI_SUCCESS && !n.Has("boot_file")) n.Fail("a server that answers needs a \"boot_file\"");
  if (n.Has("controller_name")) c.controllerName = ReadControllerName(n.Field("controller_name"));
  return net;
}

}  // namespace

// This function stands outside the unnamed namespaces around it, so it can be called from other
// source files. The parser's character position goes into the message, so a mistake in a long path
// can be found.
DevicePath ReadDevicePath(const Node &n) {
  const std::string text = n.String();
  DevicePath out;
  DevicePathTextError error;
  if (!ParseDevicePathText(text, &out, &error))
    n.Fail("device path \"" + text + "\" at character " + std::to_string(error.position) + ": " + error.reason);
  return out;
}

namespace {

// ---- The sections -----------------------------------------------------------------------------

void ClaimUsbPaths(MachineDescription &d, const DevicePath &parent, const std::vector<UsbDeviceConfig> &devices,
                   const Node &list) {
  // `devices` and `list` run in parallel: ReadUsbDevices adds one entry for each item, in order,
  // so index k means the same device in both. That lets a conflict be reported at the right "port"
  // field, at any depth of hubs.
  for (size_t k = 0; k < devices.size(); k++) {
    const Node n = list.At(k);
    const DevicePath path = Dp({parent, DpUsb(devices[k].port, 0)});
    d.ClaimDevicePath(path, n.Field("port"));
    if (devices[k].hubPorts != 0 && n.Field("hub").Has("devices"))
      ClaimUsbPaths(d, path, devices[k].downstream, n.Field("hub").Field("devices"));
  }
}

// Works in passes. The first reads each function and checks what it can on its own; the later ones
// need the complete list, because a bridge or a function 0 may be described after the functions
// that depend on it. The root bridges must have been read before this section.
void ReadPciSection(const Node &section, MachineDescription &d) {
  if (d.pciRootBridges.empty()) section.Fail("PCI functions need a root bridge (\"pci_root_bridges\")");
  std::set<uint32_t> locations;
  for (const Node &n : section.Items()) {
    d.pci.push_back(ReadPci(n, d.directory));
    const PciDeviceConfig &f = d.pci.back().function;
    bool reached = false;
    for (const PciRootBridgeConfig &rb : d.pciRootBridges) reached = reached || (f.bus >= rb.busFirst && f.bus <= rb.busLast);
    if (!reached) n.Fail("no root bridge decodes bus " + std::to_string(f.bus));
    // The key packs the location as the bus does, with 5 bits of device and 3 of function: device
    // 0x1D, function 2 on bus 0 gives 0xE8 | 2 = 0xEA. ReadPci has limited both numbers, so the
    // parts do not overlap.
    if (!locations.insert((uint32_t)f.bus << 8 | f.device << 3 | f.function).second)
      n.Fail("two PCI functions at " + std::to_string(f.bus) + ":" + std::to_string(f.device) + "." +
             std::to_string(f.function));
  }
  // Firmware finds a function only as a bus scan does: through a bridge to its bus, and
  // functions above 0 only behind a multi-function function 0.
  for (size_t i = 0; i < d.pci.size(); i++) {
    const PciDeviceConfig &f = d.pci[i].function;
    Node n = section.At(i);
    bool rootBus = false;
    // Being inside a root bridge's range is not enough. With a range of 0 to 0xFF, a function on
    // bus 0 is found directly, while one on bus 1 needs a bridge whose secondary bus is 1.
    for (const PciRootBridgeConfig &rb : d.pciRootBridges) rootBus = rootBus || f.bus == rb.busFirst;
    bool bridged = rootBus;
    for (const PciDesc &o : d.pci) bridged = bridged || (o.function.bridge && o.function.secondaryBus == f.bus);
    if (!bridged) n.Fail("no bridge leads to bus " + std::to_string(f.bus));
    if (f.function != 0) {
      bool multi = false;
      // Function 0 must be of the plain "function" kind with multi_function set. A display or USB
      // host at function 0 does not open the other functions of its device.
      for (const PciDesc &o : d.pci)
        multi = multi || (o.function.bus == f.bus && o.function.device == f.device && o.function.function == 0 &&
                          o.kind == PciDesc::Kind::kFunction && o.function.multiFunction);
      if (!multi) n.Fail("function " + std::to_string(f.function) + " needs function 0 of its device, marked multi_function");
    }
  }
  // USB devices of the host controllers, hubs and what is behind them, have device paths of their own.
  for (size_t i = 0; i < d.pci.size(); i++) {
    const PciDesc &p = d.pci[i];
    if (p.kind != PciDesc::Kind::kUsbHost) continue;
    auto controller = PciPathOf(d, p.usbHost.bus, p.usbHost.device, p.usbHost.function);
    if (controller && section.At(i).Has("devices"))
      ClaimUsbPaths(d, *controller, p.usbHost.devices, section.At(i).Field("devices"));
  }
}

void ApplyPciSection(const MachineDescription &d, Machine &m) {
  bool consoles = false;
  for (const PciDesc &p : d.pci) {
    try {
      switch (p.kind) {
        case PciDesc::Kind::kFunction: AddPciDevice(m, p.function); break;
        case PciDesc::Kind::kDisplay: AddDisplayController(m, p.display); consoles = true; break;
        case PciDesc::Kind::kUsbHost: AddUsbHostController(m, p.usbHost); consoles = true; break;
      }
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, p.where, e.what());
    }
  }
  // A platform with a display or a keyboard carries the console drivers that use them.
  if (consoles) InstallConsoleDrivers(m);
}

void ReadDisksSection(const Node &section, MachineDescription &d) {
  // An unnamed machine takes its file as the start of the seed, so renaming the file changes the
  // derived IDs of its disks.
  const std::string machine = d.name.empty() ? d.file : d.name;
  for (const Node &n : section.Items()) {
    d.disks.push_back(ReadDisk(n, d.directory, machine, d));
    d.ClaimDevicePath(d.disks.back().path, n.Field("path"));
  }
  bool build = false;
  // The image cache is created just when some disk has to be built. `d.images` is otherwise not
  // set here, and ApplyDisksSection uses it for disks with `build` alone.
  for (const DiskDesc &disk : d.disks) build = build || disk.build.has_value();
  if (build) {
    try {
      d.images = std::make_shared<DiskImageCache>();
    } catch (const DiskBuildError &e) {
      throw DescriptionError(d.file, "$.disks", e.what());
    }
  }
}

void ApplyDisksSection(const MachineDescription &d, Machine &m) {
  for (const DiskDesc &disk : d.disks) {
    DiskConfig cfg;
    cfg.path = disk.path;
    cfg.removable = disk.removable;
    cfg.present = disk.present;
    cfg.readOnly = disk.readOnly;
    cfg.blockSize = disk.blockSize;
    cfg.diskInfo = disk.diskInfo;
    cfg.controllerName = disk.controllerName;
    cfg.usb = disk.usbPlace.has_value();
    if (disk.build) {
      try {
        cfg.imagePath = d.images->Get(*disk.build);
      } catch (const DiskBuildError &e) {
        std::string where = disk.where;
        // A negative index means the failure belongs to no single partition. Index 2 on a GPT disk
        // is reported at the disk's place plus ".gpt.partitions[2]", a failure on a disk without a
        // table at ".fat", and other failures at the disk itself.
        if (e.partition >= 0) {
          const char *table = disk.build->table == PartitionTable::kMbr ? ".mbr" : ".gpt";
          where += std::string(table) + ".partitions[" + std::to_string(e.partition) + "]";
        } else if (disk.build->table == PartitionTable::kNone) {
          where += ".fat";
        }
        throw DescriptionError(d.file, where, e.what());
      }
    } else {
      cfg.imagePath = disk.imageFile;
    }
    DiskDevice *added = nullptr;
    try {
      added = AddDisk(m, cfg);
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, disk.where + (disk.build ? "" : ".image"), e.what());
    }
    if (disk.usbPlace) {
      // The stick joins its controller's devices: the bus driver makes it, the mass storage
      // driver serves the disk.
      const UsbHostControllerConfig &want = d.pci[disk.usbPlace->controller].usbHost;
      UsbHostController *hc = nullptr;
      // Finds the running controller by its PCI location, which is unique because ReadPciSection
      // refuses duplicates. The PCI section must have been applied before, or there is no
      // controller to find.
      for (auto &c : InstallUsbDrivers(m)->controllers)
        if (c->config.bus == want.bus && c->config.device == want.device && c->config.function == want.function)
          hc = c.get();
      if (hc == nullptr) throw DescriptionError(d.file, disk.where, "its USB host controller was not added");
      // The identity is copied because the description is const. The copy receives what was not
      // known while reading: its port on the last hub of the route and the disk device just added.
      UsbDeviceConfig stick = disk.usb;
      stick.port = disk.usbPlace->port;
      stick.disk = added;
      try {
        AttachUsbDevice(*hc, disk.usbPlace->hubRoute, stick);
      } catch (const std::exception &e) {
        throw DescriptionError(d.file, disk.where + ".path", e.what());
      }
    }
  }
}

void ReadNetworkSection(const Node &section, MachineDescription &d) {
  for (const Node &n : section.Items()) {
    d.network.push_back(ReadNetwork(n, d.directory));
    d.ClaimDevicePath(d.network.back().config.controllerPath, n.Field("controller_path"));
  }
}

void ApplyNetworkSection(const MachineDescription &d, Machine &m) {
  for (const NetworkDesc &net : d.network) {
    // A given name is checked against the PCI function at the path, so the PCI section has to be
    // applied before this one. A card without a name skips the check and may stand at a path
    // without a PCI function.
    if (net.config.controllerName) {
      const PciFunctionSpec *f = PciFunctionAtPath(m, net.config.controllerPath);
      if (f == nullptr || f->config.baseClass != PCI_CLASS_NETWORK)
        throw DescriptionError(d.file, net.where + ".controller_name",
                               "the name comes from the card's driver, which needs a PCI function of class 0x02 at "
                               "controller_path");
    }
    try {
      for (NetworkBootKind kind : net.kinds) {
        // Each kind gets its own copy of the config, so a card listed with two kinds becomes two
        // boot devices that differ in `kind` alone.
        NetworkBootConfig c = net.config;
        c.kind = kind;
        AddNetworkBoot(m, c);
      }
    } catch (const std::exception &e) {
      throw DescriptionError(d.file, net.where, e.what());
    }
  }
}

// The constant exists for its initialiser: the lambda runs during static initialisation and
// registers the four sections before they are needed. Nothing reads the value itself, hence the
// maybe_unused.
[[maybe_unused]] const bool kDeviceSections = [] {
  RegisterSection({"firmware_area_layout", SectionOrder::kMachine,
                   [](const Node &n, MachineDescription &d) { d.firmwareAreaLayout = n.Bool(); }, {}});
  RegisterSection({"pci", SectionOrder::kDevices, ReadPciSection, ApplyPciSection});
  // Disks and network cards are registered in a later order than "pci" because both look back at
  // it: a stick's path is matched against the described USB hosts, and a named card needs its PCI
  // function in place.
  RegisterSection({"disks", SectionOrder::kStorage, ReadDisksSection, ApplyDisksSection});
  RegisterSection({"network", SectionOrder::kStorage, ReadNetworkSection, ApplyNetworkSection});
  return true;
}();

}  // namespace

}  // namespace emu::desc
