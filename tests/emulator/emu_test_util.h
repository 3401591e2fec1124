// Small helpers for the emulator's own tests: test GUIDs, a driver binding whose Supported,
// Start and Stop are test lambdas, and an event notify counter.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "uefi/protocol/driver_binding.h"

namespace emutest {

inline EFI_GUID TestGuid(uint8_t n) {
  return EFI_GUID{0x7e57da7a, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, n}};
}

// A driver binding with behaviour given by the test. `log` collects "Supported H3", "Start H3",
// "Stop H3 2" lines (handles by creation index).
struct TestDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding{};
  std::function<EFI_STATUS(EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *)> supported;
  std::function<EFI_STATUS(EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *)> start;
  std::function<EFI_STATUS(EFI_HANDLE, UINTN, EFI_HANDLE *)> stop;
  std::vector<std::string> *log = nullptr;
  std::string name;

  // The binding is the first member, so its address is the driver's.
  static TestDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *b) { return reinterpret_cast<TestDriver *>(b); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *b, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) {
    TestDriver *d = Of(b);
    d->Log("Supported " + emu::Machine::Current()->Sym(c));
    return d->supported ? d->supported(c, r) : EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *b, EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *r) {
    TestDriver *d = Of(b);
    d->Log("Start " + emu::Machine::Current()->Sym(c));
    return d->start ? d->start(c, r) : EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *b, EFI_HANDLE c, UINTN n, EFI_HANDLE *kids) {
    TestDriver *d = Of(b);
    d->Log("Stop " + emu::Machine::Current()->Sym(c) + " " + std::to_string(n));
    return d->stop ? d->stop(c, n, kids) : EFI_SUCCESS;
  }
  void Log(const std::string &s) {
    if (log) log->push_back(name + ": " + s);
  }
  // Installs the binding on a new handle of `m` with the given version.
  EFI_HANDLE Install(emu::Machine &m, uint32_t version, const std::string &n, std::vector<std::string> *l) {
    name = n;
    log = l;
    binding.Supported = Supported;
    binding.Start = Start;
    binding.Stop = Stop;
    binding.Version = version;
    EFI_HANDLE h = nullptr;
    m.Install(&h, gEfiDriverBindingProtocolGuid, &binding);
    binding.ImageHandle = h;
    binding.DriverBindingHandle = h;
    return h;
  }
};

// Counts the calls of a notify function and records the TPL each ran at.
struct NotifyProbe {
  std::vector<std::string> *order = nullptr;
  std::string name;
  int calls = 0;
  EFI_TPL ranAt = 0;
  std::function<void()> then;
  static VOID EFIAPI Fn(EFI_EVENT, VOID *ctx) {
    auto *p = static_cast<NotifyProbe *>(ctx);
    p->calls++;
    p->ranAt = emu::Machine::Current()->Ev().CurrentTpl();
    if (p->order) p->order->push_back(p->name);
    if (p->then) p->then();
  }
};

}  // namespace emutest
