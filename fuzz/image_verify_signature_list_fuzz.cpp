// Fuzzes the signature list walk over arbitrary "db" and "dbx" contents: both lookups must stay
// inside the variable data whatever the list and entry sizes say, and certificate entries are
// offered to the signature service, which must refuse malformed ones cleanly.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/image_verify_fuzz_platform.h"
#include "image_verify/authenticode_hash.h"
#include "image_verify/signature_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool bound = (fuzzplat::Bind(), ImageHashSetCrypto(fuzzplat::Crypto().protocol()), true);
  (void)bound;
  fuzzplat::Variables()[u"db"] = std::vector<uint8_t>(data, data + size);
  fuzzplat::Variables()[u"dbx"] = std::vector<uint8_t>(data, data + size);
  // A digest of each size the lookups compare, with the bytes the input starts with.
  static const UINTN kAlgorithms[] = {IMAGE_HASH_SHA1, IMAGE_HASH_SHA256, IMAGE_HASH_SHA512};
  const uint8_t signature[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  for (UINTN algorithm : kAlgorithms) {
    IMAGE_DIGEST *digest = ImageDigest();
    ImageDigestReset();
    digest->DigestSize = ImageHashAlgorithm(algorithm)->DigestSize;
    digest->CertType = *ImageHashAlgorithm(algorithm)->CertType;
    digest->Algorithm = static_cast<UINT32>(algorithm);
    digest->Valid = TRUE;
    memcpy(digest->Digest, data, size < digest->DigestSize ? size : digest->DigestSize);
    IsDigestInDatabase(u"db");
    IsDigestInDatabase(u"dbx");
    IsSignedDataInDatabase(signature, sizeof(signature), u"db", 1);
    IsSignedDataInDatabase(signature, sizeof(signature), u"dbx", 12);
  }
  fuzzplat::EndInput();
  return 0;
}
