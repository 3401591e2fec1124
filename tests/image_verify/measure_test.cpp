// Image measurement: what reaches the platform's measurement service, and when.
#include <gtest/gtest.h>

#include "emulator/core/device_path.h"
#include "emulator/platform/image_measure.h"
#include "image_verify/security_handlers.h"
#include "image_verify/verify_harness.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"

namespace {

using ivtest::Bytes;

class MeasureTest : public ::testing::Test {
 protected:
  MeasureTest() {
    media_.MediaPresent = TRUE;
    disk_.Media = &media_;
    EFI_HANDLE h = vm_.M().AddDevice(diskPath_);
    vm_.M().Install(&h, gEfiBlockIoProtocolGuid, &disk_);
    h = vm_.M().AddDevice(builtin_);
    vm_.M().Install(&h, gEfiLoadFileProtocolGuid, &loadFile_);
  }
  void InstallService() {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(vm_.M().Install(&h, gImageMeasureProtocolGuid, recorder_.protocol()), EFI_SUCCESS);
  }
  void InstallTcg() {
    EFI_HANDLE h = nullptr;
    ASSERT_EQ(vm_.M().Install(&h, gEfiTcgProtocolGuid, emu::ImageMeasureRecorder::TcgPresenceInterface()),
              EFI_SUCCESS);
  }
  EFI_STATUS Measure(const Bytes &image, const emu::DevicePath &path) {
    Bytes copy = image;
    copy.shrink_to_fit();
    return MeasureImageHandler(0, path.empty() ? nullptr : emu::DpPtr(path), copy.data(), copy.size(), FALSE);
  }

  ivtest::VerifyMachine vm_;
  emu::ImageMeasureRecorder recorder_;
  EFI_BLOCK_IO_MEDIA media_{};
  EFI_BLOCK_IO_PROTOCOL disk_{};
  EFI_LOAD_FILE_PROTOCOL loadFile_{};
  const emu::DevicePath diskPath_ = emu::Dp({emu::DpPciRoot(), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
  const emu::DevicePath partition_ = emu::DpHardDrive(1, 2048, 0x10000, EFI_GUID{9, 9, 9, {9}});
  const emu::DevicePath filePath_ = emu::Dp({diskPath_, partition_, emu::DpFile(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  const emu::DevicePath builtin_ =
      emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
};

TEST_F(MeasureTest, ImageOnAGptDiskWithTcg) {
  InstallService();
  InstallTcg();
  const ivtest::Signed &s = ivtest::SignedImages();
  EXPECT_EQ(Measure(s.sbsigned, filePath_), EFI_SUCCESS);
  ASSERT_EQ(recorder_.gptCalls().size(), 1u);
  EXPECT_EQ(recorder_.gptCalls()[0], diskPath_);  // the path up to, not including, the partition node
  ASSERT_EQ(recorder_.images().size(), 1u);
  const auto &pe = recorder_.images()[0];
  EXPECT_EQ(pe.file, s.sbsigned);
  EXPECT_EQ(pe.imageAddress, 0x140000000ull);
  EXPECT_EQ(pe.imageType, 10);
  EXPECT_EQ(pe.flags, 0u);
  EXPECT_EQ(pe.reserved, 0u);
  EXPECT_TRUE(pe.hasPath);
  EXPECT_EQ(pe.path, filePath_);
}

TEST_F(MeasureTest, PartitionTableOfferedOnlyWithTcgOrThePlatformSetting) {
  const ivtest::Signed &s = ivtest::SignedImages();
  InstallService();
  EXPECT_EQ(Measure(s.image, filePath_), EFI_SUCCESS);
  EXPECT_TRUE(recorder_.gptCalls().empty());
  EXPECT_EQ(recorder_.images().size(), 1u);

  vm_.M().Pcds().SetBool(vm_.M().Pcds().DefaultSpace(), 505, true);
  EXPECT_EQ(Measure(s.image, filePath_), EFI_SUCCESS);
  EXPECT_EQ(recorder_.gptCalls().size(), 1u);

  // A service that does not take the partition table is offered the next disk node, here none;
  // its failure changes nothing for the image.
  recorder_.setGptStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(Measure(s.image, filePath_), EFI_SUCCESS);
  EXPECT_EQ(recorder_.gptCalls().size(), 2u);
  EXPECT_EQ(recorder_.images().size(), 3u);
  EXPECT_EQ(recorder_.images()[2].path, filePath_);  // the restored node, not the truncated copy
}

TEST_F(MeasureTest, FirmwareImagesAreNotMeasuredAndBadHeadersAreRefused) {
  const ivtest::Signed &s = ivtest::SignedImages();
  // Without the service nothing is measured, and nothing is validated either.
  EXPECT_EQ(Measure(Bytes(100, 0x55), filePath_), EFI_SUCCESS);
  InstallService();
  InstallTcg();
  EXPECT_EQ(Measure(s.image, emu::Dp({builtin_, emu::DpFvFile(EFI_GUID{7, 7, 7, {7}})})), EFI_SUCCESS);
  EXPECT_TRUE(recorder_.images().empty());
  // The header validation refuses with its own status, whatever Secure Boot says.
  Bytes truncated(s.image.begin(), s.image.begin() + 0x300);
  EXPECT_EQ(Measure(truncated, filePath_), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Measure(Bytes(4096, 0), filePath_), EFI_UNSUPPORTED);
  EXPECT_TRUE(recorder_.images().empty());
  // Without a device path the image is measured with none.
  EXPECT_EQ(Measure(s.image, {}), EFI_SUCCESS);
  ASSERT_EQ(recorder_.images().size(), 1u);
  EXPECT_FALSE(recorder_.images()[0].hasPath);
  EXPECT_TRUE(recorder_.gptCalls().empty());
}

}  // namespace
