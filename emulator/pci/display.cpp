// Display controllers, their graphics output and the graphics driver (see display.h).
#include "emulator/pci/display.h"

#include <sys/mman.h>

#include <new>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/console_drivers.h"
#include "emulator/pci/pci_child_driver.h"
#include "emulator/core/services_internal.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/vendor_guids.h"

namespace emu {

// Storage comes straight from mmap, so it starts on a page boundary and reads as zero until
// written. Untouched pages need no memory of their own, which keeps large frame buffers cheap.
// Clear relies on this origin.
template <class T>
T *ZeroPageAllocator<T>::allocate(size_t n) {
  void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<T *>(p);
}

// The mapping is released by its full length, so n must be the count that was given to allocate.
template <class T>
void ZeroPageAllocator<T>::deallocate(T *p, size_t n) {
  munmap(p, n * sizeof(T));
}

// The member definitions live in this source file, so each element type used elsewhere needs an
// explicit instantiation here or it fails to link.
template struct ZeroPageAllocator<uint32_t>;

// The size is given in bytes and stored as 32-bit pixels. A zero fill is skipped because fresh
// pages already read as zero, and writing them would touch the whole buffer.
FrameBuffer::FrameBuffer(uint64_t bytes, uint32_t fill) : pixels(bytes / 4) {
  if (fill != 0) std::fill(pixels.begin(), pixels.end(), fill);
}

// Drops the pages instead of writing zeros: on Linux, a private anonymous mapping reads as zero
// again after MADV_DONTNEED. The call needs a page-aligned address, which holds because the
// vector's storage is the start of an mmap. The result is black even when the buffer was built
// with another fill.
void FrameBuffer::Clear() {
  if (!pixels.empty()) madvise(pixels.data(), pixels.size() * sizeof(uint32_t), MADV_DONTNEED);
}

// Width is in bytes and at most 8, the size of v; the bytes not read stay zero. An access that
// straddles the end is refused whole: with 4096 bytes, a 4-byte read at 4092 works, while one at
// 4094 returns 0.
uint64_t FrameBuffer::Read(uint64_t offset, uint32_t width) {
  uint64_t v = 0;
  if (offset + width <= pixels.size() * 4) std::memcpy(&v, reinterpret_cast<uint8_t *>(pixels.data()) + offset, width);
  return v;
}

// Stores the low bytes of value. As with Read, an access that straddles the end is dropped whole,
// with no part of it written.
void FrameBuffer::Write(uint64_t offset, uint32_t width, uint64_t value) {
  if (offset + width <= pixels.size() * 4)
    std::memcpy(reinterpret_cast<uint8_t *>(pixels.data()) + offset, &value, width);
}

// The node's body is the 4-byte _ADR right after the 4-byte header, where WantedOutput reads it
// back.
DevicePath DpAcpiAdr(uint32_t adr) { return DpNode(ACPI_DEVICE_PATH, ACPI_ADR_DP, &adr, sizeof adr); }

namespace {

// The cast from protocol to model works only while the protocol is the first member of
// GraphicsOutput.
GraphicsOutput &Out(EFI_GRAPHICS_OUTPUT_PROTOCOL *This) { return *reinterpret_cast<GraphicsOutput *>(This); }

// Declares the local named call, through whose Ret the services below return their status. It can
// be used once per scope.
#define GOP_CALL(name, args) Call call(TraceKind::kProtocol, "GraphicsOutput." name, args)

void ModeInfo(const DisplayMode &mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
  *info = {};
  info->Version = 0;
  info->HorizontalResolution = mode.width;
  info->VerticalResolution = mode.height;
  // Blue is in the lowest byte, the same layout as a Blt pixel, so Blt can copy rows without
  // converting them.
  info->PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // Rows have no padding: the stride equals the width, and the size computed in ModeTake depends
  // on that.
  info->PixelsPerScanLine = mode.width;
}

EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  GOP_CALL("QueryMode", std::to_string(ModeNumber));
  GraphicsOutput &o = Out(This);
  // Arguments are checked before the live flag, so a bad mode number gives EFI_INVALID_PARAMETER
  // even on an output that is no longer live.
  if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= o.owner->config.modes.size())
    return call.Ret(EFI_INVALID_PARAMETER);
  if (!o.live) return call.Ret(EFI_DEVICE_ERROR);
  // The caller gets a buffer of its own, to be freed by the caller, and not a pointer to the
  // output's current info. Info and SizeOfInfo are written only once the allocation has succeeded.
  void *p = nullptr;
  if (EFI_ERROR(core::AllocateForCaller(*o.owner->machine, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &p,
                                        "GraphicsOutput.QueryMode", __builtin_return_address(0))))
    return call.Ret(EFI_OUT_OF_RESOURCES);
  ModeInfo(o.owner->config.modes[ModeNumber], static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p));
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p);
  *SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  return call.Ret(EFI_SUCCESS);
}

// The mode the output runs in; the screen keeps what it shows (a driver taking over a display).
void ModeTake(GraphicsOutput &o, uint32_t number) {
  // The number must already be checked against the mode list. Firmware sees the new geometry
  // through the protocol's Mode->Info, which OutputCreate points at o.info.
  const DisplayMode &mode = o.owner->config.modes[number];
  ModeInfo(mode, &o.info);
  o.mode.Mode = number;
  // This is the size of the visible picture, not of the BAR: 1920x1080 gives 8294400 bytes, while
  // the BAR behind it is rounded up to 8388608.
  o.mode.FrameBufferSize = static_cast<UINTN>(mode.width) * mode.height * 4;
}

// SetMode: the new mode with a black screen.
void ModeSet(GraphicsOutput &o, uint32_t number) {
  ModeTake(o, number);
  // The frame buffer belongs to the controller and is shared by its outputs, so a mode set on one
  // of them blanks the pixels of all. Setting the current mode again clears the screen too.
  o.owner->frameBuffer->Clear();
}

EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  GOP_CALL("SetMode", std::to_string(ModeNumber));
  GraphicsOutput &o = Out(This);
  // A mode number out of range is EFI_UNSUPPORTED here, unlike in QueryMode, where it is an
  // invalid parameter.
  if (ModeNumber >= o.owner->config.modes.size()) return call.Ret(EFI_UNSUPPORTED);
  if (!o.live) return call.Ret(EFI_DEVICE_ERROR);
  ModeSet(o, ModeNumber);
  return call.Ret(EFI_SUCCESS);
}

// Compares by subtraction so that huge values cannot wrap: x + w could overflow, but width - x
// cannot once x <= width holds. With a width of 800, x = 700 and w = 200 fail because 200 > 100.
// The position tests must therefore come first.
bool RectInside(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t width, uint64_t height) {
  return x <= width && y <= height && w <= width - x && h <= height - y;
}

EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                      UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  GOP_CALL("Blt", Args({std::to_string(BltOperation), std::to_string(SourceX), std::to_string(SourceY),
                        std::to_string(DestinationX), std::to_string(DestinationY), std::to_string(Width),
                        std::to_string(Height)}));
  GraphicsOutput &o = Out(This);
  if (BltOperation >= EfiGraphicsOutputBltOperationMax || Width == 0 || Height == 0)
    return call.Ret(EFI_INVALID_PARAMETER);
  // A copy within the screen is the one operation that uses no buffer.
  if (BltOperation != EfiBltVideoToVideo && BltBuffer == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!o.live) return call.Ret(EFI_DEVICE_ERROR);
  // Bounds come from the current mode, not from the frame buffer, which is sized for the largest
  // mode. A rectangle inside the screen therefore also lies inside the pixel vector.
  const uint64_t screenW = o.info.HorizontalResolution, screenH = o.info.VerticalResolution;
  const uint64_t stride = o.info.PixelsPerScanLine;
  auto &fb = o.owner->frameBuffer->pixels;
  // A Delta of zero means the buffer rows are packed: a width of 100 pixels gives rows of 400
  // bytes.
  if (Delta == 0) Delta = Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  // Delta counts bytes while x counts pixels, so the row offset is added to a byte pointer before
  // the cast to 32-bit pixels.
  auto bufferPixel = [&](UINTN x, UINTN y) {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(BltBuffer) + y * Delta) + x;
  };
  switch (BltOperation) {
    case EfiBltVideoFill: {
      if (!RectInside(DestinationX, DestinationY, Width, Height, screenW, screenH))
        return call.Ret(EFI_INVALID_PARAMETER);
      // The fill colour is the first pixel of the buffer; the rest of the buffer is not read.
      uint32_t color = 0;
      std::memcpy(&color, BltBuffer, sizeof color);
      // Fills row by row because the rectangle may be narrower than the screen. With a stride of
      // 800 and a destination of (10, 2), the first row starts at pixel 2 * 800 + 10 = 1610.
      for (UINTN y = 0; y < Height; y++)
        std::fill_n(fb.begin() + static_cast<ptrdiff_t>((DestinationY + y) * stride + DestinationX), Width, color);
      break;
    }
    case EfiBltVideoToBltBuffer:
      if (!RectInside(SourceX, SourceY, Width, Height, screenW, screenH)) return call.Ret(EFI_INVALID_PARAMETER);
      for (UINTN y = 0; y < Height; y++)
        std::memcpy(bufferPixel(DestinationX, DestinationY + y), &fb[(SourceY + y) * stride + SourceX], Width * 4);
      break;
    case EfiBltBufferToVideo:
      if (!RectInside(DestinationX, DestinationY, Width, Height, screenW, screenH))
        return call.Ret(EFI_INVALID_PARAMETER);
      for (UINTN y = 0; y < Height; y++)
        std::memcpy(&fb[(DestinationY + y) * stride + DestinationX], bufferPixel(SourceX, SourceY + y), Width * 4);
      break;
    case EfiBltVideoToVideo: {
      if (!RectInside(SourceX, SourceY, Width, Height, screenW, screenH) ||
          !RectInside(DestinationX, DestinationY, Width, Height, screenW, screenH))
        return call.Ret(EFI_INVALID_PARAMETER);
      // The source is read completely before anything is written, so overlapping rectangles, as in
      // scrolling, copy correctly in any direction. A plain vector is fine here, since nothing
      // calls back into firmware while it lives.
      std::vector<uint32_t> rows(Width * Height);
      for (UINTN y = 0; y < Height; y++)
        std::memcpy(&rows[y * Width], &fb[(SourceY + y) * stride + SourceX], Width * 4);
      for (UINTN y = 0; y < Height; y++)
        std::memcpy(&fb[(DestinationY + y) * stride + DestinationX], &rows[y * Width], Width * 4);
      break;
    }
    default:
      return call.Ret(EFI_INVALID_PARAMETER);
  }
  return call.Ret(EFI_SUCCESS);
}

// ---- The platform graphics setting ------------------------------------------------------------

GopPlatformModel &PlatformOf(GOP_PLATFORM_PROTOCOL *This) { return *reinterpret_cast<GopPlatformModel *>(This); }

EFI_STATUS EFIAPI GopGetMaximum(GOP_PLATFORM_PROTOCOL *This, UINT32 *Maximum) {
  GopPlatformModel &p = PlatformOf(This);
  Call call(TraceKind::kProtocol, "GopPlatform.GetMaximum", "");
  EFI_STATUS s = Maximum == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  // The value is also recorded below when Maximum is NULL, so the log entry has the same form for
  // a refused call.
  if (Maximum != nullptr) *Maximum = p.config.maximum;
  RecordPlatformCall(*p.machine, "gop_platform", "GetMaximum", "", StatusName(s) + " " + std::to_string(p.config.maximum));
  return call.Ret(s);
}

EFI_STATUS EFIAPI GopGetCurrent(GOP_PLATFORM_PROTOCOL *This, UINT32 *Current) {
  GopPlatformModel &p = PlatformOf(This);
  Call call(TraceKind::kProtocol, "GopPlatform.GetCurrent", "");
  EFI_STATUS s = Current == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  // Reports the last value that GopSetValue accepted, or the configured one when there was none.
  if (Current != nullptr) *Current = p.config.current;
  RecordPlatformCall(*p.machine, "gop_platform", "GetCurrent", "", StatusName(s) + " " + std::to_string(p.config.current));
  return call.Ret(s);
}

EFI_STATUS EFIAPI GopSetValue(GOP_PLATFORM_PROTOCOL *This, UINT32 Value) {
  GopPlatformModel &p = PlatformOf(This);
  Call call(TraceKind::kProtocol, "GopPlatform.SetValue", std::to_string(Value));
  // The maximum itself is allowed: with a maximum of 3, the values 0 to 3 are accepted. A refused
  // value leaves the current one as it was, but is still recorded.
  EFI_STATUS s = Value > p.config.maximum ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  if (!EFI_ERROR(s)) p.config.current = Value;
  RecordPlatformCall(*p.machine, "gop_platform", "SetValue", std::to_string(Value), StatusName(s));
  return call.Ret(s);
}

void GopPlatformInstall(GopPlatformModel &p) {
  // Set before the install, because installing runs protocol notifications. If one of them led to
  // GraphicsStart, a flag still false would make it install the protocol a second time.
  p.installed = true;
  EFI_HANDLE h = nullptr;
  if (EFI_ERROR(p.machine->Install(&h, gGopPlatformProtocolGuid, &p.protocol)))
    throw std::runtime_error("installing the graphics platform protocol failed");
}

// ---- The graphics driver ----------------------------------------------------------------------

GraphicsDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<GraphicsDriver *>(This); }

// Returns null for a handle that is no modelled PCI function, and also for a display that belongs
// to the other graphics driver, since each driver searches its own list. This keeps the plain and
// the marked driver off each other's controllers.
DisplayController *ControllerOf(GraphicsDriver &g, EFI_HANDLE controller) {
  PciIoDevice *pci = PciIoDeviceOf(*g.machine, controller);
  if (pci == nullptr || pci->def == nullptr) return nullptr;
  for (auto &d : g.controllers)
    if (d->pci == pci->def) return d.get();
  return nullptr;
}

// What the remaining path asks for: every output (NULL), none (the end node), one that cannot be
// (a node other than an _ADR node), or the output with that _ADR.
constexpr int64_t kAllOutputs = -1, kNoOutput = -2, kNotAnOutput = -3;
// The result is 64 bits wide so that every 32-bit _ADR stays non-negative and apart from the three
// negative markers: 0x80010100 comes back as a positive number. Callers test want >= 0 to see
// whether one output was named.
int64_t WantedOutput(const EFI_DEVICE_PATH_PROTOCOL *remaining) {
  if (remaining == nullptr) return kAllOutputs;
  if (DpIsEnd(remaining)) return kNoOutput;
  // The node length is little-endian and must cover the 4-byte header and one 4-byte _ADR. Further
  // _ADR values in a longer node are ignored.
  if (remaining->Type != ACPI_DEVICE_PATH || remaining->SubType != ACPI_ADR_DP ||
      static_cast<size_t>(remaining->Length[0] | (remaining->Length[1] << 8)) < sizeof(ACPI_ADR_DEVICE_PATH))
    return kNotAnOutput;
  uint32_t adr = 0;
  std::memcpy(&adr, reinterpret_cast<const uint8_t *>(remaining) + 4, sizeof adr);
  return adr;
}

// Looks at the detached list alone, so an _ADR the controller does not have also counts as
// attached. Callers check the output list as well.
bool Attached(const DisplayController &d, uint32_t adr) {
  return std::find(d.config.detached.begin(), d.config.detached.end(), adr) == d.config.detached.end();
}

// The live test matters because an entry can stay in the list while dead, as after a failed
// install in OutputCreate.
GraphicsOutput *LiveOutput(DisplayController &d, uint32_t adr) {
  for (auto &o : d.outputs)
    if (o->live && o->adr == adr) return o.get();
  return nullptr;
}

EFI_STATUS EFIAPI GraphicsSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                    EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  GraphicsDriver &g = DriverOf(This);
  DisplayController *d = ControllerOf(g, Controller);
  if (d == nullptr) return EFI_UNSUPPORTED;
  int64_t want = WantedOutput(Remaining);
  if (want == kNotAnOutput) return EFI_UNSUPPORTED;
  // A named output must both exist on this controller and have something attached. The end node
  // names no output and passes this test.
  if (want >= 0 && (std::find(d->config.outputs.begin(), d->config.outputs.end(), static_cast<uint32_t>(want)) ==
                        d->config.outputs.end() ||
                    !Attached(*d, static_cast<uint32_t>(want))))
    return EFI_UNSUPPORTED;
  // Running on the controller already: only an output not made yet is worth another start.
  return PciChildDriverSupported(g.machine->BootServices(), This, Controller, {PCI_CLASS_DISPLAY, -1}, [&] {
    // With two attached outputs A and B and only A live, a NULL path returns true because B is
    // missing, while a path naming A returns false. The end node matches no output and returns
    // false.
    for (uint32_t adr : d->config.outputs)
      if ((want == kAllOutputs || want == adr) && Attached(*d, adr) && LiveOutput(*d, adr) == nullptr) return true;
    return false;
  });
}

EFI_STATUS OutputCreate(GraphicsDriver &g, DisplayController &d, EFI_HANDLE Controller, EFI_HANDLE agent,
                        uint32_t adr, const DevicePath &parent) {
  // An output that is already live counts as success, so a repeated start adds just the missing
  // ones.
  if (LiveOutput(d, adr) != nullptr) return EFI_SUCCESS;
  EFI_BOOT_SERVICES *bs = g.machine->BootServices();
  // Each output is allocated separately because firmware holds pointers into it (protocol, mode,
  // info, path). Those must stay valid when the vector grows.
  d.outputs.push_back(std::make_unique<GraphicsOutput>());
  GraphicsOutput &o = *d.outputs.back();
  o.owner = &d;
  o.adr = adr;
  o.path = Dp({parent, DpAcpiAdr(adr)});
  o.gop.QueryMode = QueryMode;
  o.gop.SetMode = SetMode;
  o.gop.Blt = Blt;
  o.gop.Mode = &o.mode;
  o.mode.MaxMode = static_cast<UINT32>(d.config.modes.size());
  o.mode.Info = &o.info;
  o.mode.SizeOfInfo = sizeof o.info;
  o.mode.FrameBufferBase = d.frameBufferBase;
  // Set before the install, since a notification may call the new protocol at once and would
  // otherwise get EFI_DEVICE_ERROR.
  o.live = true;
  // Takes mode 0 without clearing, so the initial pixels or an earlier picture stay visible until
  // SetMode. Mode 0 exists because AddDisplayController refuses an empty mode list.
  ModeTake(o, 0);
  EFI_HANDLE h = nullptr;
  EFI_STATUS s = bs->InstallMultipleProtocolInterfaces(&h, &gEfiDevicePathProtocolGuid, o.path.data(),
                                                       &gEfiGraphicsOutputProtocolGuid, &o.gop,
                                                       static_cast<void *>(nullptr));
  if (EFI_ERROR(s)) {
    // The entry stays in the list but is dead, so LiveOutput skips it and a later start builds a
    // new one.
    o.live = false;
    return s;
  }
  o.handle = h;
  // Comes after the install because the child handle does not exist before it.
  PciChildOpen(bs, agent, Controller, h);
  return EFI_SUCCESS;
}


EFI_STATUS EFIAPI GraphicsStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  GraphicsDriver &g = DriverOf(This);
  DisplayController *d = ControllerOf(g, Controller);
  if (d == nullptr) return EFI_UNSUPPORTED;
  const int64_t want = WantedOutput(Remaining);
  // Nothing is attached to that output: there is nothing to start.
  if (want >= 0 && !Attached(*d, static_cast<uint32_t>(want))) return EFI_NOT_FOUND;
  EFI_BOOT_SERVICES *bs = g.machine->BootServices();
  // The path owns heap memory and the calls below go back into firmware, where the run can end. It
  // therefore lives in the machine's scratch storage and not on this stack.
  Machine::Scratch<DevicePath> parent(*g.machine);
  PciChildDriverStarted started;
  EFI_STATUS s = PciChildDriverStart(bs, This, Controller, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_IO,
                                     &started, &*parent);
  if (EFI_ERROR(s)) return s;
  if (started.first) d->controller = Controller;
  // Counts every start that got past PciChildDriverStart, including those that create no output.
  d->starts++;
  // Installed before the outputs, so code notified of a new graphics output can already find the
  // setting. The flag keeps a second start from installing it again.
  if (d->gopPlatform != nullptr && !d->gopPlatform->installed) GopPlatformInstall(*d->gopPlatform);
  if (parent->empty()) return EFI_SUCCESS;  // running, but without a path no output can be named
  if (want == kNoOutput || want == kNotAnOutput) return EFI_SUCCESS;
  // A failure part way returns at once and leaves the outputs made so far live; another start
  // skips those and tries the rest.
  for (uint32_t adr : d->config.outputs) {
    if ((want >= 0 && adr != static_cast<uint32_t>(want)) || !Attached(*d, adr)) continue;
    s = OutputCreate(g, *d, Controller, This->DriverBindingHandle, adr, *parent);
    if (EFI_ERROR(s)) return s;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                               EFI_HANDLE *Children) {
  GraphicsDriver &g = DriverOf(This);
  DisplayController *d = ControllerOf(g, Controller);
  EFI_BOOT_SERVICES *bs = g.machine->BootServices();
  // The driver model stops children first and then calls again with a count of zero to release the
  // controller itself.
  if (NumberOfChildren == 0) {
    void *pciIo = nullptr;
    // The PCI I/O protocol is fetched only to switch off memory and I/O decoding, which has to
    // happen before the close below. If it cannot be fetched, the close is still tried.
    if (!EFI_ERROR(bs->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, &pciIo, This->DriverBindingHandle,
                                    Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
      auto *p = static_cast<EFI_PCI_IO_PROTOCOL *>(pciIo);
      p->Attributes(p, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_IO,
                    nullptr);
    }
    if (d != nullptr) d->controller = nullptr;
    return bs->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, This->DriverBindingHandle, Controller);
  }
  if (d == nullptr) return EFI_DEVICE_ERROR;
  // Uninstalling needs the same interface pointers that OutputCreate installed, so o.path must not
  // be changed while the output is live.
  return StopPciChildren(bs, Controller, This->DriverBindingHandle, NumberOfChildren, Children, d->outputs,
                         [bs](GraphicsOutput &o) {
                           return bs->UninstallMultipleProtocolInterfaces(
                               o.handle, &gEfiDevicePathProtocolGuid, o.path.data(), &gEfiGraphicsOutputProtocolGuid,
                               &o.gop, static_cast<void *>(nullptr));
                         });
}

}  // namespace

// The second graphics driver's slot (a type of its own for Machine::Ext).
struct MarkedGraphicsDriver {
  GraphicsDriver driver;
};

GraphicsDriver *InstallGraphicsDriver(Machine &m, bool marked) {
  GraphicsDriver &g = marked ? m.Ext<MarkedGraphicsDriver>().driver : m.Ext<GraphicsDriver>();
  // A non-null machine marks the driver as installed, so several controllers share one driver and
  // just the first call installs it.
  if (g.machine != nullptr) return &g;
  // Set before InstallDriver because the binding functions reach the machine through g and may be
  // called as soon as the binding is installed.
  g.machine = &m;
  g.marked = marked;
  m.InstallDriver(g.binding, marked ? "MarkedGraphics" : "Graphics", kGraphicsDriverVersion, GraphicsSupported,
                  GraphicsStart, GraphicsStop);
  if (marked) {
    // The marker goes on the driver's own binding handle. It has no interface, so its presence on
    // the handle is the whole message.
    EFI_HANDLE handle = g.binding.DriverBindingHandle;
    if (EFI_ERROR(m.Install(&handle, gGopDriverMarkerGuid, nullptr)))
      throw std::runtime_error("installing the graphics driver marker failed");
  }
  return &g;
}

// Lists the plain driver's outputs before the marked one's. Ext creates a missing driver record
// empty, so a machine without displays gives an empty list. The pointers stay owned by the
// controllers.
std::vector<const GraphicsOutput *> LiveGraphicsOutputs(Machine &m) {
  std::vector<const GraphicsOutput *> out;
  for (GraphicsDriver *g : {&m.Ext<GraphicsDriver>(), &m.Ext<MarkedGraphicsDriver>().driver})
    for (const auto &d : g->controllers)
      for (const auto &o : d->outputs)
        if (o->live) out.push_back(o.get());
  return out;
}

bool ScreenBlack(const GraphicsOutput &o) {
  const auto &fb = o.owner->frameBuffer->pixels;
  for (uint64_t y = 0; y < o.info.VerticalResolution; y++)
    for (uint64_t x = 0; x < o.info.HorizontalResolution; x++) {
      // Looks at the visible area of the output's current mode only. The reserved top byte is
      // masked off, so 0xFF000000 counts as black and 0x00000001 does not.
      const uint64_t at = y * o.info.PixelsPerScanLine + x;
      if (at < fb.size() && (fb[at] & 0x00FFFFFF) != 0) return false;
    }
  return true;
}

DisplayController *AddDisplayController(Machine &m, const DisplayControllerConfig &cfg) {
  // The configuration is checked in full before anything is added, so a refused one leaves the
  // machine as it was.
  if (cfg.modes.empty() || cfg.outputs.empty()) throw std::invalid_argument("a display controller needs modes and outputs");
  uint64_t bytes = 0;
  for (const DisplayMode &mode : cfg.modes) {
    if (mode.width == 0 || mode.height == 0 || mode.width > 8192 || mode.height > 8192)
      throw std::invalid_argument("display mode out of range");
    bytes = std::max<uint64_t>(bytes, static_cast<uint64_t>(mode.width) * mode.height * 4);
  }
  // A BAR size is a power of two, so it doubles from 4 KiB until the largest mode fits: 1280x1024
  // needs 5242880 bytes and gets 8388608.
  uint64_t barSize = 0x1000;
  while (barSize < bytes) barSize <<= 1;
  for (uint32_t adr : cfg.detached)
    if (std::find(cfg.outputs.begin(), cfg.outputs.end(), adr) == cfg.outputs.end())
      throw std::invalid_argument("a detached output is one of the controller's outputs");
  GraphicsDriver *g = InstallGraphicsDriver(m, cfg.marked);
  auto d = std::make_unique<DisplayController>();
  d->machine = &m;
  d->config = cfg;
  // Sized by the BAR and not by the largest mode, so every offset firmware can reach in the BAR
  // has storage behind it.
  d->frameBuffer = std::make_shared<FrameBuffer>(barSize, cfg.initialPixel);
  if (cfg.gopPlatform) {
    d->gopPlatform = m.Make<GopPlatformModel>();
    d->gopPlatform->machine = &m;
    d->gopPlatform->config = *cfg.gopPlatform;
    d->gopPlatform->protocol = {cfg.gopPlatform->revision, GopGetMaximum, GopGetCurrent, GopSetValue};
    // With kDispatch the protocol is there from now on; otherwise GraphicsStart installs it on the
    // first successful start.
    if (cfg.gopPlatform->installed == GopPlatformConfig::Installed::kDispatch) GopPlatformInstall(*d->gopPlatform);
  }
  PciDeviceConfig pci = PciFunctionOf(cfg);
  pci.baseClass = PCI_CLASS_DISPLAY;
  pci.subClass = cfg.subClass;
  pci.embedded = cfg.embedded;
  pci.attributesStatus = cfg.attributesStatus;
  PciBarConfig bar;
  bar.kind = PciBarConfig::Kind::kMem32;
  bar.size = barSize;
  bar.prefetchable = true;
  // The BAR and the Blt service share one buffer, so pixels written directly through the BAR are
  // seen by Blt and ScreenBlack, and the other way round.
  bar.mmio = d->frameBuffer;
  pci.bars.push_back(bar);
  d->pci = AddPciDevice(m, pci);
  // The base is known only after the PCI function has been added. OutputCreate later publishes it
  // as FrameBufferBase.
  d->frameBufferBase = d->pci->bars[0].base;
  g->controllers.push_back(std::move(d));
  return g->controllers.back().get();
}

// ---- The "display" kind of the description's "pci" functions ------------------------------------

namespace {

// Fields left out keep the defaults of DisplayControllerConfig, while a given outputs or modes
// list replaces the default list instead of adding to it.
std::any ReadDisplayFunction(const desc::Node &n, desc::MachineDescription &, PciDeviceConfig *location) {
  n.OnlyFields({"kind", "bus", "device", "function", "vendor_id", "device_id", "sub_class", "embedded", "outputs", "modes",
                "gop_marker", "gop_platform", "initial_pixel"});
  DisplayControllerConfig c;
  ReadPciPlace(n, c);
  c.subClass = desc::U8Field(n, "sub_class", c.subClass);
  c.embedded = n.BoolOr("embedded", false);
  if (n.Has("outputs")) {
    c.outputs.clear();
    // An output is its ACPI _ADR, or {"adr", "attached"} (default attached).
    for (const desc::Node &o : n.Field("outputs").Items()) {
      uint32_t adr = 0;
      if (o.IsObject()) {
        o.OnlyFields({"adr", "attached"});
        adr = (uint32_t)o.Field("adr").Uint(0xFFFFFFFF);
        // A detached output is also added to the output list below, as AddDisplayController
        // requires; it then exists but is not started.
        if (!o.BoolOr("attached", true)) c.detached.push_back(adr);
      } else {
        adr = (uint32_t)o.Uint(0xFFFFFFFF);
      }
      if (std::find(c.outputs.begin(), c.outputs.end(), adr) != c.outputs.end()) o.Fail("two outputs cannot share an _ADR");
      c.outputs.push_back(adr);
    }
    if (c.outputs.empty()) n.Field("outputs").Fail("a display controller has at least one output");
  }
  if (n.Has("modes")) {
    c.modes.clear();
    for (const desc::Node &m : n.Field("modes").Items()) {
      std::string s = m.String();
      size_t x = s.find('x');
      DisplayMode mode;
      try {
        size_t used = 0;
        // Thrown inside the try so that a missing x gives the same message as a bad number.
        if (x == std::string::npos) throw std::invalid_argument("");
        mode.width = (uint32_t)std::stoul(s.substr(0, x), &used);
        // stoul stops at the first character that is no digit, so the used count must cover the
        // whole part. In "1920x1080" both parts use 4 characters; in "1920x1080p" the second uses
        // 4 of 5 and is refused.
        if (used != x) throw std::invalid_argument("");
        mode.height = (uint32_t)std::stoul(s.substr(x + 1), &used);
        if (used != s.size() - x - 1) throw std::invalid_argument("");
      } catch (const std::exception &) {
        m.Fail("a mode is written WIDTHxHEIGHT, such as \"1920x1080\"");
      }
      // The lower limit holds for descriptions only; a direct call of AddDisplayController accepts
      // any size from 1x1.
      if (mode.width < 640 || mode.height < 480 || mode.width > 8192 || mode.height > 8192)
        m.Fail("a mode lies between 640x480 and 8192x8192");
      // Order matters: the position in the list is the mode number, and the first mode is the one
      // a new output runs in.
      c.modes.push_back(mode);
    }
    if (c.modes.empty()) n.Field("modes").Fail("a display controller has at least one mode");
  }
  c.marked = n.BoolOr("gop_marker", false);
  // The raw pixel value the screen holds before anything draws. The default is black, and SetMode
  // replaces any other value with black.
  c.initialPixel = (uint32_t)n.UintOr("initial_pixel", 0, 0xFFFFFFFF);
  if (n.Has("gop_platform")) {
    const desc::Node g = n.Field("gop_platform");
    g.OnlyFields({"revision", "maximum", "current", "installed"});
    GopPlatformConfig gp;
    gp.revision = (uint32_t)g.UintOr("revision", gp.revision, 0xFFFFFFFF);
    gp.maximum = (uint32_t)g.Field("maximum").Uint(0xFFFFFFFF);
    gp.current = (uint32_t)g.UintOr("current", gp.current, 0xFFFFFFFF);
    static const std::vector<std::pair<const char *, GopPlatformConfig::Installed>> when = {
        {"graphics-start", GopPlatformConfig::Installed::kGraphicsStart},
        {"dispatch", GopPlatformConfig::Installed::kDispatch}};
    if (g.Has("installed")) gp.installed = desc::Choose(g.Field("installed"), when, "installation time");
    c.gopPlatform = gp;
  }
  // The place is copied out separately because the configuration itself is returned inside a
  // std::any, which hides its type from the caller.
  location->bus = c.bus, location->device = c.device, location->function = c.function;
  return c;
}

// The cast must name exactly the type ReadDisplayFunction returns; any other stored type throws
// std::bad_any_cast.
void ApplyDisplayFunction(const std::any &config, Machine &m) {
  AddDisplayController(m, std::any_cast<const DisplayControllerConfig &>(config));
}

// A platform with a display carries the console drivers that use it.
void InstallDisplayConsoles(Machine &m) { InstallConsoleDrivers(m); }

// Initialising this constant registers the kind during static initialisation, with no explicit
// call. Nothing reads the value, hence the attribute.
[[maybe_unused]] const bool kDisplayKind =
    RegisterPciFunctionKind({"display", 1, ReadDisplayFunction, ApplyDisplayFunction, InstallDisplayConsoles});

}  // namespace

}  // namespace emu
