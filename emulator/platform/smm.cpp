/*
 * Carries a software SMI from the port write that raises it to the handler that answers it, and
 * offers the same path through a protocol. Trigger writes the two ports, SmiPorts latches the
 * bytes, and RaiseSmi looks up the handler by command, runs it and logs the result. SmmState, kept
 * per machine, joins the ports, the handler map, the log and the control model. The lookup happens
 * at the SMI, so a handler can be registered before or after control is added. The description
 * section at the end also decides when SMM communication is installed.
 */
#include "emulator/platform/smm.h"

#include <map>
#include <optional>
#include <memory>
#include <stdexcept>

#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/smm_communication.h"

namespace emu {
namespace {

constexpr const char *kService = "smm";

struct SmmHandlerEntry {
  std::string name;
  SmiHandler handler;
};

struct SmmState {
  bool portsMapped = false;
  uint8_t command = 0, data = 0;
  std::map<uint8_t, SmmHandlerEntry> handlers;
  std::vector<SmiRecord> smis;
  SmmControlModel *control = nullptr;
};

SmmState &State(Machine &m) { return m.Ext<SmmState>(); }

// Dispatches one SMI: the handler runs to completion before the write that raised it returns,
// as the processor leaves the interrupted code only after the SMM code has resumed it.
void RaiseSmi(Machine &m, uint8_t command) {
  SmmState &s = State(m);
  SmiRecord r;
  r.command = command;
  r.data = s.data;
  r.step = CurrentStep(m);
  r.timeNs = m.Ev().Now();
  auto it = s.handlers.find(command);
  if (it != s.handlers.end()) {
    r.handler = it->second.name;
    SmiHandler handler = it->second.handler;  // a handler may register others while it runs
    r.took = handler(m, command, r.data);
  }
  // Appended after the handler returns, so a handler that reads Smis does not find its own SMI
  // there yet.
  s.smis.push_back(std::move(r));
}

struct SmiPorts : PortDevice {
  explicit SmiPorts(Machine &m) : machine(m) {}
  uint64_t Read(uint16_t port, uint32_t width) override {
    const SmmState &s = State(machine);
    // With command 0x12 and data 0x34, a two-byte read of the command port gives 0x3412 and a
    // one-byte read gives 0x12.
    const uint64_t pair = s.command | (static_cast<uint64_t>(s.data) << 8);
    const uint64_t value = port == kSmiCommandPort ? pair : s.data;
    // Shifting a 64-bit value by 64 is undefined, so widths of 8 and up skip the mask.
    return width >= 8 ? value : value & ((1ull << (width * 8)) - 1);
  }
  void Write(uint16_t port, uint32_t width, uint64_t value) override {
    SmmState &s = State(machine);
    if (port == kSmiDataPort) {
      s.data = static_cast<uint8_t>(value);
      return;
    }
    // The data byte must be latched before RaiseSmi copies it into the record. Writing 0x3412 with
    // width 2 sets data 0x34 and command 0x12; a one-byte write keeps the data latched earlier.
    if (width >= 2) s.data = static_cast<uint8_t>(value >> 8);
    s.command = static_cast<uint8_t>(value);
    RaiseSmi(machine, s.command);
  }
  Machine &machine;
};

EFI_STATUS Recorded(Call &call, const std::string &member, const std::string &args, EFI_STATUS status) {
  RecordPlatformCall(M(), kService, member, args, StatusName(status));
  return call.Ret(status);
}

EFI_STATUS EFIAPI Trigger(const EFI_SMM_CONTROL2_PROTOCOL *This, UINT8 *CommandPort, UINT8 *DataPort,
                          BOOLEAN Periodic, UINTN ActivationInterval) {
  Machine &m = M();
  const std::string args = Args({CommandPort ? std::to_string(*CommandPort) : "NULL",
                                 DataPort ? std::to_string(*DataPort) : "NULL", Periodic ? "TRUE" : "FALSE",
                                 std::to_string(ActivationInterval)});
  Call call(TraceKind::kProtocol, "SmmControl2.Trigger", args);
  SmmControlModel *model = State(m).control;
  if (This == nullptr || model == nullptr || This != &model->protocol)
    return Recorded(call, "Trigger", args, EFI_INVALID_PARAMETER);
  if (Periodic) return Recorded(call, "Trigger", args, EFI_INVALID_PARAMETER);
  model->triggers++;
  // Data goes first because the command write runs the handler before it returns; in the other
  // order the handler would see the previous data byte.
  m.Hw().IoWrite(kSmiDataPort, 1, DataPort ? *DataPort : 0);
  m.Hw().IoWrite(kSmiCommandPort, 1, CommandPort ? *CommandPort : 0xFF);
  return Recorded(call, "Trigger", args, EFI_SUCCESS);
}

// A valid call succeeds without touching any state: the handler has finished by the time the
// command write returns, so no SMI is left pending.
EFI_STATUS EFIAPI Clear(const EFI_SMM_CONTROL2_PROTOCOL *This, BOOLEAN Periodic) {
  Machine &m = M();
  const std::string args = Periodic ? "TRUE" : "FALSE";
  Call call(TraceKind::kProtocol, "SmmControl2.Clear", args);
  SmmControlModel *model = State(m).control;
  if (This == nullptr || model == nullptr || This != &model->protocol || Periodic)
    return Recorded(call, "Clear", args, EFI_INVALID_PARAMETER);
  return Recorded(call, "Clear", args, EFI_SUCCESS);
}

}  // namespace

void AddSmiPorts(Machine &m) {
  SmmState &s = State(m);
  // RegisterSmiHandler, AddSmmControl and the description section all come through here, so the
  // flag keeps the ports from being mapped twice.
  if (s.portsMapped) return;
  s.portsMapped = true;
  m.Hw().MapPorts(kSmiCommandPort, 2, std::make_shared<SmiPorts>(m));
}

void RegisterSmiHandler(Machine &m, uint8_t command, std::string name, SmiHandler handler) {
  AddSmiPorts(m);
  SmmState &s = State(m);
  if (s.handlers.count(command) != 0)
    throw std::logic_error("SMI command " + std::to_string(command) + " already has the handler " +
                           s.handlers[command].name);
  s.handlers[command] = {std::move(name), std::move(handler)};
}

bool HasSmiHandler(Machine &m, uint8_t command) { return State(m).handlers.count(command) != 0; }

// The reference is to the live log: later SMIs append to it, and that growth can invalidate
// references to single records.
const std::vector<SmiRecord> &Smis(Machine &m) { return State(m).smis; }

SmmControlModel *FindSmmControl(Machine &m) { return State(m).control; }

SmmControlModel *AddSmmControl(Machine &m) {
  SmmState &s = State(m);
  if (s.control != nullptr) throw std::logic_error("a machine has one SMM control");
  AddSmiPorts(m);
  auto *model = m.Make<SmmControlModel>();
  model->protocol.Trigger = Trigger;
  model->protocol.Clear = Clear;
  model->protocol.MinimumTriggerPeriod = 0;
  // Set before Install, because Trigger and Clear compare This with this model and would refuse a
  // caller that reaches them during installation.
  s.control = model;
  if (EFI_ERROR(m.Install(&model->handle, gEfiSmmControl2ProtocolGuid, &model->protocol)))
    throw std::runtime_error("installing SMM control failed");
  return model;
}

// ---- Description section "platform.smm" (on by default) ----------------------------------------

namespace {

struct SmmSection {
  bool control = true;
  std::optional<bool> communication;  // unset: when an SMM handler model registers for it
};

constexpr const char *kSectionPath = "platform.smm";

[[maybe_unused]] const bool kSmmSection = [] {
  desc::Section s;
  s.path = kSectionPath;
  s.order = desc::SectionOrder::kPlatform;
  s.read = [](const desc::Node &n, desc::MachineDescription &d) {
    if (!n.IsObject()) n.Fail("an object");
    n.OnlyFields({"control", "communication"});
    SmmSection c;
    c.control = n.BoolOr("control", true);
    if (n.Has("communication")) c.communication = n.Field("communication").Bool();
    d.values[kSectionPath] = c;
  };
  s.apply = [](const desc::MachineDescription &d, Machine &m) {
    // Without the section in the description the defaults of SmmSection apply, so the ports and
    // control are added even then.
    const SmmSection *given = d.Value<SmmSection>(kSectionPath);
    const SmmSection c = given != nullptr ? *given : SmmSection{};
    AddSmiPorts(m);
    if (c.control) AddSmmControl(m);
    // True installs communication at once, false leaves it out, and unset defers the choice to the
    // hook below.
    if (c.communication.value_or(false)) {
      AddSmmCommunication(m);
    } else if (!c.communication) {
      // Installed at the start of the run, once every model of the description had its say.
      m.OnBeforeRun([&m] {
        if (HasSmmHandlers(m)) AddSmmCommunication(m);
      });
    }
  };
  return desc::RegisterSection(std::move(s));
}();

}  // namespace

}  // namespace emu
