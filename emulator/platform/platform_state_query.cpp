/*
 * Answers firmware's questions about a remote console and about changes since the previous boot.
 * Before the run, RunStart reads the failure variable, writes the hardware down as text, compares
 * that with the text the previous boot stored, and stores the new one. The protocol members answer
 * from these results and the configuration, and each call is traced and recorded. The state is
 * taken once per machine, because taking it replaces the stored signature;
 * PlatformStateQueryTakeState lets another driver have it taken earlier.
 */
#include "emulator/platform/platform_state_query.h"

#include <cstring>
#include <stdexcept>

#include "emulator/core/device_path.h"
#include "emulator/machine.h"
#include "emulator/core/services_internal.h"
#include "emulator/description/section.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/storage/block_device.h"
#include "emulator/usb/usb.h"
#include "uefi/protocol/block_io.h"
#include "uefi/vendor_guids.h"

namespace emu {

// A changed value would hide signatures stored under the old one, and the next boot would then
// report no hardware change.
const EFI_GUID gPlatformStateSignatureGuid = {0x6C1D9A37, 0x52E4, 0x4F0B, {0x9E, 0x18, 0x3A, 0x7D, 0x25, 0xC4, 0x81, 0x6F}};

namespace {

struct PlatformStateQuerySlot {
  PlatformStateQueryModel *model = nullptr;
};

// Non-volatile, so that the signature is still there for the next boot to compare.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

BOOLEAN EFIAPI Member1(EFI_DEVICE_PATH_PROTOCOL **Path) {
  Call call(TraceKind::kProtocol, "PlatformStateQuery.Member1", M().Sym(Path));
  PlatformStateQueryModel *q = FindPlatformStateQuery(M());
  const bool remote = q != nullptr && !q->config.remoteConsole.empty() && Path != nullptr;
  // The path handed out points into the model's configuration and is no pool copy for the caller
  // to free. Without a console the output is set to NULL; with a NULL Path nothing is written and
  // the answer is FALSE.
  if (Path != nullptr)
    *Path = remote ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(q->config.remoteConsole.data()) : nullptr;
  call.Ret(EFI_SUCCESS, remote ? "TRUE" : "FALSE");
  RecordPlatformCall(M(), "platform_state_query", "Member1", remote ? DpText(q->config.remoteConsole) : "",
                     remote ? "TRUE" : "FALSE");
  return remote;
}

// Reads only the flags RunStart left, so the answer stays the same through the run; before the
// state is taken both are false and the answer is FALSE.
BOOLEAN EFIAPI ConfigurationChanged() {
  Call call(TraceKind::kProtocol, "PlatformStateQuery.ConfigurationChanged", "");
  PlatformStateQueryModel *q = FindPlatformStateQuery(M());
  const bool changed = q != nullptr && (q->lastBootFailed || q->hardwareChanged);
  call.Ret(EFI_SUCCESS, changed ? "TRUE" : "FALSE");
  RecordPlatformCall(M(), "platform_state_query", "ConfigurationChanged", "", changed ? "TRUE" : "FALSE");
  return changed;
}

BOOLEAN EFIAPI Member10() {
  Call call(TraceKind::kProtocol, "PlatformStateQuery.Member10", "");
  PlatformStateQueryModel *q = FindPlatformStateQuery(M());
  // A remote console path is enough even when member10 is false, which keeps this answer in line
  // with Member1.
  const bool answer = q != nullptr && (q->config.member10 || !q->config.remoteConsole.empty());
  call.Ret(EFI_SUCCESS, answer ? "TRUE" : "FALSE");
  RecordPlatformCall(M(), "platform_state_query", "Member10", "", answer ? "TRUE" : "FALSE");
  return answer;
}

// The devices on the USB ports of a controller (a hub's before those behind it): route, ids,
// interface and, for a stick, its medium's size.
void UsbDevicesOf(const std::vector<UsbDeviceConfig> &devices, const std::string &route, std::string &out) {
  char line[128];
  for (const UsbDeviceConfig &d : devices) {
    const std::string at = route + "." + std::to_string(d.port);
    std::snprintf(line, sizeof line, " %04x:%04x %02x/%02x/%02x %llu\n", d.vendorId, d.productId, d.interfaceClass,
                  d.interfaceSubClass, d.interfaceProtocol,
                  d.disk != nullptr ? (unsigned long long)d.disk->imageBytes : 0ull);
    out += "usb" + at + line;
    UsbDevicesOf(d.downstream, at, out);
  }
}

// What the platform driver sees of the hardware: every PCI function's identity and class, each
// whole disk's path, identity and size, and the devices on the USB ports.
std::string HardwareNow(Machine &m) {
  std::string out;
  char line[96];
  // The fixed scan order gives the same functions the same text on each boot.
  for (int bus = 0; bus < 256; bus++)
    for (int dev = 0; dev < 32; dev++)
      for (int fn = 0; fn < 8; fn++) {
        const PciFunction *f = m.Hw().FindPci((uint8_t)bus, (uint8_t)dev, (uint8_t)fn);
        if (f == nullptr) continue;
        uint32_t id = 0, cls = 0;
        // The dword at offset 0 holds the vendor ID in its low half and the device ID in its high
        // half: vendor 0x1234, device 0x5678 prints as 56781234. The dword at offset 8 has the
        // revision in its low byte below the class code, so a new revision also counts as a
        // change.
        std::memcpy(&id, f->config.data(), 4);
        std::memcpy(&cls, f->config.data() + 8, 4);
        std::snprintf(line, sizeof line, "pci %02x:%02x.%x %08x %08x\n", bus, dev, fn, id, cls);
        out += line;
      }
  for (const auto &h : m.Handles().All()) {
    if (!h->live) continue;
    ProtocolEntry *io = h->Find(gEfiBlockIoProtocolGuid);
    auto *blockIo = io ? static_cast<EFI_BLOCK_IO_PROTOCOL *>(io->iface) : nullptr;
    // Partitions are left out: they describe a disk's contents, and repartitioning is no hardware
    // change.
    if (blockIo == nullptr || blockIo->Media == nullptr || blockIo->Media->LogicalPartition) continue;
    ProtocolEntry *dp = h->Find(gEfiDevicePathProtocolGuid);
    auto *path = dp ? static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(dp->iface) : nullptr;
    std::snprintf(line, sizeof line, " %u %llu %u\n", blockIo->Media->MediaId,
                  (unsigned long long)blockIo->Media->LastBlock, blockIo->Media->BlockSize);
    // The path is joined as a string because its length has no bound that would suit the line
    // buffer. Disks appear in handle order, and only those with handles by now.
    out += "disk " + (path ? DpText(path) : std::string("(no path)")) + line;
  }
  for (const auto &hc : m.Ext<UsbDrivers>().controllers) {
    std::snprintf(line, sizeof line, " %02x:%02x.%x", hc->config.bus, hc->config.device, hc->config.function);
    UsbDevicesOf(hc->config.devices, line, out);
  }
  return out;
}

void RunStart(PlatformStateQueryModel &q) {
  Machine &m = *q.machine;
  // A second pass would compare the signature with the one just stored and lose a detected change.
  // It does occur: the callback before the run can follow an earlier PlatformStateQueryTakeState.
  if (q.stateTaken) return;
  q.stateTaken = true;
  auto failed = m.GetVariable(u"LastBootFailed", gFastBootVariableGuid);
  q.lastBootFailed = false;
  if (failed)
    for (uint8_t b : failed->data) q.lastBootFailed = q.lastBootFailed || b != 0;
  q.hardware = HardwareNow(m);
  std::vector<uint8_t> now(q.hardware.begin(), q.hardware.end());
  auto before = m.GetVariable(u"HardwareSignature", gPlatformStateSignatureGuid);
  // Without a stored signature, as on a first boot, there is nothing to compare and no change is
  // reported. The comparison must come before the write below.
  q.hardwareChanged = before.has_value() && before->data != now;
  m.SetVariable(u"HardwareSignature", gPlatformStateSignatureGuid, kNvBsRt, now);
}

}  // namespace

PlatformStateQueryModel *AddPlatformStateQuery(Machine &m, PlatformStateQueryConfig cfg) {
  auto &slot = m.Ext<PlatformStateQuerySlot>();
  // A second service would take over the slot through which the members find their model.
  if (slot.model != nullptr) throw std::logic_error("a machine has one platform state query service");
  auto *q = m.Make<PlatformStateQueryModel>();
  q->machine = &m;
  q->config = cfg;
  q->protocol.Member1 = Member1;
  q->protocol.ConfigurationChanged = ConfigurationChanged;
  q->protocol.Member10 = Member10;
  slot.model = q;
  m.OnBeforeRun([q] { RunStart(*q); });
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(m.Install(&handle, gPlatformStateQueryProtocolGuid, &q->protocol)))
    throw std::runtime_error("installing the platform state query failed");
  return q;
}

PlatformStateQueryModel *FindPlatformStateQuery(Machine &m) { return m.Ext<PlatformStateQuerySlot>().model; }

void PlatformStateQueryTakeState(Machine &m) {
  if (PlatformStateQueryModel *q = FindPlatformStateQuery(m)) RunStart(*q);
}

// ---- Description section "platform.platform_state_query" ----------------------------------------

namespace desc {
namespace {

PlatformStateQueryConfig ReadStateQuerySection(const Node &n, const MachineDescription &) {
  n.OnlyFields({"member10", "remote_console"});
  PlatformStateQueryConfig c;
  c.member10 = n.BoolOr("member10", c.member10);
  // Without this field the path stays empty, which Member1 answers with FALSE.
  if (n.Has("remote_console")) c.remoteConsole = ReadDevicePath(n.Field("remote_console"));
  return c;
}

void ApplyStateQuerySection(const PlatformStateQueryConfig &c, Machine &m, const MachineDescription &) {
  AddPlatformStateQuery(m, c);
}

// The constant exists for its initializer, which registers the section during static
// initialization.
[[maybe_unused]] const bool kStateQuerySection = RegisterModelSection<PlatformStateQueryConfig>(
    "platform.platform_state_query", SectionOrder::kPlatform, ReadStateQuerySection, ApplyStateQuerySection);

}  // namespace
}  // namespace desc

}  // namespace emu
