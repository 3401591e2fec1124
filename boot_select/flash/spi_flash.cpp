#include "boot_select/flash/spi_flash.h"

// The identification routines are not part of this driver yet.
void FlashLayerStartup(void) {}
