// USB host controller preparation for the platform's USB stack.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void UsbHostPrepareStep(void);