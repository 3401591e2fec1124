// The PCI bus driver and option ROMs: when it creates a function's child it runs the UEFI drivers
// of the function's ROM, with the child's path plus a RelativeOffsetRange node, as the security
// protocol lets it; legacy images and applications are not run, and a ROM is processed once.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/pci/pci_rom_device.h"
#include "emulator/machine.h"
#include "emulator/pci/pci_bus.h"
#include "emulator/pci/pci_root_bridge.h"
#include "support/pe_image_builder.h"
#include "uefi/pi/security_arch.h"
#include "uefi/protocol/loaded_image.h"

namespace {

// A driver whose entry writes `post` to port 0x80 and returns EFI_SUCCESS.
std::vector<uint8_t> PostDriver(uint8_t post, uint16_t subsystem = 11) {
  testpe::ImageSpec def;
  def.subsystem = subsystem;
  testpe::SectionSpec text;
  text.name = ".text";
  text.data = {0xB0, post, 0xE6, 0x80, 0x31, 0xC0, 0xC3};  // mov al, post; out 0x80, al; xor eax, eax; ret
  text.characteristics = testpe::kText;
  def.sections.push_back(text);
  return testpe::Build(def).bytes;
}

// Answers each image load with what `answers` gives for its path (EFI_SUCCESS otherwise).
struct Security {
  EFI_SECURITY2_ARCH_PROTOCOL sec2{Auth};
  std::vector<std::pair<std::string, EFI_STATUS>> answers;
  static EFI_STATUS EFIAPI Auth(const EFI_SECURITY2_ARCH_PROTOCOL *This, const EFI_DEVICE_PATH_PROTOCOL *dp, VOID *,
                                UINTN, BOOLEAN) {
    const auto *self = reinterpret_cast<const Security *>(This);
    for (const auto &[path, answer] : self->answers)
      if (emu::DpText(dp) == path) return answer;
    return EFI_SUCCESS;
  }
};

std::vector<uint8_t> Posts(emu::Machine &m) {
  std::vector<uint8_t> out;
  for (const emu::PostCode &p : m.Hw().PostCodes()) out.push_back(static_cast<uint8_t>(p.value));
  return out;
}

TEST(PciBus, RunsTheUefiDriversOfAnOptionRomWhenItCreatesTheChild) {
  // ROM layout: each image is its 0x40-byte header block plus the payload, in 512-byte blocks.
  emu::PciRomDeviceConfig cfg;
  cfg.images = {
      {{}, std::vector<uint8_t>(100, 0x90), 0, 0, emu::LegacyRomKind::kPlain, {}},  // legacy: not run
      {PostDriver(0x11), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}},           // boot-service driver: runs
      {PostDriver(0x22, 10), {}, 10, 0x8664, emu::LegacyRomKind::kPlain, {}},       // application: not run
      {PostDriver(0x33), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}},           // refused by the security protocol
      {PostDriver(0x44), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}},           // deferred
      {PostDriver(0x55), {}, 12, 0x8664, emu::LegacyRomKind::kPlain, {}},           // runtime driver: runs
  };
  const std::vector<uint8_t> rom = emu::BuildOptionRom(cfg);
  const std::vector<emu::OptionRomImage> images = emu::WalkOptionRom(rom.data(), rom.size());
  ASSERT_EQ(images.size(), cfg.images.size());
  const std::string function = "PciRoot(0x0)/Pci(0x2,0x0)";
  auto pathOf = [&](size_t i) {
    char node[64];
    std::snprintf(node, sizeof node, "/Offset(0x%zX,0x%zX)", images[i].start, images[i].start + images[i].size - 1);
    return function + node;
  };
  struct Expect {
    size_t image;
    EFI_STATUS load, start;
  };
  const Expect expect[] = {{1, EFI_SUCCESS, EFI_SUCCESS},
                           {3, EFI_SECURITY_VIOLATION, EFI_NOT_STARTED},
                           {4, EFI_ACCESS_DENIED, EFI_NOT_STARTED},
                           {5, EFI_SUCCESS, EFI_SUCCESS}};

  for (bool load : {true, false}) {
    SCOPED_TRACE(load ? "drivers loaded" : "loadRomImages false");
    emu::Machine m;
    emu::PciRootBridge *root = emu::AddPciRootBridge(m);
    Security security;
    security.answers = {{pathOf(3), EFI_SECURITY_VIOLATION}, {pathOf(4), EFI_ACCESS_DENIED}};
    EFI_HANDLE sh = nullptr;
    ASSERT_EQ(m.Install(&sh, gEfiSecurity2ArchProtocolGuid, &security.sec2), EFI_SUCCESS);
    cfg.loadRomImages = load;
    emu::AddPciRomDevice(m, cfg);
    size_t imagesBefore = m.Images().size();
    ASSERT_EQ(m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    const emu::PciModel &model = emu::PciModelOf(m);
    emu::PciIoDevice *child = emu::FindPciIoDevice(m, 0, 2, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(child->pciIo.RomImage),
                                   static_cast<uint8_t *>(child->pciIo.RomImage) + child->pciIo.RomSize),
              rom);
    if (!load) {
      EXPECT_TRUE(model.romLoads.empty());
      EXPECT_EQ(m.Images().size(), imagesBefore);
      EXPECT_TRUE(Posts(m).empty());
      continue;
    }
    ASSERT_EQ(model.romLoads.size(), std::size(expect));
    for (size_t i = 0; i < std::size(expect); i++) {
      SCOPED_TRACE(i);
      const emu::PciRomLoad &r = model.romLoads[i];
      EXPECT_EQ(emu::DpText(r.path), pathOf(expect[i].image));
      EXPECT_EQ(r.load, expect[i].load);
      EXPECT_EQ(r.start, expect[i].start);
      EXPECT_EQ(r.image != nullptr, expect[i].load == EFI_SUCCESS);
    }
    EXPECT_EQ(Posts(m), (std::vector<uint8_t>{0x11, 0x55}));
    // A started driver's image: on the child's handle, its file path the offset range, the bus
    // driver its parent; the refused image is unloaded again.
    const emu::ImageRec *started = m.ImageOf(model.romLoads[0].image);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->loaded.DeviceHandle, child->handle);
    EXPECT_EQ(emu::DpText(started->fullPath), pathOf(1));
    EXPECT_EQ(started->loaded.ParentHandle, model.driver.binding.ImageHandle);
    size_t unloaded = 0;
    for (size_t i = imagesBefore; i < m.Images().size(); i++) unloaded += m.Images()[i]->unloaded ? 1 : 0;
    EXPECT_EQ(unloaded, 1u);

    // Made again after a stop, the child's ROM is not run a second time.
    ASSERT_EQ(m.BootServices()->DisconnectController(root->handle, nullptr, nullptr), EFI_SUCCESS);
    ASSERT_EQ(m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
    EXPECT_EQ(model.romLoads.size(), std::size(expect));
    EXPECT_EQ(Posts(m), (std::vector<uint8_t>{0x11, 0x55}));
  }
}

TEST(PciBus, EmbeddedRomAttributeIsFixedAndTheAttributesKnobAnswers) {
  emu::Machine m;
  emu::PciRootBridge *root = emu::AddPciRootBridge(m);
  emu::PciRomDeviceConfig cfg;
  cfg.embeddedRom = true;
  cfg.loadRomImages = false;
  cfg.images = {{PostDriver(0x11), {}, 11, 0x8664, emu::LegacyRomKind::kPlain, {}}};
  emu::AddPciRomDevice(m, cfg);
  cfg.device = 3;
  cfg.attributesStatus = EFI_DEVICE_ERROR;
  emu::AddPciRomDevice(m, cfg);
  ASSERT_EQ(m.BootServices()->ConnectController(root->handle, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_PCI_IO_PROTOCOL *io = &emu::FindPciIoDevice(m, 0, 2, 0)->pciIo;
  UINT64 attributes = 0;
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM));
  EXPECT_EQ(io->Attributes(io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, nullptr),
            EFI_UNSUPPORTED);
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr), EFI_SUCCESS);
  ASSERT_EQ(io->Attributes(io, EfiPciIoAttributeOperationGet, 0, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes, static_cast<UINT64>(EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM | EFI_PCI_IO_ATTRIBUTE_MEMORY));
  EFI_PCI_IO_PROTOCOL *faulty = &emu::FindPciIoDevice(m, 0, 3, 0)->pciIo;
  EXPECT_EQ(faulty->Attributes(faulty, EfiPciIoAttributeOperationGet, 0, &attributes), EFI_DEVICE_ERROR);
}

}  // namespace
