// The boot selection driver as the emulator loads it outside the unit tests: the shared object
// and the shipped firmware image both publish what the module entry promises and run Entry.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "emulator/machine.h"
#include "emulator/platform/step_hook.h"

namespace {

// A file that can't be opened gives an empty vector and no error; the test below takes that to
// mean that the image was not built.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Decided when the test is compiled, from the macro that GCC defines under its address sanitizer.
// A sanitized build leaves out the firmware image case.
bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(DriverForms, SharedObjectAndFirmwareImageBoot) {
  for (bool firmwareImage : {false, true}) {
    SCOPED_TRACE(firmwareImage ? "firmware image" : "shared object");
    emu::Machine m;
    if (firmwareImage) {
      std::vector<uint8_t> image = ReadFile(std::string(FIRMWARE_IMAGE_DIR) + "/BootSelectDriver.efi");
      if (image.empty() || Sanitized()) {
        std::cout << "firmware image case skipped: " << (image.empty() ? "image not built" : "sanitized build")
                  << "\n";
        // Skips only this form. The shared object comes first in the loop, so its checks have
        // already run.
        continue;
      }
      m.AddPeDriver("BootSelectDriver", std::move(image));
    } else {
      m.AddSharedObjectDriver(std::string(HOST_DRIVER_DIR) + "/BootSelectDriver.so");
    }
    emu::StepHookModel *hook = emu::AddStepHook(m);
    emu::RunResult r = m.Run();
    EXPECT_EQ(r.outcome.kind, emu::OutcomeKind::kBdsReturned) << r.outcome.detail;
    ASSERT_NE(m.SystemTable()->FirmwareVendor, nullptr);
    EXPECT_EQ(std::u16string(m.SystemTable()->FirmwareVendor), u"Korvanthe");
    EXPECT_EQ(m.SystemTable()->FirmwareRevision, 0x0005001Bu);
    for (const EFI_GUID *g : {&gEfiBdsArchProtocolGuid, &gDeviceLoadPolicyProtocolGuid, &gResetRequestProtocolGuid}) {
      VOID *iface = nullptr;
      EXPECT_EQ(m.BootServices()->LocateProtocol(g, nullptr, &iface), EFI_SUCCESS) << emu::GuidName(g);
    }
    // Both forms have to make the same 84 hook calls, so a step lost in just one of them is
    // noticed.
    EXPECT_EQ(hook->calls, 84u);
    std::optional<emu::Variable> timeout = m.GetVariable(u"Timeout", gEfiGlobalVariableGuid);
    ASSERT_TRUE(timeout.has_value());
    // The variable is a 16-bit value stored low byte first, so these bytes mean 1.
    EXPECT_EQ(timeout->data, (std::vector<uint8_t>{1, 0}));
  }
}

}  // namespace
