#include "boot_select/console/console_connect.h"

// Not part of this driver yet: each step does nothing.
void DisplayControllersConnectStep(void) {}
void ConOutConnectStep(void) {}
void ConOutStartedStep(void) {}
void UsbHostConnectStep(void) {}
void ConInConnectStep(void) {}
void ConInHookOnStep(void) {}
void ConInStartedStep(void) {}
void ConInHookOffStep(void) {}
void ConsolesPersistStep(void) {}
