// Everything the drivers declare from the UEFI, PI and CSM specifications.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"
#include "uefi/memory.h"
#include "uefi/device_path.h"
#include "uefi/system_table.h"
#include "uefi/guids.h"
#include "uefi/vendor_guids.h"
