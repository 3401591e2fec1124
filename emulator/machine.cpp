/*
 * Runs UEFI firmware drivers as host code inside one Machine, which owns the memory, events,
 * variables, hardware bus and service tables. Service functions carry no machine argument, so they
 * find theirs through M() and report each call through a Call object that writes the trace and
 * checks the TPL. Drivers are queued first; Run then loads variables, calls the hooks, publishes
 * the HOB list and enters FirmwareMain on a separate stack, which dispatches drivers until none is
 * ready and hands over to the BDS. EndRun can cut this short from deep inside firmware, and
 * outcome_ carries the reason back to Run.
 */
#include "emulator/machine.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "emulator/core/component_names.h"
#include "emulator/core/crc32.h"
#include "emulator/host/cpu_trap.h"
#include "emulator/platform/hii_database.h"
#include "emulator/core/services_internal.h"
#include "uefi/pi/bds_arch.h"

namespace emu {

namespace {
// The machine that service calls reach. Machines nest: each constructor saves the one before in
// previous_, and its destructor puts that one back.
Machine *gCurrent = nullptr;

// A handle exists only while a protocol is on it; devices built without a device path carry
// this marker.
UEFI_GUID(gEmuPlaceholderGuid, 0x1c9cb0b2, 0x11a5, 0x4c39, 0x8d, 0x6e, 0x0f, 0x2f, 0x6b, 0x62, 0x8a, 0x01);

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // the year. For 1970-01-01 this gives year 1969, era 4, year of era 369, day of year 306 and day
  // of era 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same year that starts in March. Day 0 becomes 719468, so
// era 4, day of era 135080, year of era 369, day 306 and month index 10, which the last lines turn
// into January 1 of 1969 + 1.
void CivilFromDays(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Time zone, daylight and nanoseconds take no part; the result is local time counted as if it were
// UTC, which is enough since TimeNow converts back the same way.
int64_t TimeToSeconds(const EFI_TIME &t) {
  return DaysFromCivil(t.Year, t.Month, t.Day) * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind is not listed; "?" covers a
// value outside the enumeration.
const char *OutcomeName(OutcomeKind k) {
  switch (k) {
    case OutcomeKind::kNone: return "none";
    case OutcomeKind::kBdsReturned: return "bds-returned";
    case OutcomeKind::kNoBds: return "no-bds";
    case OutcomeKind::kReset: return "reset";
    case OutcomeKind::kHalt: return "halt";
    case OutcomeKind::kHandoff: return "handoff";
    case OutcomeKind::kHang: return "hang";
    case OutcomeKind::kWatchdog: return "watchdog";
    case OutcomeKind::kStopped: return "stopped";
  }
  return "?";
}

// Aborts rather than returning null: the callers are C-style service entries that use the
// reference at once and have no machine to report the misuse to.
Machine &M() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "emulator: a service was called with no machine alive\n");
    std::abort();
  }
  return *gCurrent;
}

// Unlike M(), gives nullptr when no machine is alive, so a caller can ask without ending the
// process.
Machine *Machine::Current() { return gCurrent; }

// ---- Tracing helpers ---------------------------------------------------------------------

namespace {
// The highest TPL each service may be called at (UEFI 2.10, 7.1). A call above it is undefined
// on a real core; here it is reported and then carried out.
struct TplLimit {
  const char *service;
  EFI_TPL max;
};
// Matched by the exact text a service passes to Call; a service that is not listed, or is spelled
// differently there, gets no check.
constexpr TplLimit kTplLimits[] = {
    {"AllocatePages", TPL_NOTIFY},
    {"FreePages", TPL_NOTIFY},
    {"GetMemoryMap", TPL_NOTIFY},
    {"AllocatePool", TPL_NOTIFY},
    {"FreePool", TPL_NOTIFY},
    {"InstallProtocolInterface", TPL_NOTIFY},
    {"ReinstallProtocolInterface", TPL_NOTIFY},
    {"UninstallProtocolInterface", TPL_NOTIFY},
    {"HandleProtocol", TPL_NOTIFY},
    {"RegisterProtocolNotify", TPL_NOTIFY},
    {"LocateHandle", TPL_NOTIFY},
    {"LocateDevicePath", TPL_NOTIFY},
    {"InstallConfigurationTable", TPL_NOTIFY},
    {"OpenProtocol", TPL_NOTIFY},
    {"CloseProtocol", TPL_NOTIFY},
    {"OpenProtocolInformation", TPL_NOTIFY},
    {"ProtocolsPerHandle", TPL_NOTIFY},
    {"LocateHandleBuffer", TPL_NOTIFY},
    {"LocateProtocol", TPL_NOTIFY},
    {"InstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"UninstallMultipleProtocolInterfaces", TPL_NOTIFY},
    {"ConnectController", TPL_CALLBACK},
    {"DisconnectController", TPL_CALLBACK},
    {"LoadImage", TPL_APPLICATION},
    {"StartImage", TPL_APPLICATION},
    {"UnloadImage", TPL_APPLICATION},
    {"SetWatchdogTimer", TPL_CALLBACK},
    {"GetVariable", TPL_CALLBACK},
    {"GetNextVariableName", TPL_CALLBACK},
    {"SetVariable", TPL_CALLBACK},
    {"QueryVariableInfo", TPL_CALLBACK},
    {"GetTime", TPL_CALLBACK},
    {"SetTime", TPL_CALLBACK},
};

// The limit of `service`, nullptr for a service without one: a hash lookup, as every service
// call asks it once the TPL is raised.
const EFI_TPL *TplLimitOf(std::string_view service) {
  // Built on the first lookup and shared by all machines. The string_view keys stay valid because
  // they point at the literals in kTplLimits.
  static const std::unordered_map<std::string_view, EFI_TPL> limits = [] {
    std::unordered_map<std::string_view, EFI_TPL> byName;
    for (const TplLimit &l : kTplLimits) byName.emplace(l.service, l.max);
    return byName;
  }();
  auto it = limits.find(service);
  return it == limits.end() ? nullptr : &it->second;
}
}  // namespace

// Opens the trace record before the service does its work, so records made by nested calls come
// after it and lie inside it.
Call::Call(TraceKind kind, const char *service, const std::string &args) : m_(M()) {
  if (m_.GetTrace().Enabled()) {
    index_ = m_.GetTrace().Open(kind, service, args);
    open_ = true;
  }
  // The check runs with tracing off as well, since Diagnose also fills the diagnostics that Run
  // returns. TPL_APPLICATION is the lowest level and can exceed no limit, so the usual call skips
  // the lookup. LoadImage at TPL_CALLBACK is reported as being above TPL_APPLICATION.
  const EFI_TPL tpl = m_.Ev().CurrentTpl();
  if (tpl > TPL_APPLICATION)
    if (const EFI_TPL *max = TplLimitOf(service); max != nullptr && tpl > *max)
      m_.Diagnose(std::string(service) + " called at " + TplName(tpl) + ", above " + TplName(*max));
}

// Reached with the record still open only when neither Ret nor RetVoid ran; "?" marks a call whose
// result was not stated.
Call::~Call() {
  if (open_) m_.GetTrace().Close(index_, "?");
}

// Hands the status back unchanged so a service can write "return c.Ret(...)". Clearing open_ keeps
// the destructor from closing the record a second time.
EFI_STATUS Call::Ret(EFI_STATUS s, const std::string &extra) {
  if (open_) {
    m_.GetTrace().Close(index_, extra.empty() ? StatusName(s) : StatusName(s) + " " + extra);
    open_ = false;
  }
  return s;
}

void Call::RetVoid(const std::string &extra) {
  if (open_) {
    m_.GetTrace().Close(index_, extra);
    open_ = false;
  }
}

// The separator depends on the text so far, not on the position: {"", "a"} gives "a", while {"a",
// "", "b"} gives "a, , b".
std::string Args(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto &p : parts) {
    if (!s.empty()) s += ", ";
    s += p;
  }
  return s;
}

std::string MemTypeName(uint32_t t) {
  // Indexed by the EFI_MEMORY_TYPE value, so the order must follow that enumeration. Values past
  // the end, such as the OEM and OS loader ranges, print as hex.
  static const char *kNames[] = {"EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode",
                                 "EfiBootServicesData", "EfiRuntimeServicesCode", "EfiRuntimeServicesData",
                                 "EfiConventionalMemory", "EfiUnusableMemory", "EfiACPIReclaimMemory",
                                 "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace", "EfiPalCode",
                                 "EfiPersistentMemory", "EfiUnacceptedMemoryType"};
  if (t < sizeof kNames / sizeof kNames[0]) return kNames[t];
  return Hex(t);
}

std::string TplName(EFI_TPL t) {
  switch (t) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    // Firmware may raise the TPL to a level between the named ones; level 5 prints as "TPL(5)".
    default: return "TPL(" + std::to_string(t) + ")";
  }
}

// ---- Construction ------------------------------------------------------------------------

Machine::Machine(MachineConfig cfg) : cfg_(std::move(cfg)) {
  previous_ = gCurrent;
  // Set before the parts are built, so that a service entry used while the constructor is still
  // running already finds this machine through M().
  gCurrent = this;
  trace_.SetEnabled(cfg_.trace);
  memory_ = std::make_unique<Memory>(*this, cfg_.memory);
  memory_->SetFaultPlan(cfg_.faults);
  events_ = std::make_unique<Events>(*this);
  // The trace borrows the clock from events_, so it can only be set once events_ exists, and the
  // destructor must take it away again.
  trace_.SetClock(events_->Clock());
  vars_ = std::make_unique<VariableStore>(*this, cfg_.variables);
  hw_ = std::make_unique<HwBus>(*this, cfg_.hw);
  // The system table exposes this vector's storage directly. With room for 64 entries, adding
  // tables up to that number does not move the array under firmware that kept the pointer.
  configTables_.reserve(64);
  // The time of day is this offset plus the event clock, so only the offset has to change when
  // firmware sets the time.
  timeOffsetSeconds_ = TimeToSeconds(cfg_.startTime);
  BuildTables();
  InstallCoreProtocols();
}

Machine::~Machine() {
  trace_.SetClock(nullptr);  // the clock goes with the events, before the trace
  // Firmware images trap their hardware access to this machine's bus; it goes with the machine.
  if (emu::cpu::BoundBus() == hw_->Table()) emu::cpu::BindBus(nullptr);
  // Done in the destructor body, while the memory, events and tables are still there; the members
  // go only after it ends.
  for (auto &img : images_) core::ReleaseImage(*img);
  if (gCurrent == this) gCurrent = previous_;
}

void Machine::BuildTables() {
  // The table holds a bare pointer to the vendor string, so the machine keeps its own copy for as
  // long as the table lives.
  vendor_ = cfg_.firmwareVendor;
  st_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st_.Hdr.Revision = EFI_2_100_SYSTEM_TABLE_REVISION;
  st_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st_.FirmwareVendor = vendor_.data();
  st_.FirmwareRevision = cfg_.firmwareRevision;
  st_.BootServices = &bs_;
  st_.RuntimeServices = &rt_;
  st_.NumberOfTableEntries = 0;
  st_.ConfigurationTable = configTables_.data();

  bs_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs_.Hdr.Revision = EFI_2_100_SYSTEM_TABLE_REVISION;
  bs_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  core::FillMemoryServices(bs_);
  core::FillHandleServices(bs_);
  core::FillDriverModelServices(bs_);
  core::FillEventServices(bs_);
  core::FillImageServices(bs_);
  core::FillMiscServices(bs_);

  rt_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt_.Hdr.Revision = EFI_2_100_SYSTEM_TABLE_REVISION;
  rt_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  core::FillRuntimeServices(rt_);
  // Must come after all the Fill calls: each checksum covers its whole table, including the
  // service pointers.
  UpdateTableCrcs();
}

void Machine::InstallCoreProtocols() {
  ImageRec *core = core::CreateCoreImage(*this);
  // The parent of every image that DispatchOne loads or AddTestImage makes, so it has to be set
  // before either is used.
  coreImage_ = core->handle;
  // Hands the hardware bus to images by way of the configuration table. ConfigurationTables()
  // filters this entry out, as it belongs to the host and not to the firmware.
  InstallConfigTable(&gHostHardwareBusGuid, hw_->Table());
  core::InstallDxeServices(*this);
  core::InstallPlatformProtocols(*this);
  if (cfg_.hii) AddHiiDatabase(*this);
  // DriverForFile compares against this handle to tell whether a file is one of the queued
  // drivers.
  dispatchVolumeHandle_ = core::InstallDispatchVolume(*this);
}

// Call after any change to the tables. Each CRC32 field is zeroed first because it lies inside the
// bytes being summed, and the entry count and pointer are refreshed before the system table is
// summed.
void Machine::UpdateTableCrcs() {
  st_.NumberOfTableEntries = configTables_.size();
  st_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  st_.Hdr.CRC32 = 0;
  st_.Hdr.CRC32 = Crc32(&st_, sizeof st_);
  bs_.Hdr.CRC32 = 0;
  bs_.Hdr.CRC32 = Crc32(&bs_, sizeof bs_);
  rt_.Hdr.CRC32 = 0;
  rt_.Hdr.CRC32 = Crc32(&rt_, sizeof rt_);
}

// Adds, replaces or removes by GUID: a known GUID with a table replaces the pointer, a known GUID
// with null removes the entry, and an unknown GUID with null is EFI_NOT_FOUND. The vector holds at
// most one entry for a GUID.
EFI_STATUS Machine::InstallConfigTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < configTables_.size(); i++) {
    if (!GuidEqual(configTables_[i].VendorGuid, *guid)) continue;
    if (table == nullptr) {
      configTables_.erase(configTables_.begin() + static_cast<long>(i));
    } else {
      configTables_[i].VendorTable = table;
    }
    UpdateTableCrcs();
    // The event group named by the GUID is signalled last, so a notification function that looks
    // at the system table sees the change and a matching checksum.
    events_->SignalGroup(*guid);
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  configTables_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  UpdateTableCrcs();
  events_->SignalGroup(*guid);
  return EFI_SUCCESS;
}

EFI_STATUS Machine::SetConfigurationTable(const EFI_GUID &guid, void *table) { return InstallConfigTable(&guid, table); }

std::vector<EFI_CONFIGURATION_TABLE> Machine::ConfigurationTables() const {
  std::vector<EFI_CONFIGURATION_TABLE> out;
  for (const auto &t : configTables_)
    if (!GuidEqual(t.VendorGuid, gHostHardwareBusGuid)) out.push_back(t);
  return out;
}

void Machine::PublishHobs() {
  // The second argument is the end address of the arena, not its size.
  hobs_.SetMemory(memory_->ArenaBase(), memory_->ArenaBase() + memory_->ArenaBytes());
  InstallConfigTable(&gEfiHobListGuid, hobs_.Build());
}

// ---- Building ----------------------------------------------------------------------------

EFI_HANDLE Machine::AddDevice(const DevicePath &path) {
  EFI_HANDLE h = nullptr;
  if (path.empty()) {
    core::InstallProtocol(*this, &h, gEmuPlaceholderGuid, nullptr);
    return h;
  }
  void *copy = Keep(path);
  core::InstallProtocol(*this, &h, gEfiDevicePathProtocolGuid, copy);
  return h;
}

EFI_STATUS Machine::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface) {
  // Goes through the boot services table as firmware would, whereas AddDevice calls the core
  // directly.
  return bs_.InstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, iface);
}

// The returned address holds until the machine goes: the bytes sit in their own heap vector, so
// growth of keepAlive_ does not move them.
void *Machine::Keep(std::vector<uint8_t> bytes) {
  auto p = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  keepAlive_.push_back(p);
  return p->data();
}

void Machine::AddDriver(DriverSpec d) {
  // The name has to be settled before the GUID, which is derived from it. The first driver added
  // without a name becomes "driver1".
  if (d.name.empty()) d.name = "driver" + std::to_string(drivers_.size() + 1);
  EFI_GUID zero{};
  if (GuidEqual(d.fileGuid, zero)) {
    // A stable name from the driver's name, so traces and device paths repeat across runs.
    uint32_t h = 2166136261u;
    // This is 32-bit FNV-1a over the name. The low byte of the driver's index goes into the GUID
    // as well, so two drivers with the same name and no GUID of their own still differ.
    for (char c : d.name) h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    d.fileGuid = EFI_GUID{h, 0x454d, 0x5544, {0x80, 0x00, static_cast<uint8_t>(drivers_.size()), 0, 0, 0, 0, 0}};
  }
  drivers_.push_back(std::move(d));
  // Runs parallel to drivers_, with the same index for the same driver, so both must grow
  // together.
  dispatched_.push_back(false);
}

void Machine::AddNativeDriver(const std::string &name, EFI_IMAGE_ENTRY_POINT entry, std::vector<EFI_GUID> depex) {
  DriverSpec d;
  d.name = name;
  d.form = DriverSpec::Form::kNative;
  d.entry = entry;
  d.depex = std::move(depex);
  AddDriver(std::move(d));
}

void Machine::AddSharedObjectDriver(const std::string &path, const std::string &name) {
  DriverSpec d;
  d.form = DriverSpec::Form::kSharedObject;
  d.path = path;
  d.name = name;
  if (d.name.empty()) {
    // The default name is the file name up to its first dot, while the package list path below
    // drops only the last extension: "/fw/Foo.efi.so" gives the name "Foo" and looks for
    // "/fw/Foo.efi.hpk".
    size_t slash = path.find_last_of('/');
    d.name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    size_t dot = d.name.find('.');
    if (dot != std::string::npos) d.name = d.name.substr(0, dot);
  }
  // The package list a firmware image carries in its resource section lies beside a shared
  // object as <name>.hpk.
  const size_t dot = path.find_last_of('.');
  // A dot followed by a slash belongs to a directory, as in "/a.b/foo", and such a path has no
  // extension to replace.
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::ifstream hpk(path.substr(0, dot) + ".hpk", std::ios::binary);
    // The package list is optional; without the file hiiPackageList stays empty.
    if (hpk) d.hiiPackageList.assign(std::istreambuf_iterator<char>(hpk), std::istreambuf_iterator<char>());
  }
  AddDriver(std::move(d));
}

void Machine::AddPeDriver(const std::string &name, std::vector<uint8_t> image) {
  DriverSpec d;
  d.form = DriverSpec::Form::kPe;
  d.name = name;
  d.image = std::move(image);
  AddDriver(std::move(d));
}

void Machine::SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                          const std::vector<uint8_t> &data) {
  Variable v;
  v.name = name;
  v.guid = guid;
  v.attributes = attributes;
  v.data = data;
  // Writes straight to the store, not through the SetVariable runtime service.
  vars_->Put(v);
}

std::optional<Variable> Machine::GetVariable(const std::u16string &name, const EFI_GUID &guid) const {
  const Variable *v = vars_->Find(name, guid);
  if (v == nullptr) return std::nullopt;
  // A copy, so the caller's value does not change when firmware later writes or deletes the
  // variable.
  return *v;
}

// ---- Running -----------------------------------------------------------------------------

void Machine::FirmwareBody(void *arg) { static_cast<Machine *>(arg)->FirmwareMain(); }

void Machine::FirmwareMain() {
  trace_.Add(TraceKind::kDispatch, "Dispatch", "", "start");
  DispatchPending();
  for (size_t i = 0; i < drivers_.size(); i++)
    if (!dispatched_[i]) trace_.Add(TraceKind::kDispatch, "NotDispatched", drivers_[i].name, "dependencies not met");
  // Looked up only now because a dispatched driver is what normally provides it.
  auto *bds = static_cast<EFI_BDS_ARCH_PROTOCOL *>(core::FirstInterface(*this, gEfiBdsArchProtocolGuid));
  if (bds == nullptr) {
    Outcome o;
    o.kind = OutcomeKind::kNoBds;
    o.detail = "no boot device selection protocol after dispatch";
    outcome_ = std::move(o);
    return;
  }
  size_t t = trace_.Open(TraceKind::kDispatch, "BdsEntry", "");
  // May not come back: if firmware ends the run through EndRun, the lines below are skipped and
  // the outcome set there stands.
  bds->Entry(bds);
  trace_.Close(t, "returned");
  Outcome o;
  o.kind = OutcomeKind::kBdsReturned;
  o.detail = "the BDS entry returned to the core";
  outcome_ = std::move(o);
}

bool Machine::DispatchOne(size_t i) {
  // Marked before loading, so a driver that fails is not tried again and a DispatchPending reached
  // from its own entry point does not start it twice.
  dispatched_[i] = true;
  // Copies of what the loader needs live in machine storage while firmware runs.
  Scratch<DevicePath> path(*this);
  *path = Dp({DpFvVol(cfg_.dispatchVolume), DpFvFile(drivers_[i].fileGuid)});
  EFI_HANDLE image = nullptr;
  size_t t = trace_.Open(TraceKind::kDispatch, "LoadDriver", drivers_[i].name);
  EFI_STATUS s = core::LoadImage(*this, false, coreImage_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path->data()),
                                 nullptr, 0, &image, &drivers_[i]);
  trace_.Close(t, StatusName(s) + (image ? " " + Sym(image) : std::string()));
  if (EFI_ERROR(s)) return false;
  t = trace_.Open(TraceKind::kDispatch, "StartDriver", drivers_[i].name);
  s = core::StartImage(*this, image, nullptr, nullptr);
  trace_.Close(t, StatusName(s));
  // True means the image was loaded and started; the status its entry point returned goes only to
  // the trace.
  return true;
}

const DriverSpec *Machine::DriverForFile(EFI_HANDLE volume, const EFI_GUID &file) const {
  // The GUIDs are those of files in the dispatch volume, so the same GUID asked of another volume
  // must not match.
  if (volume != dispatchVolumeHandle_) return nullptr;
  for (const auto &d : drivers_)
    if (GuidEqual(d.fileGuid, file)) return &d;
  return nullptr;
}

bool Machine::DispatchPending() {
  bool any = false;
  // Passes repeat until one starts nothing. If A needs a protocol that B installs and A comes
  // first, pass one skips A and runs B, pass two runs A, and pass three finds nothing and ends the
  // loop. It must end, as each start marks one more driver.
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < drivers_.size(); i++) {
      if (dispatched_[i]) continue;
      bool ready = true;
      // Every GUID in the list must be present. FirstInterface gives null both for a missing
      // protocol and for one installed with a null interface, so the handles are searched to tell
      // the two apart.
      for (const EFI_GUID &g : drivers_[i].depex) ready &= core::FirstInterface(*this, g) != nullptr ||
                                                         [&] {
                                                           for (const auto &h : handles_.All())
                                                             if (h->live && h->Find(g)) return true;
                                                           return false;
                                                         }();
      if (!ready) continue;
      DispatchOne(i);
      progress = any = true;
    }
  }
  return any;
}

RunResult Machine::Run() {
  RunResult r;
  // The dispatch marks, handles and tables are used up by the first run, so a second call changes
  // nothing and only reports the misuse.
  if (ran_) {
    r.outcome.detail = "a machine runs once";
    r.diagnostics.push_back("Run() called again on a machine that already ran");
    return r;
  }
  ran_ = true;
  // Variables come from disk before the hooks run, so a hook can still see or replace them. The
  // HOB list is built after the hooks and so reflects what they did.
  if (!cfg_.variableDir.empty()) r.variableProblems = vars_->Load(cfg_.variableDir);
  for (auto &hook : beforeRun_) hook();
  PublishHobs();
  // When the caller is already on the firmware stack the body runs right there; otherwise a new
  // stack is made, and runLevel_ records where EndRun has to leave to.
  if (fibers_.Active()) {
    FirmwareMain();
  } else {
    fibers_.Run(&Machine::FirmwareBody, this, cfg_.firmwareStackBytes, &runLevel_);
  }
  // EndRun can leave the firmware stack in the middle of calls, so whatever they still had
  // registered is dropped here.
  scratch_.clear();
  running_.clear();
  trace_.Add(TraceKind::kDispatch, "RunEnded", OutcomeName(outcome_.kind), outcome_.detail);
  if (!cfg_.variableDir.empty() && cfg_.saveVariables) {
    r.variablesSaved = vars_->Save(cfg_.variableDir, &r.saveError);
  }
  r.outcome = outcome_;
  r.leaks = memory_->Outstanding();
  r.failedAllocations = memory_->Failed();
  r.diagnostics = diagnostics_;
  return r;
}

namespace {
// Carries the function through the void pointer a fiber body takes. It lives in the frame of
// RunOnFirmwareStack, which waits for the fiber to finish.
struct FnBody {
  const std::function<void()> *fn;
};
void RunFn(void *arg) { (*static_cast<FnBody *>(arg)->fn)(); }
}  // namespace

// Can be called repeatedly, unlike Run. The outcome is reset first, so kNone afterwards means fn
// returned without ending the run. A nested call runs fn in place and leaves the outcome alone.
Outcome Machine::RunOnFirmwareStack(const std::function<void()> &fn) {
  if (fibers_.Active()) {
    fn();
    return outcome_;
  }
  outcome_ = Outcome{};
  FnBody body{&fn};
  fibers_.Run(&RunFn, &body, cfg_.firmwareStackBytes, &runLevel_);
  scratch_.clear();
  running_.clear();
  return outcome_;
}

void Machine::EndRun(Outcome &&o) {
  // On the firmware stack the newest outcome wins; outside it, one already recorded is kept.
  if (outcome_.kind == OutcomeKind::kNone || fibers_.Active()) outcome_ = std::move(o);
  trace_.Add(TraceKind::kDispatch, "EndRun", OutcomeName(outcome_.kind), outcome_.detail);
  // Comes last because control passes to the level saved in runLevel_. With no fiber active,
  // EndRun simply returns to its caller.
  if (fibers_.Active()) fibers_.Leave(runLevel_);
}

// ---- Miscellaneous -----------------------------------------------------------------------

void Machine::Diagnose(const std::string &what) {
  diagnostics_.push_back(what);
  trace_.Add(TraceKind::kDiagnostic, "Misuse", what);
}

// Names objects by index instead of address, so that traces repeat across runs. Index 0 means "not
// found" in these lookups, and an unknown pointer prints as plain "ptr" for the same reason.
std::string Machine::Sym(const void *p) const {
  if (p == nullptr) return "NULL";
  if (size_t i = handles_.IndexOf(p)) return "H" + std::to_string(i);
  if (size_t i = events_->IndexOf(p)) return "E" + std::to_string(i);
  if (size_t i = handles_.RegistrationIndex(p)) return "R" + std::to_string(i);
  if (const AllocationRecord *r = memory_->PoolContaining(p)) return "pool#" + std::to_string(r->index);
  if (p == &st_) return "SystemTable";
  return "ptr";
}

std::string Machine::Symbolize(const void *code) const {
  if (code == nullptr) return "?";
  uintptr_t a = reinterpret_cast<uintptr_t>(code);
  for (const auto &img : images_) {
    // PE images are searched first by address range, as the host's dynamic loader, which dladdr
    // asks, does not know them. With a base of 0x10000, address 0x10234 is the image's name plus
    // 0x234.
    if (img->form == ImageForm::kPe && img->pe.base) {
      uintptr_t b = reinterpret_cast<uintptr_t>(img->pe.base);
      if (a >= b && a < b + img->pe.mappedSize) return img->name + "+" + Hex(a - b);
    }
  }
  Dl_info info;
  if (dladdr(code, &info) && info.dli_fname) {
    std::string f = info.dli_fname;
    for (const auto &img : images_)
      if (img->form == ImageForm::kSharedObject && img->dlPath == f) f = img->name;
    size_t slash = f.find_last_of('/');
    if (slash != std::string::npos) f = f.substr(slash + 1);
    return f + "+" + Hex(a - reinterpret_cast<uintptr_t>(info.dli_fbase));
  }
  return "?";
}

ImageRec *Machine::ImageOf(EFI_HANDLE h) const {
  for (const auto &img : images_)
    if (img->handle == h && !img->unloaded) return img.get();
  return nullptr;
}

void Machine::InstallDriver(EFI_DRIVER_BINDING_PROTOCOL &binding, const std::string &name, uint32_t version,
                            EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                            EFI_DRIVER_BINDING_STOP stop,
                            std::function<std::optional<std::u16string>(EFI_HANDLE, EFI_HANDLE)> namer) {
  // The binding is filled in completely before it is installed, since it can be found and called
  // from then on. It is not copied here, so the caller must keep it alive.
  binding.Supported = supported;
  binding.Start = start;
  binding.Stop = stop;
  binding.Version = version;
  EFI_HANDLE image = AddTestImage(name);
  binding.ImageHandle = image;
  binding.DriverBindingHandle = image;
  // The handle is already set, so the protocol joins the loaded image protocol on the same handle
  // instead of making a new one.
  if (EFI_ERROR(Install(&image, gEfiDriverBindingProtocolGuid, &binding)))
    throw std::runtime_error("installing the " + name + " driver failed");
  InstallComponentNames(*this, image, name, std::move(namer));
}

ImageRec *Machine::NewImage() {
  // Each record has its own allocation, so its address, and that of the loaded image protocol
  // inside it, stays put while the vector grows.
  images_.push_back(std::make_unique<ImageRec>());
  return images_.back().get();
}

EFI_HANDLE Machine::AddTestImage(const std::string &name) {
  ImageRec *img = NewImage();
  img->name = name;
  img->form = ImageForm::kNative;
  img->loaded.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  img->loaded.ParentHandle = coreImage_;
  img->loaded.SystemTable = &st_;
  img->loaded.ImageCodeType = EfiBootServicesCode;
  img->loaded.ImageDataType = EfiBootServicesData;
  EFI_HANDLE h = nullptr;
  core::InstallProtocol(*this, &h, gEfiLoadedImageProtocolGuid, &img->loaded);
  img->handle = static_cast<HandleRec *>(h);
  // There is no entry point to call; the image counts as started from the beginning.
  img->started = img->running = true;
  return h;
}

void Machine::MarkExitBootServices() {
  exitedBootServices_ = true;
  vars_->SetRuntime(true);
}

uint64_t Machine::NextMonotonic() {
  uint32_t low = static_cast<uint32_t>(monotonic_);
  low++;
  // The low half wrapped, so the count carries into the high half: 0x00000000FFFFFFFF is followed
  // by 0x0000000100000000. highMonotonic_ must stay equal to the top half of monotonic_.
  if (low == 0) highMonotonic_++;
  monotonic_ = (static_cast<uint64_t>(highMonotonic_) << 32) | low;
  return monotonic_;
}

uint32_t Machine::NextHighMonotonic() {
  highMonotonic_++;
  // Clearing the low half still moves the count forward, as the high half grew: 0x0000000100000005
  // becomes 0x0000000200000000.
  monotonic_ = static_cast<uint64_t>(highMonotonic_) << 32;
  return highMonotonic_;
}

EFI_TIME Machine::TimeNow() const {
  uint64_t ns = events_->Now();
  int64_t secs = timeOffsetSeconds_ + static_cast<int64_t>(ns / 1000000000ull);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division rounds toward zero, so times before 1970 need a correction: -1 second gives day 0 and
  // remainder -1, which becomes day -1 and 86399, or 1969-12-31 23:59:59.
  if (rem < 0) rem += 86400, days--;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  // Starting from startTime carries over the time zone and daylight fields, which SetTime keeps
  // there.
  EFI_TIME t = cfg_.startTime;
  t.Year = static_cast<UINT16>(y);
  t.Month = static_cast<UINT8>(mo);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(rem / 3600);
  t.Minute = static_cast<UINT8>((rem / 60) % 60);
  t.Second = static_cast<UINT8>(rem % 60);
  t.Nanosecond = static_cast<UINT32>(ns % 1000000000ull);
  return t;
}

void Machine::SetTime(const EFI_TIME &t) {
  cfg_.startTime.TimeZone = t.TimeZone;
  cfg_.startTime.Daylight = t.Daylight;
  // Moves the offset and not the event clock. Setting 1970-01-01 00:01:00 with the clock at 10 s
  // gives an offset of 50, and five seconds later TimeNow works out 50 + 15 = 65 s, or 00:01:05.
  timeOffsetSeconds_ = TimeToSeconds(t) - static_cast<int64_t>(events_->Now() / 1000000000ull);
}

bool Machine::RunIdleHooks() {
  bool any = false;
  // The |= does not short-circuit, so every hook runs even after one has reported work.
  for (auto &h : idle_) any |= h();
  return any;
}

// ---- Boot services that belong to no other piece ------------------------------------------

namespace {

EFI_STATUS EFIAPI BsInstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  Call c(TraceKind::kBootService, "InstallConfigurationTable", Args({GuidName(guid), table ? "table" : "NULL"}));
  // The table is installed before Ret closes the record, so trace entries from events it signals
  // fall inside this call.
  return c.Ret(M().InstallConfigTable(guid, table));
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
  Call c(TraceKind::kBootService, "CalculateCrc32", std::to_string(size));
  if (data == nullptr || size == 0 || crc == nullptr) return c.Ret(EFI_INVALID_PARAMETER);
  *crc = Crc32(data, size);
  return c.Ret(EFI_SUCCESS, Hex(*crc));
}

}  // namespace

namespace core {
// Called from BuildTables before the checksums are taken.
void FillMiscServices(EFI_BOOT_SERVICES &bs) {
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.CalculateCrc32 = BsCalculateCrc32;
}
}  // namespace core

}  // namespace emu
