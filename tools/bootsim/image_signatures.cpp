// Reading an image's Authenticode signatures with OpenSSL (see image_signatures.h).
#include "tools/bootsim/image_signatures.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

#include "emulator/platform/signature_crypto.h"

namespace bootsim {
namespace {

// The content type of Authenticode signed data: a structure naming the image's digest, not the
// image itself.
constexpr const char *kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
// The unsigned attribute under which one signature carries further complete signatures.
constexpr const char *kNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";
// A table entry's own signature is depth 0, so signatures down to depth 4 are listed and nothing
// below them is opened.
constexpr int kMaxNesting = 4;
// Counts over the whole image, since all table entries append to one list.
constexpr size_t kMaxSignatures = 64;

struct Pkcs7Free {
  void operator()(PKCS7 *p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509 *p) const { X509_free(p); }
};
// Frees the elements together with the stack that holds them.
struct SequenceFree {
  void operator()(ASN1_SEQUENCE_ANY *p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
struct SigFree {
  void operator()(X509_SIG *p) const { X509_SIG_free(p); }
};

// Little-endian, built byte by byte so that `at` needs no alignment. Neither reader checks bounds:
// the caller must know that the bytes exist.
uint32_t ReadU32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t ReadU16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// Clearing ESC_MSB leaves non-ASCII letters as UTF-8 instead of backslash escapes. The text
// belongs to the BIO, so it is copied before the BIO is freed.
std::string NameText(const X509_NAME *name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || name == nullptr) return "";
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// OpenSSL's short names for these four are upper case (SHA256), so they are spelled out here.
// Other algorithms keep OpenSSL's name.
std::string AlgorithmName(int nid) {
  switch (nid) {
    case NID_sha1: return "sha1";
    case NID_sha256: return "sha256";
    case NID_sha384: return "sha384";
    case NID_sha512: return "sha512";
    default: {
      const char *name = OBJ_nid2sn(nid);
      return name != nullptr ? name : "unknown";
    }
  }
}

// The last argument of OBJ_obj2txt forces the dotted form, so the comparison works whether or not
// OpenSSL has a name for the object.
bool ObjectIs(const ASN1_OBJECT *object, const char *oid) {
  char text[80];
  return object != nullptr && OBJ_obj2txt(text, sizeof(text), object, 1) > 0 && std::strcmp(text, oid) == 0;
}

// The digest algorithm and image digest of the indirect data a signature signs.
void ReadIndirectData(PKCS7 *p7, ImageSignature &out) {
  // OpenSSL has no built-in content type for indirect data and keeps it as a generic value in
  // d.other, whose type must be checked before the union is read. On every early return the digest
  // fields stay empty and the signature is still listed.
  PKCS7 *contents = p7->d.sign->contents;
  if (contents == nullptr || !ObjectIs(contents->type, kIndirectDataOid) || contents->d.other == nullptr ||
      contents->d.other->type != V_ASN1_SEQUENCE)
    return;
  const ASN1_STRING *sequence = contents->d.other->value.sequence;
  const unsigned char *p = sequence->data;
  // A sequence held in an ASN1_TYPE keeps its tag and length bytes, so its data can be parsed
  // again as a complete element.
  std::unique_ptr<ASN1_SEQUENCE_ANY, SequenceFree> elements(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, sequence->length));
  if (!elements || sk_ASN1_TYPE_num(elements.get()) < 2) return;
  const ASN1_TYPE *digestInfo = sk_ASN1_TYPE_value(elements.get(), 1);
  if (digestInfo->type != V_ASN1_SEQUENCE) return;
  p = digestInfo->value.sequence->data;
  // The second element is an algorithm identifier followed by an octet string, the same layout as
  // X509_SIG, so that parser serves here.
  std::unique_ptr<X509_SIG, SigFree> sig(d2i_X509_SIG(nullptr, &p, digestInfo->value.sequence->length));
  if (!sig) return;
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  if (algorithm == nullptr || digest == nullptr) return;
  out.digestAlgorithm = AlgorithmName(OBJ_obj2nid(algorithm->algorithm));
  out.imageDigest.assign(digest->data, digest->data + digest->length);
}

// Appends the signature P7 and, depth first, the signatures nested in it.
void ReadSignature(PKCS7 *p7, ImageSignature base, int depth, std::vector<ImageSignature> &out) {
  if (out.size() >= kMaxSignatures || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return;
  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
  // Exactly one signer is required; a signature with none or several is left out along with
  // anything nested in it.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return;
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  ImageSignature s = base;
  if (si->issuer_and_serial != nullptr && p7->d.sign->cert != nullptr) {
    // The certificate found is still owned by the PKCS7 and must not be freed here; the DER copy
    // made below is a separate allocation and is.
    X509 *cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, si->issuer_and_serial->issuer,
                                                si->issuer_and_serial->serial);
    if (cert != nullptr) {
      s.subject = NameText(X509_get_subject_name(cert));
      s.issuer = NameText(X509_get_issuer_name(cert));
      unsigned char *der = nullptr;
      const int size = i2d_X509(cert, &der);
      if (size > 0) s.certificate.assign(der, der + size);
      OPENSSL_free(der);
    }
  }
  ReadIndirectData(p7, s);
  // Taken before the push, so it is this signature's own index. With an empty list the outer
  // signature gets 0, and its first nested one gets 1 with nestedIn 0.
  const int self = static_cast<int>(out.size());
  out.push_back(std::move(s));
  if (depth >= kMaxNesting) return;
  for (int i = 0; si->unauth_attr != nullptr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); i++) {
    X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (!ObjectIs(X509_ATTRIBUTE_get0_object(attr), kNestedSignatureOid)) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attr); v++) {
      const ASN1_TYPE *value = X509_ATTRIBUTE_get0_type(attr, v);
      if (value == nullptr || value->type != V_ASN1_SEQUENCE) continue;
      const unsigned char *p = value->value.sequence->data;
      std::unique_ptr<PKCS7, Pkcs7Free> nested(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
      if (!nested) continue;
      // Starts from `base`, not from the outer signature, so that the child shares the table
      // entry's fields but never inherits a signer or digest.
      ImageSignature child = base;
      child.nestedIn = self;
      ReadSignature(nested.get(), child, depth + 1, out);
    }
  }
}

}  // namespace

ImageSignatures ReadImageSignatures(std::span<const uint8_t> image) {
  ImageSignatures result;
  // 64 bytes cover the header offset field at 0x3C, which is read next.
  if (image.size() < 64) return result;
  // Without the MZ mark the PE header is expected at offset 0. The 64-bit type keeps the additions
  // below from wrapping when the file gives a huge offset.
  const uint64_t pe = ReadU16(image, 0) == 0x5A4D ? ReadU32(image, 0x3C) : 0;
  if (pe + 24 + 2 > image.size() || ReadU32(image, pe) != 0x00004550) return result;
  const uint16_t machine = ReadU16(image, pe + 4);
  const uint16_t magic = ReadU16(image, pe + 24);
  // The directory count and the certificate directory (index 4) of the PE32 or PE32+ header.
  const bool pe32 = magic == 0x10B && machine != 0x0200;
  // The optional header starts at pe + 24. Past the 4-byte count come 8-byte directories, four of
  // them before the certificate one: for PE32 that is 92 + 4 + 32 = 128 bytes into the optional
  // header, for PE32+ 144.
  const uint64_t countAt = pe + 24 + (pe32 ? 92 : 108);
  const uint64_t directoryAt = countAt + 4 + 4 * 8;
  if (directoryAt + 8 > image.size()) return result;
  const uint32_t count = ReadU32(image, countAt);
  const uint32_t offset = ReadU32(image, directoryAt), size = ReadU32(image, directoryAt + 4);
  if (count <= 4 || size == 0) return result;
  result.hasTable = true;
  // The certificate directory holds a file offset, not a memory address, so it indexes the image
  // directly. The sum is 64-bit so that it cannot wrap past the check.
  const uint64_t end = static_cast<uint64_t>(offset) + size;
  if (end > image.size()) return result;
  static const uint8_t kPkcs7Guid[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
                                         0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
  size_t entry = 0;
  uint64_t at = offset;
  // More than 8 bytes must remain, which keeps the length and type reads in bounds. `entry` also
  // counts entries of other types, so tableEntry is the position in the table.
  for (; at < end && end - at > 8; entry++) {
    const uint32_t length = ReadU32(image, at);
    const uint16_t type = ReadU16(image, at + 6);
    // A length under 8 could not even cover the entry's own header, and 0 would never advance the
    // loop.
    if (length > end - at || length < 8) break;
    size_t header = 0;
    // The signature follows the 8-byte entry header, or for a GUID entry that header and the
    // 16-byte GUID, 24 bytes in all.
    if (type == 0x0002 && length > 8) header = 8;
    if (type == 0x0EF1 && length > 24 && std::memcmp(&image[at + 8], kPkcs7Guid, 16) == 0) header = 24;
    if (header != 0) {
      const uint8_t *der = &image[at + header];
      const size_t derSize = length - header;
      const unsigned char *p = der;
      std::unique_ptr<PKCS7, Pkcs7Free> p7(derSize <= LONG_MAX ? d2i_PKCS7(nullptr, &p, static_cast<long>(derSize))
                                                               : nullptr);
      if (p7) {
        ImageSignature base;
        base.tableEntry = entry;
        base.entrySize = derSize;
        base.entryHash = emu::SignatureCryptoService::signatureFingerprint(der, derSize);
        ReadSignature(p7.get(), base, 0, result.signatures);
      }
    }
    // Entries start on 8-byte boundaries: a length of 1001 advances by 1008.
    at += (static_cast<uint64_t>(length) + 7) & ~uint64_t{7};
  }
  // An early break leaves `at` short of the end, and a last entry whose padding the directory size
  // omits takes it past; both count as not well formed.
  result.wellFormed = at == end;
  // Failed parses leave entries in OpenSSL's error queue, where later code could take them for its
  // own.
  ERR_clear_error();
  return result;
}

// A certificate with an empty subject gives an empty string, which is different from nullopt.
std::optional<std::string> CertificateSubject(const Bytes &der) {
  if (der.empty() || der.size() > LONG_MAX) return std::nullopt;
  const unsigned char *p = der.data();
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return std::nullopt;
  return NameText(X509_get_subject_name(cert.get()));
}

}  // namespace bootsim
