// Display controllers and the graphics driver of the machine.
//
// A display controller is a PCI function of class 0x03 (emulator/pci/pci_bus.h) with its frame
// buffer behind memory BAR 0. The graphics driver, a UEFI driver model driver, starts on the
// controller's EFI_PCI_IO_PROTOCOL handle, enables its memory decoding and creates one child per
// display output: the controller's device path plus an ACPI _ADR node, with
// EFI_GRAPHICS_OUTPUT_PROTOCOL over the frame buffer. A NULL remaining path creates every
// output, an _ADR node only that output, the end node none. An output with nothing attached gets
// no graphics output: a NULL path passes it over, its _ADR node is not supported.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/host/hw_bus.h"
#include "emulator/pci/pci_bus.h"
#include "uefi/uefi.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/graphics_platform.h"

namespace emu {

class Machine;
struct DisplayController;

// ACPI _ADR of the first VGA-type output (ACPI 6.5, B.4.2: device id scheme, display type 1).
inline constexpr uint32_t kDisplayOutputVga = 0x80010100;

struct DisplayMode {
  uint32_t width = 0, height = 0;
};

// The platform's graphics setting protocol (GopPlatformProtocol) that the graphics driver of a
// controller installs: at dispatch (before the boot selection driver runs) or when it first
// starts on the controller. Its members give the maximum and current value and set the value.
struct GopPlatformConfig {
  enum class Installed { kGraphicsStart, kDispatch };
  uint32_t revision = 1;
  uint32_t maximum = 0;
  uint32_t current = 0;
  Installed installed = Installed::kGraphicsStart;
};

struct DisplayControllerConfig {
  uint8_t bus = 0, device = 2, function = 0;
  uint16_t vendorId = 0x8086, deviceId = 0x3E9B;
  uint8_t subClass = 0x00;  // VGA-compatible
  bool embedded = false;    // the platform's integrated graphics
  std::vector<uint32_t> outputs = {kDisplayOutputVga};
  std::vector<uint32_t> detached;  // outputs with nothing attached: never given a graphics output
  std::vector<DisplayMode> modes = {{1024, 768}, {800, 600}, {640, 480}};
  // Driven by the second graphics driver, whose driver binding handle carries GopDriverMarkerGuid.
  bool marked = false;
  std::optional<GopPlatformConfig> gopPlatform;
  uint32_t initialPixel = 0;  // what the frame buffer holds before any driver draws (0: black)
  EFI_STATUS attributesStatus = EFI_SUCCESS;  // fault knob of PCI I/O Attributes
};

struct GopPlatformModel {
  GOP_PLATFORM_PROTOCOL protocol{};  // first: the interface firmware sees
  Machine *machine = nullptr;
  GopPlatformConfig config;
  bool installed = false;
};

// The frame buffer behind BAR 0: 32-bit pixels, blue in the low byte.
// Frame buffer memory: anonymous pages that read as zero until written, so a large buffer costs
// only the pages that are drawn on (and clearing gives them back). Elements made without a value
// are left as the fresh pages hold them (zero): for a buffer whose size never changes.
template <class T>
struct ZeroPageAllocator {
  using value_type = T;
  ZeroPageAllocator() = default;
  template <class U>
  ZeroPageAllocator(const ZeroPageAllocator<U> &) {}
  T *allocate(size_t n);
  void deallocate(T *p, size_t n);
  template <class U>
  void construct(U *) {}  // the pages are zero already
  template <class U, class V>
  void construct(U *p, V &&v) {
    ::new (static_cast<void *>(p)) U(static_cast<V &&>(v));
  }
  template <class U>
  bool operator==(const ZeroPageAllocator<U> &) const { return true; }
};

struct FrameBuffer : MmioDevice {
  explicit FrameBuffer(uint64_t bytes, uint32_t fill = 0);
  uint64_t Read(uint64_t offset, uint32_t width) override;
  void Write(uint64_t offset, uint32_t width, uint64_t value) override;
  void Clear();  // every pixel 0
  std::vector<uint32_t, ZeroPageAllocator<uint32_t>> pixels;
};

// One output of a controller with its graphics output protocol.
struct GraphicsOutput {
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};  // first
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  DisplayController *owner = nullptr;
  uint32_t adr = 0;
  EFI_HANDLE handle = nullptr;
  DevicePath path;
  bool live = false;  // false once the driver stopped it: the protocol answers EFI_DEVICE_ERROR
};

struct DisplayController {
  Machine *machine = nullptr;
  DisplayControllerConfig config;
  const PciFunctionSpec *pci = nullptr;
  std::shared_ptr<FrameBuffer> frameBuffer;
  uint64_t frameBufferBase = 0;
  EFI_HANDLE controller = nullptr;  // the PCI I/O handle while the driver runs on it
  std::vector<std::unique_ptr<GraphicsOutput>> outputs;  // every output record made
  size_t starts = 0;  // Start calls that did work, for tests
  GopPlatformModel *gopPlatform = nullptr;  // with a gop_platform
};

struct GraphicsDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};  // first
  Machine *machine = nullptr;
  bool marked = false;  // its binding handle carries GopDriverMarkerGuid
  std::vector<std::unique_ptr<DisplayController>> controllers;
};

inline constexpr uint32_t kGraphicsDriverVersion = 0x10;

// Adds the PCI function (class 0x03, BAR 0 the frame buffer) and installs the graphics driver
// (and the PCI bus driver). Throws as AddPciDevice does.
DisplayController *AddDisplayController(Machine &m, const DisplayControllerConfig &cfg);
// The graphics driver (or the marked one), each installed once.
GraphicsDriver *InstallGraphicsDriver(Machine &m, bool marked = false);
// Every live graphics output of the machine's display controllers, in creation order.
std::vector<const GraphicsOutput *> LiveGraphicsOutputs(Machine &m);
// TRUE when the output's whole visible screen is black.
bool ScreenBlack(const GraphicsOutput &o);
// The ACPI _ADR node of a display output (no end node).
DevicePath DpAcpiAdr(uint32_t adr);

}  // namespace emu
