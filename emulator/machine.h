// The host DXE environment: one Machine is a platform that firmware runs on.
//
// A test builds a machine (handles with device paths and protocols, variables, HOBs,
// configuration tables, PCDs, drivers), then either calls the services directly through
// SystemTable() or boots it with Run(), which loads and starts the drivers in order and then
// calls the boot device selection protocol's Entry as a DXE core does after dispatch.
//
// EFIAPI services find their machine through Machine::Current(); only one machine is current
// at a time (the most recently built one that is still alive).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/core/events.h"
#include "emulator/host/fiber.h"
#include "emulator/core/handles.h"
#include "emulator/core/hob_builder.h"
#include "emulator/host/hw_bus.h"
#include "emulator/core/images.h"
#include "emulator/core/memory.h"
#include "emulator/core/platform_tables.h"
#include "emulator/core/trace.h"
#include "emulator/core/variables.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/uefi.h"

namespace emu {

// How a run ended.
enum class OutcomeKind {
  kNone,         // not run (or still running)
  kBdsReturned,  // the BDS Entry returned to the core
  kNoBds,        // dispatch finished and no boot device selection protocol was installed
  kReset,        // ResetSystem
  kHalt,         // HOST_HARDWARE_BUS.Halt (the processor stopped for good)
  kHandoff,      // StartImage of an image that takes the machine over (an OS loader)
  kHang,         // WaitForEvent with nothing that could ever signal
  kWatchdog,     // the watchdog timer expired
  kStopped,      // Machine::EndRun called by a device model or a test
};
const char *OutcomeName(OutcomeKind k);  // "bds-returned", "reset", "halt", "handoff", ...

struct Outcome {
  OutcomeKind kind = OutcomeKind::kNone;
  // Reset: type, status and data as given to ResetSystem.
  EFI_RESET_TYPE resetType = EfiResetCold;
  EFI_STATUS resetStatus = EFI_SUCCESS;
  std::vector<uint8_t> resetData;
  // Hand-off: the image's device path and its text form.
  DevicePath handoffPath;
  // A legacy hand-off (the CSM booted a BBS device): what it booted.
  struct Legacy {
    uint16_t bbsIndex = 0;
    uint16_t deviceType = 0;
    std::string description;         // the entry's description string
    DevicePath device;               // the device the entry names (empty when none)
    std::vector<uint8_t> bootSector;  // sector 0 as read (empty for a BEV device)
    std::vector<uint16_t> priorities;  // the BBS table's priorities at the boot, by index
  };
  std::optional<Legacy> legacy;
  std::string detail;  // a readable summary
};

struct RunResult {
  Outcome outcome;
  std::vector<AllocationRecord> leaks;             // firmware allocations still live at the end
  std::vector<AllocationRecord> failedAllocations;  // requests that fault injection refused
  std::vector<VariableLoadProblem> variableProblems;  // refused files of the variable directory
  std::vector<std::string> diagnostics;            // misuse the emulator noticed
  bool variablesSaved = false;
  std::string saveError;
};

// A driver the run dispatches.
struct DriverSpec {
  enum class Form { kNative, kSharedObject, kPe };
  std::string name;
  Form form = Form::kNative;
  EFI_IMAGE_ENTRY_POINT entry = nullptr;  // kNative
  std::string path;                       // kSharedObject: the .so file
  std::vector<uint8_t> image;             // kPe: the PE32+ file; other forms: the file buffer the
                                          // security protocols see (a placeholder when empty)
  std::vector<uint8_t> hiiPackageList;    // installed on the image handle (PE: from the image)
  EFI_GUID fileGuid{};                    // FV file name (derived from the name when zero)
  std::vector<EFI_GUID> depex;            // protocols that must be installed before it runs
};

struct MachineConfig {
  MemoryConfig memory;
  VariableConfig variables;
  HwConfig hw;
  FaultPlan faults;
  std::string variableDir;   // efivarfs-style directory; empty: no persistence
  bool saveVariables = true;  // write non-volatile variables back at the end of Run()
  EFI_TIME startTime = {2024, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
  EFI_GUID dispatchVolume = {0x5c60f367, 0xa505, 0x419a, {0x85, 0x9e, 0x2a, 0x4f, 0xf6, 0xca, 0x6f, 0xe5}};
  size_t firmwareStackBytes = 8u << 20;
  // Run EFI applications found outside the dispatch volume (default: they are hand-offs).
  bool runApplications = false;
  bool trace = true;
  // The platform's HII database and string protocols, installed before any driver runs.
  bool hii = true;
  std::u16string firmwareVendor = u"Emulated Platform";
  uint32_t firmwareRevision = 0x00010000;
};

class Machine {
 public:
  explicit Machine(MachineConfig cfg = {});
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();

  // ---- The tables firmware sees ---------------------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable() { return &st_; }
  EFI_BOOT_SERVICES *BootServices() { return &bs_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &rt_; }
  EFI_HANDLE CoreImageHandle() const { return coreImage_; }

  // ---- Building ------------------------------------------------------------------------
  // A new handle carrying a machine-owned copy of `path` as its device path protocol (no
  // device path when empty). Returns the handle.
  EFI_HANDLE AddDevice(const DevicePath &path);
  // Installs through InstallProtocolInterface (notifications run); returns its status.
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
  // A loaded image handle for unit tests that call driver code directly (ServicesBind needs one).
  EFI_HANDLE AddTestImage(const std::string &name);
  // A device model's UEFI driver: `binding` gets the three functions and the version and is
  // installed on a new image handle named `name` (also its driver binding handle). Throws
  // std::runtime_error when the install fails.
  // The image also carries the driver's component names (emulator/core/component_names.h); `namer`
  // says what the controllers and children it manages are called (none without one).
  void InstallDriver(EFI_DRIVER_BINDING_PROTOCOL &binding, const std::string &name, uint32_t version,
                     EFI_DRIVER_BINDING_SUPPORTED supported, EFI_DRIVER_BINDING_START start,
                     EFI_DRIVER_BINDING_STOP stop,
                     std::function<std::optional<std::u16string>(EFI_HANDLE, EFI_HANDLE)> namer = {});
  // Machine-owned storage that lives as long as the machine (protocol instances, device paths).
  void *Keep(std::vector<uint8_t> bytes);
  template <class T>
  T *Make() {
    auto p = std::make_shared<T>();
    keepAlive_.push_back(p);
    return p.get();
  }

  void AddDriver(DriverSpec d);
  void AddNativeDriver(const std::string &name, EFI_IMAGE_ENTRY_POINT entry, std::vector<EFI_GUID> depex = {});
  void AddSharedObjectDriver(const std::string &path, const std::string &name = {});
  void AddPeDriver(const std::string &name, std::vector<uint8_t> image);
  // Called at the start of Run() before any driver (ModuleStateReset() of linked drivers).
  void OnBeforeRun(std::function<void()> hook) { beforeRun_.push_back(std::move(hook)); }

  // Variables, set directly (no attribute rules; authenticated variables too).
  void SetVariable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                   const std::vector<uint8_t> &data);
  std::optional<Variable> GetVariable(const std::u16string &name, const EFI_GUID &guid) const;
  VariableStore &Variables() { return *vars_; }

  HobBuilder &Hobs() { return hobs_; }
  // Adds, replaces (same GUID) or removes (nullptr) a configuration table.
  EFI_STATUS SetConfigurationTable(const EFI_GUID &guid, void *table);
  PcdTable &Pcds() { return pcds_; }
  const std::vector<StatusCodeRecord> &StatusCodes() const { return statusCodes_; }

  // ---- Running -------------------------------------------------------------------------
  // Loads the variable directory, dispatches the drivers, calls BDS Entry, saves variables.
  // A machine runs once.
  RunResult Run();
  // Runs fn on a firmware stack, as Run() runs drivers, so that a service that ends the run
  // (ResetSystem, halt, hand-off) can do so. Returns the outcome (kNone when fn returned).
  Outcome RunOnFirmwareStack(const std::function<void()> &fn);
  // Ends the run from inside firmware or a device model. Returns only when no firmware stack is
  // active (the outcome is then recorded for the caller to see).
  void EndRun(Outcome &&outcome);
  // The words of the firmware stacks' live frames when the run ended inside firmware (empty when
  // it did not): roots of the scan that tells retained allocations from leaks.
  const std::vector<uintptr_t> &EndStackWords() const { return endStackWords_; }
  const Outcome &LastOutcome() const { return outcome_; }
  bool Ended() const { return outcome_.kind != OutcomeKind::kNone; }

  // DXE services Dispatch: runs drivers whose dependencies are now met; false when none ran.
  bool DispatchPending();
  // Builds the HOB list and publishes it as the HOB list configuration table (Run() does this;
  // call it when running firmware code directly).
  void PublishHobs();
  // The configuration tables as firmware sees them, less the emulator's hardware bus.
  std::vector<EFI_CONFIGURATION_TABLE> ConfigurationTables() const;

  // ---- Subsystems ----------------------------------------------------------------------
  Memory &Mem() { return *memory_; }
  HandleDb &Handles() { return handles_; }
  Events &Ev() { return *events_; }
  HwBus &Hw() { return *hw_; }
  Trace &GetTrace() { return trace_; }
  FiberStack &Fibers() { return fibers_; }

  // Diagnostics: misuse noticed (also in the trace as kDiagnostic).
  void Diagnose(const std::string &what);
  const std::vector<std::string> &Diagnostics() const { return diagnostics_; }

  // Symbolic names for the trace: H<n>, E<n>, R<n>, pool#<n>, image:<name>, NULL, ptr.
  std::string Sym(const void *p) const;
  // "module+0xoffset" for a code address (images by name, shared objects by file).
  std::string Symbolize(const void *code) const;

  // Images (for tests and the services).
  ImageRec *ImageOf(EFI_HANDLE h) const;
  const std::vector<std::unique_ptr<ImageRec>> &Images() const { return images_; }

  // ---- Core internals used by the service files ----------------------------------------
  const MachineConfig &Config() const { return cfg_; }
  // Machine-owned scratch storage for service frames that call back into firmware: nothing
  // heap-owning may live on a firmware stack across such a call, since the run may end there.
  template <class T>
  class Scratch {
   public:
    explicit Scratch(Machine &m) : m_(m), slot_(m.scratch_.size()) {
      auto holder = std::make_unique<Holder<T>>();
      p_ = &holder->value;
      m.scratch_.push_back(std::move(holder));
    }
    ~Scratch() {
      if (slot_ < m_.scratch_.size()) m_.scratch_[slot_].reset();
      while (!m_.scratch_.empty() && !m_.scratch_.back()) m_.scratch_.pop_back();
    }
    T &operator*() { return *p_; }
    T *operator->() { return p_; }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

   private:
    Machine &m_;
    size_t slot_;
    T *p_;
  };

  void UpdateTableCrcs();
  EFI_STATUS InstallConfigTable(const EFI_GUID *guid, void *table);
  bool ExitedBootServices() const { return exitedBootServices_; }
  void MarkExitBootServices();
  void AddStatusCode(StatusCodeRecord r) { statusCodes_.push_back(std::move(r)); }
  ImageRec *NewImage();
  // Images started and not yet returned, innermost last.
  std::vector<ImageRec *> &RunningImages() { return running_; }
  const std::vector<DriverSpec> &Drivers() const { return drivers_; }
  // The driver a file of the dispatch volume holds (nullptr for any other volume or file).
  const DriverSpec *DriverForFile(EFI_HANDLE volume, const EFI_GUID &file) const;
  EFI_HANDLE DispatchVolumeHandle() const { return dispatchVolumeHandle_; }
  // Next monotonic count (boot service) and the high half (runtime service).
  uint64_t NextMonotonic();
  uint32_t NextHighMonotonic();
  EFI_TIME TimeNow() const;
  void SetTime(const EFI_TIME &t);
  // Watchdog: armed at an absolute clock value (ns), or disarmed.
  void SetWatchdog(std::optional<uint64_t> atNs) { watchdogAt_ = atNs; }
  std::optional<uint64_t> WatchdogAt() const { return watchdogAt_; }
  // Idle hooks: called when WaitForEvent has nothing ready and no timer armed; a hook returns
  // true when it may have made an event ready (an input device model pushing a key).
  void OnIdle(std::function<bool()> hook) { idle_.push_back(std::move(hook)); }
  bool RunIdleHooks();
  // State of core pieces that keep their own records (the GCD maps), created on first use.
  template <class T>
  T &Ext() {
    for (auto &e : ext_)
      if (e.first == &typeid(T)) return *static_cast<T *>(e.second.get());
    auto p = std::make_shared<T>();
    ext_.emplace_back(&typeid(T), p);
    return *p;
  }
  // ProcessFirmwareVolume of the DXE services goes to this handler (a storage model sets it).
  std::function<EFI_STATUS(const void *, size_t, EFI_HANDLE *)> processFirmwareVolume;

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
  };
  template <class T>
  struct Holder : HolderBase {
    T value{};
  };
  void BuildTables();
  void InstallCoreProtocols();
  void FirmwareMain();
  bool DispatchOne(size_t index);
  static void FirmwareBody(void *arg);

  MachineConfig cfg_;
  Machine *previous_ = nullptr;
  Trace trace_;
  std::unique_ptr<Memory> memory_;
  HandleDb handles_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<VariableStore> vars_;
  std::unique_ptr<HwBus> hw_;
  FiberStack fibers_;
  HobBuilder hobs_;
  PcdTable pcds_;
  std::vector<StatusCodeRecord> statusCodes_;
  std::vector<std::unique_ptr<ImageRec>> images_;
  std::vector<ImageRec *> running_;
  std::vector<DriverSpec> drivers_;
  std::vector<bool> dispatched_;
  std::vector<std::function<void()>> beforeRun_;
  std::vector<std::function<bool()>> idle_;
  std::vector<std::shared_ptr<void>> keepAlive_;
  std::vector<std::pair<const std::type_info *, std::shared_ptr<void>>> ext_;
  std::vector<std::unique_ptr<HolderBase>> scratch_;
  std::vector<EFI_CONFIGURATION_TABLE> configTables_;
  std::vector<std::string> diagnostics_;

  EFI_SYSTEM_TABLE st_{};
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  std::u16string vendor_;
  EFI_HANDLE coreImage_ = nullptr;
  EFI_HANDLE dispatchVolumeHandle_ = nullptr;
  Outcome outcome_;
  std::vector<uintptr_t> endStackWords_;
  bool ran_ = false;
  bool exitedBootServices_ = false;
  uint64_t monotonic_ = 0;
  uint32_t highMonotonic_ = 0;
  int64_t timeOffsetSeconds_ = 0;
  std::optional<uint64_t> watchdogAt_;
  size_t runLevel_ = 0;
};

}  // namespace emu
