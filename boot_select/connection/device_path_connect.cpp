/*
 * Walks device paths by repeating one step: look up the handle nearest to the target, then connect
 * it with the rest of the path so that the next device's handle can appear. DevicePathConnect does
 * this for each instance of a path and drops the statuses, while DevicePathConnectWhole reports
 * them and serves ConnectDeviceClass.
 */
#include "boot_select/connection/device_path_connect.h"

#include "boot_select/connection/pci_devices.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"
#include "foundation/services.h"

void DevicePathConnect(EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return;
  EFI_BOOT_SERVICES *Bs = BootServices();
  EFI_DEVICE_PATH_PROTOCOL *Instance = Path;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *End = Instance;
    while (!DevPathIsEndType(End)) {
      // A node shorter than its header would never reach the end: stop the whole walk.
      if (DevPathNodeLength(End) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return;
      End = DevPathNextNode(End);
    }
    const UINT8 EndSubType = End->SubType;
    // Ends the path after this instance for now, so that lookups and drivers see a single-instance
    // path. The caller's buffer must therefore be writable.
    End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;

    const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
    for (;;) {
      EFI_DEVICE_PATH_PROTOCOL *Remaining = Instance;
      EFI_HANDLE Handle = nullptr;
      if (EFI_ERROR(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle))) break;
      if (DevPathIsEndType(Remaining)) {
        Bs->ConnectController(Handle, nullptr, nullptr, TRUE);
        break;
      }
      // Remaining points into the same buffer on each pass, so an equal pointer means the last
      // connect produced no deeper handle. Without this test the loop could run forever.
      if (Remaining == Previous) break;
      if (EFI_ERROR(Bs->ConnectController(Handle, nullptr, Remaining, FALSE))) break;
      Previous = Remaining;
    }

    // Every way out of the inner loop is a break, so the saved subtype is put back here before the
    // next instance is sought.
    End->SubType = EndSubType;
    if (EndSubType == END_ENTIRE_DEVICE_PATH_SUBTYPE || DevPathNodeLength(End) < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return;
    Instance = DevPathNextNode(End);
  }
}

EFI_STATUS DevicePathConnectWhole(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive) {
  EFI_BOOT_SERVICES *Bs = BootServices();
  const EFI_DEVICE_PATH_PROTOCOL *Previous = nullptr;
  EFI_HANDLE Handle = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
    EFI_STATUS Status = Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Remaining, &Handle);
    if (EFI_ERROR(Status)) return Status;
    if (DevPathIsEndType(Remaining)) break;
    if (Remaining == Previous) return EFI_NOT_FOUND;
    Previous = Remaining;
    Status = Bs->ConnectController(Handle, nullptr, Remaining, FALSE);
    if (EFI_ERROR(Status)) return Status;
  }
  return Bs->ConnectController(Handle, nullptr, nullptr, Recursive);
}

EFI_STATUS ConnectDeviceClass(UINT8 BaseClass) {
  EFI_STATUS Result = EFI_NOT_FOUND;
  bool Succeeded = false;
  UINTN Count = 0;
  EFI_HANDLE *Handles = PciIoHandles(&Count);
  for (UINTN i = 0; i < Count; i++) {
    UINT8 Base = 0, SubClass = 0;
    if (!PciClassRead(PciIoOf(Handles[i]), &Base, &SubClass) || Base != BaseClass) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = HandleDevicePath(Handles[i]);
    if (Path == nullptr) continue;
    EFI_STATUS Status = DevicePathConnectWhole(Path, TRUE);
    // Later functions are still connected, but the first success fixes the result: an error, a
    // success and another error return the success.
    if (Succeeded) continue;
    Result = Status;
    Succeeded = !EFI_ERROR(Status);
  }
  PoolFree(Handles);
  return Result;
}
