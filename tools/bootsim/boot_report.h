// What one boot did, collected from the machine after its run, and its two printed forms.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "emulator/core/reachability.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/authentication_log.h"
#include "emulator/host/io_registers.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/smm.h"
#include "emulator/platform/smbios.h"
#include "emulator/machine.h"
#include "tools/bootsim/flash_report.h"
#include "tools/bootsim/legacy_report.h"

namespace bootsim {

struct StepRecord {
  unsigned number = 0;
  std::string name;  // the function the step table runs ("ConnectAllStep")
  uint64_t virtualNs = 0;
  uint64_t durationNs = 0;  // until the next step began, or the run ended
  size_t traceIndex = 0;    // the trace's length when the step began
  std::string did;          // what it did that shows outside ("2 connects, 1 variable write"), or ""
};

// One memory type of the memory type information: the pages the PEI phase gave it this boot, the
// most it used, and the pages the next boot gets.
struct MemoryTypeRecord {
  uint32_t type = 0;
  uint32_t hobPages = 0;
  uint32_t usedPages = 0;
  uint32_t nextPages = 0;
  bool resetNeeded = false;  // it changed, and its change moves memory the operating system keeps
};

struct ConfigTableRecord {
  EFI_GUID guid{};
  std::string name;
  int capsules = -1;  // the capsule count of a capsule table; -1 for other tables
};

struct ProtocolRecord {
  std::string protocol;
  std::string handle;
};

struct MemoryRangeRecord {
  uint64_t base = 0;
  uint64_t size = 0;
};

struct VariableChange {
  std::string action;  // "created", "changed", "deleted"
  std::string name;
  EFI_GUID guid{};
  uint32_t attributes = 0;
  size_t oldSize = 0;
  size_t newSize = 0;
  std::vector<uint8_t> data;  // the new contents (empty when deleted)
  // Who made the change: "firmware", or "description" for a non-volatile variable the machine's
  // description gave that the --nvram store did not hold (its first boot writes it there).
  std::string by = "firmware";
};

// One controller the boot flow connected, with every connect of it folded into one record: its
// handle and device path, how often it was connected and with what results, and the drivers that
// started on it (during its own connects or a connect of its parent).
struct ControllerConnects {
  std::string handle;  // "H6"
  std::string path;    // device path text; "" for a handle without a device path
  size_t connects = 0;  // 0: only connected through its parent
  std::vector<std::string> results;  // distinct, in order
  std::vector<std::string> drivers;  // started on it, distinct, in order
};

// One driver the core dispatched: what LoadImage and StartImage returned ("" when not called).
struct DriverRecord {
  std::string name;
  std::string load;
  std::string start;
};

// The fast boot policy driver's view of the boot (present when the machine has one).
// The USB stack as the boot left it (platform.usb_stack).
struct UsbStackRecord {
  bool connectionState = false;  // UsbConnectionStateProtocol is installed
  uint8_t mode = 0, enable = 0;  // its state bytes 1 and 47
  std::vector<std::vector<uint8_t>> deviceList;
  size_t preparationDone = 0;    // signals of the USB preparation done group
};

struct FastBootRecord {
  bool enabled = false;
  bool recordUsable = false;  // the policy found a usable last-boot record at dispatch
  std::string recordProblem;  // why a stored record was not usable
  bool uefiBoot = false;
  uint16_t optionNumber = 0;
  std::string path;           // the recorded path as text
  bool flowActive = false;    // the fast path was running when the boot ended
  bool tookFastPath = false;  // the hand-off came from the fast path
  size_t beforeLaunchCalls = 0;
  size_t atHandoverCalls = 0;
};

struct TraceRecord {
  uint32_t master = 0, channel = 0;
  uint64_t timeNs = 0;
  unsigned severity = 0, type = 0, subtype = 0;
  std::string origin;  // GUID text, empty when none
  std::string text;
  std::string error;
};

// One entry of the final "BootOrder" and its Boot#### decoded as `bootsim show` decodes it.
struct BootOrderEntry {
  uint16_t number = 0;
  std::string name;              // "Boot0003" (or the lower-case name the variable was found under)
  bool present = false;          // the variable exists
  nlohmann::ordered_json option;  // DecodeLoadOption of its bytes
};

// One graphics output live at the end of the boot: its path, the mode it runs and whether its
// screen is black.
struct GraphicsRecord {
  std::string path;
  uint32_t mode = 0, width = 0, height = 0;
  bool black = false;
};

struct BootReport {
  unsigned boot = 1;
  bool afterReset = false;  // this boot began with the reset that ended the one before
  bool firmwareImages = false;
  std::string machineName;
  emu::Outcome outcome;
  std::string reason;  // why the boot ended where it did, in words
  std::string option;  // "Boot0001" when a hand-off followed a boot option
  unsigned endStep = 0;   // the boot flow step that was running when the run ended (0: none)
  std::string endEvent;   // the event whose notify function ended the run, in words ("" when none)
  std::vector<DriverRecord> drivers;
  bool stepsRecorded = false;  // the machine has a step hook (platform.step_hook)
  std::vector<StepRecord> steps;
  uint64_t endNs = 0;  // virtual time when the run ended
  std::vector<ControllerConnects> connected;
  // The images the boot flow loaded for load options (Driver####, SysPrep####, Boot####), in
  // order: the option read last before each, the path handed to LoadImage, what LoadImage and
  // StartImage answered ("" when StartImage was not called).
  struct OptionImage {
    std::string option, path, load, start;
  };
  std::vector<OptionImage> optionImages;
  bool imagesRecorded = false;  // the machine has an authentication log (platform.authentication_log)
  std::vector<emu::AuthenticationRecord> authentications;  // every image the core authenticated
  std::vector<VariableChange> variables;
  bool bootOrderPresent = false;  // "BootOrder" exists after the boot
  std::vector<BootOrderEntry> bootOrder;
  // The boot options as the boot left them: "BootOrder" and each Boot#### it names, the legacy
  // device order and the default orders, each as `bootsim show` decodes it (null when absent).
  nlohmann::ordered_json bootOptions;
  std::vector<emu::StatusCodeRecord> statusCodes;
  std::vector<emu::PostCode> postCodes;
  std::vector<TraceRecord> traceMessages;
  std::optional<FastBootRecord> fastBoot;
  std::optional<UsbStackRecord> usbStack;
  // The USB host controller preparation (with the stack's preparation data) and the xHCI driver.
  std::optional<nlohmann::ordered_json> usbPreparation;
  std::vector<emu::PlatformCall> platformCalls;  // what the platform models were asked
  std::vector<emu::SmiRecord> smis;              // the software SMIs and what their handlers took
  LegacyReport legacy;                           // the boot walk's attempts and the option ROMs
  std::optional<FlashReport> flash;              // the SPI flash (none without one)
  std::vector<FirmwareUpdateReport> firmwareUpdates;  // SetImage calls of the capsule update agent
  std::vector<emu::IoRegister> ioRegisters;      // the described I/O registers as the boot left them
  bool smbiosPresent = false;                    // the machine has platform.smbios
  std::vector<emu::SmbiosChange> smbiosChanges;  // strings the firmware changed
  std::vector<GraphicsRecord> graphics;          // the graphics outputs at the end
  std::vector<emu::PcdSetRecord> pcdsSet;        // PCD sets the firmware made
  uint64_t allocations = 0;
  uint64_t failNth = 0;  // the allocation --fail-alloc was to refuse (0: none)
  std::vector<emu::AllocationRecord> failedAllocations;
  // Allocations still outstanding at the end: those something still points at, with what holds
  // each, and those nothing does (lost memory). Callers are symbolised ("Module!Function+0xN").
  std::vector<emu::RetainedAllocation> retained;
  std::vector<emu::AllocationRecord> leaks;
  std::vector<std::string> diagnostics;
  std::vector<emu::VariableLoadProblem> variableProblems;
  bool memoryTypeInformation = false;  // the machine has memory type information
  std::vector<MemoryTypeRecord> memoryTypes;
  std::vector<ConfigTableRecord> configurationTables;
  std::vector<ProtocolRecord> installedProtocols;
  std::vector<MemoryRangeRecord> memoryReleased;
  std::string saveError;
  std::string trace;
};

// Runs the machine (drivers already added) and collects the report of its boot.
BootReport CollectBoot(emu::Machine &m, const emu::desc::MachineDescription &d, unsigned boot, bool firmwareImages,
                       bool withTrace = true);

// 0 hand-off, 1 returned without booting, 3 reset or halt.
int ExitCodeOf(const BootReport &r);

std::string ReportText(const BootReport &r, bool withTrace);
// One boot's object; several boots as {"boots": [...], "outcome": ...} with the last boot's
// outcome. stopReason says why the run stopped at a reset instead of following it ("" when it
// did not); it becomes the outcome's `reason`.
nlohmann::json ReportJson(const std::vector<BootReport> &boots, bool withTrace, const std::string &stopReason = {});

}  // namespace bootsim
