// Display controllers with their graphics output children.
#include "emulator/pci_machine.h"

namespace {

// Drives a display controller's graphics output children from creation down to single pixels. The
// first connect yields the controller's PCI I/O handle, the next names one output by its ACPI
// address so that only this child appears, and a later connect without a path adds the other. The
// protocol of the named output then answers mode queries, switches mode and moves pixels. The
// pixel checks depend on mode 1, 800 wide, still being set.
TEST(Display, GraphicsOutputChildrenWithModesAndBlt) {
  PciMachine pm;
  emu::DisplayControllerConfig cfg;
  cfg.outputs = {emu::kDisplayOutputVga, 0x80010200};
  emu::DisplayController *dc = emu::AddDisplayController(pm.m, cfg);
  ASSERT_EQ(pm.Connect(pm.root->handle), EFI_SUCCESS);
  EFI_HANDLE pci = emu::FindPciIoDevice(pm.m, 0, 2, 0)->handle;
  emu::DevicePath second = Dp({emu::DpAcpiAdr(0x80010200)});
  ASSERT_EQ(pm.Connect(pci, &second), EFI_SUCCESS);
  EXPECT_EQ(HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);
  EFI_HANDLE h = HandleOfPath(pm.m, Dp({DpPciRoot(0), DpPci(2, 0), emu::DpAcpiAdr(0x80010200)}),
                              gEfiGraphicsOutputProtocolGuid);
  ASSERT_NE(h, nullptr);
  // Memory decoding is on while the driver runs.
  EXPECT_EQ(pm.m.Hw().PciRead(0, 2, 0, PCI_COMMAND_OFFSET, 2) & 0x2u, 0x2u);
  ASSERT_EQ(pm.Connect(pci), EFI_SUCCESS);
  EXPECT_NE(HandleOfPath(pm.m, GopPath(2), gEfiGraphicsOutputProtocolGuid), nullptr);

  void *iface = nullptr;
  pm.Bs()->HandleProtocol(h, &gEfiGraphicsOutputProtocolGuid, &iface);
  auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(iface);
  EXPECT_EQ(gop->Mode->MaxMode, 3u);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 1024u);
  EXPECT_EQ(gop->Mode->FrameBufferBase, dc->frameBufferBase);
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  ASSERT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->HorizontalResolution, 640u);
  pm.Bs()->FreePool(info);
  EXPECT_EQ(gop->QueryMode(gop, 3, &size, &info), EFI_INVALID_PARAMETER);
  ASSERT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
  EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 800u);

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL red{0, 0, 0xFF, 0};
  ASSERT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 10, 20, 4, 2, 0), EFI_SUCCESS);
  // The frame buffer is what the BAR shows.
  EXPECT_EQ(pm.m.Hw().MmioRead(dc->frameBufferBase + (20 * 800 + 10) * 4, 4), 0x00FF0000u);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL back[8] = {};
  // The copy starts one column left of the fill, so back[0] is untouched column 9 and back[1] is
  // column 10. Delta 0 means rows packed 4 pixels apart, so back[5] is column 10 of row 21.
  ASSERT_EQ(gop->Blt(gop, back, EfiBltVideoToBltBuffer, 9, 20, 0, 0, 4, 2, 0), EFI_SUCCESS);
  EXPECT_EQ(back[0].Red, 0);
  EXPECT_EQ(back[1].Red, 0xFF);
  EXPECT_EQ(back[5].Red, 0xFF);
  // 797 + 4 = 801, one pixel past the 800-wide mode.
  EXPECT_EQ(gop->Blt(gop, &red, EfiBltVideoFill, 0, 0, 797, 0, 4, 1, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gop->Blt(gop, nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);
}

}  // namespace
