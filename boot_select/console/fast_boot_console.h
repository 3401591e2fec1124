// The console connection of the fast boot path, in place of the ordinary console steps: video
// (UEFI, or the legacy video ROM after a legacy boot), USB with an optional reduced device list,
// PS/2 keyboard and mouse, serial ports, and the console-started signals. What it changes for
// partial USB support is kept so that a fast path that gives up can undo it.
#pragma once
#include "uefi/uefi.h"
#include "uefi/protocol/fast_boot.h"

// Connects the fast-boot consoles as Policy asks.
void FastBootConsoleConnect(const FAST_BOOT_POLICY *Policy);
// Puts back the USB state byte and the USB stack's device list saved by the partial USB
// support, and disconnects the USB host controllers when the list was exchanged.
void FastBootUsbRestore(void);
// Sets the USB state byte the partial USB support saved, when the USB stack's state was found.
void FastBootUsbStateSet(UINT8 Value);
