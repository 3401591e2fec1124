// Console variables and console device connection.
#pragma once
#include "uefi/uefi.h"

// Boot flow steps.
void DisplayControllersConnectStep(void);  // step 24
void ConOutConnectStep(void);              // step 25
void ConOutStartedStep(void);              // step 26
void UsbHostConnectStep(void);             // step 28
void ConInConnectStep(void);               // step 29
void ConInHookOnStep(void);                // step 30
void ConInStartedStep(void);               // step 31
void ConInHookOffStep(void);               // step 36
void ConsolesPersistStep(void);            // step 38
