// Outstanding allocations split into retained (something still points at them) and leaks
// (nothing does), over the roots a leak checker of firmware scans.
#include <gtest/gtest.h>
#include <map>

#include "emulator/core/reachability.h"
#include "emulator/machine.h"

namespace emu {
namespace {

void *gKept;  // a driver global of the test image

TEST(Reachability, AllocationsAreRetainedOnlyWhileSomethingPointsAtThem) {
  Machine m;
  EFI_HANDLE driver = m.AddTestImage("Driver");
  m.ImageOf(driver)->nativeData = {{&gKept, sizeof gKept}};
  EFI_GUID guid = {0x1b2c3d4e, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};
  uint64_t dropped = 0, kept = 0, inner = 0, chainHead = 0, chainTail = 0, interface = 0;
  m.RunOnFirmwareStack([&] {
    EFI_BOOT_SERVICES *bs = m.BootServices();
    auto allocate = [&](size_t size, uint64_t *index) {
      void *p = nullptr;
      EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, size, &p), EFI_SUCCESS);
      *index = m.Mem().RequestCount();
      return static_cast<void **>(p);
    };
    allocate(24, &dropped);  // its only pointer is dropped here
    void **outer = allocate(32, &kept);
    gKept = outer;
    outer[1] = reinterpret_cast<uint8_t *>(allocate(40, &inner)) + 8;  // kept only inside `outer`, as an interior pointer
    void **head = allocate(16, &chainHead);  // lost, and what only it pointed at with it
    head[0] = allocate(16, &chainTail);
    void *iface = allocate(48, &interface);
    EFI_HANDLE h = nullptr;
    EXPECT_EQ(bs->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
  });
  const OutstandingSplit split = SplitOutstanding(m);
  std::map<uint64_t, std::string> retained;
  for (const RetainedAllocation &r : split.retained) retained[r.allocation.index] = r.by;
  std::vector<uint64_t> leaks;
  for (const AllocationRecord &a : split.leaks) leaks.push_back(a.index);

  EXPECT_EQ(leaks, (std::vector<uint64_t>{dropped, chainHead, chainTail}));
  EXPECT_EQ(retained[kept], "Driver data");
  EXPECT_EQ(retained[inner], "pool#" + std::to_string(kept));
  EXPECT_EQ(retained[interface].rfind("protocol ", 0), 0u) << retained[interface];
  gKept = nullptr;
}

}  // namespace
}  // namespace emu
