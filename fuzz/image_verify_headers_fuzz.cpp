// Fuzzes the PE/COFF header validation and the Authenticode hashing over arbitrary files: the
// validation must never read outside the file, and every image it accepts is hashed in all four
// algorithms without reading outside it either.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "fuzz/image_verify_fuzz_platform.h"
#include "image_verify/authenticode_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool bound = (fuzzplat::Bind(), ImageHashSetCrypto(fuzzplat::Crypto().protocol()), true);
  (void)bound;
  std::vector<uint8_t> file(data, data + size);  // exactly sized, so any overread is caught
  IMAGE_FILE_HANDLE handle;
  IMAGE_CONTEXT context;
  const EFI_STATUS status = ValidateImageBuffer(file.data(), file.size(), &handle, &context);
  // Hashing runs on accepted images, and also on rejected ones with a PE header offset inside
  // the file: HashImage itself must hold to the file's bounds.
  if (!EFI_ERROR(status) || context.PeHeaderOffset < file.size()) {
    ImageHashBind(file.data(), file.size(), context.PeHeaderOffset);
    for (UINTN index = 0; index < IMAGE_HASH_COUNT; index++) HashImage(index);
    ImageHashBind(nullptr, 0, 0);
  }
  fuzzplat::EndInput();
  return 0;
}
