/*
 * Publishes a fast boot policy record to firmware and, if configured, a set of hooks that count
 * and log their calls. A description section or a direct caller supplies the config;
 * AddFastBootPolicy checks it, fills the record and installs it, and Dispatch refills it when the
 * run starts, adding what the previous boot left in variables. The model owns the buffers the
 * record points into, so they must stay unchanged while firmware may read them. The hooks receive
 * no interface pointer and reach the model through the current machine's slot.
 */
#include "emulator/platform/fast_boot_policy.h"

#include <cstring>
#include <stdexcept>

#include "emulator/core/device_path.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/platform_state_query.h"
#include "uefi/vendor_guids.h"

namespace emu {
namespace {

// Per-machine extension; a null model means that no policy driver was added.
struct FastBootPolicySlot {
  FastBootPolicyModel *model = nullptr;
};

// Of these bytes the code here reads 0 and 1 (option number), bit 0 of byte 2 (UEFI or legacy) and
// 11 and 12 (legacy description checksum).
constexpr size_t kLastBootSize = 38;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

VOID EFIAPI Hook1() {
  Call call(TraceKind::kProtocol, "FastBootHook.Hook1", "");
  RecordPlatformCall(M(), "fast_boot", "Hook1", "", "");
}
VOID EFIAPI BeforeLaunch() {
  Call call(TraceKind::kProtocol, "FastBootHook.BeforeLaunch", "");
  RecordPlatformCall(M(), "fast_boot", "BeforeLaunch", "", "");
  // The lookup is checked because the slot can be empty; the call is recorded either way.
  if (FastBootPolicyModel *p = FindFastBootPolicy(M())) p->beforeLaunchCalls++;
}
VOID EFIAPI AtHandover() {
  Call call(TraceKind::kProtocol, "FastBootHook.AtHandover", "");
  RecordPlatformCall(M(), "fast_boot", "AtHandover", "", "");
  if (FastBootPolicyModel *p = FindFastBootPolicy(M())) p->atHandoverCalls++;
}

// The configured policy, without a last-boot record.
void PolicyFill(FastBootPolicyModel &p) {
  FAST_BOOT_POLICY &r = *p.record;
  // Clears what an earlier fill or the firmware left, including the last-boot fields, which
  // Dispatch sets again only for a usable record.
  std::memset(&r, 0, sizeof r);
  const FastBootPolicyConfig &c = p.config;
  r.FastBootEnable = c.enable;
  r.S4ResumeAllowed = c.s4ResumeAllowed;
  // The record stores the opposite sense of the config flag.
  r.S4RuleDisabled = !c.s4Rule;
  r.CheckBootOrder = c.checkBootOrder;
  r.CheckLegacyDescription = c.checkLegacyDescription;
  r.StorageConnectMode = c.storage;
  r.ConnectVideoUefi = c.videoUefi;
  r.UsbSupportMode = c.usbMode;
  // The list is flattened into bytes, and its address is taken only after the last insert, since
  // growing the vector can move it. An empty list gives a null pointer.
  p.partialList.clear();
  for (const DeviceListEntry &e : c.usbPartialDevices) p.partialList.insert(p.partialList.end(), e.begin(), e.end());
  r.UsbPartialDeviceList = p.partialList.empty() ? nullptr : p.partialList.data();
  // The count is in entries, not bytes: two 16-byte devices give 2 with 32 bytes behind the
  // pointer. The narrowing holds because AddFastBootPolicy limits the list to 255.
  r.UsbPartialDeviceCount = static_cast<UINT8>(c.usbPartialDevices.size());
  r.ConnectPs2 = c.ps2;
  r.ConnectSerial = c.serial;
  r.ConnectNetworkRecursive = c.networkRecursive;
  r.ConnectNvme = c.nvme;
  r.ConnectUfs = c.ufs;
  p.skipTable.clear();
  for (const auto &pair : c.skipClasses) p.skipTable.insert(p.skipTable.end(), {pair.first, pair.second});
  r.SkipClassTable = p.skipTable.empty() ? nullptr : p.skipTable.data();
  // This size is in bytes, two for each pair, so three skipped classes give 6.
  r.SkipClassTableSize = p.skipTable.size();
  r.LaunchDirect = c.launchDirect;
}

// At dispatch: the policy, then the last boot the variables record.
void Dispatch(FastBootPolicyModel &p) {
  Machine &m = *p.machine;
  // The platform's state is what the last boot left, before this driver arms "LastBootFailed".
  PlatformStateQueryTakeState(m);
  // Filled a second time so that changes to the model's config after AddFastBootPolicy take
  // effect, and so that the record starts without last-boot data.
  PolicyFill(p);
  FAST_BOOT_POLICY &r = *p.record;
  auto lastBoot = m.GetVariable(u"LastBoot", gFastBootVariableGuid);
  auto option = m.GetVariable(u"FastBootOption", gFastBootVariableGuid);
  p.recordUsable = false;
  p.recordProblem.clear();
  // With neither variable stored there is simply no previous record: recordUsable stays false and
  // recordProblem stays empty.
  if (!lastBoot && !option) return;
  // A single missing variable is passed as an empty vector, which the check reports as a problem.
  p.recordProblem = FastBootRecordProblem(lastBoot ? lastBoot->data : std::vector<uint8_t>{},
                                          option ? option->data : std::vector<uint8_t>{});
  if (!p.recordProblem.empty()) return;
  p.recordUsable = true;
  // Keeps the whole variable, because LastBootDevicePath points into this copy and the local one
  // ends with the function. For a UEFI record the length and optional data still follow the path.
  p.lastPath = option->data;
  r.LastBootRecordValid = 1;
  r.UefiBoot = (lastBoot->data[2] & 1) != 0 ? 1 : 0;
  // On this little-endian layout, LastBoot bytes 03 00 01 give option number 3 and, from bit 0 of
  // the third byte, a UEFI boot.
  std::memcpy(&r.BootOptionNumber, lastBoot->data.data(), 2);
  std::memcpy(&r.LegacyDescriptionChecksum, lastBoot->data.data() + 11, 2);
  r.LastBootDevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.lastPath.data());
  // The launch clears it; a boot that never gets there leaves it for the next boot to see.
  m.SetVariable(u"LastBootFailed", gFastBootVariableGuid, kNvBsRt, {1, 0, 0, 0});
}

}  // namespace

// The checks run in order, each making the next one's reads valid: the fixed size of LastBoot
// allows reading byte 2, and a non-empty option allows walking its path.
std::string FastBootRecordProblem(const std::vector<uint8_t> &lastBoot, const std::vector<uint8_t> &option) {
  if (lastBoot.size() != kLastBootSize) return "\"LastBoot\" is not 38 bytes";
  if (option.empty()) return "no \"FastBootOption\"";
  const size_t pathSize = DpSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(option.data()), option.size());
  if (pathSize == 0) return "\"FastBootOption\" does not begin with a well-formed device path";
  const bool uefi = (lastBoot[2] & 1) != 0;
  if (!uefi) return pathSize == option.size() ? "" : "a legacy \"FastBootOption\" holds more than its path";
  // Ensures that the four length bytes exist before they are copied out.
  if (option.size() - pathSize < 4) return "\"FastBootOption\" lacks the optional data length";
  uint32_t length = 0;
  std::memcpy(&length, option.data() + pathSize, 4);
  // The length must cover the rest exactly: a 42-byte option with a 30-byte path has 42 - 30 - 4 =
  // 8 bytes of data, so any other stored value is refused.
  if (length != option.size() - pathSize - 4) return "the optional data length of \"FastBootOption\" is wrong";
  return "";
}

FastBootPolicyModel *AddFastBootPolicy(Machine &m, FastBootPolicyConfig cfg) {
  auto &slot = m.Ext<FastBootPolicySlot>();
  if (slot.model != nullptr) throw std::logic_error("a machine has one fast boot policy driver");
  // Checked here as well as in the section reader, because direct callers can pass any byte.
  if (cfg.usbMode > FAST_BOOT_USB_PARTIAL) throw std::invalid_argument("USB support mode is 0, 1 or 2");
  if (cfg.usbPartialDevices.size() > 255) throw std::invalid_argument("at most 255 partial USB devices");
  auto *p = m.Make<FastBootPolicyModel>();
  p->machine = &m;
  p->config = std::move(cfg);
  p->record = m.Make<FAST_BOOT_POLICY>();
  slot.model = p;
  // Fills the record before it is installed, so a reader that comes before dispatch finds the
  // configured policy.
  PolicyFill(*p);
  m.OnBeforeRun([p] { Dispatch(*p); });
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(m.Install(&handle, gFastBootPolicyProtocolGuid, p->record)))
    throw std::runtime_error("installing the fast boot policy failed");
  if (p->config.hooks) {
    p->hooks.Hook1 = Hook1;
    p->hooks.BeforeLaunch = BeforeLaunch;
    p->hooks.AtHandover = AtHandover;
    // A null handle again, so the hooks go on a new handle of their own and not on the policy's.
    EFI_HANDLE hooks = nullptr;
    if (EFI_ERROR(m.Install(&hooks, gFastBootHookProtocolGuid, &p->hooks)))
      throw std::runtime_error("installing the fast boot hooks failed");
  }
  return p;
}

FastBootPolicyModel *FindFastBootPolicy(Machine &m) { return m.Ext<FastBootPolicySlot>().model; }

// ---- Description section "platform.fast_boot" --------------------------------------------------

namespace desc {
namespace {

FastBootPolicyConfig ReadFastBootSection(const Node &n, const MachineDescription &) {
  n.OnlyFields({"enable", "usb", "usb_partial_devices", "ps2", "serial", "video", "storage", "check_boot_order",
                "check_legacy_description", "network_recursive", "nvme", "ufs", "skip_classes", "launch", "s4_rule",
                "s4_resume_allowed", "hooks"});
  // Starts from the struct's defaults; a field left out of the section keeps its default.
  FastBootPolicyConfig c;
  c.enable = n.BoolOr("enable", c.enable);
  if (n.Has("usb"))
    c.usbMode = Choose<uint8_t>(n.Field("usb"),
                                {{"none", FAST_BOOT_USB_NONE}, {"full", FAST_BOOT_USB_FULL}, {"partial", FAST_BOOT_USB_PARTIAL}},
                                "USB support mode");
  if (n.Has("usb_partial_devices")) {
    const std::vector<Node> items = n.Field("usb_partial_devices").Items();
    if (items.size() > 255) n.Field("usb_partial_devices").Fail("at most 255 entries");
    for (const Node &e : items) {
      std::vector<uint8_t> bytes = e.Hex();
      // The length is checked before the copy because the entry is a fixed array that a longer
      // string would overrun.
      if (bytes.size() != DEVICE_CONNECTION_LIST_ENTRY_SIZE) e.Fail("an entry is 16 bytes in hexadecimal");
      DeviceListEntry entry;
      std::copy(bytes.begin(), bytes.end(), entry.begin());
      c.usbPartialDevices.push_back(entry);
    }
  }
  c.ps2 = n.BoolOr("ps2", c.ps2);
  c.serial = n.BoolOr("serial", c.serial);
  if (n.Has("video"))
    c.videoUefi = Choose<bool>(n.Field("video"), {{"uefi", true}, {"by-last-boot", false}}, "video connection");
  if (n.Has("storage"))
    c.storage = Choose<uint8_t>(n.Field("storage"),
                                {{"last-device", FAST_BOOT_STORAGE_LAST_DEVICE},
                                 {"all", FAST_BOOT_STORAGE_ALL},
                                 {"none", FAST_BOOT_STORAGE_NONE}},
                                "storage connection mode");
  c.checkBootOrder = n.BoolOr("check_boot_order", c.checkBootOrder);
  c.checkLegacyDescription = n.BoolOr("check_legacy_description", c.checkLegacyDescription);
  c.networkRecursive = n.BoolOr("network_recursive", c.networkRecursive);
  c.nvme = n.BoolOr("nvme", c.nvme);
  c.ufs = n.BoolOr("ufs", c.ufs);
  if (n.Has("skip_classes"))
    for (const Node &e : n.Field("skip_classes").Items()) {
      e.OnlyFields({"class", "sub_class"});
      const uint8_t base = (uint8_t)e.Field("class").Uint(0xFF);
      // A missing sub_class becomes 0xFF, which matches any subclass.
      const uint8_t sub = e.Has("sub_class") ? (uint8_t)e.Field("sub_class").Uint(0xFF) : 0xFF;
      c.skipClasses.push_back({base, sub});
    }
  if (n.Has("launch"))
    c.launchDirect = Choose<bool>(n.Field("launch"), {{"front-end", false}, {"direct", true}}, "launch");
  c.s4Rule = n.BoolOr("s4_rule", c.s4Rule);
  c.s4ResumeAllowed = n.BoolOr("s4_resume_allowed", c.s4ResumeAllowed);
  c.hooks = n.BoolOr("hooks", c.hooks);
  return c;
}

void ApplyFastBootSection(const FastBootPolicyConfig &c, Machine &m, const MachineDescription &) {
  AddFastBootPolicy(m, c);
}

// The initializer registers the section during static initialization; the bool exists only to make
// that happen.
[[maybe_unused]] const bool kFastBootSection = RegisterModelSection<FastBootPolicyConfig>(
    "platform.fast_boot", SectionOrder::kPlatform, ReadFastBootSection, ApplyFastBootSection);

}  // namespace
}  // namespace desc

}  // namespace emu
