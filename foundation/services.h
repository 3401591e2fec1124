// The platform tables a driver was started with. Bound once by the module entry; every
// subsystem reaches the tables through these accessors.
#pragma once
#include "uefi/uefi.h"

void ServicesBind(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_HANDLE DriverImageHandle(void);
EFI_SYSTEM_TABLE *SystemTable(void);
EFI_BOOT_SERVICES *BootServices(void);
EFI_RUNTIME_SERVICES *RuntimeServices(void);
