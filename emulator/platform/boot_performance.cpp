#include "emulator/platform/boot_performance.h"

#include <cstring>
#include <vector>

#include "emulator/machine.h"

namespace emu {

BootPerformanceModel *AddBootPerformanceRecord(Machine &m, const BootPerformanceConfig &cfg) {
  auto *p = m.Make<BootPerformanceModel>();
  p->table.Signature = cfg.signature;
  p->table.Length = sizeof(p->table);
  p->table.BasicBoot.Header.Type = cfg.recordType;
  p->table.BasicBoot.Header.Length = sizeof(p->table.BasicBoot);
  p->table.BasicBoot.Header.Revision = 2;
  p->record.BasicBootTable = cfg.nullTable ? 0 : reinterpret_cast<uint64_t>(&p->table);
  p->record.TscMultiplier = cfg.tscMultiplier;
  p->recordAddress = reinterpret_cast<uint64_t>(&p->record);
  if (cfg.publishVariable) {
    std::vector<uint8_t> data(sizeof(p->recordAddress));
    std::memcpy(data.data(), &p->recordAddress, data.size());
    m.SetVariable(u"FPDT_Volatile", gPlatformVariableGuid, cfg.variableAttributes, data);
  }
  return p;
}

EFI_STATUS SignalLoaderStart(Machine &m) {
  EFI_HANDLE handle = nullptr;
  return m.BootServices()->InstallProtocolInterface(&handle, &gLoaderStartMarkerProtocolGuid, EFI_NATIVE_INTERFACE,
                                                    nullptr);
}

}  // namespace emu
