#include "tools/bootsim/boot_report.h"

#include <cstdio>
#include <map>
#include <sstream>

#include "emulator/core/device_path.h"
#include "emulator/platform/step_hook.h"
#include "emulator/core/trace.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/show_command.h"
#include "tools/bootsim/show_command.h"

namespace bootsim {

namespace {

using VarKey = std::pair<std::u16string, std::string>;

std::map<VarKey, emu::Variable> Snapshot(emu::Machine &m) {
  std::map<VarKey, emu::Variable> out;
  for (const auto &v : m.Variables().All()) out[{v.name, emu::GuidText(&v.guid)}] = v;
  return out;
}


std::string AttributeText(uint32_t a) {
  static const std::pair<uint32_t, const char *> names[] = {
      {EFI_VARIABLE_NON_VOLATILE, "NV"}, {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"}, {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
      {EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"}, {EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
      {EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"}, {EFI_VARIABLE_APPEND_WRITE, "AP"}};
  std::string s;
  for (const auto &[bit, name] : names)
    if (a & bit) s += std::string(s.empty() ? "" : "|") + name;
  return s.empty() ? "0" : s;
}

std::string Micros(uint64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%03llu ms", (unsigned long long)(ns / 1000000),
                (unsigned long long)(ns / 1000 % 1000));
  return buf;
}

std::string OutcomeSentence(const BootReport &r) {
  switch (r.outcome.kind) {
    case emu::OutcomeKind::kHandoff:
      return "hand-off: the operating system took over" + (r.option.empty() ? std::string() : " from " + r.option) +
             ", image " + emu::DpText(r.outcome.handoffPath);
    case emu::OutcomeKind::kBdsReturned:
      return "returned: the boot device selection returned without booting";
    case emu::OutcomeKind::kNoBds:
      return "returned: no boot device selection protocol was installed";
    case emu::OutcomeKind::kReset:
      return std::string("reset: ") +
             (r.outcome.resetType == EfiResetCold     ? "cold"
              : r.outcome.resetType == EfiResetWarm   ? "warm"
              : r.outcome.resetType == EfiResetShutdown ? "shutdown"
                                                       : "platform-specific") +
             " reset, status " + emu::StatusName(r.outcome.resetStatus);
    case emu::OutcomeKind::kHalt:
      return "halt: the firmware stopped the processor";
    default:
      return std::string(emu::OutcomeName(r.outcome.kind)) +
             (r.outcome.detail.empty() ? std::string() : ": " + r.outcome.detail);
  }
}

// The origin class that the device behind an image path gives it, as the image verification
// driver's classes name them. Whether a firmware volume is trusted is the driver's own judgement;
// the answer and the deferral columns show what it decided.
const char *OriginOfDevice(const std::string &device) {
  static const std::pair<const char *, const char *> table[] = {
      {"firmware volume", "firmware"},  {"option ROM", "option-rom"},    {"embedded option ROM", "option-rom"},
      {"removable media", "removable"}, {"network", "removable"},        {"fixed media", "fixed"},
  };
  for (const auto &[kind, origin] : table)
    if (device == kind) return origin;
  return "unknown";
}

// The JSON form's outcome kinds: the four a user scripts against.
const char *OutcomeKindJson(emu::OutcomeKind k) {
  switch (k) {
    case emu::OutcomeKind::kHandoff: return "handoff";
    case emu::OutcomeKind::kReset: return "reset";
    case emu::OutcomeKind::kHalt: return "halt";
    default: return "returned";
  }
}

// A text field of the JSON report, null when there is none.
nlohmann::json TextOrNull(const std::string &text) { return text.empty() ? nlohmann::json() : nlohmann::json(text); }

// The status name a traced call's result begins with ("EFI_SUCCESS" of "EFI_SUCCESS (...)").
std::string ResultStatus(const std::string &result) { return result.substr(0, result.find(' ')); }

std::string DriverState(const DriverRecord &d) {
  if (d.load.empty()) return "not dispatched (its dependencies were not met)";
  if (d.load != emu::StatusName(EFI_SUCCESS)) return "not loaded (LoadImage: " + d.load + ")";
  if (d.start.empty()) return "loaded, not started";
  if (d.start != emu::StatusName(EFI_SUCCESS)) return "failed to start (StartImage: " + d.start + ")";
  return "started";
}

// A variable as `bootsim show` decodes it, without the name it repeats; null when absent.
nlohmann::ordered_json DecodedOrNull(emu::Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  const emu::Variable *v = m.Variables().Find(name, guid);
  if (v == nullptr) return nullptr;
  nlohmann::ordered_json j = DecodeVariable(emu::Utf16ToUtf8(name), v->data);
  j.erase("name");
  return j;
}

nlohmann::ordered_json BootOptionsSummary(emu::Machine &m) {
  nlohmann::ordered_json j;
  j["boot_order"] = DecodedOrNull(m, u"BootOrder", gEfiGlobalVariableGuid);
  j["options"] = nlohmann::ordered_json::array();
  if (const emu::Variable *order = m.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid))
    for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
      char name[16];
      std::snprintf(name, sizeof name, "Boot%04X", order->data[i] | order->data[i + 1] << 8);
      nlohmann::ordered_json option;
      option["name"] = name;
      std::u16string wide(name, name + 8);
      option["decoded"] = DecodedOrNull(m, wide, gEfiGlobalVariableGuid);
      j["options"].push_back(option);
    }
  j["legacy_dev_order"] = DecodedOrNull(m, u"LegacyDevOrder", gLegacyDevOrderGuid);
  j["default_legacy_dev_order"] = DecodedOrNull(m, u"DefaultLegacyDevOrder", gDefaultLegacyDevOrderGuid);
  j["default_boot_order"] = DecodedOrNull(m, u"DefaultBootOrder", gDefaultBootOrderGuid);
  return j;
}

// The final "BootOrder" and the option each entry names, as the boot sequence reads them (the
// upper-case name, else the lower-case one).
void CollectBootOrder(emu::Machine &m, BootReport &r) {
  const emu::Variable *order = m.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid);
  r.bootOrderPresent = order != nullptr;
  if (order == nullptr) return;
  for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
    BootOrderEntry e;
    e.number = (uint16_t)(order->data[i] | order->data[i + 1] << 8);
    char upper[16], lower[16];
    std::snprintf(upper, sizeof upper, "Boot%04X", e.number);
    std::snprintf(lower, sizeof lower, "Boot%04x", e.number);
    e.name = upper;
    for (const char *name : {upper, lower}) {
      const std::string text = name;
      const emu::Variable *v = m.Variables().Find(std::u16string(text.begin(), text.end()), gEfiGlobalVariableGuid);
      if (v == nullptr) continue;
      e.name = text;
      e.present = true;
      e.option = DecodeLoadOption(v->data);
      break;
    }
    r.bootOrder.push_back(std::move(e));
  }
}

// One option of the boot order as a line: its name, description, tag and paths (members below).
void BootOrderLines(std::ostringstream &o, const nlohmann::ordered_json &option, const std::string &indent) {
  if (option.contains("description")) o << " \"" << option["description"].get<std::string>() << "\"";
  if (option.contains("firmware_tag") && option["firmware_tag"].is_string())
    o << " (firmware " << option["firmware_tag"].get<std::string>() << ")";
  if (option.contains("device_paths"))
    for (size_t i = 0; i < option["device_paths"].size(); i++)
      o << (i == 0 ? ": " : ", ") << option["device_paths"][i].get<std::string>();
  if (option.contains("error")) o << " [malformed: " << option["error"].get<std::string>() << "]";
  o << "\n";
  if (option.contains("nested"))
    for (const auto &member : option["nested"]) {
      o << indent << "  member";
      BootOrderLines(o, member, indent + "  ");
    }
}

}  // namespace

BootReport CollectBoot(emu::Machine &m, const emu::desc::MachineDescription &d, unsigned boot, bool firmwareImages) {
  BootReport r;
  r.boot = boot;
  r.firmwareImages = firmwareImages;
  r.machineName = d.name.empty() ? d.file : d.name;

  // The step hook and the authentication log are the description's ("platform"): a machine
  // without them reports no steps or images.
  emu::StepHookModel *hook = emu::FindStepHook(m);
  emu::AuthenticationLog *auth = emu::FindAuthenticationLog(m);
  r.stepsRecorded = hook != nullptr;
  r.imagesRecorded = auth != nullptr;
  std::map<VarKey, emu::Variable> before;
  m.OnBeforeRun([&]() { before = Snapshot(m); });

  emu::RunResult result = m.Run();
  r.outcome = result.outcome;
  r.endNs = m.Ev().Now();
  r.leaks = result.leaks;
  r.failedAllocations = result.failedAllocations;
  r.diagnostics = result.diagnostics;
  r.variableProblems = result.variableProblems;
  r.saveError = result.saveError;
  r.allocations = m.Mem().RequestCount();
  r.failNth = m.Config().faults.failNth.value_or(0);
  r.statusCodes = m.StatusCodes();
  r.platformCalls = emu::PlatformCalls(m);
  if (const emu::SmbiosModel *smbios = emu::FindSmbios(m)) {
    r.smbiosPresent = true;
    r.smbiosChanges = smbios->changes;
  }

  if (const emu::Variable *current = m.Variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      current != nullptr && current->data.size() == 2 && r.outcome.kind == emu::OutcomeKind::kHandoff) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "Boot%04X", current->data[0] | current->data[1] << 8);
    r.option = buf;
  }

  auto after = Snapshot(m);
  for (const auto &[key, v] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      r.variables.push_back({"created", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, 0, v.data.size(), v.data});
    } else if (it->second.data != v.data || it->second.attributes != v.attributes) {
      r.variables.push_back(
          {"changed", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, it->second.data.size(), v.data.size(), v.data});
    }
  }
  for (const auto &[key, v] : before)
    if (after.find(key) == after.end())
      r.variables.push_back({"deleted", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, v.data.size(), 0, {}});

  r.bootOptions = BootOptionsSummary(m);

  CollectBootOrder(m, r);

  // Connections are traced with symbolic handles; a reader wants the device behind each.
  std::map<std::string, std::string> handlePaths;
  for (const auto &h : m.Handles().All()) {
    if (emu::ProtocolEntry *dp = h->Find(gEfiDevicePathProtocolGuid); dp != nullptr && dp->iface != nullptr)
      handlePaths["H" + std::to_string(h->index)] =
          emu::DpText(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->iface));
  }
  for (const emu::TraceEntry *e : m.GetTrace().Calls("ConnectController")) {
    if (e->depth > 1) continue;  // connections made by drivers while they start
    std::string handle = e->args.substr(0, e->args.find(','));
    auto it = handlePaths.find(handle);
    r.connects.push_back({it != handlePaths.end() ? it->second + " (" + handle + ")" : handle + " (no device path)",
                          ResultStatus(e->result)});
  }
  // The drivers as the core dispatched them: a driver that did not load or start is why a run
  // ends without a boot device selection protocol.
  for (const emu::TraceEntry *e : m.GetTrace().Calls("LoadDriver"))
    r.drivers.push_back({e->args, ResultStatus(e->result), ""});
  for (const emu::TraceEntry *e : m.GetTrace().Calls("StartDriver"))
    for (auto &d : r.drivers)
      if (d.name == e->args && d.start.empty()) {
        d.start = ResultStatus(e->result);
        break;
      }
  for (const emu::TraceEntry *e : m.GetTrace().Calls("NotDispatched")) r.drivers.push_back({e->args, "", ""});
  if (hook != nullptr)
    for (size_t i = 0; i < hook->callTimes.size(); i++) r.steps.push_back({(unsigned)(i + 1), hook->callTimes[i]});
  if (auth != nullptr) r.authentications = auth->Records();
  r.trace = m.GetTrace().Text();
  return r;
}

int ExitCodeOf(const BootReport &r) {
  switch (r.outcome.kind) {
    case emu::OutcomeKind::kHandoff: return 0;
    case emu::OutcomeKind::kReset:
    case emu::OutcomeKind::kHalt: return 3;
    default: return 1;
  }
}

std::string ReportText(const BootReport &r, bool withTrace) {
  std::ostringstream o;
  o << "boot " << r.boot << " of machine \"" << r.machineName << "\" with the "
    << (r.firmwareImages ? "firmware images" : "shared objects") << "\n";
  o << "outcome: " << OutcomeSentence(r) << "\n";
  o << "drivers:";
  for (size_t i = 0; i < r.drivers.size(); i++)
    o << (i == 0 ? " " : ", ") << r.drivers[i].name << " " << DriverState(r.drivers[i]);
  o << (r.drivers.empty() ? " none dispatched\n" : "\n");

  // Every step runs; the ones worth a line are those that spent virtual time (until the next
  // step began, or the run ended).
  if (r.stepsRecorded) {
    o << "\nsteps: " << r.steps.size() << " of 84 ran";
    if (!r.steps.empty()) o << ", the first at " << Micros(r.steps.front().virtualNs);
    o << "\n";
  } else {
    o << "\nsteps: not recorded (the machine has no platform.step_hook)\n";
  }
  for (size_t i = 0; i < r.steps.size(); i++) {
    uint64_t end = i + 1 < r.steps.size() ? r.steps[i + 1].virtualNs : r.endNs;
    uint64_t spent = end > r.steps[i].virtualNs ? end - r.steps[i].virtualNs : 0;
    if (spent >= 1000) {
      o << "  step " << r.steps[i].number << " at " << Micros(r.steps[i].virtualNs) << " took " << Micros(spent)
        << "\n";
    }
  }
  if (!r.steps.empty() && r.steps.size() < 84) o << "  the flow left the table at step " << r.steps.back().number << "\n";

  o << "\ndevices connected (" << r.connects.size() << "):\n";
  for (const auto &c : r.connects) o << "  " << c.controller << " -> " << c.result << "\n";

  if (r.imagesRecorded)
    o << "\nimages authenticated (" << r.authentications.size() << "):\n";
  else
    o << "\nimages authenticated: not recorded (the machine has no platform.authentication_log)\n";
  for (const auto &a : r.authentications) {
    o << "  " << a.answer << "  " << OriginOfDevice(a.device) << " (" << a.device << ")  " << a.path
      << (a.deferred ? "  deferred" : "")
      << (a.released ? ", released after End of DXE" : "") << (a.withBuffer ? "" : "  (connect policy)") << "\n";
  }

  o << "\nvariables (" << r.variables.size() << " changes):\n";
  for (const auto &v : r.variables) {
    o << "  " << v.action << " " << v.name << " " << emu::GuidText(&v.guid) << " " << AttributeText(v.attributes)
      << " " << v.oldSize << " -> " << v.newSize << " bytes\n";
  }

  if (r.bootOrderPresent) {
    o << "\nboot order (" << r.bootOrder.size() << " options):\n";
    for (const auto &e : r.bootOrder) {
      o << "  " << e.name;
      if (e.present) BootOrderLines(o, e.option, "  ");
      else o << " (no such variable)\n";
    }
  } else {
    o << "\nboot order: no \"BootOrder\" variable\n";
  }

  o << "\nstatus codes (" << r.statusCodes.size() << "):\n";
  for (const auto &s : r.statusCodes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "  type 0x%08X value 0x%08X at %s\n", s.type, s.value, Micros(s.timeNs).c_str());
    o << buf;
  }

  if (!r.platformCalls.empty()) {
    o << "\nplatform calls (" << r.platformCalls.size() << "):\n";
    for (const auto &c : r.platformCalls) {
      o << "  step " << c.step << ": " << c.service << "." << c.member << "(" << c.arguments << ")";
      if (!c.result.empty()) o << " -> " << c.result;
      o << "\n";
    }
  }

  if (!r.smbiosChanges.empty()) {
    o << "\nSMBIOS changes (" << r.smbiosChanges.size() << "):\n";
    for (const auto &c : r.smbiosChanges)
      o << "  type " << unsigned(c.type) << " handle " << c.handle << " string " << c.string << ": \"" << c.before
        << "\" -> \"" << c.after << "\"\n";
  }

  o << "\nallocations: " << r.allocations << " requests";
  if (!r.failedAllocations.empty()) {
    o << "; refused by fault injection:";
    for (const auto &a : r.failedAllocations)
      o << " #" << a.index << " " << a.service << " of " << a.size << " bytes from " << a.caller;
  } else if (r.failNth > r.allocations) {
    o << "; fault injection refused none: the boot made fewer than " << r.failNth << " requests";
  }
  o << "\nleaks: ";
  if (r.leaks.empty()) o << "none\n";
  else {
    o << r.leaks.size() << "\n";
    for (const auto &a : r.leaks) o << "  #" << a.index << " " << a.service << " " << a.size << " bytes from " << a.caller << "\n";
  }
  for (const auto &p : r.variableProblems) o << "variable file refused: " << p.file << ": " << p.reason << "\n";
  if (!r.saveError.empty()) o << "variables not saved: " << r.saveError << "\n";
  for (const auto &d : r.diagnostics) o << "emulator noticed: " << d << "\n";
  if (withTrace) o << "\ntrace:\n" << r.trace;
  o << "\n";
  return o.str();
}

nlohmann::json ReportJson(const std::vector<BootReport> &boots, bool withTrace) {
  auto one = [&](const BootReport &r) {
    nlohmann::json j;
    j["boot"] = r.boot;
    j["machine"] = r.machineName;
    j["drivers"] = r.firmwareImages ? "firmware-images" : "shared-objects";
    j["outcome"]["kind"] = OutcomeKindJson(r.outcome.kind);
    j["outcome"]["detail"] = OutcomeSentence(r);
    if (r.outcome.kind == emu::OutcomeKind::kHandoff) {
      j["outcome"]["option"] = TextOrNull(r.option);
      j["outcome"]["image"] = emu::DpText(r.outcome.handoffPath);
    }
    if (r.outcome.kind == emu::OutcomeKind::kReset) {
      j["outcome"]["reset_type"] = (int)r.outcome.resetType;
      j["outcome"]["reset_status"] = emu::StatusName(r.outcome.resetStatus);
    }
    j["dispatched"] = nlohmann::json::array();
    for (const auto &d : r.drivers)
      j["dispatched"].push_back({{"driver", d.name}, {"load", TextOrNull(d.load)}, {"start", TextOrNull(d.start)}});
    j["steps"] = r.stepsRecorded ? nlohmann::json::array() : nlohmann::json();
    for (const auto &s : r.steps) j["steps"].push_back({{"number", s.number}, {"virtual_us", s.virtualNs / 1000}});
    j["connected"] = nlohmann::json::array();
    for (const auto &c : r.connects) j["connected"].push_back({{"controller", c.controller}, {"result", c.result}});
    j["images"] = r.imagesRecorded ? nlohmann::json::array() : nlohmann::json();
    for (const auto &a : r.authentications)
      j["images"].push_back({{"path", a.path},
                             {"device", a.device},
                             {"origin", OriginOfDevice(a.device)},
                             {"answer", a.answer},
                             {"with_buffer", a.withBuffer},
                             {"after_end_of_dxe", a.afterEndOfDxe},
                             {"deferred", a.deferred},
                             {"released", a.released}});
    j["variables"] = nlohmann::json::array();
    for (const auto &v : r.variables) {
      j["variables"].push_back({{"name", v.name},
                                {"guid", emu::GuidText(&v.guid)},
                                {"attributes", v.attributes},
                                {"action", v.action},
                                {"old_size", v.oldSize},
                                {"new_size", v.newSize},
                                {"data", HexText(v.data)},
                                {"decoded", v.action == "deleted" ? nlohmann::json()
                                                                  : nlohmann::json(DecodeVariable(v.name, v.data))}});
    }
    j["boot_options"] = r.bootOptions;
    j["status_codes"] = nlohmann::json::array();
    for (const auto &s : r.statusCodes)
      j["status_codes"].push_back({{"type", s.type}, {"value", s.value}, {"instance", s.instance},
                                   {"virtual_us", s.timeNs / 1000}});
    j["platform_calls"] = nlohmann::json::array();
    for (const auto &c : r.platformCalls)
      j["platform_calls"].push_back({{"service", c.service},
                                     {"member", c.member},
                                     {"arguments", c.arguments},
                                     {"result", c.result.empty() ? nlohmann::json() : nlohmann::json(c.result)},
                                     {"step", c.step}});
    if (r.smbiosPresent) {
      j["smbios_changes"] = nlohmann::json::array();
      for (const auto &c : r.smbiosChanges)
        j["smbios_changes"].push_back({{"type", c.type},
                                       {"handle", c.handle},
                                       {"string", c.string},
                                       {"before", c.before},
                                       {"after", c.after}});
    } else {
      j["smbios_changes"] = nullptr;
    }
    j["allocations"]["count"] = r.allocations;
    j["allocations"]["failed"] = nlohmann::json::array();
    for (const auto &a : r.failedAllocations)
      j["allocations"]["failed"].push_back(
          {{"index", a.index}, {"service", a.service}, {"size", a.size}, {"caller", a.caller}});
    j["leaks"] = nlohmann::json::array();
    for (const auto &a : r.leaks)
      j["leaks"].push_back({{"index", a.index}, {"service", a.service}, {"size", a.size}, {"caller", a.caller}});
    j["variable_files_refused"] = nlohmann::json::array();
    for (const auto &p : r.variableProblems)
      j["variable_files_refused"].push_back({{"file", p.file}, {"reason", p.reason}});
    j["variables_not_saved"] = TextOrNull(r.saveError);
    j["diagnostics"] = r.diagnostics;
    if (withTrace) j["trace"] = r.trace;
    return j;
  };
  if (boots.size() == 1) return one(boots[0]);
  nlohmann::json all;
  all["boots"] = nlohmann::json::array();
  for (const auto &b : boots) all["boots"].push_back(one(b));
  // The last boot's outcome is the command's outcome.
  all["outcome"] = all["boots"].back()["outcome"];
  return all;
}

}  // namespace bootsim
