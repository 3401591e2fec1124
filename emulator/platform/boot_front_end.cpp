// The boot manager front end of the platform (BootFrontEndProtocol). In flash-update and recovery
// boot modes it first runs the capsule update agent (update_agent.h). Called by the fast path with
// "BootFlow" 7, it hands the boot to the fast boot launch protocol ("BootCurrent" names the
// policy's option, ReadyToBoot is signalled, then Launch), unless a hotkey was pressed: then it
// returns at once. Called before the boot options are walked, it boots "BootNext" once as the
// UEFI boot manager does (the variable is deleted first, "BootCurrent" names the option,
// ReadyToBoot is signalled, then the option's image is loaded and started), or enters its
// firmware UI when "OsIndications" asks for it, or else answers with its configured status.
#include <cstring>
#include <optional>
#include <vector>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/platform/boot_platform_services.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/update_agent.h"
#include "uefi/load_option.h"
#include "uefi/protocol/fast_boot.h"
#include "uefi/protocol/platform_boot_hooks.h"
#include "uefi/vendor_guids.h"

namespace emu {

namespace {

constexpr uint64_t kBootToFirmwareUi = 1;

constexpr uint32_t kBootFlowFrontEndLaunch = 7;

struct FrontEndModel {
  BOOT_FRONT_END_PROTOCOL protocol{};
  BootFrontEndConfig config;
  EFI_HANDLE handle = nullptr;
};

std::optional<std::vector<uint8_t>> Read(Machine &m, const char16_t *name, uint32_t *attributes = nullptr) {
  std::u16string n = name;
  UINTN size = 0;
  EFI_STATUS s = m.RuntimeServices()->GetVariable(n.data(), &gEfiGlobalVariableGuid, attributes, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (EFI_ERROR(m.RuntimeServices()->GetVariable(n.data(), &gEfiGlobalVariableGuid, attributes, &size, data.data())))
    return std::nullopt;
  data.resize(size);
  return data;
}

// The first device path of a load option, or empty when the record is not whole.
std::vector<uint8_t> FirstPath(const std::vector<uint8_t> &option) {
  if (option.size() < sizeof(EFI_LOAD_OPTION_HEADER)) return {};
  EFI_LOAD_OPTION_HEADER h;
  std::memcpy(&h, option.data(), sizeof h);
  size_t at = sizeof h;
  for (;; at += 2) {
    if (at + 2 > option.size()) return {};
    if (option[at] == 0 && option[at + 1] == 0) break;
  }
  at += 2;
  if (h.FilePathListLength < 4 || at + h.FilePathListLength > option.size()) return {};
  return std::vector<uint8_t>(option.begin() + at, option.begin() + at + h.FilePathListLength);
}

VOID EFIAPI ReadyToBootSignalled(EFI_EVENT, VOID *) {}

void ReadyToBootSignal(Machine &m) {
  EFI_EVENT ready = nullptr;
  if (!EFI_ERROR(m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ReadyToBootSignalled, nullptr,
                                                 &gEfiEventReadyToBootGuid, &ready))) {
    m.BootServices()->SignalEvent(ready);
    m.BootServices()->CloseEvent(ready);
  }
}

std::u16string OptionName(uint16_t number) {
  static const char16_t hex[] = u"0123456789ABCDEF";
  std::u16string name = u"Boot";
  for (int shift = 12; shift >= 0; shift -= 4) name += hex[(number >> shift) & 0xF];
  return name;
}

// Records the front end's one call with what came of it.
void Record(Machine &m, const std::string &arguments, const std::string &result) {
  RecordPlatformCall(m, "front_end", "Run", arguments, result);
}

// A load option path that starts with a hard drive node is the short form the operating system's
// tools write: as the UEFI boot manager does, it is expanded to the whole path of the partition
// whose hard drive node is the same, followed by the rest of the short path. Any other path, or
// one no partition matches, is used as it stands.
std::vector<uint8_t> ExpandShortForm(Machine &m, const std::vector<uint8_t> &path) {
  constexpr size_t kHardDriveNode = 42;
  if (path.size() < kHardDriveNode + 4 || path[0] != MEDIA_DEVICE_PATH || path[1] != MEDIA_HARDDRIVE_DP ||
      (path[2] | path[3] << 8) != kHardDriveNode)
    return path;
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateHandleBuffer(ByProtocol, &gEfiBlockIoProtocolGuid, nullptr, &count, &handles)))
    return path;
  std::vector<uint8_t> whole;
  for (UINTN i = 0; i < count && whole.empty(); i++) {
    void *dp = nullptr;
    if (EFI_ERROR(m.BootServices()->HandleProtocol(handles[i], &gEfiDevicePathProtocolGuid, &dp))) continue;
    const auto *node = static_cast<const uint8_t *>(dp);
    const size_t size = DpSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp));
    for (size_t at = 0; at + 4 <= size;) {
      const size_t length = node[at + 2] | node[at + 3] << 8;
      if (length < 4 || node[at] == END_DEVICE_PATH_TYPE) break;
      if (length == kHardDriveNode && std::memcmp(node + at, path.data(), kHardDriveNode) == 0) {
        whole.assign(node, node + at);
        whole.insert(whole.end(), path.begin(), path.end());
        break;
      }
      at += length;
    }
  }
  m.BootServices()->FreePool(handles);
  return whole.empty() ? path : whole;
}

// Loads option `number` for BootNext. Whatever owns memory lives in here and is gone before the
// image starts: an operating system loader does not come back to unwind it.
EFI_STATUS BootNextLoad(Machine &m, uint16_t number, EFI_HANDLE *image) {
  const std::string call = "BootNext " + Utf16ToUtf8(OptionName(number));
  const std::u16string optionName = OptionName(number);
  std::optional<std::vector<uint8_t>> option = Read(m, optionName.c_str());
  if (!option) {
    Record(m, call, Utf16ToUtf8(optionName) + " not found");
    return EFI_NOT_FOUND;
  }
  std::vector<uint8_t> path = FirstPath(*option);
  if (path.empty()) {
    Record(m, call, Utf16ToUtf8(optionName) + " is no whole load option");
    return EFI_INVALID_PARAMETER;
  }
  path = ExpandShortForm(m, path);
  std::u16string current = u"BootCurrent";
  m.RuntimeServices()->SetVariable(current.data(), &gEfiGlobalVariableGuid,
                                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof number, &number);
  ReadyToBootSignal(m);
  void *kept = m.Keep(path);
  EFI_STATUS s = m.BootServices()->LoadImage(TRUE, m.CoreImageHandle(), static_cast<EFI_DEVICE_PATH_PROTOCOL *>(kept),
                                             nullptr, 0, image);
  if (EFI_ERROR(s)) {
    Record(m, call, Utf16ToUtf8(optionName) + ": LoadImage " + StatusName(s));
    return s;
  }
  // Recorded before the start: an operating system loader does not come back.
  Record(m, call, "starting " + Utf16ToUtf8(optionName));
  return EFI_SUCCESS;
}

EFI_STATUS BootNext(Machine &m, uint16_t number) {
  EFI_HANDLE image = nullptr;
  EFI_STATUS s = BootNextLoad(m, number, &image);
  if (EFI_ERROR(s)) return s;
  s = m.BootServices()->StartImage(image, nullptr, nullptr);
  if (EFI_ERROR(s))
    Record(m, "BootNext " + Utf16ToUtf8(OptionName(number)), Utf16ToUtf8(OptionName(number)) + ": StartImage " + StatusName(s));
  return s;
}

// The option "BootNext" names, deleting the variable as the boot manager does before it tries the
// option; none when the variable is absent or not two bytes.
std::optional<uint16_t> BootNextTaken(Machine &m) {
  std::optional<std::vector<uint8_t>> next = Read(m, u"BootNext");
  if (!next || next->size() != 2) return std::nullopt;
  std::u16string name = u"BootNext";
  m.RuntimeServices()->SetVariable(name.data(), &gEfiGlobalVariableGuid, 0, 0, nullptr);
  return static_cast<uint16_t>((*next)[0] | (*next)[1] << 8);
}

// The fast path's launch through the front end: "BootFlow" 7.
bool FastBootLaunchAsked(Machine &m) {
  const std::optional<Variable> flow = m.GetVariable(u"BootFlow", gBootFlowVariableGuid);
  if (!flow || flow->data.size() != sizeof(uint32_t)) return false;
  uint32_t value;
  std::memcpy(&value, flow->data.data(), sizeof value);
  return value == kBootFlowFrontEndLaunch;
}

EFI_STATUS FastBootLaunch(Machine &m, const FrontEndModel &f) {
  if (f.config.hotkey) {
    Record(m, "fast boot launch", "a hotkey was pressed: back to the boot flow");
    return EFI_ABORTED;
  }
  FAST_BOOT_LAUNCH_PROTOCOL *launch = nullptr;
  if (EFI_ERROR(m.BootServices()->LocateProtocol(&gFastBootLaunchProtocolGuid, nullptr, (void **)&launch)) ||
      launch == nullptr || launch->Launch == nullptr) {
    Record(m, "fast boot launch", "no fast boot launch protocol");
    return EFI_NOT_FOUND;
  }
  FAST_BOOT_POLICY *policy = nullptr;
  if (!EFI_ERROR(m.BootServices()->LocateProtocol(&gFastBootPolicyProtocolGuid, nullptr, (void **)&policy)) &&
      policy != nullptr && policy->UefiBoot == 1) {
    uint16_t number = policy->BootOptionNumber;
    std::u16string current = u"BootCurrent";
    m.RuntimeServices()->SetVariable(current.data(), &gEfiGlobalVariableGuid,
                                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof number,
                                     &number);
  }
  ReadyToBootSignal(m);
  // Recorded before the launch: an operating system loader does not come back.
  Record(m, "fast boot launch", "launching");
  const EFI_STATUS s = launch->Launch();
  Record(m, "fast boot launch", "Launch returned " + StatusName(s));
  return s;
}

EFI_STATUS EFIAPI FrontEndRun(void) {
  Machine &m = *Machine::Current();
  FrontEndModel *f = m.Ext<FrontEndModel *>();
  RunUpdateAgent(m);
  if (FastBootLaunchAsked(m)) return FastBootLaunch(m, *f);
  if (const std::optional<uint16_t> number = BootNextTaken(m)) return BootNext(m, *number);
  uint32_t attributes = 0;
  if (std::optional<std::vector<uint8_t>> ind = Read(m, u"OsIndications", &attributes); ind && ind->size() == 8) {
    uint64_t value;
    std::memcpy(&value, ind->data(), sizeof value);
    if (value & kBootToFirmwareUi) {
      value &= ~kBootToFirmwareUi;
      std::u16string name = u"OsIndications";
      m.RuntimeServices()->SetVariable(name.data(), &gEfiGlobalVariableGuid, attributes, sizeof value, &value);
      Record(m, "OsIndications boot to firmware UI", "entered the firmware UI; " + StatusName(f->config.status));
      return f->config.status;
    }
  }
  Record(m, "", StatusName(f->config.status));
  return f->config.status;
}

}  // namespace

void AddBootFrontEnd(Machine &m, const BootFrontEndConfig &cfg) {
  auto *f = m.Make<FrontEndModel>();
  f->config = cfg;
  f->protocol.Run = FrontEndRun;
  m.Ext<FrontEndModel *>() = f;
  m.Install(&f->handle, gBootFrontEndProtocolGuid, &f->protocol);
}

// ---- Description section "platform.front_end" --------------------------------------------------

namespace {

BootFrontEndConfig ReadFrontEndSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields({"status", "hotkey"});
  BootFrontEndConfig c;
  if (n.Has("status")) c.status = desc::ReadStatus(n.Field("status"));
  c.hotkey = n.BoolOr("hotkey", false);
  return c;
}

void ApplyFrontEndSection(const BootFrontEndConfig &c, Machine &m, const desc::MachineDescription &) {
  AddBootFrontEnd(m, c);
}

[[maybe_unused]] const bool kFrontEndSection = desc::RegisterModelSection<BootFrontEndConfig>(
    "platform.front_end", desc::SectionOrder::kPlatform, ReadFrontEndSection, ApplyFrontEndSection);

}  // namespace

}  // namespace emu
