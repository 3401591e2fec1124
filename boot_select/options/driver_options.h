// Connect-all and the Driver#### and SysPrep#### option passes.
#pragma once
#include "uefi/uefi.h"

// Connects every handle of the Entry handle snapshot recursively; then, when neither a boot delay
// is set in "Setup" nor the platform's connection list reports devices, posts 0x33 and waits one
// second for devices to settle; then disconnects an ISA floppy controller without block I/O from
// the recorded ISA bridge.
void ConnectAllDevices(void);

// Loads and starts the active UEFI drivers of "DriverOrder" (the status of the order read).
// Images that are not drivers stay loaded and are not started. When a driver whose option has
// LOAD_OPTION_FORCE_RECONNECT started, every controller is disconnected and connected again.
EFI_STATUS DriverOptionPass(void);
// Loads and starts the active applications of "SysPrepOrder" (the status of the order read).
EFI_STATUS SysPrepOptionPass(void);

// Records the ISA bridge whose floppy controller nodes connect-all checks: the last bridge the
// console connection connected. Path is the bridge handle's device path (not copied). A NULL
// Bridge or Path forgets the record.
void IsaBridgeRecord(EFI_HANDLE Bridge, EFI_DEVICE_PATH_PROTOCOL *Path);

// Boot flow steps.
void ConnectAllStep(void);      // step 34
void DriverOptionsStep(void);   // step 37: runs DriverOptionPass when "Setup" enables options
void SysPrepOptionsStep(void);  // step 41: runs SysPrepOptionPass when "Setup" enables options
