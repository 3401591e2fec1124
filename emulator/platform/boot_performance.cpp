/*
 * Builds the performance table and its record inside one model object made by the machine, and
 * publishes the record's address on request. A reader goes from the variable to the record and
 * from there to the table, so the model must stay where it is while those addresses are in use. A
 * machine description reaches the same builder through the section functions at the end, while the
 * loader start marker is independent of both.
 */
#include "emulator/platform/boot_performance.h"

#include <cstring>
#include <vector>

#include "emulator/description/section.h"
#include "emulator/machine.h"

namespace emu {

BootPerformanceModel *AddBootPerformanceRecord(Machine &m, const BootPerformanceConfig &cfg) {
  auto *p = m.Make<BootPerformanceModel>();
  p->table.Signature = cfg.signature;
  p->table.Length = sizeof(p->table);
  p->table.BasicBoot.Header.Type = cfg.recordType;
  p->table.BasicBoot.Header.Length = sizeof(p->table.BasicBoot);
  p->table.BasicBoot.Header.Revision = 2;
  // With nullTable the table is still filled in, but the record's link to it is zero.
  p->record.BasicBootTable = cfg.nullTable ? 0 : reinterpret_cast<uint64_t>(&p->table);
  p->record.TscMultiplier = cfg.tscMultiplier;
  p->recordAddress = reinterpret_cast<uint64_t>(&p->record);
  if (cfg.publishVariable) {
    // The variable's data is the eight raw bytes of the address, not a copy of the record.
    std::vector<uint8_t> data(sizeof(p->recordAddress));
    std::memcpy(data.data(), &p->recordAddress, data.size());
    m.SetVariable(u"FPDT_Volatile", gPlatformVariableGuid, cfg.variableAttributes, data);
  }
  return p;
}

// The null handle makes the boot service create a new one, and it is not passed back to the
// caller.
EFI_STATUS SignalLoaderStart(Machine &m) {
  EFI_HANDLE handle = nullptr;
  return m.BootServices()->InstallProtocolInterface(&handle, &gLoaderStartMarkerProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    nullptr);
}

// ---- Description section "platform.boot_performance" ---------------------------------------------

namespace {

BootPerformanceConfig ReadBootPerformanceSection(const desc::Node &n, const desc::MachineDescription &) {
  // The other configuration fields keep their defaults here and can be changed only by code that
  // calls AddBootPerformanceRecord itself.
  n.OnlyFields({"tsc_multiplier", "publish_variable"});
  BootPerformanceConfig c;
  c.tscMultiplier = n.UintOr("tsc_multiplier", c.tscMultiplier);
  c.publishVariable = n.BoolOr("publish_variable", c.publishVariable);
  return c;
}

void ApplyBootPerformanceSection(const BootPerformanceConfig &c, Machine &m, const desc::MachineDescription &) {
  AddBootPerformanceRecord(m, c);
}

[[maybe_unused]] const bool kBootPerformanceSection = desc::RegisterModelSection<BootPerformanceConfig>(
    "platform.boot_performance", desc::SectionOrder::kPlatform, ReadBootPerformanceSection,
    ApplyBootPerformanceSection);

}  // namespace

}  // namespace emu
