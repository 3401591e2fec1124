// The PS/2 keyboard driver (see ps2_keyboard.h).
#include "emulator/isa/ps2_keyboard.h"

#include <cstring>

#include "emulator/core/device_path.h"
#include "emulator/core/services_internal.h"
#include "emulator/isa/isa_bridge.h"
#include "emulator/machine.h"
#include "uefi/protocol/super_io.h"

namespace emu {
namespace {

// Feeds queued key strokes to firmware as text input on a Super I/O child with the keyboard HID.
// Supported probes the controller and leaves nothing open; Start opens the Super I/O protocol,
// makes a keyboard record and installs the input protocol on the controller's own handle, so there
// is no child handle. Reads, resets and the wait event all work on that record's key queue. Stop
// only marks the record dead, so a caller still holding the old interface gets EFI_DEVICE_ERROR
// instead of touching freed memory.
constexpr uint32_t kKeyboardHid = EISA_PNP_ID(0x0303);

// Returns a reference to the pointer, so the installer can fill the same slot the lookups read; it
// is null until the driver is installed.
Ps2KeyboardDriver *&DriverSlot(Machine &m) {
  struct Slot {
    Ps2KeyboardDriver *driver = nullptr;
  };
  return m.Ext<Slot>().driver;
}

// Both casts rely on the protocol being the first member of its record; moving it would make them
// yield a wrong address.
Ps2KeyboardDriver &DriverOf(EFI_DRIVER_BINDING_PROTOCOL *This) { return *reinterpret_cast<Ps2KeyboardDriver *>(This); }
Ps2Keyboard &Kbd(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This) { return *reinterpret_cast<Ps2Keyboard *>(This); }

EFI_STATUS EFIAPI Ps2Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN) {
  Call call(TraceKind::kProtocol, "Ps2Keyboard.Reset", "");
  Ps2Keyboard &k = Kbd(This);
  if (!k.live) return call.Ret(EFI_DEVICE_ERROR);
  k.keys.clear();
  return call.Ret(EFI_SUCCESS);
}

// Never blocks: an empty queue gives EFI_NOT_READY. The key is written only on success, oldest
// first.
EFI_STATUS EFIAPI Ps2ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key) {
  Call call(TraceKind::kProtocol, "Ps2Keyboard.ReadKeyStroke", "");
  Ps2Keyboard &k = Kbd(This);
  if (Key == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  if (!k.live) return call.Ret(EFI_DEVICE_ERROR);
  if (k.keys.empty()) return call.Ret(EFI_NOT_READY);
  *Key = k.keys.front();
  k.keys.pop_front();
  return call.Ret(EFI_SUCCESS, Hex(Key->ScanCode) + " " + Hex(Key->UnicodeChar));
}

// Runs when firmware checks or waits on WaitForKey, and leaves the event unsignalled while the
// queue is empty.
VOID EFIAPI Ps2WaitNotify(EFI_EVENT Event, VOID *Context) {
  auto *k = static_cast<Ps2Keyboard *>(Context);
  if (k->live && !k->keys.empty()) k->owner->machine->BootServices()->SignalEvent(Event);
}


EFI_STATUS EFIAPI Ps2Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  EFI_BOOT_SERVICES *bs = DriverOf(This).machine->BootServices();
  void *sio = nullptr;
  // The BY_DRIVER open doubles as a test that no other driver holds the controller; its error is
  // passed on unchanged.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSioProtocolGuid, &sio, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  const bool keyboard = IsaDeviceHid(bs, This->DriverBindingHandle, Controller) == kKeyboardHid;
  // Must be closed again whatever the HID is, or the probe itself would keep Start from opening
  // the controller.
  bs->CloseProtocol(Controller, &gEfiSioProtocolGuid, This->DriverBindingHandle, Controller);
  return keyboard ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI Ps2Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Ps2KeyboardDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  void *sio = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gEfiSioProtocolGuid, &sio, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  auto close = [&] { bs->CloseProtocol(Controller, &gEfiSioProtocolGuid, This->DriverBindingHandle, Controller); };
  // Each record is allocated on its own, so growing the vector doesn't move it; the event context
  // and the installed interface both point into it.
  d.keyboards.push_back(std::make_unique<Ps2Keyboard>());
  Ps2Keyboard &k = *d.keyboards.back();
  k.owner = &d;
  k.handle = Controller;
  k.protocol.Reset = Ps2Reset;
  k.protocol.ReadKeyStroke = Ps2ReadKeyStroke;
  s = bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, Ps2WaitNotify, &k, &k.protocol.WaitForKey);
  if (EFI_ERROR(s)) {
    close();
    return s;
  }
  // Set before the install, since installing can fire protocol notifications whose handlers may
  // use the keyboard at once.
  k.live = true;
  EFI_HANDLE h = Controller;
  s = bs->InstallProtocolInterface(&h, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, &k.protocol);
  if (EFI_ERROR(s)) {
    k.live = false;
    bs->CloseEvent(k.protocol.WaitForKey);
    close();
  }
  return s;
}

EFI_STATUS EFIAPI Ps2Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  Ps2KeyboardDriver &d = DriverOf(This);
  EFI_BOOT_SERVICES *bs = d.machine->BootServices();
  Ps2Keyboard *k = nullptr;
  for (auto &rec : d.keyboards)
    if (rec->live && rec->handle == Controller) k = rec.get();
  if (k == nullptr) return EFI_DEVICE_ERROR;
  // Uninstalled first: if that is refused, the keyboard stays live with its event and its Super
  // I/O open untouched.
  EFI_STATUS s = bs->UninstallProtocolInterface(Controller, &gEfiSimpleTextInProtocolGuid, &k->protocol);
  if (EFI_ERROR(s)) return s;
  k->live = false;
  bs->CloseEvent(k->protocol.WaitForKey);
  return bs->CloseProtocol(Controller, &gEfiSioProtocolGuid, This->DriverBindingHandle, Controller);
}

}  // namespace

Ps2KeyboardDriver *InstallPs2KeyboardDriver(Machine &m) {
  Ps2KeyboardDriver *&slot = DriverSlot(m);
  if (slot != nullptr) return slot;
  auto *d = m.Make<Ps2KeyboardDriver>();
  // Set before the binding is installed, because Supported and Start reach the boot services
  // through it.
  d->machine = &m;
  m.InstallDriver(d->binding, "Ps2Keyboard", kPs2KeyboardDriverVersion, Ps2Supported, Ps2Start, Ps2Stop);
  slot = d;
  return d;
}

Ps2Keyboard *Ps2KeyboardOn(Machine &m, EFI_HANDLE handle) {
  Ps2KeyboardDriver *d = DriverSlot(m);
  if (d == nullptr) return nullptr;
  for (auto &k : d->keyboards)
    if (k->live && k->handle == handle) return k.get();
  return nullptr;
}

}  // namespace emu
