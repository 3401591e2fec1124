// SPI flash part identification, run once at start-up.
#pragma once
#include "uefi/uefi.h"

// The flash descriptor check and the identification of the flash part behind the SPI
// controller (flash window base 0xFF000000).
void FlashLayerStartup(void);
