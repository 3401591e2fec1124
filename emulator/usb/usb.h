// The USB models in one include: host controllers and the bus driver, the device model and its
// USB I/O, and the class drivers.
#pragma once
#include "emulator/usb/usb_device.h"
#include "emulator/usb/usb_host_controller.h"
#include "emulator/usb/usb_keyboard.h"
#include "emulator/usb/usb_mass_storage.h"
