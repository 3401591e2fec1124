// The authentication record of a run (see authentication_log.h).
#include "emulator/platform/authentication_log.h"

#include <cstring>
#include <memory>
#include <unordered_map>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/pci_io.h"

namespace emu {

namespace {

// The live handles of devices (firmware volumes, PCI functions, block devices, load file
// producers) by the text of their device path; the first made wins where two share one.
std::unordered_map<std::string, HandleRec *> DevicesByPathText(Machine &m) {
  static const EFI_GUID *const kDeviceProtocols[] = {&gEfiFirmwareVolume2ProtocolGuid, &gEfiPciIoProtocolGuid,
                                                     &gEfiBlockIoProtocolGuid, &gEfiLoadFileProtocolGuid,
                                                     &gEfiLoadFile2ProtocolGuid};
  std::unordered_map<std::string, HandleRec *> out;
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *dp = h->Find(gEfiDevicePathProtocolGuid);
    if (dp == nullptr || dp->iface == nullptr) continue;
    bool device = false;
    for (const EFI_GUID *g : kDeviceProtocols) device |= h->Find(*g) != nullptr;
    if (device) out.emplace(DpText(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->iface)), h.get());
  }
  return out;
}

// What the machine's device models put behind a path given in text form: the device whose
// path text is the longest prefix of it (at a node boundary), judged by its protocols.
std::string DeviceKind(const std::unordered_map<std::string, HandleRec *> &devices, const std::string &text) {
  HandleRec *best = nullptr;
  size_t bestLength = text.size();
  for (;;) {
    auto it = devices.find(text.substr(0, bestLength));
    if (it != devices.end()) {
      best = it->second;
      break;
    }
    const size_t slash = bestLength == 0 ? std::string::npos : text.rfind('/', bestLength - 1);
    if (slash == std::string::npos) break;
    bestLength = slash;
  }
  if (best == nullptr) return "unknown device";
  if (best->Find(gEfiFirmwareVolume2ProtocolGuid)) return "firmware volume";
  if (text.find("/MAC(") != std::string::npos) return "network";
  if (ProtocolEntry *e = best->Find(gEfiPciIoProtocolGuid)) {
    // Only a ROM image node right below the function names its option ROM; any other path below
    // a PCI device (a display output, a USB port) is that device's child.
    const std::string below = text.substr(bestLength);
    const bool romNode = below.rfind("/Offset(", 0) == 0 || below.rfind("/MemoryMapped(", 0) == 0;
    if (!romNode || below.find('/', 1) != std::string::npos) return "PCI device";
    auto *pci = static_cast<EFI_PCI_IO_PROTOCOL *>(e->iface);
    UINT64 attributes = 0;
    if (pci != nullptr && pci->Attributes(pci, EfiPciIoAttributeOperationGet, 0, &attributes) == EFI_SUCCESS &&
        (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM))
      return "embedded option ROM";
    return "option ROM";
  }
  if (ProtocolEntry *e = best->Find(gEfiBlockIoProtocolGuid)) {
    auto *bio = static_cast<EFI_BLOCK_IO_PROTOCOL *>(e->iface);
    if (bio != nullptr && bio->Media != nullptr) return bio->Media->RemovableMedia ? "removable media" : "fixed media";
    return "unknown device";
  }
  return "load file";
}

// The last two ", "-separated fields of the arguments are the buffer and the boot policy; the
// path text before them may hold commas of its own.
bool SplitArgs(const std::string &args, std::string *path, std::string *buffer, std::string *boot) {
  size_t last = args.rfind(", ");
  if (last == std::string::npos) return false;
  size_t middle = args.rfind(", ", last == 0 ? 0 : last - 1);
  if (middle == std::string::npos) return false;
  *path = args.substr(0, middle);
  *buffer = args.substr(middle + 2, last - middle - 2);
  *boot = args.substr(last + 2);
  return true;
}

}  // namespace

AuthenticationLog::AuthenticationLog(Machine &m) : m_(m) {
  m_.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, this, &gEfiEndOfDxeEventGroupGuid,
                                   &event_);
}

VOID EFIAPI AuthenticationLog::OnEndOfDxe(EFI_EVENT, VOID *Context) {
  auto *log = static_cast<AuthenticationLog *>(Context);
  if (log->endOfDxeAt_ == 0) log->endOfDxeAt_ = log->m_.GetTrace().Entries().size() + 1;
}

std::vector<AuthenticationRecord> AuthenticationLog::Records() const {
  std::vector<AuthenticationRecord> out;
  const auto &entries = m_.GetTrace().Entries();
  const std::unordered_map<std::string, HandleRec *> devices = DevicesByPathText(m_);
  for (size_t i = 0; i < entries.size(); i++) {
    const TraceEntry &e = entries[i];
    if (e.kind != TraceKind::kDispatch || e.service != "FileAuthentication") continue;
    AuthenticationRecord r;
    std::string buffer, boot;
    if (!SplitArgs(e.args, &r.path, &buffer, &boot)) continue;
    r.withBuffer = buffer == "buffer";
    r.bootPolicy = boot == "TRUE";
    r.answer = e.result.substr(0, e.result.find(' '));
    r.device = r.path == "NULL" ? "unknown device" : DeviceKind(devices, r.path);
    r.afterEndOfDxe = endOfDxeAt_ != 0 && i + 1 >= endOfDxeAt_;
    r.deferred = r.withBuffer && !r.afterEndOfDxe && r.answer == "EFI_ACCESS_DENIED";
    out.push_back(r);
  }
  for (size_t i = 0; i < out.size(); i++) {
    if (!out[i].deferred) continue;
    for (size_t j = i + 1; j < out.size() && !out[i].released; j++)
      out[i].released = out[j].withBuffer && out[j].afterEndOfDxe && out[j].path == out[i].path;
  }
  return out;
}

namespace {

struct AuthenticationLogSlot {
  AuthenticationLog *log = nullptr;
};

// "platform.authentication_log": an object without fields.
struct AuthenticationLogSection {};

AuthenticationLogSection ReadAuthenticationLogSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields(std::vector<const char *>{});
  return {};
}

void ApplyAuthenticationLogSection(const AuthenticationLogSection &, Machine &m, const desc::MachineDescription &) {
  AddAuthenticationLog(m);
}

[[maybe_unused]] const bool kAuthenticationLogSection = desc::RegisterModelSection<AuthenticationLogSection>(
    "platform.authentication_log", desc::SectionOrder::kPlatform, ReadAuthenticationLogSection,
    ApplyAuthenticationLogSection);

}  // namespace

AuthenticationLog *AddAuthenticationLog(Machine &m) {
  auto *log = new AuthenticationLog(m);
  std::shared_ptr<AuthenticationLog> keep(log);
  m.Make<std::shared_ptr<AuthenticationLog>>()->swap(keep);
  m.Ext<AuthenticationLogSlot>().log = log;
  return log;
}

AuthenticationLog *FindAuthenticationLog(Machine &m) { return m.Ext<AuthenticationLogSlot>().log; }

std::string AuthenticationReportText(const std::vector<AuthenticationRecord> &records) {
  std::string s;
  for (const AuthenticationRecord &r : records) {
    s += r.answer + " " + r.device + " " + r.path;
    if (r.deferred) s += " deferred";
    if (r.released) s += " released";
    if (!r.withBuffer) s += " connect";
    s += "\n";
  }
  return s;
}

}  // namespace emu
