// The firmware's own header validation and Authenticode hashing (image_verify/authenticode_hash),
// run in bootsim's process on an emulated machine with the OpenSSL signature service.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/signature_crypto.h"

namespace bootsim {

struct ImageDigestResult {
  bool ok = false;
  std::vector<uint8_t> digest;
  std::string reason;  // why there is no digest
};

// Binds the firmware code to the machine (once per machine; call before the digests).
void BindFirmwareCode(emu::Machine &m, emu::SignatureCryptoService &crypto);

// Validates the image's headers and computes its digest with the algorithm index (0 SHA-1,
// 1 SHA-256, 2 SHA-384, 3 SHA-512), exactly as the verification does.
ImageDigestResult FirmwareImageDigest(std::span<const uint8_t> image, unsigned algorithm);

}  // namespace bootsim
