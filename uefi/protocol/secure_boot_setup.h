// SecureBootSetupProtocol: the platform's Secure Boot setup driver. The manufacturing steps call
// its third member (enrol the platform's default keys) and its fourth (finish the setup); the
// first two members are the producer's.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct SECURE_BOOT_SETUP_PROTOCOL;
typedef EFI_STATUS(EFIAPI *SECURE_BOOT_SETUP_CALL)(SECURE_BOOT_SETUP_PROTOCOL *This);

struct SECURE_BOOT_SETUP_PROTOCOL {
  SECURE_BOOT_SETUP_CALL Member1;
  SECURE_BOOT_SETUP_CALL Member2;
  SECURE_BOOT_SETUP_CALL Enroll;
  SECURE_BOOT_SETUP_CALL Finish;
};
