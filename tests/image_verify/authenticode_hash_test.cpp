// Header validation and Authenticode digests, against the digests the signing tools compute.
#include "image_verify/authenticode_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "image_verify/verify_harness.h"

namespace {

using ivtest::Bytes;
using sigfix::RawPe;
using sigfix::RawSection;

// Copies through memcpy because the offset may be unaligned for a 32-bit load. There is no bounds
// check, so off + 4 must not exceed the size of b. The bytes are taken in host order, which
// matches the little-endian PE fields on a little-endian host.
uint32_t Get32(const Bytes &b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
void Put16(Bytes &b, size_t off, uint16_t v) { std::memcpy(b.data() + off, &v, 2); }
void Put32(Bytes &b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The hash functions take no context argument: the crypto service, the bound image and the
// resulting digest stay set between calls. GoogleTest builds a new fixture, and so a new vm_, for
// each test, which is why the crypto service has to be set again in the test that uses it.
class AuthenticodeHashTest : public ::testing::Test {
 protected:
  // The digest HashImage computes for Index, or "" when it gives none.
  std::string Digest(const Bytes &image, UINTN index) {
    ImageHashSetCrypto(vm_.Crypto().protocol());
    // The offset field occupies bytes 0x3c to 0x3f, so 64 bytes are the least that make this read
    // valid. An image that is shorter or lacks the MZ mark is bound with a header offset of 0.
    const uint32_t pe = image.size() >= 64 && image[0] == 'M' && image[1] == 'Z' ? Get32(image, 0x3c) : 0;
    ImageHashBind(image.data(), image.size(), pe);
    // An empty string cannot equal a hex digest, so a refused image also fails a comparison with
    // an expected digest.
    if (!HashImage(index)) return "";
    const IMAGE_DIGEST *d = ImageDigest();
    EXPECT_TRUE(d->Valid);
    return sigfix::Hex(Bytes(d->Digest, d->Digest + d->DigestSize));
  }
  EFI_STATUS Validate(const Bytes &image, IMAGE_CONTEXT *context) {
    IMAGE_FILE_HANDLE file;
    return ValidateImageBuffer(image.data(), image.size(), &file, context);
  }

  ivtest::VerifyMachine vm_;
};

// The Authenticode digest by its definition, for layouts no signing tool writes: the headers
// without the checksum and certificate directory entry, the sections in file order (stable for
// equal offsets), then the bytes after them that are not the certificate table.
std::string CanonicalDigest(const Bytes &b, int bits, bool pe64Layout) {
  // The optional header starts 24 bytes after the PE signature. The directory count is at 24 + 108
  // = 132 in PE32+ and 24 + 92 = 116 in PE32. SizeOfHeaders is at optional header offset 60 in
  // both layouts.
  const uint32_t pe = Get32(b, 0x3c);
  const uint32_t dirs = Get32(b, pe + (pe64Layout ? 132 : 116));
  const uint32_t headers = Get32(b, pe + 24 + 60);
  // Certificates are directory entry 4 and entries take 8 bytes. PE32+ directories start at 24 +
  // 112 = 0x88, so the entry is at 0x88 + 32 = 0xa8; for PE32 it is 0x78 + 32 = 0x98.
  const uint32_t certEntry = pe + (pe64Layout ? 0xa8 : 0x98);
  // The first region stops at the 4-byte checksum, 24 + 64 = 0x58, and hashing resumes at 0x5c.
  Bytes data(b.begin(), b.begin() + pe + 0x58);
  auto append = [&](size_t from, size_t to) { data.insert(data.end(), b.begin() + from, b.begin() + to); };
  uint32_t certSize = 0;
  // With four directories or fewer, entry 4 does not exist. The bytes at its place are ordinary
  // header bytes and are hashed, and no certificate size is subtracted at the end.
  if (dirs <= 4) {
    append(pe + 0x5c, headers);
  } else {
    append(pe + 0x5c, certEntry);
    append(certEntry + 8, headers);
    certSize = Get32(b, certEntry + 4);
  }
  const uint16_t count = static_cast<uint16_t>(b[pe + 6] | (b[pe + 7] << 8));
  const uint16_t optSize = static_cast<uint16_t>(b[pe + 20] | (b[pe + 21] << 8));
  std::vector<std::pair<uint32_t, uint32_t>> sections;
  for (uint16_t i = 0; i < count; i++) {
    // Section headers are 40 bytes each and follow the optional header, whose size comes from the
    // file header. PointerToRawData is at 20 and SizeOfRawData at 16.
    const size_t h = pe + 24 + optSize + 40 * i;
    sections.push_back({Get32(b, h + 20), Get32(b, h + 16)});
  }
  // A plain sort could exchange sections that share a file offset, which would change the order of
  // the hashed bytes.
  std::stable_sort(sections.begin(), sections.end(), [](auto &x, auto &y) { return x.first < y.first; });
  // This is a count of hashed bytes, not the highest offset reached. The two agree when sections
  // follow the headers without gaps or overlaps; otherwise the trailing region starts at the
  // count.
  size_t hashed = headers;
  for (auto [ptr, size] : sections) {
    if (size == 0) continue;
    append(ptr, ptr + size);
    hashed += size;
  }
  // The certificate table is taken to be the last certSize bytes. With 0x600 bytes hashed, a file
  // of 0x650 and a table of 0x20, the range 0x600 to 0x630 is added. The guard keeps the range
  // from running backwards when nothing is left.
  if (b.size() > hashed + certSize) append(hashed, b.size() - certSize);
  return sigfix::Hex(sigfix::Sha(bits, data));
}

// The first table entry lies at 0xa00 and the second at 0x400, ending exactly where the first
// begins. The different fill bytes make the two hashing orders give different digests.
RawPe TwoSectionsOutOfOrder() {
  RawPe def;
  def.sections = {{0x1000, 0x600, 0xa00, 0x600, 0x11}, {0x2000, 0x600, 0x400, 0x600, 0x77}};
  return def;
}

TEST_F(AuthenticodeHashTest, AgreesWithPesignAndOsslsigncodeOnFirmwareBuiltImages) {
  const ivtest::Signed &s = ivtest::SignedImages();
  const std::string unsignedDigest = sigfix::PesignDigest(s.dir, s.image);
  EXPECT_EQ(Digest(s.image, IMAGE_HASH_SHA256), unsignedDigest);
  // A certificate table at the end of the file is not hashed: every signed copy keeps the digest.
  for (const Bytes *signedImage : {&s.sbsigned, &s.osslsigned, &s.timestamped, &s.nested}) {
    EXPECT_EQ(Digest(*signedImage, IMAGE_HASH_SHA256), unsignedDigest);
    EXPECT_EQ(Digest(*signedImage, IMAGE_HASH_SHA256), sigfix::OsslsigncodeDigest(s.dir, *signedImage));
  }
  EXPECT_EQ(Digest(s.sha384, IMAGE_HASH_SHA384), sigfix::OsslsigncodeDigest(s.dir, s.sha384));
  // SHA-512 and SHA-1 are compared with the definition instead of a tool's output; the last
  // argument selects the PE32+ offsets.
  EXPECT_EQ(Digest(s.image, IMAGE_HASH_SHA512), CanonicalDigest(s.image, 512, true));
  EXPECT_EQ(Digest(s.image, IMAGE_HASH_SHA1), CanonicalDigest(s.image, 1, true));
  EXPECT_EQ(Digest(s.image, 4), "");
}

TEST_F(AuthenticodeHashTest, SectionsAreHashedInFileOrder) {
  const ivtest::Signed &s = ivtest::SignedImages();
  const Bytes image = sigfix::ComposePe(TwoSectionsOutOfOrder());
  // The digest sbsign signs and osslsigncode recomputes is the file-order one; pesign hashes in
  // section table order and so differs for this layout.
  const Bytes signedImage = sigfix::SignSbsign(s.dir, image, s.pki.signerKey, s.pki.signerCert);
  const std::string fileOrder = sigfix::OsslsigncodeDigest(s.dir, signedImage);
  // Checks the reference function itself against a tool, which supports its use in the tests where
  // no tool output is available.
  EXPECT_EQ(CanonicalDigest(image, 256, true), fileOrder);
  EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256), fileOrder);
  EXPECT_EQ(Digest(signedImage, IMAGE_HASH_SHA256), fileOrder);
  // If both orders gave the same digest, the checks above could not tell file order from table
  // order.
  EXPECT_NE(sigfix::PesignDigest(s.dir, image), fileOrder);
}

TEST_F(AuthenticodeHashTest, SectionsWithTheSameFileOffsetKeepTableOrder) {
  for (bool swap : {false, true}) {
    RawPe def;
    // Both sections start at 0x400 but differ in length. Table order a, b hashes 0x400 to 0x600
    // and then 0x400 to 0x500; the swapped table hashes the shorter range first, so the digest
    // depends on the tie rule.
    RawSection a{0x1000, 0x200, 0x400, 0x200, 0x10}, b{0x2000, 0x100, 0x400, 0x100, 0x90};
    def.sections = swap ? std::vector<RawSection>{b, a} : std::vector<RawSection>{a, b};
    // The count reaches 0x400 + 0x200 + 0x100 = 0x700, although the last raw byte lies below
    // 0x600. A file of 0x600 would be shorter than its own hashed count.
    def.fileSize = 0x700;  // both ranges plus room for the hashed byte count
    const Bytes image = sigfix::ComposePe(def);
    EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256), CanonicalDigest(image, 256, true)) << swap;
  }
}

TEST_F(AuthenticodeHashTest, HeaderRegionsTrailingDataAndTheCertificateTable) {
  const struct {
    const char *what;
    uint32_t directories;
    uint32_t extra;          // bytes after the sections
    uint32_t certSize;       // the certificate directory covers the last certSize bytes
    uint32_t claimedExtra;   // a certificate directory larger than the bytes after the sections
    bool hashed;
  } cases[] = {
      {"no certificate directory entry: two header regions, trailing bytes hashed", 4, 0x30, 0, 0, true},
      {"empty certificate directory: trailing bytes hashed", 16, 0x30, 0, 0, true},
      {"certificate table runs to the end: no trailing region", 16, 0x40, 0x40, 0, true},
      {"trailing bytes before the certificate table are hashed", 16, 0x50, 0x20, 0, true},
      {"certificate table larger than what follows the sections", 16, 0x40, 0x40, 0x10, false},
  };
  for (const auto &c : cases) {
    RawPe def;
    def.directories = c.directories;
    def.sections = {{0x1000, 0x200, 0x400, 0x200, 1}};
    def.trailing = Bytes(c.extra, 0x5a);
    Bytes image = sigfix::ComposePe(def);
    // The directory offset is always taken from the real certSize, and claimedExtra only enlarges
    // the stated length. In the last case the table starts 0x40 before the end but claims 0x50,
    // more than the 0x40 bytes after the sections.
    if (c.certSize != 0)
      sigfix::SetCertificateDirectory(image, static_cast<uint32_t>(image.size() - c.certSize),
                                      c.certSize + c.claimedExtra);
    const std::string digest = Digest(image, IMAGE_HASH_SHA256);
    if (c.hashed) {
      EXPECT_EQ(digest, CanonicalDigest(image, 256, true)) << c.what;
    } else {
      // CanonicalDigest would still return a value for this layout, since its guard merely skips
      // the trailing region, so the refusal is checked as an empty string.
      EXPECT_EQ(digest, "") << c.what;
    }
  }
  // With four directories the whole header after the checksum is hashed, bytes 0xA8-0xAF included.
  RawPe def;
  def.directories = 4;
  def.sections = {{0x1000, 0x200, 0x400, 0x200, 1}};
  Bytes image = sigfix::ComposePe(def);
  const std::string before = Digest(image, IMAGE_HASH_SHA256);
  // This is file offset 0x128, where the certificate entry would be with 16 directories. It would
  // be left out of the digest there, but must count here.
  image[0x80 + 0xa8] ^= 1;
  EXPECT_NE(Digest(image, IMAGE_HASH_SHA256), before);
}

// The headers give three regions, split by the checksum and the certificate entry. With 24
// sections that makes 27, the accepted maximum. Trailing bytes add a 28th region, as does a 25th
// section, and both are refused.
TEST_F(AuthenticodeHashTest, AtMostTwentySevenRegions) {
  const struct {
    size_t sections;
    uint32_t trailing;
    bool hashed;
  } cases[] = {{24, 0, true}, {24, 16, false}, {25, 0, false}};
  for (const auto &c : cases) {
    RawPe def;
    // The section table starts at 0x80 + 24 + 240 = 0x188. Twenty-five headers of 40 bytes end at
    // 0x570, so headers of 0x400 bytes would be too small.
    def.sizeOfHeaders = 0x800;
    // Raw data is laid out back to back from the end of the headers, so nothing is left to hash
    // after the last section unless trailing bytes are added.
    for (size_t i = 0; i < c.sections; i++)
      def.sections.push_back({static_cast<uint32_t>(0x1000 * (i + 1)), 0x200, static_cast<uint32_t>(0x800 + 0x200 * i),
                               0x200, static_cast<uint8_t>(i)});
    def.trailing = Bytes(c.trailing, 0xee);
    const Bytes image = sigfix::ComposePe(def);
    EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256).empty(), !c.hashed) << c.sections << "+" << c.trailing;
  }
}

// Hashing accepts this machine type even though header validation refuses it as unsupported. The
// machine type overrides the magic when the offsets of the directory count and certificate entry
// are chosen.
TEST_F(AuthenticodeHashTest, ItaniumImageWithPe32MagicUsesThePe32PlusOffsets) {
  RawPe def;
  def.machine = 0x0200;
  def.sections = {{0x1000, 0x200, 0x400, 0x200, 3}};
  Bytes image = sigfix::ComposePe(def);  // PE32+ layout
  Put16(image, 0x80 + 24, 0x10b);         // with the PE32 magic
  EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256), CanonicalDigest(image, 256, true));
  // Shows that the two layouts really give different digests for these bytes; otherwise the check
  // above would not prove which offsets were used.
  EXPECT_NE(Digest(image, IMAGE_HASH_SHA256), CanonicalDigest(image, 256, false));
  // The same bytes on another machine are a PE32 image.
  Put16(image, 0x80 + 4, 0x014c);
  // The machine field is itself hashed, so the expected digest is computed again from the edited
  // bytes.
  EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256), CanonicalDigest(image, 256, false));
}

TEST_F(AuthenticodeHashTest, UnhashableLayoutsGiveNoDigest) {
  // The edits use fixed offsets: the PE header is at 0x80 and the first section header at 0x80 +
  // 24 + 240. Two hundred section headers need 8000 bytes, more than the file has. A SizeOfHeaders
  // of 0x100 ends before the certificate entry does at 0x130, so the region after that entry would
  // have a negative length.
  const struct {
    const char *what;
    void (*edit)(Bytes &);
  } cases[] = {
      {"unknown magic", [](Bytes &b) { Put16(b, 0x80 + 24, 0x30b); }},
      {"section raw data past the end", [](Bytes &b) { Put32(b, 0x80 + 24 + 240 + 16, 0x10000); }},
      {"section table past the end", [](Bytes &b) { Put16(b, 0x80 + 6, 200); }},
      {"SizeOfHeaders past the end", [](Bytes &b) { Put32(b, 0x80 + 24 + 60, 0x100000); }},
      {"SizeOfHeaders inside the certificate directory entry", [](Bytes &b) { Put32(b, 0x80 + 24 + 60, 0x100); }},
      {"PE header offset near the end", [](Bytes &b) { Put32(b, 0x3c, static_cast<uint32_t>(b.size() - 8)); }},
  };
  for (const auto &c : cases) {
    RawPe def;
    def.sections = {{0x1000, 0x200, 0x400, 0x200, 1}};
    Bytes image = sigfix::ComposePe(def);
    c.edit(image);
    EXPECT_EQ(Digest(image, IMAGE_HASH_SHA256), "") << c.what;
    // A failed hash must also leave the shared digest marked invalid, so that a caller who looks
    // at it directly does not take an earlier result for this image's.
    EXPECT_FALSE(ImageDigest()->Valid) << c.what;
  }
}

TEST_F(AuthenticodeHashTest, SignatureDigestAlgorithmChoosesTheHash) {
  const ivtest::Signed &s = ivtest::SignedImages();
  ImageHashSetCrypto(vm_.Crypto().protocol());
  const struct {
    const Bytes *image;
    EFI_STATUS status;
    UINT32 algorithm;
  } cases[] = {{&s.osslsigned, EFI_SUCCESS, IMAGE_HASH_SHA256},
               {&s.sha384, EFI_SUCCESS, IMAGE_HASH_SHA384},
               {&s.md5, EFI_UNSUPPORTED, IMAGE_HASH_NONE}};
  for (const auto &c : cases) {
    // The digest is shared between cases. Without the reset, the SHA-384 result could still be
    // there when the MD5 case expects IMAGE_HASH_NONE.
    ImageDigestReset();
    ImageHashBind(c.image->data(), c.image->size(), Get32(*c.image, 0x3c));
    // Throws when the image carries no signature, so a broken fixture fails the test here and not
    // in the hash code.
    const Bytes sig = sigfix::ImageSignatures(*c.image).at(0);
    EXPECT_EQ(HashImageWithSignatureDigest(sig.data(), sig.size()), c.status);
    EXPECT_EQ(ImageDigest()->Algorithm, c.algorithm);
  }
  // A signature too short to name any algorithm is an error of the service, not a read past it.
  const Bytes sig = sigfix::ImageSignatures(s.osslsigned).at(0);
  // Covers an empty signature, ones cut within the first few bytes, and one cut at a third of its
  // real length.
  for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{11}, sig.size() / 3}) {
    Bytes shortSig(sig.begin(), sig.begin() + static_cast<long>(length));
    // Gives back spare capacity so that the heap block ends with the signature and a memory
    // checker can notice a read beyond it.
    shortSig.shrink_to_fit();
    EXPECT_TRUE(EFI_ERROR(HashImageWithSignatureDigest(shortSig.data(), shortSig.size()))) << length;
  }
}

TEST_F(AuthenticodeHashTest, FileReaderNeverReadsOutsideTheBuffer) {
  Bytes file(100, 7);
  IMAGE_FILE_HANDLE handle = {file.data(), file.size()};
  uint8_t out[200];
  // The offset must lie below the file size even for an empty read, so 100 with size 0 is refused.
  // The last two rows target overflow: 0xFFFFFFF0 + 0x20 becomes 0x10 in 32 bits, and 1 + ~0
  // becomes 0 at full width. A check on the sum alone could accept either.
  const struct {
    UINTN offset, size;
    EFI_STATUS status;
  } cases[] = {{0, 100, EFI_SUCCESS},          {99, 1, EFI_SUCCESS},
               {100, 0, EFI_INVALID_PARAMETER}, {99, 2, EFI_INVALID_PARAMETER},
               {0, 101, EFI_INVALID_PARAMETER}, {0xFFFFFFF0ull, 0x20, EFI_INVALID_PARAMETER},
               {1, ~UINTN{0}, EFI_INVALID_PARAMETER}};
  for (const auto &c : cases) {
    // The size is passed by pointer, so each case hands over its own writable copy.
    UINTN size = c.size;
    EXPECT_EQ(ImageFileRead(&handle, c.offset, &size, out), c.status) << c.offset << "+" << c.size;
  }
  // A size of 1 at offset 0 is valid for this file, so the null argument is the sole reason for
  // each refusal below.
  UINTN size = 1;
  EXPECT_EQ(ImageFileRead(nullptr, 0, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageFileRead(&handle, 0, nullptr, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ImageFileRead(&handle, 0, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(AuthenticodeHashTest, HeaderValidation) {
  // The status and error code go together. Data reaching past the buffer gives
  // EFI_INVALID_PARAMETER with a read error; fields that contradict each other or wrap give
  // EFI_UNSUPPORTED with inconsistent headers; unknown formats give EFI_UNSUPPORTED with an
  // unsupported error. The machine check is the exception: it refuses the image but leaves the
  // error at IMAGE_ERROR_SUCCESS.
  const struct {
    const char *what;
    void (*edit)(Bytes &);
    EFI_STATUS status;
    UINT32 error;
  } cases[] = {
      {"valid", [](Bytes &) {}, EFI_SUCCESS, IMAGE_ERROR_SUCCESS},
      {"shorter than a DOS header", [](Bytes &b) { b.resize(63); }, EFI_INVALID_PARAMETER, IMAGE_ERROR_IMAGE_READ},
      {"e_lfanew beyond the file", [](Bytes &b) { Put32(b, 0x3c, 0x10000); }, EFI_INVALID_PARAMETER,
       IMAGE_ERROR_IMAGE_READ},
      {"no PE signature", [](Bytes &b) { b[0x80] = 'X'; }, EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
      {"unknown magic", [](Bytes &b) { Put16(b, 0x80 + 24, 0x107); }, EFI_UNSUPPORTED, IMAGE_ERROR_UNSUPPORTED},
      {"17 data directories", [](Bytes &b) { Put32(b, 0x80 + 24 + 108, 17); }, EFI_UNSUPPORTED,
       IMAGE_ERROR_UNSUPPORTED},
      {"optional header size mismatch", [](Bytes &b) { Put16(b, 0x80 + 20, 232); }, EFI_UNSUPPORTED,
       IMAGE_ERROR_UNSUPPORTED},
      {"SizeOfHeaders not below SizeOfImage", [](Bytes &b) { Put32(b, 0x80 + 24 + 60, 0x10000); },
       EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"SizeOfHeaders inside the optional header", [](Bytes &b) { Put32(b, 0x80 + 24 + 60, 0x100); },
       EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"section table does not fit the headers", [](Bytes &b) { Put16(b, 0x80 + 6, 40); }, EFI_UNSUPPORTED,
       IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"section raw data before the headers end", [](Bytes &b) { Put32(b, 0x80 + 24 + 240 + 20, 0x200); },
       EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"section raw data past the file", [](Bytes &b) { Put32(b, 0x80 + 24 + 240 + 16, 0x1000); },
       EFI_INVALID_PARAMETER, IMAGE_ERROR_IMAGE_READ},
      {"section raw data wraps 32 bits", [](Bytes &b) { Put32(b, 0x80 + 24 + 240 + 16, 0xFFFFFF00u); },
       EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"certificate directory wraps 32 bits",
       [](Bytes &b) {
         // 0x600 + 0xFFFFFF00 wraps to 0x500 in 32 bits, which would seem to lie inside the file.
         Put32(b, 0x80 + 0xa8, 0x600);
         Put32(b, 0x80 + 0xac, 0xFFFFFF00u);
       },
       EFI_UNSUPPORTED, IMAGE_ERROR_INCONSISTENT_HEADERS},
      {"certificate directory past the file",
       [](Bytes &b) {
         // 0x600 + 0x100 = 0x700 does not wrap but exceeds the 0x600-byte file, so this is a read
         // error and not a header inconsistency.
         Put32(b, 0x80 + 0xa8, 0x600);
         Put32(b, 0x80 + 0xac, 0x100);
       },
       EFI_INVALID_PARAMETER, IMAGE_ERROR_IMAGE_READ},
      {"unsupported machine (Itanium)", [](Bytes &b) { Put16(b, 0x80 + 4, 0x0200); }, EFI_UNSUPPORTED,
       IMAGE_ERROR_SUCCESS},
  };
  for (const auto &c : cases) {
    RawPe def;
    def.sections = {{0x1000, 0x200, 0x400, 0x200, 1}};
    Bytes image = sigfix::ComposePe(def);
    c.edit(image);
    image.shrink_to_fit();  // so that the address sanitizer sees any read past the end
    // Left uninitialised, yet ImageError is read after failures too. Validation therefore has to
    // set it on every path tested here, including the 63-byte image.
    IMAGE_CONTEXT context;
    EXPECT_EQ(Validate(image, &context), c.status) << c.what;
    EXPECT_EQ(context.ImageError, c.error) << c.what;
  }
}

TEST_F(AuthenticodeHashTest, ValidationFillsTheImageContext) {
  const ivtest::Signed &s = ivtest::SignedImages();
  IMAGE_CONTEXT context;
  // Fatal on failure, because the checks below read the context and use its PeHeaderOffset as an
  // index into the file.
  ASSERT_EQ(Validate(s.sbsigned, &context), EFI_SUCCESS);
  EXPECT_FALSE(context.IsTe);
  EXPECT_EQ(context.Machine, 0x8664);
  EXPECT_EQ(context.ImageType, 10);  // EFI application
  EXPECT_EQ(context.PeHeaderOffset, Get32(s.sbsigned, 0x3c));
  EXPECT_EQ(context.ImageAddress, 0x140000000ull);  // lld-link's default base for x64
  EXPECT_EQ(context.SizeOfHeaders, Get32(s.sbsigned, context.PeHeaderOffset + 24 + 60));
}

TEST_F(AuthenticodeHashTest, TeImagesAreValidatedWithTheirOwnSectionRules) {
  Bytes te(0x300, 0);
  Put16(te, 0, 0x5a56);
  Put16(te, 2, 0x8664);
  te[4] = 1;               // one section
  te[5] = 11;              // boot service driver
  Put16(te, 6, 0x1f8);     // stripped size: 0x1f8 - 40 = 0x1d0 bytes fewer than the original
  // The base is eight little-endian bytes with embedded zeros, so the length is given explicitly;
  // a string copy would stop at the first byte.
  std::memcpy(te.data() + 16, "\x00\x00\x00\x10\x00\x00\x00\x00", 8);  // ImageBase 0x10000000
  // A TE header is 40 bytes long and the section table follows it directly.
  const size_t section = 40;
  Put32(te, section + 8, 0x100);            // VirtualSize
  Put32(te, section + 12, 0x1000);          // VirtualAddress
  // From file offset 0x200 the raw data ends at 0x300, exactly the file size, which is still
  // accepted.
  Put32(te, section + 16, 0x100);           // SizeOfRawData
  Put32(te, section + 20, 0x1d0 + 0x200);   // PointerToRawData in original terms: file offset 0x200
  IMAGE_CONTEXT context;
  ASSERT_EQ(Validate(te, &context), EFI_SUCCESS);
  EXPECT_TRUE(context.IsTe);
  EXPECT_EQ(context.ImageType, 11);
  // The reported address is moved up by the stripped bytes: 0x10000000 + 0x1d0 = 0x100001d0.
  EXPECT_EQ(context.ImageAddress, 0x10000000ull + 0x1d0);
  Put32(te, section + 16, 0x200);  // raw data now runs past the file
  // The data would now end at 0x200 + 0x200 = 0x400 in a file of 0x300 bytes.
  EXPECT_EQ(Validate(te, &context), EFI_INVALID_PARAMETER);
}

}  // namespace
