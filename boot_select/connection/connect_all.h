// Connect-all: every device connected, a settle time for devices that appear late, and the
// check of an ISA floppy controller behind the recorded ISA bridge.
#pragma once
#include "uefi/uefi.h"

// Connects every handle of the Entry handle snapshot recursively; then, when neither a boot delay
// is set in "Setup" nor the platform's connection list reports devices, posts 0x33 and waits one
// second for devices to settle; then disconnects an ISA floppy controller without block I/O from
// the recorded ISA bridge.
void ConnectAllDevices(void);

// Records the ISA bridge whose floppy controller nodes connect-all checks: the last ISA bridge the
// fast-boot console connection connected. Path is the bridge handle's device path (not copied).
// A NULL Bridge or Path forgets the record.
void IsaBridgeRecord(EFI_HANDLE Bridge, EFI_DEVICE_PATH_PROTOCOL *Path);

// Boot flow step: connects all devices.
void ConnectAllStep(void);
