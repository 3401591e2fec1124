// In-process header validation and hashing (see image_digest.h).
#include "tools/bootsim/image_digest.h"

#include "foundation/services.h"
#include "image_verify/authenticode_hash.h"

namespace bootsim {

// Must run before FirmwareImageDigest: the hashing code takes its services from the system table
// bound here and its crypto protocol from `crypto`.
void BindFirmwareCode(emu::Machine &m, emu::SignatureCryptoService &crypto) {
  EFI_HANDLE image = m.AddTestImage("bootsim");
  ServicesBind(image, m.SystemTable());
  ImageHashSetCrypto(crypto.protocol());
}

ImageDigestResult FirmwareImageDigest(std::span<const uint8_t> image, unsigned algorithm) {
  ImageDigestResult r;
  if (image.empty()) {
    r.reason = "the file is empty";
    return r;
  }
  IMAGE_FILE_HANDLE file;
  IMAGE_CONTEXT context;
  // A failed validation still leaves ImageError in the context, and the reason below is chosen
  // from it.
  const EFI_STATUS status = ValidateImageBuffer(image.data(), image.size(), &file, &context);
  if (EFI_ERROR(status)) {
    const char *why = context.ImageError == IMAGE_ERROR_IMAGE_READ ? "a header field points outside the file"
                      : context.ImageError == IMAGE_ERROR_INCONSISTENT_HEADERS ? "the headers are inconsistent"
                      : context.ImageError == IMAGE_ERROR_UNSUPPORTED ? "not a PE32 or PE32+ image"
                                                                      : "unsupported machine type";
    r.reason = std::string("header validation failed (") + emu::StatusName(status) + "): " + why;
    return r;
  }
  if (context.IsTe) {
    r.reason = "a TE image has no Authenticode digest";
    return r;
  }
  // HashImage takes only the algorithm, so the buffer, its size and the PE header offset are bound
  // beforehand. They are unbound straight after, on success and failure alike, so that the hashing
  // code keeps no pointer into the caller's buffer.
  ImageHashBind(image.data(), image.size(), context.PeHeaderOffset);
  const BOOLEAN hashed = HashImage(algorithm);
  ImageHashBind(nullptr, 0, 0);
  if (!hashed) {
    r.reason =
        "the layout cannot be hashed: a section outside the file, more than 27 hashed regions, or a certificate "
        "table larger than the bytes after the sections";
    return r;
  }
  // The digest is copied out of the hashing code's own record, cut to DigestSize: 20 bytes for
  // SHA-1, 32 for SHA-256.
  const IMAGE_DIGEST *d = ImageDigest();
  r.ok = true;
  r.digest.assign(d->Digest, d->Digest + d->DigestSize);
  return r;
}

}  // namespace bootsim
