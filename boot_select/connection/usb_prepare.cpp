#include "boot_select/connection/usb_prepare.h"

// Not part of this driver yet: each step does nothing.
void UsbHostPrepareStep(void) {}
