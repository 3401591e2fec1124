// The platform's trusted device driver (see trusted_devices.h).
#include "emulator/platform/trusted_devices.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "uefi/vendor_guids.h"

namespace emu {
namespace {

constexpr uint64_t kPcdTdsNotifyOff = 403;
constexpr uint64_t kPcdTrustedDeviceSupported = 591;
// Checked twice: ReadTrustedDevices reports a short block against its description node, and
// AddTrustedDevices throws for a config that was built in code.
constexpr size_t kInfoMinimum = 13;
constexpr const char *kService = "trusted_devices";

// Holds just a pointer, so a null model tells that AddTrustedDevices has not run on this machine.
struct TrustedDevicesSlot {
  TrustedDevicesModel *model = nullptr;
};

// Looks the model up on each call because members such as ConsolesWanted and Toggle receive no
// interface pointer to find it from. AddTrustedDevices fills the slot before it installs any
// member, so the throw marks a broken setup.
TrustedDevicesModel &Model() {
  TrustedDevicesModel *t = FindTrustedDevices(M());
  if (t == nullptr) throw std::logic_error("trusted device protocol called without its model");
  return *t;
}

// Prints the full 64-bit value without padding, so 31 gives "0x1F". The longest result takes 19
// bytes with its terminator, which fits the buffer.
std::string Hex32(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", (unsigned long long)v);
  return buf;
}

// With accepts {1, 3}, a Value of 3 gives TRUE and 2 gives FALSE; an empty list refuses every
// value. Using config.setup without a test relies on AddTrustedDevices installing this member only
// when the config has a setup.
BOOLEAN EFIAPI ConsolesWanted(UINT8 Value) {
  TrustedDevicesModel &t = Model();
  Call call(TraceKind::kProtocol, "TdsSetup.ConsolesWanted", Hex32(Value));
  const auto &accepts = t.config.setup->accepts;
  const bool wanted = std::find(accepts.begin(), accepts.end(), Value) != accepts.end();
  call.RetVoid(wanted ? "TRUE" : "FALSE");
  RecordPlatformCall(*t.machine, kService, "ConsolesWanted", Hex32(Value), wanted ? "TRUE" : "FALSE");
  return wanted;
}

// A status given in the config wins over the once-only rule and leaves the configured flag alone,
// even when that status is EFI_SUCCESS. Without one, the first call sets the flag and succeeds,
// and later calls return EFI_ALREADY_STARTED.
EFI_STATUS EFIAPI Configure(UINT32 InputValue, UINT32 OutputValue, UINT8 Value, UINT8 Level) {
  TrustedDevicesModel &t = Model();
  const std::string args = Args({Hex32(InputValue), Hex32(OutputValue), Hex32(Value), std::to_string(Level)});
  Call call(TraceKind::kProtocol, "TdsSetup.Configure", args);
  EFI_STATUS s = EFI_SUCCESS;
  if (t.config.setup->status) {
    s = *t.config.setup->status;
  } else if (t.configured) {
    s = EFI_ALREADY_STARTED;
  } else {
    t.configured = true;
  }
  RecordPlatformCall(*t.machine, kService, "Configure", args, StatusName(s));
  return call.Ret(s);
}

EFI_STATUS EFIAPI Notify(TDS_NOTIFY_PROTOCOL *This) {
  TrustedDevicesModel &t = Model();
  Call call(TraceKind::kProtocol, "TdsNotify.Notify", t.machine->Sym(This));
  // Ownership is decided by address alone: the caller must pass the very interface stored in the
  // model, not a copy of it.
  const bool own = This == &t.notify;
  RecordPlatformCall(*t.machine, kService, "Notify", own ? "its interface" : "another interface",
                     StatusName(own ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
  return call.Ret(own ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// The toggle member of device N: one function per device, since the member gets no interface.
template <size_t N>
EFI_STATUS EFIAPI Toggle(UINT8 *State) {
  TrustedDevicesModel &t = Model();
  Call call(TraceKind::kProtocol, "TdsToggle.Toggle", std::to_string(N));
  // Must stay ahead of the dereferences below; a refused call leaves toggled and toggleStates
  // unchanged.
  if (State == nullptr) return call.Ret(EFI_INVALID_PARAMETER);
  // The two lists grow together, so entry k of both describes the same call: device 2 with state
  // 1, then device 0 with state 0, gives toggled {2, 0} and toggleStates {1, 0}.
  t.toggled.push_back(N);
  t.toggleStates.push_back(*State);
  RecordPlatformCall(*t.machine, kService, "Toggle", DpText(t.config.toggleDevices[N]) + ", state " + Hex32(*State),
                     StatusName(EFI_SUCCESS));
  return call.Ret(EFI_SUCCESS);
}

// Expands the index sequence into Toggle<0>, Toggle<1> and so on, so that element i is the
// function that reports device i.
template <size_t... N>
constexpr auto ToggleTable(std::index_sequence<N...>) {
  return std::array<EFI_STATUS(EFIAPI *)(UINT8 *), sizeof...(N)>{Toggle<N>...};
}
// The length is fixed at compile time, which is why AddTrustedDevices refuses a longer device list
// before it indexes this table.
constexpr auto kToggles = ToggleTable(std::make_index_sequence<kMaxToggleDevices>());

// ---- The binding of the connect devices ----------------------------------------------------------

int ConnectIndex(const TrustedDevicesModel &t, EFI_HANDLE controller) {
  // The position found here is valid for connectHandles, children, childPaths and
  // config.connectDevices alike. The -1 for other handles makes the binding decline controllers
  // that AddTrustedDevices did not add.
  for (size_t i = 0; i < t.connectHandles.size(); i++)
    if (t.connectHandles[i] == controller) return static_cast<int>(i);
  return -1;
}

EFI_STATUS EFIAPI ConnectSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  TrustedDevicesModel &t = Model();
  const int i = ConnectIndex(t, Controller);
  if (i < 0) return EFI_UNSUPPORTED;
  if (t.children[i] != nullptr) return EFI_ALREADY_STARTED;
  void *iface = nullptr;
  EFI_BOOT_SERVICES *bs = t.machine->BootServices();
  // Opening BY_DRIVER is a probe: it fails when another driver already manages the controller, and
  // that status becomes the answer.
  EFI_STATUS s = bs->OpenProtocol(Controller, &gTdsConnectProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // The probe must be undone, or the same open in ConnectStart would find the protocol already
  // held.
  bs->CloseProtocol(Controller, &gTdsConnectProtocolGuid, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Takes the controller BY_DRIVER, makes the child handle, then links the child to its parent. The
// child is stored in children last, so a failed start leaves the entry null and ConnectSupported
// can accept the controller again.
EFI_STATUS EFIAPI ConnectStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  TrustedDevicesModel &t = Model();
  const int i = ConnectIndex(t, Controller);
  if (i < 0) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = t.machine->BootServices();
  void *iface = nullptr;
  EFI_STATUS s = bs->OpenProtocol(Controller, &gTdsConnectProtocolGuid, &iface, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(s)) return s;
  // A null handle asks InstallProtocolInterface to create a new one, which becomes the child.
  EFI_HANDLE child = nullptr;
  s = bs->InstallProtocolInterface(&child, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, t.childPaths[i].data());
  if (EFI_ERROR(s)) {
    // Releases the controller again, since a failed start must not keep it open.
    bs->CloseProtocol(Controller, &gTdsConnectProtocolGuid, This->DriverBindingHandle, Controller);
    return s;
  }
  // This open records the child under the controller, so that the boot services can list it when
  // the controller is disconnected.
  bs->OpenProtocol(Controller, &gTdsConnectProtocolGuid, &iface, This->DriverBindingHandle, child,
                   EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  t.children[i] = child;
  RecordPlatformCall(*t.machine, kService, "Start", DpText(t.config.connectDevices[i]), StatusName(EFI_SUCCESS));
  return EFI_SUCCESS;
}

// UEFI stops a bus driver in two steps: first with its children, then with a Count of 0 to let go
// of the controller itself. The handle list is ignored because a controller has at most one child
// here, held in children.
EFI_STATUS EFIAPI ConnectStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN Count, EFI_HANDLE *) {
  TrustedDevicesModel &t = Model();
  const int i = ConnectIndex(t, Controller);
  if (i < 0) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES *bs = t.machine->BootServices();
  if (Count == 0) return bs->CloseProtocol(Controller, &gTdsConnectProtocolGuid, This->DriverBindingHandle, Controller);
  if (t.children[i] == nullptr) return EFI_DEVICE_ERROR;
  bs->CloseProtocol(Controller, &gTdsConnectProtocolGuid, This->DriverBindingHandle, t.children[i]);
  // The interface pointer has to be the one ConnectStart installed, so childPaths[i] must keep its
  // buffer while the child exists.
  EFI_STATUS s = bs->UninstallProtocolInterface(t.children[i], &gEfiDevicePathProtocolGuid, t.childPaths[i].data());
  // The handle is forgotten only after the uninstall worked; otherwise the child still exists and
  // ConnectSupported goes on answering EFI_ALREADY_STARTED.
  if (!EFI_ERROR(s)) t.children[i] = nullptr;
  return s;
}

// ---- Watchers ---------------------------------------------------------------------------------

VOID EFIAPI PhaseSignalled(EFI_EVENT, VOID *Context) {
  // The event context is the model itself, so no lookup through Model is needed.
  auto &t = *static_cast<TrustedDevicesModel *>(Context);
  RecordPlatformCall(*t.machine, kService, "PhaseSignalled", "", "");
}

VOID EFIAPI DoneInstalled(EFI_EVENT, VOID *Context) {
  // The event stays open, so later installations can be recorded as well, unlike BdsArrived, which
  // closes its event after one.
  auto &t = *static_cast<TrustedDevicesModel *>(Context);
  RecordPlatformCall(*t.machine, kService, "ConsolesDone", "", "");
}

// The data block itself serves as the protocol interface. The caller must have checked that
// config.info is set.
void InfoInstall(TrustedDevicesModel &t) {
  EFI_HANDLE handle = nullptr;
  void *data = t.machine->Keep(*t.config.info);
  if (EFI_ERROR(t.machine->Install(&handle, gTrustedDeviceInfoProtocolGuid, data)))
    throw std::runtime_error("installing the trusted device data failed");
  RecordPlatformCall(*t.machine, kService, "InfoInstalled", std::to_string(t.config.info->size()) + " bytes", "");
}

// Context of BdsArrived. It is made through the machine and not as a local because the
// notification fires after AddTrustedDevices has returned.
struct InfoLater {
  TrustedDevicesModel *model = nullptr;
  EFI_EVENT event = nullptr;
  void *registration = nullptr;
};

// Installs the data once the boot selection driver has installed its protocol (it has loaded).
VOID EFIAPI BdsArrived(EFI_EVENT Event, VOID *Context) {
  auto &later = *static_cast<InfoLater *>(Context);
  Machine &m = *later.model->machine;
  void *iface = nullptr;
  // Searching by registration finds only installations that have not been reported yet. With none,
  // the event stays open and waits for the next signal.
  if (EFI_ERROR(m.BootServices()->LocateProtocol(&gEfiBdsArchProtocolGuid, later.registration, &iface))) return;
  // Closing the event keeps a second installation of the protocol from installing the data twice.
  m.BootServices()->CloseEvent(Event);
  InfoInstall(*later.model);
}

// Callers pass a null handle for a protocol that stands alone, and a device's handle to add the
// protocol to that device.
void InstallOn(Machine &m, EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  if (EFI_ERROR(m.Install(handle, guid, iface)))
    throw std::runtime_error("installing a trusted device protocol failed");
}

// A boolean PCD the driver's platform declares, FALSE unless the description gives it.
void PcdDeclare(Machine &m, uint64_t token) {
  if (m.Pcds().Find(m.Pcds().DefaultSpace(), token) == nullptr) m.Pcds().SetBool(m.Pcds().DefaultSpace(), token, false);
}

}  // namespace

TrustedDevicesModel *AddTrustedDevices(Machine &m, const TrustedDevicesConfig &cfg) {
  auto &slot = m.Ext<TrustedDevicesSlot>();
  if (slot.model != nullptr) throw std::logic_error("a machine has one trusted device driver");
  // The checks run before the slot is filled, so a rejected config leaves the machine without a
  // model.
  if (cfg.info && cfg.info->size() < kInfoMinimum) throw std::invalid_argument("the trusted device data has 13 bytes at least");
  if (cfg.toggleDevices.size() > kMaxToggleDevices) throw std::invalid_argument("at most 8 toggle devices");
  auto *t = m.Make<TrustedDevicesModel>();
  // Filled before anything is installed, since the protocol members reach the model through this
  // slot.
  slot.model = t;
  t->machine = &m;
  // The members and notifications read this copy later, when the caller's cfg may be gone.
  t->config = cfg;
  PcdDeclare(m, kPcdTdsNotifyOff);
  PcdDeclare(m, kPcdTrustedDeviceSupported);
  EFI_BOOT_SERVICES *bs = m.BootServices();

  if (cfg.info && cfg.infoInstalled == TrustedDevicesConfig::InfoInstalled::kBefore) InfoInstall(*t);
  if (cfg.info && cfg.infoInstalled == TrustedDevicesConfig::InfoInstalled::kAfter) {
    auto *later = m.Make<InfoLater>();
    later->model = t;
    // The event has to exist before RegisterProtocolNotify can tie it to the protocol.
    bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, BdsArrived, later, &later->event);
    bs->RegisterProtocolNotify(&gEfiBdsArchProtocolGuid, later->event, &later->registration);
  }
  if (cfg.setup) {
    t->setup.ConsolesWanted = ConsolesWanted;
    t->setup.Configure = Configure;
    EFI_HANDLE h = nullptr;
    // The interface lives inside the model, so the model must last as long as the protocol is
    // installed.
    InstallOn(m, &h, gTdsSetupProtocolGuid, &t->setup);
  }
  if (cfg.notify) {
    t->notify.Notify = Notify;
    EFI_HANDLE h = nullptr;
    InstallOn(m, &h, gTdsNotifyProtocolGuid, &t->notify);
  }
  if (cfg.gate) TrustedDevicesGateInstall(m);
  for (size_t i = 0; i < cfg.toggleDevices.size(); i++) {
    t->toggles[i].Toggle = kToggles[i];
    EFI_HANDLE h = m.AddDevice(cfg.toggleDevices[i]);
    InstallOn(m, &h, gTdsToggleProtocolGuid, &t->toggles[i]);
    t->toggleHandles.push_back(h);
  }
  for (const DevicePath &path : cfg.connectDevices) {
    EFI_HANDLE h = m.AddDevice(path);
    // The connect protocol is only a marker on the handle: its interface is null, and the binding
    // never uses the pointer it gets back.
    InstallOn(m, &h, gTdsConnectProtocolGuid, nullptr);
    t->connectHandles.push_back(h);
    t->children.push_back(nullptr);
    // The child's path is the device's path plus one hardware controller node with controller
    // number 0. The length is passed because the data consists of zero bytes.
    t->childPaths.push_back(Dp({path, DpNode(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, "\0\0\0\0", 4)}));
  }
  // Installed after the loop, so the per-device lists have their final size before ConnectStart
  // hands out pointers into childPaths.
  if (!cfg.connectDevices.empty())
    m.InstallDriver(t->binding, "TrustedDeviceConnect", 0x10, ConnectSupported, ConnectStart, ConnectStop);

  EFI_EVENT phase = nullptr;
  bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, PhaseSignalled, t, &gTdsPhaseEventGuid, &phase);
  EFI_EVENT done = nullptr;
  // Can be a local because DoneInstalled does not search by registration.
  void *registration = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DoneInstalled, t, &done);
  bs->RegisterProtocolNotify(&gTrustedConsoleDoneGuid, done, &registration);
  return t;
}

// Returns null until AddTrustedDevices has run.
TrustedDevicesModel *FindTrustedDevices(Machine &m) { return m.Ext<TrustedDevicesSlot>().model; }

// Each call puts the protocol on a new handle, because h starts as null.
void TrustedDevicesGateInstall(Machine &m) {
  static UINT8 gate = 0;  // an interface nobody reads
  EFI_HANDLE h = nullptr;
  InstallOn(m, &h, gTdsGateProtocolGuid, &gate);
}

// ---- Description section "platform.trusted_devices" ----------------------------------------------

namespace desc {
namespace {

TrustedDevicesConfig ReadTrustedDevices(const Node &n, const MachineDescription &d) {
  n.OnlyFields({"info", "setup", "notify", "gate", "toggle_devices", "connect_devices"});
  TrustedDevicesConfig c;
  if (n.Has("info")) {
    Node info = n.Field("info");
    std::vector<const char *> fields = {"installed", "hex", "size", "set", "file", "u8", "u16", "u32", "u64"};
    info.OnlyFields(fields);
    std::string installed = info.StringOr("installed", "before");
    if (installed == "after") c.infoInstalled = TrustedDevicesConfig::InfoInstalled::kAfter;
    else if (installed != "before") info.Field("installed").Fail("\"before\" or \"after\" (the boot selection driver)");
    c.info = ReadDataForms(info, d.directory);
    if (c.info->size() < kInfoMinimum)
      info.Fail("the trusted device data has at least 13 bytes, not " + std::to_string(c.info->size()));
  }
  if (n.Has("setup")) {
    // An empty "setup" still installs the protocol: it accepts no value and configures once.
    Node s = n.Field("setup");
    s.OnlyFields({"accepts", "status"});
    TrustedDevicesConfig::Setup setup;
    if (s.Has("accepts"))
      for (const Node &v : s.Field("accepts").Items()) setup.accepts.push_back((uint8_t)v.Uint(0xFF));
    if (s.Has("status")) setup.status = ReadStatus(s.Field("status"));
    c.setup = setup;
  }
  c.notify = n.BoolOr("notify", false);
  c.gate = n.BoolOr("gate", false);
  if (n.Has("toggle_devices")) {
    Node list = n.Field("toggle_devices");
    for (const Node &p : list.Items()) c.toggleDevices.push_back(ReadDevicePath(p));
    // Repeats the limit of AddTrustedDevices so that the error points at the list in the
    // description.
    if (c.toggleDevices.size() > kMaxToggleDevices) list.Fail("at most 8 toggle devices");
  }
  if (n.Has("connect_devices"))
    for (const Node &p : n.Field("connect_devices").Items()) c.connectDevices.push_back(ReadDevicePath(p));
  return c;
}

void ApplyTrustedDevices(const TrustedDevicesConfig &c, Machine &m, const MachineDescription &) {
  AddTrustedDevices(m, c);
}

// The initializer registers the section during static initialization; the constant itself is not
// read.
[[maybe_unused]] const bool kTrustedDevicesSection = RegisterModelSection<TrustedDevicesConfig>(
    "platform.trusted_devices", SectionOrder::kPlatform, ReadTrustedDevices, ApplyTrustedDevices);

}  // namespace
}  // namespace desc

}  // namespace emu
