// PE32+ images dispatched by a machine: the loaded image protocol from the image's headers and
// subsystem, the HII package list of its resource section on the image handle, a return from the
// entry and an Exit from image code, a halt loop, port I/O and the PCI configuration window reaching
// the device models, and the image released with the machine.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "emulator/host/cpu_trap.h"
#include "emulator/machine.h"
#include "emulator/host/mmio_windows.h"
#include "support/pe_image_builder.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/loaded_image.h"

namespace {

using emu::Machine;
using emu::OutcomeKind;

void Append(std::vector<uint8_t> &code, std::initializer_list<uint8_t> bytes) { code.insert(code.end(), bytes); }
void Append32(std::vector<uint8_t> &code, uint32_t v) {
  for (int i = 0; i < 4; i++) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append64(std::vector<uint8_t> &code, uint64_t v) {
  for (int i = 0; i < 8; i++) code.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Entry: gST->BootServices->Exit(ImageHandle, status, 0, NULL); should Exit return, the entry
// returns what it returned.
std::vector<uint8_t> ExitCode(EFI_STATUS status) {
  std::vector<uint8_t> c;
  Append(c, {0x48, 0x83, 0xec, 0x28});                                          // sub rsp, 40
  Append(c, {0x48, 0x8b, 0x42, uint8_t(offsetof(EFI_SYSTEM_TABLE, BootServices))});  // mov rax, [rdx+BootServices]
  Append(c, {0x48, 0xba});                                                      // mov rdx, status
  Append64(c, status);
  Append(c, {0x45, 0x31, 0xc0, 0x45, 0x31, 0xc9});                              // xor r8d, r8d; xor r9d, r9d
  Append(c, {0xff, 0x90});                                                      // call [rax+Exit]
  Append32(c, offsetof(EFI_BOOT_SERVICES, Exit));
  Append(c, {0x48, 0x83, 0xc4, 0x28, 0xc3});                                    // add rsp, 40; ret
  return c;
}

const uint8_t kPackageGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                  0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

std::vector<uint8_t> Image(std::vector<uint8_t> code, uint16_t subsystem = 11, bool hii = false) {
  testpe::ImageSpec def;
  def.subsystem = subsystem;
  def.sections.push_back({".text", std::move(code), 0, testpe::kText});
  def.sections.push_back({".data", std::vector<uint8_t>(16, 0), 0, testpe::kData});
  def.absolutes.push_back({1, 0, 1, 8});
  if (hii) def.hiiPackageList = testpe::HiiPackageList(kPackageGuid, {{8, 0, 0, 4, 1, 2, 3, 4}});
  return testpe::Build(def).bytes;
}

const emu::ImageRec *ImageNamed(const Machine &m, const std::string &name) {
  for (const auto &img : m.Images())
    if (img->name == name) return img.get();
  return nullptr;
}

TEST(PeImageRun, ReturnFromEntryWithLoadedImageAndHiiPackageList) {
  Machine m;
  m.AddPeDriver("Returns", Image({0xb8, 0x07, 0x00, 0x00, 0x00, 0xc3}, 11, true));  // mov eax, 7; ret
  m.Run();
  const emu::ImageRec *img = ImageNamed(m, "Returns");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->form, emu::ImageForm::kPe);
  EXPECT_EQ(img->exitStatus, 7u);
  EXPECT_EQ(img->loaded.ImageBase, img->pe.base);
  EXPECT_EQ(img->loaded.ImageSize, img->pe.imageSize);
  EXPECT_EQ(img->loaded.ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(img->loaded.ImageDataType, EfiBootServicesData);
  EXPECT_EQ(img->pe.relocationsApplied, 1u);

  VOID *iface = nullptr;
  ASSERT_EQ(m.BootServices()->HandleProtocol(img->handle,
                                             &gEfiHiiPackageListProtocolGuid, &iface),
            EFI_SUCCESS);
  const auto *list = static_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(iface);
  EXPECT_EQ(std::memcmp(&list->PackageListGuid, kPackageGuid, 16), 0);
  EXPECT_EQ(list->PackageLength, img->pe.hiiPackageList.size());
  VOID *lip = nullptr;
  EXPECT_EQ(m.BootServices()->HandleProtocol(img->handle, &gEfiLoadedImageProtocolGuid, &lip), EFI_SUCCESS);
  EXPECT_EQ(lip, &img->loaded);
}

TEST(PeImageRun, RuntimeDriverAndApplicationTakeTheirMemoryTypes) {
  Machine m;
  m.AddPeDriver("Runtime", Image({0x31, 0xc0, 0xc3}, 12));  // xor eax, eax; ret
  m.AddPeDriver("App", Image({0x31, 0xc0, 0xc3}, 10));
  m.Run();
  const emu::ImageRec *rt = ImageNamed(m, "Runtime");
  const emu::ImageRec *app = ImageNamed(m, "App");
  ASSERT_NE(rt, nullptr);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(rt->loaded.ImageCodeType, EfiRuntimeServicesCode);
  EXPECT_EQ(rt->loaded.ImageDataType, EfiRuntimeServicesData);
  EXPECT_EQ(app->loaded.ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(app->loaded.ImageDataType, EfiLoaderData);
}

TEST(PeImageRun, ExitFromImageCodeEndsTheImageWithItsStatus) {
  Machine m;
  m.AddPeDriver("Exits", Image(ExitCode(EFI_NOT_FOUND)));
  m.AddPeDriver("After", Image({0x31, 0xc0, 0xc3}));
  emu::RunResult r = m.Run();
  const emu::ImageRec *img = ImageNamed(m, "Exits");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->exitStatus, EFI_NOT_FOUND);  // not what Exit would have returned
  EXPECT_TRUE(img->unloaded);                  // a driver that fails is unloaded
  EXPECT_EQ(m.GetTrace().Count("Exit"), 1u);
  // The dispatcher went on with the next driver on a fresh stack.
  const emu::ImageRec *after = ImageNamed(m, "After");
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->started);
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kNoBds);
}

TEST(PeImageRun, HaltLoopEndsTheRunWithHalt) {
  Machine m;
  m.AddPeDriver("Halts", Image({0xfa, 0xf4, 0xeb, 0xfc}));  // cli; hlt; jmp back
  m.AddPeDriver("Never", Image({0x31, 0xc0, 0xc3}));
  emu::RunResult r = m.Run();
  EXPECT_EQ(r.outcome.kind, OutcomeKind::kHalt) << r.outcome.detail;
  const emu::ImageRec *never = ImageNamed(m, "Never");
  EXPECT_TRUE(never == nullptr || !never->started);
}

TEST(PeImageRun, PortIoReachesTheDeviceModels) {
  Machine m;
  // mov al, 0x42; out 0x80, al; mov dx, 0x80; mov al, 0x43; out dx, al; xor eax, eax; ret
  m.AddPeDriver("Post", Image({0xb0, 0x42, 0xe6, 0x80, 0x66, 0xba, 0x80, 0x00, 0xb0, 0x43, 0xee, 0x31, 0xc0, 0xc3}));
  m.Run();
  ASSERT_EQ(m.Hw().PostCodes().size(), 2u);
  EXPECT_EQ(m.Hw().PostCodes()[0].value, 0x42u);
  EXPECT_EQ(m.Hw().PostCodes()[1].value, 0x43u);
}

TEST(PeImageRun, PciConfigurationWindowReadsTheFunctionsConfigurationSpace) {
  if (emu::mmio::MapFixedWindows() != EFI_SUCCESS) GTEST_SKIP() << "MMIO windows cannot be reserved in this process";
  Machine m;
  const uint32_t bar = 0xFE010000u;
  std::memcpy(&m.Hw().Pci(0, 31, 5).config[0x10], &bar, 4);
  // mov ecx, 0xC00FD010; mov eax, [rcx]; mov dword [rcx+4], 0x12345678; ret
  std::vector<uint8_t> code = {0xb9, 0x10, 0xd0, 0x0f, 0xc0, 0x8b, 0x01, 0xc7, 0x41, 0x04, 0x78, 0x56, 0x34, 0x12, 0xc3};
  m.AddPeDriver("Pci", Image(code));
  m.Run();
  const emu::ImageRec *img = ImageNamed(m, "Pci");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->exitStatus, bar);
  uint32_t written = 0;
  std::memcpy(&written, &m.Hw().Pci(0, 31, 5).config[0x14], 4);
  EXPECT_EQ(written, 0x12345678u);
}

TEST(PeImageRun, ImageIsReleasedWithTheMachine) {
  void *base = nullptr;
  {
    Machine m;
    m.AddPeDriver("Mapped", Image({0x31, 0xc0, 0xc3}));
    m.Run();
    const emu::ImageRec *img = ImageNamed(m, "Mapped");
    ASSERT_NE(img, nullptr);
    base = img->pe.base;
    EXPECT_TRUE(emu::cpu::InRegisteredImage(base));
  }
  // Unloaded: no longer registered with the trap (and unmapped, which the address being reused
  // by later mappings makes impossible to check reliably here).
  EXPECT_FALSE(emu::cpu::InRegisteredImage(base));
}

}  // namespace

namespace {

TEST(PeImageRun, UnloadImageReleasesTheMapping) {
  emu::Machine m;
  std::vector<uint8_t> file = Image({0x31, 0xc0, 0xc3});
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(m.BootServices()->LoadImage(FALSE, m.CoreImageHandle(), nullptr, file.data(), file.size(), &h),
            EFI_SUCCESS);
  emu::ImageRec *img = m.ImageOf(h);
  ASSERT_NE(img, nullptr);
  void *base = img->pe.base;
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(emu::cpu::InRegisteredImage(base));
  EXPECT_EQ(m.BootServices()->UnloadImage(h), EFI_SUCCESS);
  EXPECT_EQ(img->pe.base, nullptr);
  EXPECT_FALSE(emu::cpu::InRegisteredImage(base));
}

}  // namespace
