// Fuzzes the certificate table walk of the Secure Boot verification: the input is the
// certificate table of an otherwise valid PE32+ image (its first byte also picks the audit
// mode). Entry lengths that wrap, overrun the table or stop short, and arbitrary PKCS7 bytes,
// must neither loop, nor read outside the file, nor crash the signature service.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz/image_verify_fuzz_platform.h"
#include "image_verify/security_handlers.h"

namespace {

void Put16(std::vector<uint8_t> &b, size_t off, uint16_t v) { memcpy(b.data() + off, &v, 2); }
void Put32(std::vector<uint8_t> &b, size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); }

// A PE32+ application: headers up to 0x400, one section of 0x200 bytes, 16 data directories.
std::vector<uint8_t> BaseImage() {
  std::vector<uint8_t> b(0x600, 0);
  Put16(b, 0, 0x5a4d);
  Put32(b, 0x3c, 0x80);
  Put32(b, 0x80, 0x00004550);
  Put16(b, 0x84, 0x8664);
  Put16(b, 0x86, 1);
  Put16(b, 0x94, 240);
  Put16(b, 0x98, 0x20b);
  Put32(b, 0x98 + 32, 0x1000);  // SectionAlignment
  Put32(b, 0x98 + 36, 0x200);   // FileAlignment
  Put32(b, 0x98 + 56, 0x3000);  // SizeOfImage
  Put32(b, 0x98 + 60, 0x400);   // SizeOfHeaders
  Put16(b, 0x98 + 68, 10);
  Put32(b, 0x98 + 108, 16);
  const size_t section = 0x98 + 240;
  memcpy(b.data() + section, ".text", 5);
  Put32(b, section + 8, 0x200);
  Put32(b, section + 12, 0x1000);
  Put32(b, section + 16, 0x200);
  Put32(b, section + 20, 0x400);
  for (size_t i = 0x400; i < 0x600; i++) b[i] = static_cast<uint8_t>(i);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::vector<uint8_t> base = [] {
    fuzzplat::Bind();
    fuzzplat::Variables()[u"SecureBoot"] = {1};
    BdsStartedNotify(nullptr, nullptr);
    return BaseImage();
  }();
  fuzzplat::Variables()[u"AuditMode"] = {static_cast<uint8_t>(size > 0 ? data[0] & 1 : 0)};
  std::vector<uint8_t> image = base;
  image.insert(image.end(), data, data + size);
  Put32(image, 0x80 + 0xa8, 0x600);
  Put32(image, 0x80 + 0xac, static_cast<uint32_t>(size));
  image.shrink_to_fit();
  VerifyImageHandler(0, nullptr, image.data(), image.size(), FALSE);
  fuzzplat::EndInput();
  return 0;
}
