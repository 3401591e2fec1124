// Description section "faults": faults injected into the machine's own models, so that a boot
// can be tried against a store that is nearly full or disks that fail. Each fault is carried out
// by its model (the variable store, the block devices); a refused disk request is recorded in
// the trace as FaultInjected.
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/core/variables.h"
#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "emulator/storage/block_device.h"

namespace emu::desc {

namespace {

struct FaultsDesc {
  std::optional<uint64_t> variableStoreFree;
  std::vector<std::pair<DevicePath, DiskFaults>> disks;  // by the disk's path, in the order given
};

constexpr uint64_t kMaxBytes = 1ull << 30;

// The disk a fault names: the `path` of one of the description's disks.
DiskFaults &DiskNamed(const Node &n, const MachineDescription &d, FaultsDesc &f) {
  const DevicePath path = ReadDevicePath(n);
  bool known = false;
  if (const auto *disks = d.Value<std::vector<DiskDesc>>("disks"))
    for (const DiskDesc &disk : *disks) known = known || disk.path == path;
  if (!known) n.Fail("no disk of the machine has the path " + DpText(path));
  for (auto &[p, faults] : f.disks)
    if (p == path) return faults;
  f.disks.emplace_back(path, DiskFaults{});
  return f.disks.back().second;
}

FaultsDesc ReadFaults(const Node &n, const MachineDescription &d) {
  n.OnlyFields({"variable_store_free", "disk_read_errors", "disk_stops_answering"});
  FaultsDesc f;
  if (n.Has("variable_store_free")) f.variableStoreFree = ReadByteSize(n.Field("variable_store_free"), kMaxBytes);
  if (n.Has("disk_read_errors")) {
    for (const Node &e : n.Field("disk_read_errors").Items()) {
      e.OnlyFields({"disk", "first_lba", "blocks", "status"});
      DiskReadError r;
      r.firstLba = e.Field("first_lba").Uint();
      r.blocks = e.UintOr("blocks", 1);
      if (r.blocks == 0) e.Field("blocks").Fail("a range of no blocks");
      if (r.firstLba + r.blocks < r.firstLba) e.Field("blocks").Fail("the range runs past the last possible block");
      if (e.Has("status")) r.status = ReadStatus(e.Field("status"));
      if (r.status == EFI_SUCCESS) e.Field("status").Fail("a read error needs an error status");
      DiskNamed(e.Field("disk"), d, f).readErrors.push_back(r);
    }
  }
  if (n.Has("disk_stops_answering")) {
    for (const Node &e : n.Field("disk_stops_answering").Items()) {
      e.OnlyFields({"disk", "after_reads"});
      const uint64_t reads = e.Field("after_reads").Uint();
      DiskFaults &faults = DiskNamed(e.Field("disk"), d, f);
      if (faults.answeredReads) e.Field("disk").Fail("the disk stops answering once already");
      faults.answeredReads = reads;
    }
  }
  return f;
}

void ApplyFaults(const FaultsDesc &f, Machine &m, const MachineDescription &) {
  for (const auto &[path, faults] : f.disks)
    for (DiskDevice *disk : Disks(m))
      if (disk->config.path == path) disk->faults = faults;
  // After the variable directory is read: the room left is counted from what the store then holds.
  if (f.variableStoreFree) m.OnBeforeRun([&m, free = *f.variableStoreFree] { m.Variables().LeaveFree(free); });
}

// After the disks: a disk fault names one of them.
[[maybe_unused]] const bool kFaultsSection =
    RegisterModelSection<FaultsDesc>("faults", SectionOrder::kPlatform, ReadFaults, ApplyFaults);

}  // namespace

}  // namespace emu::desc
