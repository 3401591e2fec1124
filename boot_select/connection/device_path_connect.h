// Device path connection: connecting the devices a path names, hop by hop, and connecting every
// PCI function of one class.
#pragma once
#include "uefi/uefi.h"

// Connects every instance of a possibly multi-instance device path, hop by hop: each pass
// connects the handle closest to the instance with the rest of the instance as the remaining
// path, until a handle carries the whole instance (then connected recursively), a pass makes no
// progress or a connection fails. An instance that names no present device is skipped. The
// buffer is modified while the routine runs and restored before it returns. NULL does nothing.
void DevicePathConnect(EFI_DEVICE_PATH_PROTOCOL *Path);

// Connects a well-formed single-instance path hop by hop until one handle carries all of it, then
// connects that handle (recursively when asked). The first failing lookup or connection's status;
// EFI_NOT_FOUND when a hop makes no progress.
EFI_STATUS DevicePathConnectWhole(EFI_DEVICE_PATH_PROTOCOL *DevicePath, BOOLEAN Recursive);

// Connects, recursively, every PCI function of BaseClass that has a well-formed device path. The
// status of the first connection that succeeded, else of the last one tried; EFI_NOT_FOUND when
// there is no such function.
EFI_STATUS ConnectDeviceClass(UINT8 BaseClass);
