// Internal interfaces between the service files of the emulator (not for tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/machine.h"

namespace emu {

// The current machine, for EFIAPI entry points. Aborts with a message when there is none.
Machine &M();

// Tracing of one service call: opened with the arguments, closed with the result.
class Call {
 public:
  Call(TraceKind kind, const char *service, const std::string &args);
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;
  ~Call();
  EFI_STATUS Ret(EFI_STATUS s, const std::string &extra = {});
  void RetVoid(const std::string &extra = {});

 private:
  Machine &m_;
  size_t index_ = 0;
  bool open_ = false;
};

// Argument formatting: "a, b, c".
std::string Args(std::initializer_list<std::string> parts);
std::string MemTypeName(uint32_t type);
std::string TplName(EFI_TPL tpl);

namespace core {
// Filling the tables (one function per service file).
void FillMemoryServices(EFI_BOOT_SERVICES &bs);
void FillHandleServices(EFI_BOOT_SERVICES &bs);
void FillDriverModelServices(EFI_BOOT_SERVICES &bs);
void FillEventServices(EFI_BOOT_SERVICES &bs);
void FillImageServices(EFI_BOOT_SERVICES &bs);
void FillRuntimeServices(EFI_RUNTIME_SERVICES &rt);
void FillMiscServices(EFI_BOOT_SERVICES &bs);

// Protocols of the core published at construction.
void InstallDxeServices(Machine &m);
void InstallPlatformProtocols(Machine &m);  // PCD (both), status code runtime
EFI_HANDLE InstallDispatchVolume(Machine &m);  // the drivers' firmware volume

// Handle database operations without tracing, for use inside the core.
EFI_STATUS InstallProtocol(Machine &m, EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
EFI_STATUS UninstallProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid, void *iface);
EFI_STATUS OpenProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID *guid, void **iface, EFI_HANDLE agent,
                        EFI_HANDLE controller, uint32_t attributes);
EFI_STATUS CloseProtocol(Machine &m, EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE agent,
                         EFI_HANDLE controller);
void *GetInterface(Machine &m, EFI_HANDLE handle, const EFI_GUID &guid);  // no open record
void *FirstInterface(Machine &m, const EFI_GUID &guid);                    // LocateProtocol order
EFI_STATUS LocateDevicePath(Machine &m, const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device);
EFI_STATUS ConnectController(Machine &m, EFI_HANDLE controller, EFI_HANDLE *drivers,
                             EFI_DEVICE_PATH_PROTOCOL *remaining, bool recursive);
EFI_STATUS DisconnectController(Machine &m, EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
// A pool buffer the core hands to firmware (LocateHandleBuffer and friends): tracked and
// subject to fault injection like the caller's own allocations.
EFI_STATUS AllocateForCaller(Machine &m, size_t size, void **out, const char *service, const void *caller);

// Images.
EFI_STATUS LoadImage(Machine &m, bool bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path,
                     const void *buffer, size_t size, EFI_HANDLE *out, const DriverSpec *def);
EFI_STATUS StartImage(Machine &m, EFI_HANDLE image, UINTN *exitDataSize, CHAR16 **exitData);
EFI_STATUS UnloadImage(Machine &m, EFI_HANDLE image, bool force);
void ReleaseImage(ImageRec &img);  // mapping, shared object; at machine end
ImageRec *CreateCoreImage(Machine &m);
}  // namespace core

}  // namespace emu
