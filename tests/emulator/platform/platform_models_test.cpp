// Platform models: the deferred image producer, the boot performance record and capsule HOBs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/boot_performance.h"
#include "emulator/platform/capsules.h"
#include "emulator/platform/deferred_images.h"
#include "uefi/capsule.h"

namespace {

TEST(DeferredImageLoadModel, ImagesByIndex) {
  emu::Machine m;
  emu::DevicePath path = emu::Dp({emu::DpFile(u"\\a.efi")});
  // One image is registered, so index 0 is the only valid index and index 1 is the first one past
  // the end.
  emu::DeferredImageLoadModel *d = emu::AddDeferredImageLoad(m, {{path, {1, 2, 3}, true}});
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *p = &d->protocol;
  EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
  VOID *image = nullptr;
  UINTN size = 0;
  BOOLEAN boot = FALSE;
  ASSERT_EQ(p->GetImageInfo(p, 0, &dp, &image, &size, &boot), EFI_SUCCESS);
  EXPECT_EQ(emu::DpCopy(dp), path);
  EXPECT_EQ(size, 3u);
  EXPECT_TRUE(boot);
  EXPECT_EQ(p->GetImageInfo(p, 1, &dp, &image, &size, &boot), EFI_NOT_FOUND);
  // Index 0 is valid, so the error can come only from the null device path pointer.
  EXPECT_EQ(p->GetImageInfo(p, 0, nullptr, &image, &size, &boot), EFI_INVALID_PARAMETER);
}

TEST(BootPerformanceModel, VariableNamesTheRecord) {
  emu::Machine m;
  emu::BootPerformanceModel *p = emu::AddBootPerformanceRecord(m);
  std::optional<emu::Variable> v = m.GetVariable(u"FPDT_Volatile", gPlatformVariableGuid);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->data.size(), 8u);
  uint64_t address = 0;
  // The variable's data is a plain byte vector, so the address is copied out rather than read
  // through a cast pointer.
  std::memcpy(&address, v->data.data(), 8);
  EXPECT_EQ(address, p->recordAddress);
  EXPECT_EQ(v->attributes & EFI_VARIABLE_NON_VOLATILE, 0u);
  // Emulated firmware shares the test's address space, so a host pointer serves directly as the
  // 64-bit table address.
  EXPECT_EQ(p->record.BasicBootTable, reinterpret_cast<uint64_t>(&p->table));
  EXPECT_EQ(p->table.Signature, FBPT_SIGNATURE);
}

TEST(CapsuleHobs, CapsuleHeaderAndHob) {
  emu::Machine m;
  const EFI_GUID g = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  uint64_t at = emu::AddCapsuleHob(m, {g, CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE, {9, 9, 9, 9}});
  const auto *header = reinterpret_cast<const EFI_CAPSULE_HEADER *>(at);
  EXPECT_TRUE(GuidEqual(header->CapsuleGuid, g));
  EXPECT_EQ(header->HeaderSize, sizeof(EFI_CAPSULE_HEADER));
  // The size covers header and payload: 28 header bytes plus the four 9s make 32.
  EXPECT_EQ(header->CapsuleImageSize, sizeof(EFI_CAPSULE_HEADER) + 4);
  const auto *hob = static_cast<const EFI_HOB_GENERIC_HEADER *>(m.Hobs().Build());
  bool found = false;
  // Each step advances by the HOB's own length, so a HOB of length zero would never let the walk
  // reach the end marker. A later capsule HOB would overwrite `found`, which is fine while the
  // test adds just one.
  for (; hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<const uint8_t *>(hob) + hob->HobLength))
    if (hob->HobType == EFI_HOB_TYPE_UEFI_CAPSULE)
      found = reinterpret_cast<const EFI_HOB_UEFI_CAPSULE *>(hob)->BaseAddress == at;
  EXPECT_TRUE(found);
}

}  // namespace
