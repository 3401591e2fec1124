// A machine for the frame tests of the image verification driver: the driver linked statically,
// booted through its module entry (or only bound, for direct calls into the handler list), with
// helpers for the platform events it watches and for the protocols it installs.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "emulator/platform/dxe_lockdown.h"
#include "emulator/machine.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "hw/hw.h"
#include "image_verify/security_frame.h"
#include "support/pe_image_builder.h"

extern "C" EFI_STATUS EFIAPI ImageVerifyDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace ivframe {

using Bytes = std::vector<uint8_t>;

inline EFI_DEVICE_PATH_PROTOCOL *PathOf(Bytes &p) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.data()); }

class FrameMachine {
 public:
  explicit FrameMachine(emu::MachineConfig cfg = Config()) : m(std::move(cfg)) { ModuleStateReset(); }

  static emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.trace = false;
    return cfg;
  }

  // Binds the driver's service tables without running its entry (handler list tests).
  void Bind() {
    image = m.AddTestImage("ImageVerifyDriver");
    HwBind(m.SystemTable());
    ServicesBind(image, m.SystemTable());
  }

  // Runs the module entry as the dispatcher would.
  void Boot() {
    image = m.AddTestImage("ImageVerifyDriver");
    EFI_STATUS status = EFI_DEVICE_ERROR;
    m.RunOnFirmwareStack([&] { status = ImageVerifyDriverEntry(image, m.SystemTable()); });
    ASSERT_EQ(status, EFI_SUCCESS);
  }

  template <class T>
  T *Locate(const EFI_GUID &guid) {
    void *iface = nullptr;
    if (EFI_ERROR(m.BootServices()->LocateProtocol(&guid, nullptr, &iface))) return nullptr;
    return static_cast<T *>(iface);
  }
  EFI_SECURITY2_ARCH_PROTOCOL *Security2() { return Locate<EFI_SECURITY2_ARCH_PROTOCOL>(gEfiSecurity2ArchProtocolGuid); }
  EFI_SECURITY_ARCH_PROTOCOL *Security() { return Locate<EFI_SECURITY_ARCH_PROTOCOL>(gEfiSecurityArchProtocolGuid); }
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL *Deferred() {
    return Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(gEfiDeferredImageLoadProtocolGuid);
  }

  // FileAuthentication as the DXE core calls it for an image with a file buffer.
  EFI_STATUS Authenticate(const Bytes &path, Bytes &file, bool bootPolicy = false) {
    return Security2()->FileAuthentication(Security2(), path.empty() ? nullptr : PathOfConst(path),
                                           file.empty() ? nullptr : file.data(), file.size(), bootPolicy);
  }
  // The connect-policy query of ConnectController: a device path and no buffer.
  EFI_STATUS ConnectPolicy(const Bytes &path) {
    return Security2()->FileAuthentication(Security2(), PathOfConst(path), nullptr, 0, FALSE);
  }

  // Signals the End-of-DXE event group as a platform does.
  void SignalEndOfDxe() { ASSERT_EQ(emu::SignalEndOfDxe(m).kind, emu::OutcomeKind::kNone); }
  void SignalReadyToBoot() { SignalGroup(gEfiEventReadyToBootGuid); }
  void SignalGroup(const EFI_GUID &group) {
    EFI_EVENT e = nullptr;
    ASSERT_EQ(m.BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &group, &e),
              EFI_SUCCESS);
    m.RunOnFirmwareStack([&] { m.BootServices()->SignalEvent(e); });
    m.BootServices()->CloseEvent(e);
  }

  // Installs a protocol (a NULL interface for a signal protocol) on a new handle, on a firmware
  // stack so that a halt inside a notification ends there. Returns how that ended.
  emu::Outcome InstallOnNewHandle(const EFI_GUID &guid, void *iface = nullptr) {
    EFI_HANDLE h = nullptr;
    return m.RunOnFirmwareStack([&] { m.BootServices()->InstallProtocolInterface(&h, &guid, EFI_NATIVE_INTERFACE, iface); });
  }

  // A well-formed PE32+ image file.
  static Bytes Pe() { return testpe::MinimalDriver().bytes; }

  emu::Machine m;
  EFI_HANDLE image = nullptr;

 private:
  static const EFI_DEVICE_PATH_PROTOCOL *PathOfConst(const Bytes &p) {
    return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p.data());
  }
  static VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}
};

}  // namespace ivframe
