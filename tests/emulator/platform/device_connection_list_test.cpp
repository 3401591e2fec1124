// The device connection list service: its members and the calls it records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/device_connection_list.h"

namespace {

using emu::DevicePath;
using emu::Dp;

// Exercises the emulated device connection list through the protocol pointer that LocateProtocol
// returns, as firmware would, and compares the answers with the configuration and with the model's
// own records. The steps depend on each other: the count read first sizes the next read, and the
// replacement changes what later reads return.
TEST(DeviceConnectionList, CountsPlatformCallAndTheDeviceList) {
  emu::Machine m;
  emu::DeviceConnectionListConfig cfg;
  cfg.counts.Count0 = 2;
  cfg.counts.Count3 = 5;
  cfg.list = {emu::DeviceListEntry{1}, emu::DeviceListEntry{2}};
  int calls = 0;
  emu::DeviceConnectionListModel *d = emu::AddDeviceConnectionList(m, cfg);
  d->onBeforeEnumeration = [&] { calls++; };
  // A machine holds one such service, so a second registration throws even with an empty
  // configuration.
  EXPECT_THROW(emu::AddDeviceConnectionList(m, {}), std::logic_error);

  VOID *iface = nullptr;
  ASSERT_EQ(m.BootServices()->LocateProtocol(&gDeviceConnectionListProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  auto *p = static_cast<DEVICE_CONNECTION_LIST_PROTOCOL *>(iface);
  DEVICE_CONNECTION_COUNTS counts{};
  EXPECT_EQ(p->CountsGet(p, &counts), EFI_SUCCESS);
  EXPECT_EQ(counts.Count0, 2);
  EXPECT_EQ(counts.Count3, 5);
  EXPECT_EQ(p->CountsGet(p, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->BeforeEnumeration(), EFI_SUCCESS);
  EXPECT_EQ(calls, 1);

  // Count only, then the entries, then a replacement that a later read returns.
  UINT8 count = 0;
  EXPECT_EQ(p->DeviceList(nullptr, &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  // Has room for three entries while count is 2 from the call before, so the untouched 0xEE in the
  // third slot proves that the read stops at the count.
  std::vector<uint8_t> buffer(3 * DEVICE_CONNECTION_LIST_ENTRY_SIZE, 0xEE);
  EXPECT_EQ(p->DeviceList(buffer.data(), &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[DEVICE_CONNECTION_LIST_ENTRY_SIZE], 2);
  EXPECT_EQ(buffer[2 * DEVICE_CONNECTION_LIST_ENTRY_SIZE], 0xEE);
  // FALSE turns the call into a write: one entry of nines replaces both old ones, so the next
  // count is 1.
  std::vector<uint8_t> next(DEVICE_CONNECTION_LIST_ENTRY_SIZE, 9);
  count = 1;
  EXPECT_EQ(p->DeviceList(next.data(), &count, FALSE), EFI_SUCCESS);
  count = 0;
  EXPECT_EQ(p->DeviceList(nullptr, &count, TRUE), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(d->replaced.size(), 1u);
  // Indexes are replacement, entry, byte: byte 15 of the only entry in the first recorded write.
  EXPECT_EQ(d->replaced[0][0][15], 9);
  // A null buffer is fine for a count query but not for a write that announces an entry.
  count = 1;
  EXPECT_EQ(p->DeviceList(nullptr, &count, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->DeviceList(nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
}

}  // namespace
