#include "emulator/platform/bios_guard.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "emulator/description/section.h"
#include "emulator/host/hw_bus.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/platform_calls.h"

namespace emu {
namespace {

constexpr uint64_t kOfferedBit = 1ull << 35;
constexpr uint32_t kConfigMsr = 0x110;
constexpr uint64_t kEnabledBit = 1ull << 1;
constexpr uint16_t kSmiCommandPort = 0xB2;

struct BiosGuardSlot {
  BiosGuardModel *model = nullptr;
};

struct TriggerPort : PortDevice {
  TriggerPort(Machine &m, BiosGuardModel *g) : machine(m), guard(g) {}
  uint64_t Read(uint16_t, uint32_t width) override { return width >= 8 ? ~0ull : (1ull << (8 * width)) - 1; }
  void Write(uint16_t, uint32_t width, uint64_t value) override {
    guard->triggers.push_back({value, width, CurrentStep(machine)});
  }
  Machine &machine;
  BiosGuardModel *guard;
};

}  // namespace

BiosGuardModel *AddBiosGuard(Machine &m, const BiosGuardConfig &cfg) {
  BiosGuardSlot &slot = m.Ext<BiosGuardSlot>();
  if (slot.model != nullptr) throw std::invalid_argument("the machine has BIOS Guard already");
  if (cfg.enabled && !cfg.supported) throw std::invalid_argument("BIOS Guard is on only where the processor offers it");
  if (cfg.memoryMiB > 255) throw std::invalid_argument("BIOS Guard memory is at most 255 MiB");
  if (cfg.triggerPort == kSmiCommandPort) throw std::invalid_argument("port 0xB2 is the SMI command port");

  auto *g = m.Make<BiosGuardModel>();
  g->config = cfg;
  slot.model = g;
  if (!cfg.supported) return g;
  m.Hw().SetMsr(kPlatformInfoMsr, m.Hw().Msr(kPlatformInfoMsr).value_or(kPlatformInfoDefault) | kOfferedBit);
  m.Hw().SetMsr(kConfigMsr, cfg.enabled ? kEnabledBit : 0);
  if (!cfg.enabled) return g;

  uint64_t base = 0;
  if (cfg.memoryMiB != 0 &&
      m.Mem().ReservePages(EfiReservedMemoryType, UINTN(cfg.memoryMiB) << 8, &base, 0xFFFFFFFFull) != EFI_SUCCESS)
    throw std::invalid_argument("the machine's memory cannot hold " + std::to_string(cfg.memoryMiB) +
                                " MiB of BIOS Guard memory");
  g->info.MemoryBase = base;
  g->info.MemorySizeMiB = uint8_t(cfg.memoryMiB);
  g->info.TriggerPort = cfg.triggerPort;
  g->protocol.Info = &g->info;
  m.Hw().MapPorts(cfg.triggerPort, 1, std::make_shared<TriggerPort>(m, g));
  if (SpiFlashModel *flash = FindSpiFlash(m)) flash->biosWriteProtected = true;
  m.Install(&g->handle, gBiosGuardInfoProtocolGuid, &g->protocol);
  return g;
}

BiosGuardModel *FindBiosGuard(Machine &m) { return m.Ext<BiosGuardSlot>().model; }

// ---- Description section "bios_guard" ----------------------------------------------------------

namespace desc {
namespace {

BiosGuardConfig ReadBiosGuardSection(const Node &n, const MachineDescription &) {
  if (!n.IsObject()) n.Fail("\"bios_guard\" is an object");
  n.OnlyFields({"supported", "enabled", "memory", "trigger_port"});
  BiosGuardConfig c;
  c.supported = n.BoolOr("supported", true);
  c.enabled = n.BoolOr("enabled", c.supported);
  if (c.enabled && !c.supported) n.Field("enabled").Fail("BIOS Guard is on only where the processor offers it");
  c.memoryMiB = uint32_t(n.UintOr("memory", c.memoryMiB, 255));
  c.triggerPort = uint16_t(n.UintOr("trigger_port", c.triggerPort, 0xFFFF));
  if (c.triggerPort == 0xB2) n.Field("trigger_port").Fail("port 0xB2 is the SMI command port");
  return c;
}

void ApplyBiosGuardSection(const BiosGuardConfig &c, Machine &m, const MachineDescription &) { AddBiosGuard(m, c); }

// After "msrs" and "spi_flash": it adds its bit to MSR 0xCE and protects the flash.
[[maybe_unused]] const bool kBiosGuardSection = RegisterModelSection<BiosGuardConfig>(
    "bios_guard", SectionOrder::kPlatform, ReadBiosGuardSection, ApplyBiosGuardSection);

}  // namespace
}  // namespace desc

}  // namespace emu
