// The platform's Secure Boot setup driver (SecureBootSetupProtocol). Its third member enrols the
// platform's default keys ("dbx", "db", "KEK" and last "PK", each an EFI_SIGNATURE_LIST chain
// stored with the time-based authenticated write attribute) and answers EFI_ALREADY_STARTED once
// a "PK" exists; its fourth member ends setup mode ("SetupMode" 0) for the rest of the boot. At
// the start of every boot it sets "SetupMode" (1 without "PK") and "SecureBoot" (1 with "PK" and
// "SecureBootSetup" byte 0 set), as the variable driver of a board with these keys does. Every
// member call is recorded (platform_calls, service "secure_boot_setup").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "uefi/uefi.h"
#include "uefi/protocol/secure_boot_setup.h"

namespace emu {

class Machine;

struct SecureBootSetupConfig {
  // The default keys as signature lists; PK is one X.509 certificate; an empty list is not enrolled.
  std::vector<uint8_t> pk, kek, db, dbx;
};

// The signature lists of an efitools key file: an .esl as it stands, or an .auth (an
// EFI_VARIABLE_AUTHENTICATION_2 descriptor, then the lists) without its descriptor. False with
// the byte offset and the reason when the file is neither, or its lists do not add up.
bool KeyFileSignatureLists(const std::vector<uint8_t> &file, std::vector<uint8_t> *lists, std::string *why);

void AddSecureBootSetup(Machine &m, const SecureBootSetupConfig &c);

}  // namespace emu
