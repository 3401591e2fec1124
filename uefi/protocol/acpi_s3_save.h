// The framework ACPI S3 save protocol (gAcpiS3SaveProtocolGuid): S3Save prepares the platform for
// an S3 resume at the end of DXE. Members in published order.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct EFI_ACPI_S3_SAVE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_ACPI_S3_SAVE_GET_LEGACY_MEMORY_SIZE)(EFI_ACPI_S3_SAVE_PROTOCOL *This, UINTN *Size);
typedef EFI_STATUS(EFIAPI *EFI_ACPI_S3_SAVE)(EFI_ACPI_S3_SAVE_PROTOCOL *This, VOID *LegacyMemoryAddress);

struct EFI_ACPI_S3_SAVE_PROTOCOL {
  EFI_ACPI_S3_SAVE_GET_LEGACY_MEMORY_SIZE GetLegacyMemorySize;
  EFI_ACPI_S3_SAVE S3Save;
};
