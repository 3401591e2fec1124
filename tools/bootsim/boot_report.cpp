/*
 * Runs one boot of a simulated machine, gathers what happened into a BootReport and renders such
 * reports as text or JSON. CollectBoot registers a callback that takes snapshots just before the
 * run, starts the machine, then fills the report from the models, the trace and the difference
 * between the variables before and after. Much of it is recovered by parsing the text of trace
 * entries, so the helpers here depend on how the trace spells arguments, results and handles. The
 * order inside CollectBoot matters: the step records need the platform calls, and the closing
 * reason needs the drivers, memory types, boot option, last step and ending event. ReportText,
 * ReportJson and ExitCodeOf work from the finished report alone and need no machine.
 */
#include "tools/bootsim/boot_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "emulator/core/device_path.h"
#include "emulator/description/machine_description.h"
#include "emulator/pci/display.h"
#include "emulator/platform/memory_type_information.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/platform_memory.h"
#include "emulator/platform/fast_boot_policy.h"
#include "emulator/platform/trace_hub.h"
#include "emulator/platform/step_hook.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_stack.h"
#include "emulator/core/trace.h"
#include "tools/bootsim/json_text.h"
#include "uefi/capsule.h"
#include "uefi/pi/hob.h"
#include "tools/bootsim/caller_symbols.h"
#include "tools/bootsim/show_command.h"
#include "tools/bootsim/status_code_names.h"
#include "tools/bootsim/step_names.h"

namespace bootsim {

namespace {

using VarKey = std::pair<std::u16string, std::string>;

// Copies the variables into a map keyed by name and GUID. CollectBoot takes one such copy before
// the run and one after it and compares the two, so the entries must be values that the run cannot
// change.
std::map<VarKey, emu::Variable> Snapshot(emu::Machine &m) {
  std::map<VarKey, emu::Variable> out;
  // The GUID goes into the key as text because a map key needs an ordering, which the plain GUID
  // structure does not have. Two variables with the same name but different GUIDs stay separate
  // entries.
  for (const auto &v : m.Variables().All()) out[{v.name, emu::GuidText(&v.guid)}] = v;
  return out;
}


// Joins the short names of the set bits in table order: the value 7 (non-volatile, boot service
// and runtime access) gives "NV|BS|RT". Bits outside the table add nothing, and "0" stands for a
// value in which no bit of the table is set.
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

// Formats nanoseconds as milliseconds with three decimals, which is microsecond resolution,
// cutting off the rest instead of rounding. For 1234567 ns the whole part is 1234567 / 1000000 = 1
// and the fraction is 1234 % 1000 = 234, so the text is "1.234 ms".
std::string Micros(uint64_t ns) {
  char buf[32];
  // The largest 64-bit value needs 14 digits before the point, so with the fraction and the unit
  // the text has at most 21 characters and fits the buffer.
  std::snprintf(buf, sizeof buf, "%llu.%03llu ms", (unsigned long long)(ns / 1000000),
                (unsigned long long)(ns / 1000 % 1000));
  return buf;
}

// Says in one sentence how the boot ended. ReportText prints it followed by EndPlace, and
// ReportJson stores it as the outcome's detail; the explanation of why it ended there is
// OutcomeReason's work.
std::string OutcomeSentence(const BootReport &r) {
  switch (r.outcome.kind) {
    case emu::OutcomeKind::kHandoff:
      // The legacy case is tested first because such a boot is described by its legacy record,
      // while the sentence below it relies on the path of the image that took over.
      if (r.outcome.legacy)
        return "hand-off: the CSM booted " + LegacyOutcomeText(*r.outcome.legacy) +
               (r.option.empty() ? std::string() : " for " + r.option);
      return "hand-off: the operating system took over" + (r.option.empty() ? std::string() : " from " + r.option) +
             ", image " + emu::DpText(r.outcome.handoffPath);
    case emu::OutcomeKind::kBdsReturned:
      return "returned: the boot device selection returned without booting";
    case emu::OutcomeKind::kNoBds:
      return "returned: no boot device selection protocol was installed";
    case emu::OutcomeKind::kReset:
      // The chain of conditions yields a plain character pointer, so the sentence has to start as
      // a std::string for the additions to work.
      return std::string("reset: ") +
             (r.outcome.resetType == EfiResetCold     ? "cold"
              : r.outcome.resetType == EfiResetWarm   ? "warm"
              : r.outcome.resetType == EfiResetShutdown ? "shutdown"
                                                       : "platform-specific") +
             " reset, status " + emu::StatusName(r.outcome.resetStatus);
    case emu::OutcomeKind::kHalt:
      return "halt: the firmware stopped the processor";
    default:
      // Kinds without a sentence of their own show the emulator's name for them, with the detail
      // after a colon when there is one, so a kind added later still prints something useful.
      return std::string(emu::OutcomeName(r.outcome.kind)) +
             (r.outcome.detail.empty() ? std::string() : ": " + r.outcome.detail);
  }
}

// Where in the boot an outcome came from: ", at step 15 (notification of ...)".
std::string EndPlace(const BootReport &r) {
  // Neither a step nor an event is known, so the outcome sentence ends without a place.
  if (r.endStep == 0 && r.endEvent.empty()) return {};
  std::string place = r.endStep != 0 ? ", at step " + std::to_string(r.endStep) : ",";
  // The event takes one of two forms. With step 15 the text becomes ", at step 15 (notification of
  // ...)"; with step 0 the place so far is just "," and the text becomes ", in the notification of
  // ...".
  if (!r.endEvent.empty()) place += (r.endStep != 0 ? " (" : " in the ") + r.endEvent + (r.endStep != 0 ? ")" : "");
  return place;
}

// The origin class that the device behind an image path gives it, as the image verification
// driver's classes name them. Whether a firmware volume is trusted is the driver's own judgement;
// the answer and the deferral columns show what it decided.
const char *OriginOfDevice(const std::string &device) {
  // Keyed by the exact device text of an authentication record. Several kinds share a class: a
  // network image counts as removable, and both sorts of option ROM become "option-rom".
  static const std::pair<const char *, const char *> table[] = {
      {"firmware volume", "firmware"},  {"option ROM", "option-rom"},    {"embedded option ROM", "option-rom"},
      {"removable media", "removable"}, {"network", "removable"},        {"fixed media", "fixed"},
  };
  for (const auto &[kind, origin] : table)
    if (device == kind) return origin;
  // A device text that is not in the table gets a class of its own instead of being forced into a
  // listed one.
  return "unknown";
}

// The JSON form's outcome kinds: the four a user scripts against.
const char *OutcomeKindJson(emu::OutcomeKind k) {
  // The kinds not listed here, among them a returned boot device selection and a missing one,
  // share "returned". A script that must tell them apart finds the difference in the outcome's
  // detail and reason texts.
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

// The tests follow a driver's life in order, and an empty text means that the stage was not
// reached: no load status means not dispatched, no start status means loaded but not started. The
// records hold status names instead of codes, so success is recognised by comparing with the name
// of EFI_SUCCESS.
std::string DriverState(const DriverRecord &d) {
  if (d.load.empty()) return "not dispatched (its dependencies were not met)";
  if (d.load != emu::StatusName(EFI_SUCCESS)) return "not loaded (LoadImage: " + d.load + ")";
  if (d.start.empty()) return "loaded, not started";
  if (d.start != emu::StatusName(EFI_SUCCESS)) return "failed to start (StartImage: " + d.start + ")";
  return "started";
}

// The event whose notify function was running when the run ended, in words: the innermost
// notification still open in the trace, named by the group it belongs to or the protocol it
// was registered for.
std::string EndingEvent(const emu::Trace &trace) {
  const auto &entries = trace.Entries();
  std::string event;
  // The walk goes from the newest entry back. A nested call is recorded after the call around it,
  // so the first unfinished "Notify" met this way is the innermost one. The event's name is the
  // text before the first comma of the arguments.
  for (auto it = entries.rbegin(); it != entries.rend() && event.empty(); ++it)
    if (it->service == "Notify" && !it->done) event = it->args.substr(0, it->args.find(','));
  // No notification was open, so the run ended outside one; callers take the empty text as "no
  // event".
  if (event.empty()) return {};
  // A protocol notification is recognised by its registration, whose arguments end in the event's
  // name. What stands before that suffix names the protocol and goes into the answer.
  for (const emu::TraceEntry *e : trace.Calls("RegisterProtocolNotify")) {
    // The separator is part of the comparison so that the whole last argument must match: an event
    // "E5" is not found in arguments that end in "XE5".
    const std::string suffix = ", " + event;
    if (e->args.size() > suffix.size() && e->args.compare(e->args.size() - suffix.size(), suffix.size(), suffix) == 0)
      return "notification of " + e->args.substr(0, e->args.size() - suffix.size());
  }
  for (const emu::TraceEntry *e : trace.Calls("CreateEventEx")) {
    // CreateEventEx hands the event back, so its name is looked for at the end of the result,
    // after a space. For "EFI_SUCCESS E5" the comparison starts at 14 - 2 - 1 = 11 and sees " E5".
    // The size test comes first because the subtraction is unsigned and would wrap on a shorter
    // result.
    if (e->result.size() > event.size() &&
        e->result.compare(e->result.size() - event.size() - 1, std::string::npos, " " + event) == 0)
      return "event group " + e->args.substr(e->args.rfind(", ") + 2);
  }
  // The event was tied to neither a protocol nor a group in the trace, so its own name is the best
  // description left.
  return "event " + event;
}

// Every (protocol, handle) pair installed now whose interface lies in one of the drivers the core
// dispatched: what the drivers under test installed, not the platform's device models.
std::set<std::pair<std::string, std::string>> Protocols(emu::Machine &m) {
  // A set, because CollectPlatform asks whether a pair was there before the run, and because the
  // report then lists the protocols in a fixed, sorted order.
  std::set<std::pair<std::string, std::string>> out;
  for (const auto &h : m.Handles().All()) {
    // A handle that is no longer live stays in the handle list, so it has to be passed over here
    // for the result to mean "installed now".
    if (!h->live) continue;
    // The core's own protocols of an image handle point into the image too.
    const bool image = m.ImageOf(reinterpret_cast<EFI_HANDLE>(h.get())) != nullptr;
    for (const auto &p : h->protocols) {
      // Ownership is decided by the address of the interface, and a null interface has none to
      // place in a driver.
      if (p->iface == nullptr) continue;
      // These three are left out on image handles alone. The same protocols on another handle were
      // put there by someone else and still count.
      if (image && (GuidEqual(p->guid, gEfiHiiPackageListProtocolGuid) ||
                    GuidEqual(p->guid, gEfiLoadedImageProtocolGuid) ||
                    GuidEqual(p->guid, gEfiLoadedImageDevicePathProtocolGuid)))
        continue;
      // The owner is found by turning the interface address into text and testing whether it
      // starts with a driver's name and "+". The plus sign keeps a driver "Foo" from claiming an
      // address inside "FooBar".
      const std::string where = m.Symbolize(p->iface);
      bool ours = false;
      for (const emu::DriverSpec &d : m.Drivers()) ours = ours || where.rfind(d.name + "+", 0) == 0;
      // The handle is written as "H" and its index, the spelling that CollectBoot also uses for
      // its handle maps, so the same handle can be followed through the report.
      if (ours) out.insert({emu::GuidName(&p->guid), "H" + std::to_string(h->index)});
    }
  }
  return out;
}

// Types whose change moves memory the operating system keeps.
bool MovesOsMemory(uint32_t type) {
  // Decides whether a changed page count asks for a reset. Types outside this list, such as boot
  // services memory, are given up to the operating system once it runs, so a new count for them
  // moves nothing it must keep in place.
  return type == EfiReservedMemoryType || type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData ||
         type == EfiACPIReclaimMemory || type == EfiACPIMemoryNVS;
}

// What the platform services saw: memory type information, configuration tables (capsule tables
// with their capsule counts), the protocols the boot installed, the platform calls, the reserved
// memory given back.
void CollectPlatform(emu::Machine &m, BootReport &r, const std::set<std::pair<std::string, std::string>> &before) {
  // Both the model and its table must exist. Without them no memory type records are made, and the
  // reports leave the section out or give null.
  if (emu::MemoryTypeInformationModel *mti = emu::MemoryTypeInformationOf(m); mti != nullptr && mti->table != nullptr) {
    r.memoryTypeInformation = true;
    std::vector<EFI_MEMORY_TYPE_INFORMATION> now = emu::MemoryTypeInformationHobNow(m);
    // The last element of the list closes it and is not a memory type, so the loop stops one
    // short. Testing i + 1 against the size, instead of i against size - 1, keeps an empty list
    // from wrapping around.
    for (size_t i = 0; i + 1 < mti->hob.size(); i++) {
      MemoryTypeRecord t;
      t.type = mti->hob[i].Type;
      t.hobPages = mti->hob[i].NumberOfPages;
      // The table, this boot's list and the list for the next boot are matched by position, so all
      // three have to keep their types in the same order.
      t.usedPages = mti->table[i].NumberOfPages;
      // When the list for the next boot is shorter than this one, the count of this boot is
      // carried over, which reads as "unchanged".
      t.nextPages = i < now.size() ? now[i].NumberOfPages : t.hobPages;
      // A change alone is not enough. Runtime data going from 100 to 120 pages needs a reset; the
      // same change for boot services data is reported as changed without one.
      t.resetNeeded = t.nextPages != t.hobPages && MovesOsMemory(t.type);
      r.memoryTypes.push_back(t);
    }
  }
  // Capsule tables are the tables named by the GUID of a capsule the HOB list hands over.
  std::map<std::string, int> capsuleGuids;
  // Walks the raw hand-off block list, where every block starts with a header that tells its
  // length. The headers are copied out before use, so the walk does not depend on how the blocks
  // are aligned.
  for (const auto *p = static_cast<const uint8_t *>(m.Hobs().Current());;) {
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, p, sizeof h);
    // Besides the end marker, a length smaller than the header stops the walk. With a length of 0
    // the pointer would not move and the loop would not finish.
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof h) break;
    // The length is checked as well as the type, so the larger structure is copied only from a
    // block that is big enough to hold it.
    if (h.HobType == EFI_HOB_TYPE_UEFI_CAPSULE && h.HobLength >= sizeof(EFI_HOB_UEFI_CAPSULE)) {
      EFI_HOB_UEFI_CAPSULE c;
      std::memcpy(&c, p, sizeof c);
      // A capsule begins with its GUID, so the capsule's base address can be read directly as the
      // GUID's address. This needs the capsule to be still present in memory after the run. The
      // map serves as a set; the 0 has no meaning.
      capsuleGuids[emu::GuidText(reinterpret_cast<const void *>(c.BaseAddress))] = 0;
    }
    p += h.HobLength;
  }
  for (const EFI_CONFIGURATION_TABLE &t : m.ConfigurationTables()) {
    // The count -1 means "not a capsule table". Both reports test for 0 or more, so a capsule
    // table that holds no capsules is still shown as one.
    ConfigTableRecord rec{t.VendorGuid, emu::GuidName(&t.VendorGuid), -1};
    if (capsuleGuids.count(emu::GuidText(&t.VendorGuid)) != 0 && t.VendorTable != nullptr)
      rec.capsules = static_cast<int>(static_cast<const EFI_CAPSULE_TABLE *>(t.VendorTable)->CapsuleArrayNumber);
    r.configurationTables.push_back(rec);
  }
  // Keeps the pairs that were not there just before the run. A protocol that was installed and
  // removed again during the boot does not appear, since the comparison sees only the state at the
  // end.
  for (const auto &p : Protocols(m))
    if (before.count(p) == 0) r.installedProtocols.push_back({p.first, p.second});
  for (const emu::ReservedRangeConfig &range : emu::ReleasedRanges(m)) r.memoryReleased.push_back({range.base, range.size});
}

// A variable as `bootsim show` decodes it, without the name it repeats; null when absent.
nlohmann::ordered_json DecodedOrNull(emu::Machine &m, const std::u16string &name, const EFI_GUID &guid) {
  // Looks at the store as it is now, so the callers must run after the boot to see what it left.
  const emu::Variable *v = m.Variables().Find(name, guid);
  if (v == nullptr) return nullptr;
  nlohmann::ordered_json j = DecodeVariable(emu::Utf16ToUtf8(name), v->data);
  // The decoded form carries the variable's name, which the summary already gives as the key or as
  // the option's "name".
  j.erase("name");
  return j;
}

// Builds the "boot_options" part of the JSON report: the decoded orders, plus an entry for each
// number that "BootOrder" lists. ReportText does not use it; its boot order comes from
// CollectBootOrder.
nlohmann::ordered_json BootOptionsSummary(emu::Machine &m) {
  nlohmann::ordered_json j;
  j["boot_order"] = DecodedOrNull(m, u"BootOrder", gEfiGlobalVariableGuid);
  j["options"] = nlohmann::ordered_json::array();
  // Without the variable "options" stays an empty array. The order is a list of 16-bit numbers
  // with the low byte first, so the loop takes two bytes at a time, and an odd byte at the end is
  // ignored.
  if (const emu::Variable *order = m.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid))
    for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
      char name[16];
      // The shift binds tighter than the "or": the bytes 02 00 give 0x02 | 0x00 << 8 = 2 and the
      // name "Boot0002".
      std::snprintf(name, sizeof name, "Boot%04X", order->data[i] | order->data[i + 1] << 8);
      nlohmann::ordered_json option;
      option["name"] = name;
      // "Boot" and four digits make exactly eight characters, all of them ASCII, so widening them
      // one by one gives the UTF-16 name.
      std::u16string wide(name, name + 8);
      // An order can name an option whose variable does not exist. The entry is kept and its
      // decoded form is null.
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
  // Recorded separately from the list so that the text report can tell a missing "BootOrder" from
  // one that names no options.
  r.bootOrderPresent = order != nullptr;
  if (order == nullptr) return;
  for (size_t i = 0; i + 1 < order->data.size(); i += 2) {
    BootOrderEntry e;
    // Low byte first, as in BootOptionsSummary: the bytes 0A 00 give option 0x000A.
    e.number = (uint16_t)(order->data[i] | order->data[i + 1] << 8);
    char upper[16], lower[16];
    // The two spellings differ only for numbers with a letter digit: 0x000A gives "Boot000A" and
    // "Boot000a", while option 2 is "Boot0002" in both.
    std::snprintf(upper, sizeof upper, "Boot%04X", e.number);
    std::snprintf(lower, sizeof lower, "Boot%04x", e.number);
    // Stands when neither spelling exists, so that even an entry without a variable has a name to
    // print.
    e.name = upper;
    for (const char *name : {upper, lower}) {
      const std::string text = name;
      const emu::Variable *v = m.Variables().Find(std::u16string(text.begin(), text.end()), gEfiGlobalVariableGuid);
      if (v == nullptr) continue;
      e.name = text;
      e.present = true;
      e.option = DecodeLoadOption(v->data);
      // The first spelling found wins, so with both variables in the store the upper-case one is
      // shown.
      break;
    }
    // Entries without a variable are added too. The list therefore keeps the order and length of
    // "BootOrder", and the text report can say "no such variable".
    r.bootOrder.push_back(std::move(e));
  }
}

// One option of the boot order as a line: its name, description, tag and paths (members below).
void BootOrderLines(std::ostringstream &o, const nlohmann::ordered_json &option, const std::string &indent) {
  // Continues a line on which the caller has already written the option's name or the word
  // "member". Which parts appear depends on what the decoder put into the JSON, so each key is
  // tested before it is read.
  if (option.contains("description")) o << " \"" << option["description"].get<std::string>() << "\"";
  if (option.contains("firmware_tag") && option["firmware_tag"].is_string())
    o << " (firmware " << option["firmware_tag"].get<std::string>() << ")";
  if (option.contains("device_paths"))
    for (size_t i = 0; i < option["device_paths"].size(); i++)
      o << (i == 0 ? ": " : ", ")
        << (option["device_paths"][i].is_string() ? option["device_paths"][i].get<std::string>() : "<malformed>");
  // An error does not replace the rest of the line: whatever could be decoded is printed before
  // it.
  if (option.contains("error")) o << " [malformed: " << option["error"].get<std::string>() << "]";
  o << "\n";
  if (option.contains("members"))
    for (const auto &member : option["members"]) {
      o << indent << "  member";
      // A member has the same shape as an option, so the function calls itself with two more
      // spaces of indent, and deeper members move further to the right.
      BootOrderLines(o, member, indent + "  ");
    }
}


// The nesting depth of the boot flow's own calls: that of the step hook's calls, else the first
// level below the core.
uint32_t FlowDepth(const emu::Trace &trace) {
  // The first hook call decides for the whole trace. Attempts, StepActivity and the connect pass
  // in CollectBoot compare this depth for equality, which leaves out the same services when they
  // are called from deeper down, for example by a driver that is being started.
  for (const emu::TraceEntry &e : trace.Entries())
    if (e.service == "BootFlowStepHook.BeforeStep") return e.depth;
  return 1;
}

// One image the boot flow loaded for a load option: the option last read before it, the path and
// what LoadImage and StartImage returned ("" when StartImage was not called).
struct Attempt {
  std::string option;  // "Boot0002", "Driver0001", or "" when no option was read before it
  std::string path;
  // This and the next field hold bare status names such as "EFI_SUCCESS". The start field can also
  // hold "<did not return>", for an image whose StartImage call has no result in the trace.
  std::string load;
  std::string start;
};

// Accepts a known prefix followed by exactly four hexadecimal digits in either case. "BootOrder"
// fails on its length; "BootNext" has the right length of eight but fails because "N" is not a
// hexadecimal digit.
bool IsOptionName(const std::string &name) {
  for (const char *prefix : {"Boot", "Driver", "SysPrep"}) {
    const size_t n = std::strlen(prefix);
    if (name.size() == n + 4 && name.compare(0, n, prefix) == 0 &&
        name.find_first_not_of("0123456789ABCDEFabcdef", n) == std::string::npos)
      return true;
  }
  return false;
}

// The images the boot flow loaded, in order, each with the option it read last before it.
std::vector<Attempt> Attempts(const emu::Trace &trace) {
  // Calls at other depths belong to drivers or to the core, so an image loaded there is not taken
  // for one of the boot flow's attempts.
  const uint32_t depth = FlowDepth(trace);
  std::vector<Attempt> out;
  std::string option;
  for (const emu::TraceEntry &e : trace.Entries()) {
    if (e.depth != depth) continue;
    // A read that failed names no option that could be in use. The tests on the arguments make
    // sure there is a quoted name to cut out.
    if (e.service == "GetVariable" && e.result.rfind("EFI_SUCCESS", 0) == 0 && e.args.size() > 2 && e.args[0] == '"') {
      // For arguments that start with "Boot0002" in quotes, the closing quote is at position 9, so
      // 9 - 1 = 8 characters are taken from position 1.
      const std::string name = e.args.substr(1, e.args.find('"', 1) - 1);
      // Reads of other variables leave the remembered option alone. It also stays in force after a
      // load, so several images loaded after one read are credited to the same option.
      if (IsOptionName(name)) option = name;
    } else if (e.service == "LoadImage") {
      // LoadImage(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize)
      std::string path = e.args;
      // Two arguments are cut from the front here and two from the back below. The path in the
      // middle may contain ", " itself, so splitting at each separator would break it. "A, B,
      // PATH, C, D" becomes "PATH, C, D" and then "PATH".
      if (size_t first = path.find(", "); first != std::string::npos) path = path.substr(first + 2);
      if (size_t second = path.find(", "); second != std::string::npos) path = path.substr(second + 2);
      for (int i = 0; i < 2; i++)
        if (size_t last = path.rfind(", "); last != std::string::npos) path = path.substr(0, last);
      out.push_back({option, path, ResultStatus(e.result), ""});
    } else if (e.service == "StartImage" && !out.empty()) {
      // A start belongs to the most recent load. An empty result means the call was still open
      // when the run ended, which is what an image that took the machine over looks like.
      out.back().start = e.result.empty() ? "<did not return>" : ResultStatus(e.result);
    }
  }
  return out;
}

// "Boot0002 \"Windows Boot Manager\"": an option with its description, as the variable holds it.
std::string OptionWithDescription(emu::Machine &m, const std::string &option) {
  // The option's name is plain ASCII, so widening it character by character is enough for the
  // lookup. Without a variable or a readable description the bare name is returned, which still
  // makes sense in the reason texts.
  const emu::Variable *v = m.Variables().Find(std::u16string(option.begin(), option.end()), gEfiGlobalVariableGuid);
  if (v == nullptr) return option;
  const nlohmann::ordered_json decoded = DecodeLoadOption(v->data);
  if (decoded.contains("description") && decoded["description"].is_string())
    return option + " \"" + decoded["description"].get<std::string>() + "\"";
  return option;
}

// "step 19 MemoryTypeInfoArmStep", or "" when no step was running.
std::string StepWords(unsigned number) {
  // Steps are numbered from 1, so 0 is free to mean that no step had begun.
  if (number == 0) return {};
  const std::string name = StepName(number);
  return "step " + std::to_string(number) + (name.empty() ? "" : " " + name);
}

// The text a reset's data begins with: a NUL-terminated UCS-2 string, when it holds one.
std::string ResetDataText(const std::vector<uint8_t> &data) {
  std::u16string text;
  // Takes two bytes at a time, low byte first: 48 00 69 00 00 00 gives "Hi". Bytes after the
  // terminator are not looked at, and an odd byte at the end is ignored.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) return emu::Utf16ToUtf8(text);
    // A control character means the data is probably not text, so nothing is returned rather than
    // part of it.
    if (c < 0x20) return {};
    text += c;
  }
  // The data ended before a terminator was found, so it does not count as a string.
  return {};
}

// Why the boot ended where it did.
std::string OutcomeReason(emu::Machine &m, const BootReport &r) {
  // Built from the same trace walk that fills the report's option images. It reads fields
  // CollectBoot sets earlier, so it has to be called after they are filled. The pointer to the
  // last attempt points into this vector, which must stay unchanged while it is in use.
  const std::vector<Attempt> attempts = Attempts(m.GetTrace());
  const Attempt *last = nullptr;
  for (const Attempt &a : attempts)
    if (a.option.rfind("Boot", 0) == 0) last = &a;
  // Empty when no step had begun; the branches below then speak of "the firmware" or leave the
  // place out.
  const std::string where = StepWords(r.endStep);
  switch (r.outcome.kind) {
    case emu::OutcomeKind::kHandoff: {
      if (r.outcome.legacy) {
        const emu::Outcome::Legacy &l = *r.outcome.legacy;
        // Without a recorded option the sentence names the compatibility support module as the one
        // that booted the device.
        return (r.option.empty() ? std::string("the compatibility support module") : OptionWithDescription(m, r.option)) +
               " booted the legacy device \"" + l.description + "\" (BBS index " + std::to_string(l.bbsIndex) +
               (l.device.empty() ? std::string() : ", " + emu::DpText(l.device)) + ")";
      }
      const std::string image = emu::DpText(r.outcome.handoffPath);
      // The option is empty when CollectBoot found no usable "BootCurrent", and the sentence says
      // so instead of guessing an option from the trace.
      if (r.option.empty()) return "the image " + image + " took the machine over; no boot option names it (no BootCurrent)";
      return OptionWithDescription(m, r.option) + " started its image " + image + ", which took the machine over";
    }
    case emu::OutcomeKind::kBdsReturned: {
      // Driver and SysPrep options were left out when this was chosen, so a boot that loaded
      // nothing but those goes on to the "BootOrder" texts below.
      if (last != nullptr) {
        // The cases go by how far the attempt came: the load failed, the image loaded but was not
        // started, or it was started and its StartImage status is given.
        const std::string how = last->load != "EFI_SUCCESS"
                                    ? "LoadImage of " + last->path + " returned " + last->load
                                : last->start.empty() ? "its image " + last->path + " loaded but was not started"
                                                      : "its image " + last->path + " returned " + last->start +
                                                            " from StartImage";
        return OptionWithDescription(m, last->option) + " was the last boot option tried: " + how +
               "; the boot device selection then returned";
      }
      // Nothing was tried, so the order itself has to explain it. Three cases are kept apart: no
      // variable, a variable with less than one 16-bit entry, and one with entries that were not
      // tried. Six bytes of data mean 6 / 2 = 3 options.
      const emu::Variable *order = m.Variables().Find(u"BootOrder", gEfiGlobalVariableGuid);
      if (order == nullptr) return "no boot option exists: there is no \"BootOrder\", and no option was tried";
      if (order->data.size() < 2) return "no boot option exists: \"BootOrder\" names none, and no option was tried";
      return "\"BootOrder\" names " + std::to_string(order->data.size() / 2) +
             " options, and none was tried: the boot device selection returned before booting";
    }
    case emu::OutcomeKind::kNoBds:
      for (const DriverRecord &d : r.drivers)
        if (d.name == "BootSelectDriver") return "BootSelectDriver " + DriverState(d);
      // The driver does not appear in the records at all, neither as loaded nor as one whose
      // dependencies were not met.
      return "BootSelectDriver was not dispatched";
    case emu::OutcomeKind::kReset: {
      const std::string text = ResetDataText(r.outcome.resetData);
      // Picks the most exact origin known. An open notification comes first, with its step when
      // there is one; then the step alone; then just "the firmware".
      const std::string who = !r.endEvent.empty() ? "the " + r.endEvent + (where.empty() ? "" : " in " + where)
                              : !where.empty()    ? where
                                                  : std::string("the firmware");
      // Lists the memory types whose new page count calls for a reset, as in "100 -> 120 pages".
      // Other changes are left out because they would not explain why the machine was reset.
      std::string changed;
      for (const MemoryTypeRecord &t : r.memoryTypes)
        if (t.resetNeeded)
          changed += (changed.empty() ? "" : ", ") + std::string(emu::desc::MemoryTypeName(t.type)) + " " +
                     std::to_string(t.hobPages) + " -> " + std::to_string(t.nextPages) + " pages";
      return who + " reset the machine with status " + emu::StatusName(r.outcome.resetStatus) +
             (text.empty() ? std::string() : ": \"" + text + "\"") +
             (changed.empty() ? std::string() : "; the memory type information changed (" + changed + ")");
    }
    case emu::OutcomeKind::kHalt:
      return (where.empty() ? std::string("the firmware") : where) + " stopped the processor";
    default:
      // For the remaining kinds the emulator's own detail is the reason, and the name of the kind
      // stands in when there is none.
      return (r.outcome.detail.empty() ? std::string(emu::OutcomeName(r.outcome.kind)) : r.outcome.detail) +
             (where.empty() ? std::string() : ", in " + where);
  }
}

// What a step did that shows outside the firmware, from its stretch of the trace and the platform
// calls it made.
std::string StepActivity(const BootReport &r, const std::vector<emu::TraceEntry> &entries, size_t from, size_t to,
                         unsigned step, uint32_t depth) {
  // Counts within the half-open range from..to, which CollectBoot sets to run from one hook call
  // to the next. An entry adds to at most one of the trace counters.
  size_t writes = 0, connects = 0, loads = 0, starts = 0, codes = 0, resets = 0, calls = 0;
  for (size_t i = from; i < to && i < entries.size(); i++) {
    const emu::TraceEntry &e = entries[i];
    // Variable changes, status codes and resets show outside the firmware whoever caused them, so
    // they count at any depth. Connects, loads and starts count only at the flow's own depth;
    // otherwise the nested ones would be added to those the step made itself.
    if (e.kind == emu::TraceKind::kVariable) writes++;
    else if (e.service == "ReportStatusCode") codes++;
    else if (e.service == "ResetSystem") resets++;
    else if (e.depth == depth && e.service == "ConnectController") connects++;
    else if (e.depth == depth && e.service == "LoadImage") loads++;
    else if (e.depth == depth && e.service == "StartImage") starts++;
  }
  // Platform calls carry their own step number and are not taken from the trace range. The
  // comparison adds 1 for each call of this step.
  for (const emu::PlatformCall &c : r.platformCalls) calls += c.step == step;
  std::string out;
  // Leaves out zero counts and picks the singular or plural, so two writes and one connect read "2
  // variable changes, 1 connect". When nothing was counted the text is empty, and ReportText may
  // then skip the step.
  auto add = [&](size_t n, const char *one, const char *many) {
    if (n != 0) out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
  };
  add(writes, "variable change", "variable changes");
  add(connects, "connect", "connects");
  add(loads, "image load", "image loads");
  add(starts, "image start", "image starts");
  add(codes, "status code", "status codes");
  add(calls, "platform call", "platform calls");
  add(resets, "reset", "resets");
  return out;
}

}  // namespace

BootReport CollectBoot(emu::Machine &m, const emu::desc::MachineDescription &d, unsigned boot, bool firmwareImages,
                       bool withTrace) {
  BootReport r;
  r.boot = boot;
  r.firmwareImages = firmwareImages;
  // A description without a name is identified by its file.
  r.machineName = d.name.empty() ? d.file : d.name;

  // The step hook and the authentication log are the description's ("platform"): a machine
  // without them reports no steps or images.
  emu::StepHookModel *hook = emu::FindStepHook(m);
  emu::AuthenticationLog *auth = emu::FindAuthenticationLog(m);
  // Kept apart from the records themselves, so that the reports can tell "not recorded" from
  // "recorded, but there were none".
  r.stepsRecorded = hook != nullptr;
  r.imagesRecorded = auth != nullptr;
  std::map<VarKey, emu::Variable> before;
  std::set<std::pair<std::string, std::string>> protocolsBefore;
  // The files of the --nvram store as the boot found them (the store is written back after it).
  std::set<VarKey> storeFiles;
  // The snapshots are taken by a callback just before the run starts instead of here, so that what
  // is set up between this point and the start does not count as a change made by the boot. The
  // callback holds references to the local variables above, so it must not run after this function
  // has returned.
  m.OnBeforeRun([&]() {
    before = Snapshot(m);
    protocolsBefore = Protocols(m);
    // With an error code passed, a directory that cannot be opened gives an empty iteration
    // instead of an exception. The set then stays empty, as if the store held no files.
    std::error_code ec;
    if (!m.Config().variableDir.empty())
      for (const auto &f : std::filesystem::directory_iterator(m.Config().variableDir, ec)) {
        std::u16string name;
        EFI_GUID guid{};
        // Files whose names do not parse as a variable are passed over without a message here.
        std::string why;
        if (emu::VariableStore::ParseFileName(f.path().filename().string(), &name, &guid, &why))
          storeFiles.insert({name, emu::GuidText(&guid)});
      }
  });

  // The boot itself. What follows reads the state it left behind, while the two snapshots hold the
  // state before it.
  emu::RunResult result = m.Run();
  r.outcome = result.outcome;
  r.endNs = m.Ev().Now();
  {
    // Sorts the memory still allocated at the end into blocks that something still refers to and
    // blocks without a reference. The caller texts are turned into names in place, and only then
    // are the lists moved into the report.
    emu::OutstandingSplit split = emu::SplitOutstanding(m);
    CallerSymbols symbols(firmwareImages);
    for (emu::RetainedAllocation &a : split.retained) a.allocation.caller = symbols.Name(a.allocation.caller);
    for (emu::AllocationRecord &a : split.leaks) a.caller = symbols.Name(a.caller);
    r.retained = std::move(split.retained);
    r.leaks = std::move(split.leaks);
    // These come from the run result instead of the split, but are handled here because the symbol
    // table lives only to the end of this block.
    r.failedAllocations = result.failedAllocations;
    for (emu::AllocationRecord &a : r.failedAllocations) a.caller = symbols.Name(a.caller);
  }
  r.diagnostics = result.diagnostics;
  r.variableProblems = result.variableProblems;
  r.saveError = result.saveError;
  r.allocations = m.Mem().RequestCount();
  // Zero means that no failure was asked for. ReportText compares this number with the request
  // count, and zero can never exceed it.
  r.failNth = m.Config().faults.failNth.value_or(0);
  r.statusCodes = m.StatusCodes();
  r.postCodes = m.Hw().PostCodes();
  if (const emu::TraceHubModel *hub = emu::FindTraceHub(m))
    for (const emu::TraceMessage &t : hub->messages)
      r.traceMessages.push_back({t.master, t.channel, t.timeNs, t.severity, t.type, t.subtype,
                                 t.origin ? emu::GuidText(&*t.origin) : std::string(), t.text, t.error});
  if (const emu::FastBootPolicyModel *p = emu::FindFastBootPolicy(m)) {
    FastBootRecord f;
    f.enabled = p->record->FastBootEnable != 0;
    f.recordUsable = p->recordUsable;
    f.recordProblem = p->recordProblem;
    f.uefiBoot = p->record->UefiBoot == 1;
    f.optionNumber = p->record->BootOptionNumber;
    // The bytes are read as a device path only when the record counts as usable; otherwise the
    // path stays empty and becomes null in the JSON.
    if (p->recordUsable) f.path = emu::DpText(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p->lastPath.data()));
    f.flowActive = p->record->FlowActive != 0;
    // The flow being active is not enough: it counts as the fast path only if the boot also ended
    // in a hand-off.
    f.tookFastPath = f.flowActive && r.outcome.kind == emu::OutcomeKind::kHandoff;
    f.beforeLaunchCalls = p->beforeLaunchCalls;
    f.atHandoverCalls = p->atHandoverCalls;
    r.fastBoot = f;
  }
  if (const emu::UsbStack *usb = emu::FindUsbStack(m)) {
    UsbStackRecord u;
    u.connectionState = usb->config.connectionState;
    u.mode = usb->config.state[USB_CONNECTION_STATE_MODE];
    u.enable = usb->config.state[USB_CONNECTION_STATE_ENABLE];
    for (const emu::DeviceListEntry &e : usb->config.list) u.deviceList.emplace_back(e.begin(), e.end());
    u.preparationDone = usb->preparationDoneSignals;
    r.usbStack = u;
    if (usb->config.preparation) {
      // Uses the state the stack has stored, and works it out now when none was stored. The cast
      // is there because that function takes a stack it may modify, while the lookup above gave a
      // constant one.
      nlohmann::ordered_json prep = usb->preparation.is_null() ? emu::UsbPreparationState(*const_cast<emu::UsbStack *>(usb))
                                                               : usb->preparation;
      // Makes sure the key exists, with null for a preparation that did not finish, so that
      // readers of the JSON need not test for it.
      if (!prep.contains("done_virtual_us")) prep["done_virtual_us"] = nullptr;
      prep["xhci_drivers"] = emu::XhciDriverReport(m);
      r.usbPreparation = prep;
    }
  }
  r.platformCalls = emu::PlatformCalls(m);
  r.smis = emu::Smis(m);
  for (const emu::IoRegister *reg : emu::IoRegisters(m)) r.ioRegisters.push_back(*reg);
  if (const emu::SmbiosModel *smbios = emu::FindSmbios(m)) {
    // Lets the JSON report give null for a machine without SMBIOS and an empty array for one whose
    // strings were left alone.
    r.smbiosPresent = true;
    r.smbiosChanges = smbios->changes;
  }
  for (const emu::GraphicsOutput *o : emu::LiveGraphicsOutputs(m))
    r.graphics.push_back({emu::DpText(o->path), o->mode.Mode, o->info.HorizontalResolution, o->info.VerticalResolution,
                          emu::ScreenBlack(*o)});
  r.pcdsSet = m.Pcds().FirmwareSets();

  // The option is recorded for a hand-off only, since after another outcome it would name an
  // option that did not take over. The size must be exactly two bytes, because both are read to
  // build the number.
  if (const emu::Variable *current = m.Variables().Find(u"BootCurrent", gEfiGlobalVariableGuid);
      current != nullptr && current->data.size() == 2 && r.outcome.kind == emu::OutcomeKind::kHandoff) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "Boot%04X", current->data[0] | current->data[1] << 8);
    r.option = buf;
  }

  // With a variable store (--nvram), a non-volatile variable of the description that no file held
  // is new to the store even when the boot left it as it was: the store gains it.
  auto fromDescription = [&](const VarKey &key, const emu::Variable &v) {
    return !m.Config().variableDir.empty() && (v.attributes & EFI_VARIABLE_NON_VOLATILE) != 0 &&
           storeFiles.count(key) == 0;
  };
  // Variables in the second snapshot are created, changed or new to the store; those found only in
  // the first one were deleted. A variable that fits none of these is not reported.
  auto after = Snapshot(m);
  for (const auto &[key, v] : after) {
    auto it = before.find(key);
    if (it == before.end()) {
      // The old size is 0 because there was nothing before.
      r.variables.push_back({"created", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, 0, v.data.size(), v.data});
    } else if (it->second.data != v.data || it->second.attributes != v.attributes) {
      // A change of attributes alone counts too, and then the old and new sizes can be equal.
      r.variables.push_back(
          {"changed", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, it->second.data.size(), v.data.size(), v.data});
    } else if (fromDescription(key, it->second)) {
      // The boot did not touch this one, so the extra mark tells the reader that its value comes
      // from the machine description.
      r.variables.push_back({"created", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, 0, v.data.size(), v.data,
                             "description"});
    }
  }
  // The loop over the second snapshot cannot meet these, so the first one is walked as well. The
  // attributes and old size are those the variable last had before the run, and there is no new
  // data.
  for (const auto &[key, v] : before)
    if (after.find(key) == after.end())
      r.variables.push_back({"deleted", emu::Utf16ToUtf8(v.name), v.guid, v.attributes, v.data.size(), 0, {}});

  r.bootOptions = BootOptionsSummary(m);

  CollectBootOrder(m, r);

  // Connections are traced with symbolic handles; a reader wants the device behind each.
  std::map<std::string, std::string> handlePaths;
  // The key uses the same "H" and index spelling as the trace, because the handles below are cut
  // out of trace text and looked up here.
  for (const auto &h : m.Handles().All()) {
    if (emu::ProtocolEntry *dp = h->Find(gEfiDevicePathProtocolGuid); dp != nullptr && dp->iface != nullptr)
      handlePaths["H" + std::to_string(h->index)] =
          emu::DpText(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->iface));
  }
  // Every connect the boot flow made, folded per controller; the drivers started on a controller
  // are named by their image.
  std::map<std::string, std::string> driverNames;
  // A driver's Start entry gives the handle of its binding. When that is the image's own handle it
  // can be shown by the image's name; a binding on another handle is shown as the handle itself.
  for (const auto &img : m.Images())
    if (img->handle != nullptr) driverNames["H" + std::to_string(img->handle->index)] = img->name;
  // Stores positions instead of pointers, because the list of controllers grows while it is being
  // filled and may move its elements.
  std::map<std::string, size_t> controllerAt;
  auto controller = [&](const std::string &handle) -> ControllerConnects & {
    // Adds a controller the first time its handle is asked for, at the position the list is about
    // to give it. The reference returned is good only until the next controller is added.
    auto [it, added] = controllerAt.emplace(handle, r.connected.size());
    if (added) {
      auto path = handlePaths.find(handle);
      r.connected.push_back({handle, path != handlePaths.end() ? path->second : "", 0, {}, {}});
    }
    return r.connected[it->second];
  };
  // Drops repeats but keeps the order in which the items first appeared.
  auto addOnce = [](std::vector<std::string> &list, const std::string &item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
  };
  {
    const auto &entries = m.GetTrace().Entries();
    const uint32_t depth = FlowDepth(m.GetTrace());
    for (size_t i = 0; i < entries.size(); i++) {
      const emu::TraceEntry &e = entries[i];
      if (e.service != "ConnectController" || e.depth != depth) continue;
      // The controller is the first argument. This reference is used just for the two updates that
      // follow, because the inner loop can add controllers and thereby invalidate it.
      ControllerConnects &c = controller(e.args.substr(0, e.args.find(',')));
      c.connects++;
      addOnce(c.results, ResultStatus(e.result));
      // Entries nested in the connect follow it directly with a greater depth, so the first entry
      // that is not deeper ends its stretch.
      for (size_t j = i + 1; j < entries.size() && entries[j].depth > e.depth; j++) {
        const emu::TraceEntry &s = entries[j];
        // Only successful starts dispatched to a driver count; a driver that was called and
        // refused is not listed.
        if (s.kind != emu::TraceKind::kDispatch || s.service != "Start" || ResultStatus(s.result) != "EFI_SUCCESS") continue;
        const size_t comma = s.args.find(", ");
        if (comma == std::string::npos) continue;
        const std::string binding = s.args.substr(0, comma);
        auto name = driverNames.find(binding);
        // The second argument is the controller the driver was started on, which may be a child of
        // the one connected. Such a child gets a record with 0 connects, which ReportText words as
        // "through its parent".
        addOnce(controller(s.args.substr(comma + 2)).drivers, name != driverNames.end() ? name->second : binding);
      }
    }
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
  // Both texts are left empty, which is how DriverState recognises a driver whose dependencies
  // were not met.
  for (const emu::TraceEntry *e : m.GetTrace().Calls("NotDispatched")) r.drivers.push_back({e->args, "", ""});
  if (auth != nullptr) r.authentications = auth->Records();
  // Has to come before OutcomeReason, which reads the memory type records made here.
  CollectPlatform(m, r, protocolsBefore);
  if (hook != nullptr) {
    const auto &entries = m.GetTrace().Entries();
    const uint32_t depth = FlowDepth(m.GetTrace());
    for (size_t i = 0; i < hook->callTimes.size(); i++) {
      StepRecord s;
      // The position in the hook's list gives the number: the first call is step 1. This holds as
      // long as the hook is called once for each step, in table order.
      s.number = static_cast<unsigned>(i + 1);
      s.name = StepName(s.number);
      s.virtualNs = hook->callTimes[i];
      // The hook reports only when a step begins, so a step lasts until the next one begins, and
      // the last one until the run ended.
      const uint64_t end = i + 1 < hook->callTimes.size() ? hook->callTimes[i + 1] : r.endNs;
      // The times are unsigned, so the order is checked first; an end that is not later gives 0
      // instead of a huge duration.
      s.durationNs = end > s.virtualNs ? end - s.virtualNs : 0;
      s.traceIndex = hook->callTraces[i];
      // The trace is divided the same way as the time, with the last step owning what remains up
      // to the end.
      const size_t to = i + 1 < hook->callTraces.size() ? hook->callTraces[i + 1] : entries.size();
      // Needs the platform calls already in the report, since it counts those of this step.
      s.did = StepActivity(r, entries, s.traceIndex, to, s.number, depth);
      r.steps.push_back(std::move(s));
    }
  }
  // The last step to begin is the one in which the run ended. It stays at its initial value when
  // no steps were recorded.
  if (!r.steps.empty()) r.endStep = r.steps.back().number;
  // Numbers start at 1, so element 83 is step 84. Its place in the trace is passed on when the run
  // got that far, and no position is given otherwise.
  r.legacy = CollectLegacyReport(m, r.steps.size() >= 84 ? std::optional<size_t>(r.steps[83].traceIndex) : std::nullopt);
  r.legacy.attemptsRecorded = r.stepsRecorded;
  r.flash = CollectFlashReport(m);
  r.firmwareUpdates = CollectFirmwareUpdates(m);
  r.endEvent = EndingEvent(m.GetTrace());
  // Images loaded before an option was read belong to no option and are left out.
  for (const Attempt &a : Attempts(m.GetTrace()))
    if (!a.option.empty()) r.optionImages.push_back({a.option, a.path, a.load, a.start});
  // Comes after the other fields because it draws on the outcome, option, drivers, memory types,
  // last step and ending event.
  r.reason = OutcomeReason(m, r);
  if (withTrace) r.trace = m.GetTrace().Text();  // the text of every call is large: only when asked
  return r;
}

// Gives 0 for a hand-off, 3 for a reset or halt, which the firmware asked for itself, and 1 for
// the other endings. Only the hand-off counts as success; a shutdown is a kind of reset and gives
// 3.
int ExitCodeOf(const BootReport &r) {
  switch (r.outcome.kind) {
    case emu::OutcomeKind::kHandoff: return 0;
    case emu::OutcomeKind::kReset:
    case emu::OutcomeKind::kHalt: return 3;
    default: return 1;
  }
}

// Writes the report for a person to read. Sections such as variables and status codes appear even
// with a count of 0, while those for optional hardware or rare events are left out when there is
// nothing to show.
std::string ReportText(const BootReport &r, bool withTrace) {
  std::ostringstream o;
  o << "boot " << r.boot << " of machine \"" << r.machineName << "\" with the "
    << (r.firmwareImages ? "firmware images" : "shared objects") << (r.afterReset ? ", after the reset" : "") << "\n";
  o << "outcome: " << OutcomeSentence(r) << EndPlace(r) << "\n";
  o << "why: " << r.reason << "\n";
  o << "drivers:";
  for (size_t i = 0; i < r.drivers.size(); i++)
    o << (i == 0 ? " " : ", ") << r.drivers[i].name << " " << DriverState(r.drivers[i]);
  o << (r.drivers.empty() ? " none dispatched\n" : "\n");

  // Every step runs; the ones worth a line are those that spent virtual time or did something
  // that shows outside the firmware.
  if (r.stepsRecorded) {
    o << "\nsteps: " << r.steps.size() << " of " << StepCount() << " ran";
    if (!r.steps.empty()) o << ", the first at " << Micros(r.steps.front().virtualNs);
    o << "\n";
  } else {
    o << "\nsteps: not recorded (the machine has no platform.step_hook)\n";
  }
  for (const StepRecord &s : r.steps) {
    // Durations below 1000 ns would print as "0.000 ms", so such a step gets a line only if it did
    // something visible. The same limit decides whether "took" is printed.
    if (s.durationNs < 1000 && s.did.empty()) continue;
    o << "  step " << s.number << " " << s.name << " at " << Micros(s.virtualNs);
    if (s.durationNs >= 1000) o << " took " << Micros(s.durationNs);
    if (!s.did.empty()) o << ": " << s.did;
    o << "\n";
  }
  // Fewer steps than the table holds means that the flow ended early, and the last step to begin
  // tells where.
  if (!r.steps.empty() && r.steps.size() < StepCount())
    o << "  the flow left the table at step " << r.steps.back().number << " " << r.steps.back().name << "\n";

  // One line per controller with a device path; the handles without one are folded into a count.
  {
    size_t withPath = 0, connects = 0, bare = 0, bareConnects = 0;
    std::vector<std::string> bareResults, bareDrivers;
    for (const ControllerConnects &c : r.connected) {
      // The total covers handles with and without a path, so it can be larger than the sum of the
      // lines printed below it.
      connects += c.connects;
      if (!c.path.empty()) {
        withPath++;
        continue;
      }
      bare++;
      bareConnects += c.connects;
      for (const auto &x : c.results)
        if (std::find(bareResults.begin(), bareResults.end(), x) == bareResults.end()) bareResults.push_back(x);
      // The results are merged without repeats, but the drivers keep their handle, since the
      // folded line has no other place to say where each was started.
      for (const auto &x : c.drivers) bareDrivers.push_back(x + " on " + c.handle);
    }
    auto joined = [](const std::vector<std::string> &list) {
      std::string out;
      for (const auto &x : list) out += (out.empty() ? "" : ", ") + x;
      return out;
    };
    o << "\ndevices connected: " << withPath << " controllers with a device path, " << connects << " connects\n";
    for (const ControllerConnects &c : r.connected) {
      if (c.path.empty()) continue;
      o << "  " << c.path << ": ";
      // This controller was not connected directly; a driver was started on it while another
      // controller was being connected.
      if (c.connects == 0) o << "through its parent";
      else o << c.connects << (c.connects == 1 ? " connect, " : " connects, ") << joined(c.results);
      o << (c.drivers.empty() ? "; no driver started" : "; started " + joined(c.drivers)) << "\n";
    }
    if (bare != 0)
      o << "  " << bare << " handles without a device path: " << bareConnects << " connects, " << joined(bareResults)
        << (bareDrivers.empty() ? "; no driver started" : "; started " + joined(bareDrivers)) << "\n";
  }

  o << "\nimages of load options (" << r.optionImages.size() << "):\n";
  for (const auto &i : r.optionImages)
    o << "  " << i.option << ": " << i.path << " -> LoadImage " << i.load
      << (i.start.empty() ? ", not started" : ", StartImage " + i.start) << "\n";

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
      << " " << v.oldSize << " -> " << v.newSize << " bytes"
      << (v.by == "description" ? " (the description's first-boot value, new to the store)" : "") << "\n";
  }

  // A variable that is present but empty prints "0 options", which differs from there being no
  // variable.
  if (r.bootOrderPresent) {
    o << "\nboot order (" << r.bootOrder.size() << " options):\n";
    for (const auto &e : r.bootOrder) {
      o << "  " << e.name;
      // The name is already on the line; the helper adds the rest, including the line break.
      if (e.present) BootOrderLines(o, e.option, "  ");
      else o << " (no such variable)\n";
    }
  } else {
    o << "\nboot order: no \"BootOrder\" variable\n";
  }

  o << "\nstatus codes (" << r.statusCodes.size() << "):\n";
  for (const auto &s : r.statusCodes) {
    o << "  " << Micros(s.timeNs) << "  " << StatusCodeTypeName(s.type) << ": " << StatusCodeValueName(s.type, s.value)
      << "\n";
  }

  if (!r.postCodes.empty()) {
    o << "\npost codes (" << r.postCodes.size() << "):";
    for (const auto &p : r.postCodes) {
      char buf[48];
      // Sixteen hexadecimal digits and a ten-digit width with the characters around them take 30
      // places, so the buffer is large enough.
      std::snprintf(buf, sizeof buf, " 0x%02llX/%u", (unsigned long long)p.value, p.width);
      o << buf;
    }
    o << "\n";
  }
  if (!r.traceMessages.empty()) {
    o << "\ntrace messages (" << r.traceMessages.size() << "):\n";
    for (const auto &t : r.traceMessages) {
      // Line ends are removed from a copy so that the closing quote stays on the same line. The
      // JSON report gives the text as it was recorded.
      std::string text = t.text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      o << "  master " << t.master << " channel " << t.channel << " at " << Micros(t.timeNs) << ": "
        << (t.error.empty() ? "\"" + text + "\"" : "undecodable: " + t.error) << "\n";
    }
  }
  if (r.fastBoot) {
    const FastBootRecord &f = *r.fastBoot;
    o << "\nfast boot: " << (f.enabled ? "enabled" : "disabled") << ", ";
    // The option number and path mean something only in a usable record, so otherwise the problem
    // is printed in their place.
    if (f.recordUsable) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "Boot%04X", f.optionNumber);
      o << "last boot " << (f.uefiBoot ? "UEFI " : "legacy ") << buf << " " << f.path;
    } else {
      o << "no usable last-boot record" << (f.recordProblem.empty() ? "" : " (" + f.recordProblem + ")");
    }
    o << "\n  " << (f.tookFastPath ? "took the fast path" : "the fast path was not taken") << "\n";
  }
  if (r.usbStack) {
    const UsbStackRecord &u = *r.usbStack;
    o << "\nusb stack: device list of " << u.deviceList.size() << " entries";
    // The casts make the stream print numbers; a byte-sized value would otherwise come out as a
    // character.
    if (u.connectionState) o << ", connection state mode " << (int)u.mode << " enable " << (int)u.enable;
    o << ", preparation done " << u.preparationDone << " times\n";
  }
  if (r.usbPreparation) {
    // The object is constant, so looking up a key that does not exist is undefined in the JSON
    // library. The preparation state must therefore hold the keys read below; CollectBoot adds the
    // list of xHCI drivers itself.
    const nlohmann::ordered_json &p = *r.usbPreparation;
    o << "\nusb preparation (" << p["xhci"].size() << " xHCI, " << p["ehci"].size() << " EHCI):\n";
    for (const auto &x : p["xhci"]) {
      o << "  xHCI " << x["path"].get<std::string>() << ": " << x["pages"] << " pages at " << emu::Hex(x["base"].get<uint64_t>())
        << ", device address " << emu::Hex(x["device_address"].get<uint64_t>()) << (x["mapped"].get<bool>() ? " (mapped)" : "");
      if (!x["legacy"].is_null())
        o << ", legacy " << emu::Hex(x["legacy"]["capability"].get<uint64_t>()) << "/" << emu::Hex(x["legacy"]["control_status"].get<uint64_t>());
      o << "\n";
    }
    for (const auto &e : p["ehci"])
      o << "  EHCI " << e["path"].get<std::string>() << ": buffer " << emu::Hex(e["buffer"].get<uint64_t>()) << "\n";
    for (const auto &d : p["xhci_drivers"]) {
      // Three states are told apart: running, started but not running, and not started.
      o << "  xHCI driver on " << d["path"].get<std::string>() << ": "
        << (d["running"].get<bool>() ? "running" : d["started"].get<bool>() ? "not running" : "not started");
      if (d["running"].get<bool>()) o << (d["reserved_memory"].get<bool>() ? " on the reserved memory" : " on its own memory");
      if (d["handoff_wait_us"].get<uint64_t>() != 0) o << ", waited " << d["handoff_wait_us"] << " us for the BIOS";
      if (!d["failure"].is_null()) o << ": " << d["failure"].get<std::string>();
      o << "\n";
    }
  }
  if (r.memoryTypeInformation) {
    o << "\nmemory types (pages: given this boot, used at most, next boot):\n";
    for (const auto &t : r.memoryTypes) {
      // The three counts follow the order in the heading. A type marked as changed without "needs
      // a reset" is one whose memory the operating system does not keep.
      o << "  " << emu::desc::MemoryTypeName(t.type) << ": " << t.hobPages << ", " << t.usedPages << ", " << t.nextPages
        << (t.nextPages != t.hobPages ? (t.resetNeeded ? "  changed, needs a reset" : "  changed") : "") << "\n";
    }
  }
  LegacyReportText(o, r.legacy);
  FlashReportText(o, r.flash, r.firmwareUpdates);
  o << "\nconfiguration tables (" << r.configurationTables.size() << "):\n";
  for (const auto &t : r.configurationTables)
    o << "  " << t.name << (t.capsules >= 0 ? "  capsule table of " + std::to_string(t.capsules) + " capsules" : "")
      << "\n";
  o << "\nprotocols the drivers installed (" << r.installedProtocols.size() << "):\n";
  for (const auto &p : r.installedProtocols) o << "  " << p.protocol << " on " << p.handle << "\n";
  if (!r.platformCalls.empty()) {
    o << "\nplatform calls (" << r.platformCalls.size() << "):\n";
    for (const auto &c : r.platformCalls) {
      o << "  step " << c.step << ": " << c.service << "." << c.member << "(" << c.arguments << ")";
      if (!c.result.empty()) o << " -> " << c.result;
      o << "\n";
    }
  }
  if (!r.smis.empty()) {
    o << "\nsmis (" << r.smis.size() << "):\n";
    for (const auto &s : r.smis) {
      o << "  step " << s.step << ": command " << emu::Hex(s.command) << " data " << emu::Hex(s.data) << " -> "
        << (s.handler.empty() ? "no handler" : s.handler);
      // The dump without arguments is compact JSON without line breaks, so the entry stays on one
      // line.
      if (!s.took.is_null()) o << ": " << s.took.dump();
      o << "\n";
    }
  }
  if (!r.ioRegisters.empty()) {
    o << "\nio registers (" << r.ioRegisters.size() << "):\n";
    for (const auto &reg : r.ioRegisters) {
      // Shows the value the description gave the port and the one it ended with; the writes in
      // between follow, each with the value the register had after it.
      o << "  port " << emu::Hex(reg.config.port) << "/" << reg.config.width << ": " << emu::Hex(reg.config.value)
        << " -> " << emu::Hex(reg.value) << "\n";
      for (const auto &w : reg.writes)
        o << "    step " << w.step << ": wrote " << emu::Hex(w.value) << "/" << w.width << " at "
          << emu::Hex(w.port) << " -> " << emu::Hex(w.after) << "\n";
    }
  }
  if (!r.memoryReleased.empty()) {
    o << "\nreserved memory released:\n";
    for (const auto &m : r.memoryReleased) o << "  " << emu::Hex(m.base) << " size " << emu::Hex(m.size) << "\n";
  }

  if (!r.graphics.empty()) {
    o << "\ngraphics outputs (" << r.graphics.size() << "):\n";
    for (const auto &g : r.graphics)
      o << "  " << g.path << "  mode " << g.mode << " " << g.width << "x" << g.height << ", screen "
        << (g.black ? "black" : "not black") << "\n";
  }
  if (!r.pcdsSet.empty()) {
    o << "\nPCDs set by the firmware (" << r.pcdsSet.size() << "):\n";
    // A pointer-typed setting holds bytes and is printed in hexadecimal; the other types are
    // printed as a number.
    for (const auto &p : r.pcdsSet)
      o << "  token " << p.token << " " << p.type << " = "
        << (p.type == "ptr" ? HexText(p.bytes) : std::to_string(p.value)) << " -> " << emu::StatusName(p.status) << "\n";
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
    // Explains why a requested failure did not happen: with failure number 500 and 420 requests,
    // the boot ended before the request that was to be refused.
    o << "; fault injection refused none: the boot made fewer than " << r.failNth << " requests";
  }
  // Adds up the blocks that are still referenced. Leaks are listed on their own below, so they are
  // not part of this sum.
  uint64_t retainedBytes = 0;
  for (const auto &a : r.retained) retainedBytes += a.allocation.size;
  o << "\nretained (still referenced): " << r.retained.size() << " allocations, " << retainedBytes << " bytes\n";
  for (const auto &a : r.retained)
    o << "  #" << a.allocation.index << " " << a.allocation.service << " " << a.allocation.size << " bytes from "
      << a.allocation.caller << ", held by " << a.by << "\n";
  o << "leaks (no reference left): ";
  if (r.leaks.empty()) o << "none\n";
  else {
    o << r.leaks.size() << "\n";
    for (const auto &a : r.leaks) o << "  #" << a.index << " " << a.service << " " << a.size << " bytes from " << a.caller << "\n";
  }
  for (const auto &p : r.variableProblems) o << "variable file refused: " << p.file << ": " << p.reason << "\n";
  if (!r.saveError.empty()) o << "variables not saved: " << r.saveError << "\n";
  for (const auto &d : r.diagnostics) o << "emulator noticed: " << d << "\n";
  // The trace text is there only if CollectBoot was also asked for it; otherwise the heading is
  // followed by nothing.
  if (withTrace) o << "\ntrace:\n" << r.trace;
  o << "\n";
  return o.str();
}

// A single boot gives its report as the top-level object; several are wrapped in a "boots" array
// with a shared outcome. The list must hold at least one boot, because the last one's outcome is
// read.
nlohmann::json ReportJson(const std::vector<BootReport> &boots, bool withTrace, const std::string &stopReason) {
  auto one = [&](const BootReport &r) {
    nlohmann::json j;
    j["boot"] = r.boot;
    j["started_by"] = r.afterReset ? "reset" : "power-on";
    j["machine"] = r.machineName;
    j["drivers"] = r.firmwareImages ? "firmware-images" : "shared-objects";
    j["outcome"]["kind"] = OutcomeKindJson(r.outcome.kind);
    j["outcome"]["detail"] = OutcomeSentence(r);
    j["outcome"]["reason"] = r.reason;
    // The option, image and legacy keys exist only for a hand-off, and the reset keys below only
    // for a reset, so a reader should check the kind first.
    if (r.outcome.kind == emu::OutcomeKind::kHandoff) {
      j["outcome"]["option"] = TextOrNull(r.option);
      j["outcome"]["image"] = emu::DpText(r.outcome.handoffPath);
      j["outcome"]["legacy"] = r.outcome.legacy ? LegacyOutcomeJson(*r.outcome.legacy) : nlohmann::json();
    }
    if (r.outcome.kind == emu::OutcomeKind::kReset) {
      j["outcome"]["reset_type"] = (int)r.outcome.resetType;
      j["outcome"]["reset_status"] = emu::StatusName(r.outcome.resetStatus);
    }
    // Null stands for "no step had begun", so a reader does not have to know that 0 has that
    // meaning in the report.
    j["outcome"]["step"] = r.endStep != 0 ? nlohmann::json(r.endStep) : nlohmann::json();
    j["outcome"]["event"] = TextOrNull(r.endEvent);
    // Times are kept in nanoseconds in the report and given in whole microseconds here, with the
    // remainder cut off.
    j["outcome"]["virtual_us"] = r.endNs / 1000;
    j["dispatched"] = nlohmann::json::array();
    for (const auto &d : r.drivers)
      j["dispatched"].push_back({{"driver", d.name}, {"load", TextOrNull(d.load)}, {"start", TextOrNull(d.start)}});
    // Null means that steps were not recorded, an empty array that none ran. Without a hook the
    // list of steps is empty too, so the loop does not turn the null into an array. The images
    // below follow the same pattern.
    j["steps"] = r.stepsRecorded ? nlohmann::json::array() : nlohmann::json();
    for (const auto &s : r.steps)
      j["steps"].push_back({{"number", s.number},
                            {"name", s.name},
                            {"virtual_us", s.virtualNs / 1000},
                            {"duration_us", s.durationNs / 1000},
                            {"did", TextOrNull(s.did)}});
    j["connected"] = nlohmann::json::array();
    for (const auto &c : r.connected)
      j["connected"].push_back({{"controller", TextOrNull(c.path)},
                                {"handle", c.handle},
                                {"connects", c.connects},
                                {"results", c.results},
                                {"drivers_started", c.drivers}});
    j["option_images"] = nlohmann::json::array();
    for (const auto &i : r.optionImages)
      j["option_images"].push_back(
          {{"option", i.option}, {"path", i.path}, {"load", i.load}, {"start", TextOrNull(i.start)}});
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
      // A deleted variable has no data left to decode, so its decoded form is null and its data is
      // empty.
      j["variables"].push_back({{"name", v.name},
                                {"guid", emu::GuidText(&v.guid)},
                                {"attributes", v.attributes},
                                {"action", v.action},
                                {"by", v.by},
                                {"old_size", v.oldSize},
                                {"new_size", v.newSize},
                                {"data", HexText(v.data)},
                                {"decoded", v.action == "deleted" ? nlohmann::json()
                                                                  : nlohmann::json(DecodeVariable(v.name, v.data))}});
    }
    j["boot_options"] = r.bootOptions;
    j["status_codes"] = nlohmann::json::array();
    for (const auto &s : r.statusCodes)
      j["status_codes"].push_back({{"type", s.type},
                                   {"value", s.value},
                                   {"type_name", StatusCodeTypeName(s.type)},
                                   {"name", StatusCodeValueName(s.type, s.value)},
                                   {"instance", s.instance},
                                   {"virtual_us", s.timeNs / 1000}});
    j["post_codes"] = nlohmann::json::array();
    for (const auto &p : r.postCodes)
      j["post_codes"].push_back({{"value", p.value}, {"width", p.width}, {"virtual_us", p.timeNs / 1000}});
    j["trace_messages"] = nlohmann::json::array();
    for (const auto &t : r.traceMessages)
      j["trace_messages"].push_back({{"master", t.master}, {"channel", t.channel}, {"virtual_us", t.timeNs / 1000},
                                     {"severity", t.severity}, {"type", t.type}, {"subtype", t.subtype},
                                     {"origin", TextOrNull(t.origin)}, {"text", t.text}, {"error", TextOrNull(t.error)}});
    // Set first so that the key exists, with null for a machine without a fast boot policy.
    j["fast_boot"] = nullptr;
    if (r.fastBoot) {
      const FastBootRecord &f = *r.fastBoot;
      j["fast_boot"] = {{"policy",
                         {{"enable", f.enabled},
                          {"record_usable", f.recordUsable},
                          {"record_problem", TextOrNull(f.recordProblem)},
                          {"uefi_boot", f.uefiBoot},
                          {"option_number", f.optionNumber}}},
                        {"path", TextOrNull(f.path)},
                        {"took_fast_path", f.tookFastPath},
                        {"flow_active", f.flowActive},
                        {"hooks", {{"before_launch", f.beforeLaunchCalls}, {"at_handover", f.atHandoverCalls}}}};
    }
    LegacyReportJson(j, r.legacy);
    FlashReportJson(j, r.flash, r.firmwareUpdates);
    if (r.usbStack) {
      const UsbStackRecord &u = *r.usbStack;
      nlohmann::json list = nlohmann::json::array();
      for (const auto &e : u.deviceList) list.push_back(HexText(e));
      j["usb_stack"] = {{"connection_state", u.connectionState ? nlohmann::json({{"mode", u.mode}, {"enable", u.enable}})
                                                               : nlohmann::json()},
                        {"device_list", list},
                        {"preparation_done", u.preparationDone}};
    } else {
      // Keeps the key present for a machine without a USB stack, so null can be told from a stack
      // with an empty device list.
      j["usb_stack"] = nullptr;
    }
    j["usb_preparation"] = r.usbPreparation ? nlohmann::json(*r.usbPreparation) : nlohmann::json();
    j["platform_calls"] = nlohmann::json::array();
    for (const auto &c : r.platformCalls)
      j["platform_calls"].push_back({{"service", c.service},
                                     {"member", c.member},
                                     {"arguments", c.arguments},
                                     {"result", c.result.empty() ? nlohmann::json() : nlohmann::json(c.result)},
                                     {"step", c.step}});
    j["smis"] = nlohmann::json::array();
    for (const auto &s : r.smis)
      j["smis"].push_back({{"command", s.command},
                           {"data", s.data},
                           {"handler", s.handler.empty() ? nlohmann::json() : nlohmann::json(s.handler)},
                           {"took", s.took},
                           {"step", s.step},
                           {"virtual_us", s.timeNs / 1000}});
    j["io_registers"] = nlohmann::json::array();
    for (const auto &reg : r.ioRegisters) {
      nlohmann::json writes = nlohmann::json::array();
      for (const auto &w : reg.writes)
        writes.push_back({{"port", w.port},
                          {"width", w.width},
                          {"value", w.value},
                          {"after", w.after},
                          {"step", w.step},
                          {"virtual_us", w.timeNs / 1000}});
      j["io_registers"].push_back({{"port", reg.config.port},
                                   {"width", reg.config.width},
                                   {"initial", reg.config.value},
                                   {"final", reg.value},
                                   {"writes", writes}});
    }
    j["graphics"] = nlohmann::json::array();
    for (const auto &g : r.graphics)
      j["graphics"].push_back({{"path", g.path},
                               {"mode", {{"number", g.mode}, {"width", g.width}, {"height", g.height}}},
                               {"frame_buffer_black", g.black}});
    j["pcds_set"] = nlohmann::json::array();
    // The value is a hexadecimal string for a pointer-typed setting and a number for the others,
    // so its JSON type depends on the "type" field.
    for (const auto &p : r.pcdsSet)
      j["pcds_set"].push_back({{"token", p.token},
                               {"space", emu::GuidText(&p.space)},
                               {"type", p.type},
                               {"value", p.type == "ptr" ? nlohmann::json(HexText(p.bytes)) : nlohmann::json(p.value)},
                               {"result", emu::StatusName(p.status)}});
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
    j["retained"] = nlohmann::json::array();
    for (const auto &a : r.retained)
      j["retained"].push_back({{"index", a.allocation.index},
                               {"service", a.allocation.service},
                               {"size", a.allocation.size},
                               {"caller", a.allocation.caller},
                               {"held_by", a.by}});
    j["leaks"] = nlohmann::json::array();
    for (const auto &a : r.leaks)
      j["leaks"].push_back({{"index", a.index}, {"service", a.service}, {"size", a.size}, {"caller", a.caller}});
    // Starts as null and becomes an array only when the machine has memory type information, even
    // if that array stays empty.
    j["memory_types"] = nlohmann::json();
    if (r.memoryTypeInformation) {
      j["memory_types"] = nlohmann::json::array();
      for (const auto &t : r.memoryTypes)
        j["memory_types"].push_back({{"type", emu::desc::MemoryTypeName(t.type)},
                                     {"hob_pages", t.hobPages},
                                     {"used_pages", t.usedPages},
                                     {"next_pages", t.nextPages},
                                     {"reset_needed", t.resetNeeded}});
    }
    j["configuration_tables"] = nlohmann::json::array();
    for (const auto &t : r.configurationTables)
      j["configuration_tables"].push_back({{"guid", emu::GuidText(&t.guid)},
                                           {"name", t.name},
                                           {"capsules", t.capsules >= 0 ? nlohmann::json(t.capsules) : nlohmann::json()}});
    j["installed_protocols"] = nlohmann::json::array();
    for (const auto &p : r.installedProtocols)
      j["installed_protocols"].push_back({{"protocol", p.protocol}, {"handle", p.handle}});
    j["memory_released"] = nlohmann::json::array();
    for (const auto &m : r.memoryReleased) j["memory_released"].push_back({{"base", m.base}, {"size", m.size}});
    j["variable_files_refused"] = nlohmann::json::array();
    for (const auto &p : r.variableProblems)
      j["variable_files_refused"].push_back({{"file", p.file}, {"reason", p.reason}});
    j["variables_not_saved"] = TextOrNull(r.saveError);
    j["diagnostics"] = r.diagnostics;
    if (withTrace) j["trace"] = r.trace;
    return j;
  };
  if (boots.size() == 1) {
    nlohmann::json j = one(boots[0]);
    // The reason for stopping goes in front of the boot's own reason, as "stop reason; boot
    // reason".
    if (!stopReason.empty()) j["outcome"]["reason"] = stopReason + "; " + j["outcome"]["reason"].get<std::string>();
    return j;
  }
  nlohmann::json all;
  all["boots"] = nlohmann::json::array();
  for (const auto &b : boots) all["boots"].push_back(one(b));
  // The last boot's outcome is the command's outcome.
  all["outcome"] = all["boots"].back()["outcome"];
  // The outcome above is a copy, so the reason for stopping is added to the shared outcome alone,
  // and the last boot's entry in the array keeps its own wording.
  if (!stopReason.empty())
    all["outcome"]["reason"] = stopReason + "; " + all["outcome"]["reason"].get<std::string>();
  return all;
}

}  // namespace bootsim
