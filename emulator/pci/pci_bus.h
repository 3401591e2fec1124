// PCI devices and the PCI bus driver of the machine.
//
// A PCI device is a function in the hardware bus's configuration space (HwBus::Pci): the
// identity, class code, header type and BARs a platform left there. AddPciDevice writes such a
// function, gives its BARs addresses (memory BARs map device models, or plain registers, into the
// MMIO space; I/O BARs into the port space) and installs the PCI bus driver.
//
// The PCI bus driver is a UEFI driver model bus driver: ConnectController on a handle with
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL scans the root bridge's buses through that protocol (and the
// secondary buses behind PCI-to-PCI bridges) and creates one child handle per function, with the
// root bridge's device path plus Pci(Device,Function) nodes and EFI_PCI_IO_PROTOCOL. A NULL
// remaining path creates every child; a remaining path whose first node is a PCI node creates
// only the functions it names (a bridge and the functions behind it); the end node creates none.
// Started again, the driver creates the children it has not created yet.
//
// Configuration access of PCI I/O goes through the root bridge's Pci.Read/Pci.Write, so that PCI
// I/O, the root bridge protocol, ports 0xCF8/0xCFC and the memory-mapped window all see one
// configuration space. DMA (Map, Unmap, AllocateBuffer, FreeBuffer, Flush) goes to the root
// bridge as well.
//
// A function with an option ROM shows it as RomImage/RomSize. Once a Start has created its
// children, the driver runs the UEFI drivers of the new children's ROMs, as UEFI 2.10 section
// 14.4.2 has a PCI bus driver do: every image of code type EFI whose subsystem is a boot-service
// or runtime driver for x64 and that is not compressed is loaded with LoadImage(FALSE, the bus
// driver's image, the child's path plus a RelativeOffsetRange node giving the image's place in
// the ROM, the PE image at EfiImageHeaderOffset) and started when the load succeeded; an image
// refused with EFI_SECURITY_VIOLATION is unloaded, one refused otherwise (EFI_ACCESS_DENIED:
// deferred) is not run. A function's ROM is processed once per machine; every attempt is kept in
// PciModel::romLoads.
//
// While the platform's option ROM policy protocols are installed, the driver asks them as a PCI
// bus driver of a CSM platform does: DeviceCallback with the child's record (its PCI I/O, the flag
// at byte 16 set) before loading the child's ROM drivers, which are not loaded when the flag comes
// back 0; CheckDevice for a ROM with a legacy image, which the CSM then may shadow; and
// DeviceCallback(NULL) after each Start.
//
// The "pci" section of a machine description lists functions by kind: the kinds are registered
// by their models (RegisterPciFunctionKind); "function" is this file's own.
#pragma once
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/host/hw_bus.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/pci_root_bridge_io.h"

namespace emu {

class Machine;
struct PciModel;

namespace desc {
class Node;
struct MachineDescription;
}  // namespace desc

struct PciBarConfig {
  enum class Kind { kMem32, kMem64, kIo };
  Kind kind = Kind::kMem32;
  uint64_t size = 0x1000;  // a power of two: at least 16 bytes for memory, 4 for I/O
  bool prefetchable = false;
  // What answers behind the BAR; plain read/write registers when empty.
  std::shared_ptr<MmioDevice> mmio;
  std::shared_ptr<PortDevice> ports;
};

struct PciDeviceConfig {
  uint8_t bus = 0, device = 0, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0x0001;
  uint8_t baseClass = 0, subClass = 0, progIf = 0, revision = 0;
  uint16_t subsystemVendorId = 0, subsystemId = 0;
  // A PCI-to-PCI bridge (type 1 header) to secondaryBus.
  bool bridge = false;
  uint8_t secondaryBus = 0;
  // Function 0 of a multi-function device (functions above 0 are scanned only then).
  bool multiFunction = false;
  // The platform's own device (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_DEVICE, fixed).
  bool embedded = false;
  // The attributes a driver may enable beyond IO, MEMORY and BUS_MASTER.
  uint64_t extraSupports = EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE | EFI_PCI_IO_ATTRIBUTE_MEMORY_WRITE_COMBINE;
  // At most six BAR registers (a 64-bit BAR takes two); no BARs for a bridge beyond two.
  std::vector<PciBarConfig> bars;
  std::vector<uint8_t> rom;  // the option ROM image PCI I/O shows (RomImage/RomSize)
  // The option ROM is part of the platform firmware (EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, fixed).
  bool embeddedRom = false;
  // Whether the bus driver loads and starts the ROM's UEFI drivers when it creates the child.
  bool loadRomImages = true;
  // Fault knob: what every Attributes call answers instead of doing its work.
  EFI_STATUS attributesStatus = EFI_SUCCESS;
  // A platform driver holds the function's device path BY_DRIVER from dispatch on
  // (emulator/pci/platform_hold.h).
  bool heldByPlatform = false;
};

// A BAR as assigned: the register index (the BarIndex of PCI I/O) and its address.
struct PciBar {
  PciBarConfig config;
  uint8_t index = 0;
  uint64_t base = 0;
};

// A function the platform described.
struct PciFunctionSpec {
  PciDeviceConfig config;
  std::vector<PciBar> bars;
  bool romProcessed = false;  // the bus driver has run the ROM's drivers
};

// One UEFI driver of an option ROM that the bus driver loaded.
struct PciRomLoad {
  DevicePath path;                     // the child's path and the RelativeOffsetRange node
  EFI_STATUS load = EFI_NOT_STARTED;   // what LoadImage answered
  EFI_STATUS start = EFI_NOT_STARTED;  // what StartImage answered; EFI_NOT_STARTED when not started
  EFI_HANDLE image = nullptr;          // the handle of an image that loaded (NULL for one refused)
  bool refusedByPolicy = false;        // the ROM policy kept the function's UEFI drivers from running
};

// The ROM policy's answer for a function's legacy ROM image (CheckDevice): admitted for shadowing
// when it succeeds.
struct PciLegacyRomCheck {
  DevicePath path;  // the function's path
  EFI_STATUS answer = EFI_NOT_STARTED;
};

struct PciIoDevice;

// EFI_LOAD_FILE2_PROTOCOL of a child whose option ROM holds UEFI images: it gives the PE image a
// ROM image path names (the child's path and its Offset node), so that an image deferred at its
// first load can be loaded again from its path.
struct PciRomFile {
  EFI_LOAD_FILE2_PROTOCOL protocol{};  // first
  PciIoDevice *device = nullptr;
  bool installed = false;
};

// One child of the bus driver: a function with its PCI I/O.
struct PciIoDevice {
  EFI_PCI_IO_PROTOCOL pciIo{};  // first: the interface firmware sees
  PciRomFile romFile;
  PciModel *model = nullptr;
  EFI_HANDLE controller = nullptr;  // the root bridge handle
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *rootBridge = nullptr;  // NULL once the bus driver stopped
  const PciFunctionSpec *def = nullptr;  // NULL for a function no model described
  uint32_t segment = 0;
  uint8_t bus = 0, device = 0, function = 0;
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  uint64_t attributes = 0;
  uint64_t supports = 0;
  // Counters for tests.
  uint64_t configReads = 0, configWrites = 0;
};

struct PciBusDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  PciModel *model = nullptr;
};

inline constexpr uint32_t kPciBusDriverVersion = 0x20;

struct PciModel {
  Machine *machine = nullptr;
  PciBusDriver driver;
  bool driverInstalled = false;
  std::vector<std::unique_ptr<PciFunctionSpec>> functions;
  // Every child ever created (records stay after a stop; their protocol then answers
  // EFI_DEVICE_ERROR), and the live ones.
  std::vector<std::unique_ptr<PciIoDevice>> records;
  std::vector<PciIoDevice *> live;
  std::vector<PciRomLoad> romLoads;  // in the order the bus driver tried them
  std::vector<PciLegacyRomCheck> legacyRomChecks;
  uint64_t nextMem = 0x80000000, memLimit = 0xBFFFFFFF;
  uint64_t nextIo = 0x2000, ioLimit = 0xFFFF;
};

// The machine's PCI model (created on first use; the bus driver is installed by then).
PciModel &PciModelOf(Machine &m);
// Installs the PCI bus driver once.
PciBusDriver *InstallPciBusDriver(Machine &m);

// Describes a function in the configuration space and assigns its BARs. Throws
// std::invalid_argument for a bad description (too many BARs, a size that is not a power of two,
// a function already present) and std::runtime_error when the address windows are exhausted.
const PciFunctionSpec *AddPciDevice(Machine &m, const PciDeviceConfig &cfg);

// The location and identity a device model's configuration gives (its bus, device, function,
// vendorId and deviceId members), as the start of the function's PCI configuration.
template <class ModelConfig>
PciDeviceConfig PciFunctionOf(const ModelConfig &c) {
  PciDeviceConfig pci;
  pci.bus = c.bus;
  pci.device = c.device;
  pci.function = c.function;
  pci.vendorId = c.vendorId;
  pci.deviceId = c.deviceId;
  return pci;
}

// ---- Description section "pci" ----------------------------------------------------------------

struct PciFunctionKind;

// One entry of the "pci" array as read.
struct PciFunctionDesc {
  std::string where;                     // its JSON path
  const PciFunctionKind *kind = nullptr;
  PciDeviceConfig function;              // its place on the bus; the whole function for "function"
  std::any config;                       // the kind's own record
};

// A kind of function the "pci" array may name ("kind": NAME). Each model of a PCI function
// registers its kind from its own file.
struct PciFunctionKind {
  const char *name = nullptr;
  int rank = 0;  // where the kind is listed in errors
  // Reads the entry (its "kind" field included) into the kind's record, and gives its place on
  // the bus (and, for a multi-function device or a bridge, those fields) in `location`.
  std::any (*read)(const desc::Node &n, desc::MachineDescription &d, PciDeviceConfig *location) = nullptr;
  // Adds the function to the machine; throws as AddPciDevice does.
  void (*apply)(const std::any &config, Machine &m) = nullptr;
  // Run once, after every function of the description was added, when one of this kind was.
  void (*finish)(Machine &m) = nullptr;
};

// Registers a kind at static initialization; a name given twice aborts. Returns true.
bool RegisterPciFunctionKind(const PciFunctionKind &kind);

// Reads a device model's place and identity on the bus from its description entry ("bus",
// "device", "function", "vendor_id", "device_id"), keeping the model's defaults for fields not
// given.
template <class Node, class ModelConfig>
void ReadPciPlace(const Node &n, ModelConfig &c) {
  c.bus = (uint8_t)n.UintOr("bus", c.bus, 0xFF);
  c.device = (uint8_t)n.UintOr("device", c.device, 0x1F);
  c.function = (uint8_t)n.UintOr("function", c.function, 7);
  c.vendorId = (uint16_t)n.UintOr("vendor_id", c.vendorId, 0xFFFF);
  c.deviceId = (uint16_t)n.UintOr("device_id", c.deviceId, 0xFFFF);
}

// The device path the PCI bus driver gives a function on bus 0 of the described root bridge that
// decodes bus 0; nullopt for other functions (those behind bridges are left out of path checks).
std::optional<DevicePath> DescribedPciPath(const desc::MachineDescription &d, uint8_t bus, uint8_t device,
                                           uint8_t function);

// The live child of the function at bus/device/function (the first one when several root bridges
// reach it); nullptr while the bus driver has not created it.
PciIoDevice *FindPciIoDevice(Machine &m, uint8_t bus, uint8_t device, uint8_t function);
// The live child with that handle, or nullptr.
PciIoDevice *PciIoDeviceOf(Machine &m, EFI_HANDLE handle);
// The described function a device path names as the bus driver will name its child: the path of
// a root bridge, then one Pci node per function, each one before the last a bridge to the bus of
// the next. nullptr when the path names no described function (or carries other nodes).
const PciFunctionSpec *PciFunctionAtPath(Machine &m, const DevicePath &path);

}  // namespace emu
