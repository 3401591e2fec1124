// SignatureCryptoProtocol on OpenSSL. Every certificate, signature and time-stamp check is an
// OpenSSL call; this file only finds the pieces of an Authenticode signature and combines the
// answers as docs/signature-service.md describes.
#include "emulator/platform/signature_crypto.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "emulator/description/section.h"
#include "emulator/machine.h"
#include "uefi/guids.h"

namespace emu {
namespace {

// The free function is a template argument, so the smart pointers below need no stored function
// pointer and each OpenSSL type is paired with its own release call at compile time.
template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const {
    if (p != nullptr) Free(p);
  }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
// A sequence owns its elements, so they are freed together with the stack that holds them.
struct AnySequenceDeleter {
  void operator()(ASN1_SEQUENCE_ANY *p) const { sk_ASN1_TYPE_pop_free(p, ASN1_TYPE_free); }
};
using AnySequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, AnySequenceDeleter>;

constexpr const char *kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char *kSpcNestedSignatureOid = "1.3.6.1.4.1.311.2.4.1";
constexpr const char *kSpcRfc3161TimeStampOid = "1.3.6.1.4.1.311.3.3.1";
// Bounds the recursion of CollectNested. The primary signature's nested values are read at depth
// 0, so up to four levels below the primary are collected.
constexpr int kMaxNesting = 4;
// Upper bound for the certificates IssuerChain gathers, the signer included.
constexpr size_t kMaxChainDepth = 16;

struct Algorithm {
  const EFI_GUID *guid;
  const char *name;
  size_t size;
  int nid;
  uint8_t index;  // SIGNATURE_CRYPTO_ALG_*
};
// The order is shared with FetchedMd: hashRegions uses a row's position as the index there, and
// CertificateHashMd uses the positions 1 to 3. Add or move rows in both places together.
const Algorithm kAlgorithms[] = {
    {&gEfiHashAlgorithmSha1Guid, "SHA1", 20, NID_sha1, SIGNATURE_CRYPTO_ALG_SHA1},
    {&gEfiHashAlgorithmSha256Guid, "SHA256", 32, NID_sha256, SIGNATURE_CRYPTO_ALG_SHA256},
    {&gEfiHashAlgorithmSha384Guid, "SHA384", 48, NID_sha384, SIGNATURE_CRYPTO_ALG_SHA384},
    {&gEfiHashAlgorithmSha512Guid, "SHA512", 64, NID_sha512, SIGNATURE_CRYPTO_ALG_SHA512},
};

// Fetched once: fetching per call costs more than hashing a small region.
const EVP_MD *FetchedMd(size_t index) {
  // An entry is null when OpenSSL cannot supply the algorithm, so users of the result have to
  // allow for null. The digests are kept for the life of the process.
  static EVP_MD *fetched[4] = {EVP_MD_fetch(nullptr, "SHA1", nullptr), EVP_MD_fetch(nullptr, "SHA256", nullptr),
                               EVP_MD_fetch(nullptr, "SHA384", nullptr), EVP_MD_fetch(nullptr, "SHA512", nullptr)};
  return fetched[index];
}

const Algorithm *AlgorithmByGuid(const EFI_GUID &guid) {
  for (const Algorithm &a : kAlgorithms)
    if (GuidEqual(*a.guid, guid)) return &a;
  return nullptr;
}

bool ObjectIs(const ASN1_OBJECT *object, const char *oid) {
  char text[80];
  // The last argument asks for the dotted number instead of a name, so the comparison does not
  // depend on which names OpenSSL knows. A text too long for the buffer is cut and then cannot
  // match the shorter identifiers used here.
  if (object == nullptr || OBJ_obj2txt(text, sizeof(text), object, 1) <= 0) return false;
  return std::strcmp(text, oid) == 0;
}

bool Digest(const EVP_MD *md, const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
  // Callers pass the result of an algorithm lookup straight in; an unknown algorithm arrives as
  // null and becomes a plain failure.
  if (md == nullptr) return false;
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data, size, buffer, &length, md, nullptr) != 1) return false;
  out.assign(buffer, buffer + length);
  return true;
}

// The DER of a SEQUENCE held in an ASN1_TYPE (tag and length included).
bool SequenceDer(const ASN1_TYPE *type, const uint8_t *&der, long &size) {
  if (type == nullptr || type->type != V_ASN1_SEQUENCE || type->value.sequence == nullptr) return false;
  // The pointer is borrowed from the ASN1_TYPE and is valid only as long as that object.
  der = type->value.sequence->data;
  size = type->value.sequence->length;
  return der != nullptr && size > 0;
}

// The content octets of the DER element at (der, size): the bytes after its tag and length.
bool ContentOctets(const uint8_t *der, long size, const uint8_t *&content, long &length) {
  const unsigned char *p = der;
  int tag = 0, cls = 0;
  // ASN1_get_object moves p past tag and length. For the bytes 30 03 02 01 05 it leaves p at der +
  // 2 with a length of 3. Bit 0x80 of the result reports an error, and 0x21 a constructed element
  // of indefinite length.
  const int ret = ASN1_get_object(&p, &length, &tag, &cls, size);
  if ((ret & 0x80) != 0 || ret == 0x21) return false;  // error, or indefinite length
  if (length < 0 || p + length > der + size) return false;
  content = p;
  return true;
}

// The bytes of the to-be-signed part of a certificate as it was encoded.
bool TbsBytes(X509 *cert, std::vector<uint8_t> &out) {
  unsigned char *der = nullptr;
  const int size = i2d_X509(cert, &der);
  if (size <= 0) return false;
  // OpenSSL allocated the buffer, so the owner releases it with OPENSSL_free on each return path
  // below.
  std::unique_ptr<unsigned char, void (*)(unsigned char *)> owner(der, [](unsigned char *p) { OPENSSL_free(p); });
  const uint8_t *content = nullptr;
  long length = 0;
  if (!ContentOctets(der, size, content, length)) return false;
  // The first element of the certificate SEQUENCE is the TBSCertificate.
  const unsigned char *p = content;
  long inner = 0;
  int tag = 0, cls = 0;
  const int ret = ASN1_get_object(&p, &inner, &tag, &cls, length);
  if ((ret & 0x80) != 0 || ret == 0x21) return false;
  // The hash covers the element's own tag and length too. With a 4-byte header and 1000 content
  // bytes, total is 1004.
  const size_t total = static_cast<size_t>(p - content) + static_cast<size_t>(inner);
  if (total > static_cast<size_t>(length)) return false;
  out.assign(content, content + total);
  return true;
}

std::optional<uint64_t> TimeToEpoch(const ASN1_TIME *time) {
  struct tm tm {};
  // The null test is needed because ASN1_TIME_to_tm takes a null time to mean the current time,
  // which would turn a missing time stamp into one of today.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // timegm reads the fields as UTC, so the host's time zone has no influence. Times before 1970
  // come out negative and are refused.
  const time_t seconds = timegm(&tm);
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// The attributes' DER as a SET, the form a signer info's signature covers.
bool VerifySignedAttributes(PKCS7_SIGNER_INFO *si, X509 *cert) {
  // A signer info without signed attributes is refused: its signature would cover the content
  // directly, a form not accepted here.
  if (si->auth_attr == nullptr || sk_X509_ATTRIBUTE_num(si->auth_attr) == 0 || si->enc_digest == nullptr)
    return false;
  const EVP_MD *md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (md == nullptr || key == nullptr) return false;
  unsigned char *attrs = nullptr;
  // PKCS7_ATTR_VERIFY writes the attributes under a SET tag but in the order received. Sorting
  // them again could change the bytes that were signed.
  const int size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE *>(si->auth_attr), &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (size <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char *)> owner(attrs, [](unsigned char *p) { OPENSSL_free(p); });
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), si->enc_digest->data, static_cast<size_t>(si->enc_digest->length), attrs,
                          static_cast<size_t>(size)) == 1;
}

// The messageDigest signed attribute equals the digest of (data, size).
bool MessageDigestMatches(PKCS7_SIGNER_INFO *si, const uint8_t *data, size_t size) {
  // The digest algorithm is the one the signer info names. A missing attribute or an algorithm
  // unknown to OpenSSL counts as a mismatch.
  ASN1_OCTET_STRING *expected = PKCS7_digest_from_attributes(si->auth_attr);
  std::vector<uint8_t> actual;
  if (expected == nullptr || !Digest(EVP_get_digestbyobj(si->digest_alg->algorithm), data, size, actual)) return false;
  return actual.size() == static_cast<size_t>(expected->length) &&
         std::memcmp(actual.data(), expected->data, actual.size()) == 0;
}

X509 *FindCertificate(STACK_OF(X509) * certs, PKCS7_ISSUER_AND_SERIAL *id) {
  if (certs == nullptr || id == nullptr) return nullptr;
  // The result is borrowed from the stack and must not be freed.
  return X509_find_by_issuer_and_serial(certs, id->issuer, id->serial);
}

// A chain check with Anchor as the only trust anchor (a root, an intermediate or the signer
// itself), the carried certificates as intermediates, and no validity-period check.
bool ChainsTo(X509 *cert, STACK_OF(X509) * untrusted, X509 *anchor) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The store takes its own reference to the anchor, so the caller still owns and frees its copy.
  if (!store || !ctx || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1) return false;
  // The partial-chain flag lets the check end at an anchor that is not self-signed; without it an
  // intermediate or the signer itself could not serve as anchor.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  // The purpose is left open, so the certificate's intended use does not decide the outcome.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // A failed check leaves entries in OpenSSL's per-thread error queue. They are dropped so that
  // they do not show up as errors of a later call.
  ERR_clear_error();
  return ok;
}

}  // namespace

// One signer: the primary signature or a nested one.
struct Signer {
  // The pointers in this struct are borrowed from the PKCS7 object, so a Signer may not outlive
  // the Parsed that owns it.
  PKCS7 *p7 = nullptr;              // the signature it belongs to (owned by Parsed)
  PKCS7_SIGNER_INFO *si = nullptr;  // its only signer info
  X509 *cert = nullptr;             // its certificate among the carried ones
  int digestNid = NID_undef;        // algorithm of the image digest in its indirect data
  std::vector<uint8_t> imageDigest;
  bool valid = false;       // the signed attributes verify and cover the indirect data
  std::vector<X509 *> chain;  // the signer certificate, then its issuers among the carried ones
};

struct SignatureCryptoService::Parsed {
  // A copy of the input, compared by parse() to tell whether the cached result still applies.
  std::vector<uint8_t> bytes;
  // Growing this vector moves the smart pointers, not the PKCS7 objects, so the raw pointers held
  // in signers stay valid.
  std::vector<Pkcs7Ptr> signatures;  // [0] the primary signature, then nested ones
  std::vector<Signer> signers;       // one per signature, same order
};

namespace {

std::vector<X509 *> IssuerChain(X509 *leaf, STACK_OF(X509) * certs) {
  std::vector<X509 *> chain;
  X509 *current = leaf;
  // Ends at a self-issued certificate, when no carried certificate fits as issuer, or at the depth
  // limit. A null leaf gives an empty chain.
  while (current != nullptr && chain.size() < kMaxChainDepth) {
    chain.push_back(current);
    if (X509_check_issued(current, current) == X509_V_OK) break;  // self-issued: the root
    X509 *issuer = nullptr;
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); i++) {
      X509 *candidate = sk_X509_value(certs, i);
      // Certificates already in the chain are passed over, so two that name each other as issuer
      // cannot make a cycle. The match goes by names and key information in the certificates;
      // signatures are not verified at this point.
      if (std::find(chain.begin(), chain.end(), candidate) == chain.end() &&
          X509_check_issued(candidate, current) == X509_V_OK) {
        issuer = candidate;
        break;
      }
    }
    current = issuer;
  }
  ERR_clear_error();
  return chain;
}

// Reads one Authenticode signature into *Out; false when it is not a signed data whose content
// is an Authenticode indirect data with exactly one signer.
bool ReadAuthenticode(PKCS7 *p7, Signer &out) {
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr)
    return false;
  PKCS7 *contents = p7->d.sign->contents;
  if (!ObjectIs(contents->type, kSpcIndirectDataOid)) return false;
  const uint8_t *der = nullptr;
  long derSize = 0;
  // OpenSSL has no own type for this content, so it is kept as a generic ASN.1 value that has to
  // be taken apart by hand.
  if (!SequenceDer(contents->d.other, der, derSize)) return false;

  // SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue, messageDigest DigestInfo }
  const unsigned char *p = der;
  AnySequencePtr elements(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, derSize));
  if (!elements || sk_ASN1_TYPE_num(elements.get()) < 2) return false;
  const uint8_t *digestInfo = nullptr;
  long digestInfoSize = 0;
  // Element 0, the attribute type and value, is not needed; element 1 carries the image digest.
  if (!SequenceDer(sk_ASN1_TYPE_value(elements.get(), 1), digestInfo, digestInfoSize)) return false;
  p = digestInfo;
  // X509_SIG has the same layout as DigestInfo, an algorithm followed by an octet string, so its
  // parser is reused.
  X509SigPtr sig(d2i_X509_SIG(nullptr, &p, digestInfoSize));
  if (!sig) return false;
  const X509_ALGOR *algorithm = nullptr;
  const ASN1_OCTET_STRING *digest = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, &digest);
  if (algorithm == nullptr || digest == nullptr) return false;
  out.digestNid = OBJ_obj2nid(algorithm->algorithm);
  out.imageDigest.assign(digest->data, digest->data + digest->length);

  STACK_OF(PKCS7_SIGNER_INFO) *infos = PKCS7_get_signer_info(p7);
  // Other code here relies on one signer info per signature, so zero or several make the whole
  // signature unreadable.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return false;
  out.p7 = p7;
  out.si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  out.cert = FindCertificate(p7->d.sign->cert, out.si->issuer_and_serial);
  // A signer whose certificate is not carried keeps a null cert and an empty chain. It is still
  // listed, so users of a Signer must test cert or valid first.
  if (out.cert != nullptr) out.chain = IssuerChain(out.cert, p7->d.sign->cert);

  // The signed attributes must name the indirect data as content, cover its content octets and
  // carry a signature that the signer's key verifies.
  const uint8_t *content = nullptr;
  long contentSize = 0;
  ASN1_TYPE *contentType = PKCS7_get_signed_attribute(out.si, NID_pkcs9_contentType);
  // The order of the tests matters: the null checks protect the calls after them, and
  // ContentOctets fills content and contentSize for MessageDigestMatches. The message digest
  // covers the content without its tag and length.
  out.valid = out.cert != nullptr && contentType != nullptr && contentType->type == V_ASN1_OBJECT &&
              ObjectIs(contentType->value.object, kSpcIndirectDataOid) &&
              ContentOctets(der, derSize, content, contentSize) &&
              MessageDigestMatches(out.si, content, static_cast<size_t>(contentSize)) &&
              VerifySignedAttributes(out.si, out.cert);
  ERR_clear_error();
  // True means readable, not verified: the outcome of the checks is in out.valid. An invalid
  // signature still takes part in the certificate and revocation queries.
  return true;
}

// The values of the signer info's unsigned attributes with the given OID.
std::vector<ASN1_TYPE *> UnsignedValues(PKCS7_SIGNER_INFO *si, const char *oid) {
  std::vector<ASN1_TYPE *> values;
  // An attribute may occur several times and hold several values; they are returned in the order
  // found, as pointers borrowed from the signer info.
  for (int i = 0; si->unauth_attr != nullptr && i < sk_X509_ATTRIBUTE_num(si->unauth_attr); i++) {
    X509_ATTRIBUTE *attr = sk_X509_ATTRIBUTE_value(si->unauth_attr, i);
    if (!ObjectIs(X509_ATTRIBUTE_get0_object(attr), oid)) continue;
    for (int v = 0; v < X509_ATTRIBUTE_count(attr); v++) values.push_back(X509_ATTRIBUTE_get0_type(attr, v));
  }
  return values;
}

void CollectNested(SignatureCryptoService::Parsed &parsed, PKCS7_SIGNER_INFO *si, int depth) {
  if (depth >= kMaxNesting) return;
  // A nested value that cannot be read is skipped without failing the primary signature.
  for (ASN1_TYPE *value : UnsignedValues(si, kSpcNestedSignatureOid)) {
    const uint8_t *der = nullptr;
    long size = 0;
    if (!SequenceDer(value, der, size)) continue;
    const unsigned char *p = der;
    Pkcs7Ptr nested(d2i_PKCS7(nullptr, &p, size));
    Signer signer;
    if (!nested || !ReadAuthenticode(nested.get(), signer)) continue;
    // Taken before signer is moved from. It points into the PKCS7 object, which stays in place
    // when its smart pointer is moved.
    PKCS7_SIGNER_INFO *nestedSi = signer.si;
    // Both vectors are extended together so that one index fits both. The recursion comes
    // afterwards, so a signature stands before those nested inside it.
    parsed.signers.push_back(std::move(signer));
    parsed.signatures.push_back(std::move(nested));
    CollectNested(parsed, nestedSi, depth + 1);
  }
}

// A verified RFC 3161 time stamp (Microsoft's unsigned attribute) of the signer.
std::optional<uint64_t> Rfc3161Time(const Signer &signer, X509 *anchor) {
  // Each token is tried in turn: one that fails a check is skipped, and the first that passes them
  // all supplies the time.
  for (ASN1_TYPE *value : UnsignedValues(signer.si, kSpcRfc3161TimeStampOid)) {
    const uint8_t *der = nullptr;
    long size = 0;
    if (!SequenceDer(value, der, size)) continue;
    const unsigned char *p = der;
    Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, size));
    if (!token) continue;
    StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) continue;
    // The same flags as in ChainsTo: the authority may be an intermediate certificate, and an
    // expired one still verifies old time stamps.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
    // No extra certificates are passed, so the token must carry those needed between its signer
    // and the anchor.
    if (TS_RESP_verify_signature(token.get(), nullptr, store.get(), nullptr) != 1) continue;
    TstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    if (!info) continue;
    // The time stamp covers the signer's signature value.
    TS_MSG_IMPRINT *imprint = TS_TST_INFO_get_msg_imprint(info.get());
    X509_ALGOR *algorithm = imprint != nullptr ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
    ASN1_OCTET_STRING *expected = imprint != nullptr ? TS_MSG_IMPRINT_get_msg(imprint) : nullptr;
    std::vector<uint8_t> actual;
    // This comparison ties the token to this signer. A token that is valid in itself but was
    // issued for another signature has a different imprint and is skipped.
    if (algorithm == nullptr || expected == nullptr ||
        !Digest(EVP_get_digestbyobj(algorithm->algorithm), signer.si->enc_digest->data,
                static_cast<size_t>(signer.si->enc_digest->length), actual) ||
        actual.size() != static_cast<size_t>(expected->length) ||
        std::memcmp(actual.data(), expected->data, actual.size()) != 0)
      continue;
    if (auto seconds = TimeToEpoch(TS_TST_INFO_get_time(info.get()))) return seconds;
  }
  ERR_clear_error();
  return std::nullopt;
}

// A verified Authenticode counter-signature (PKCS #9 countersignature) of the signer.
std::optional<uint64_t> CounterSignatureTime(const Signer &signer, X509 *anchor) {
  for (ASN1_TYPE *value : UnsignedValues(signer.si, "1.2.840.113549.1.9.6")) {
    const uint8_t *der = nullptr;
    long size = 0;
    if (!SequenceDer(value, der, size)) continue;
    const unsigned char *p = der;
    SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, size));
    if (!counter || counter->digest_alg == nullptr) continue;
    // A counter-signature is a bare signer info without certificates of its own, so its
    // certificate is sought among those of the signature it belongs to.
    X509 *cert = FindCertificate(signer.p7->d.sign->cert, counter->issuer_and_serial);
    // Three separate links are required: the counter-signature covers this signer's signature
    // value, its own signature verifies, and its certificate leads to the given authority.
    if (cert == nullptr || signer.si->enc_digest == nullptr ||
        !MessageDigestMatches(counter.get(), signer.si->enc_digest->data,
                              static_cast<size_t>(signer.si->enc_digest->length)) ||
        !VerifySignedAttributes(counter.get(), cert) || !ChainsTo(cert, signer.p7->d.sign->cert, anchor))
      continue;
    // The time is read from the signed attributes, which the check above has verified, so it
    // cannot be changed without breaking the counter-signature.
    ASN1_TYPE *signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
    if (signingTime == nullptr) continue;
    const ASN1_TIME *time = nullptr;
    // Both ASN.1 time forms are accepted; with another type time stays null and TimeToEpoch
    // answers no value.
    if (signingTime->type == V_ASN1_UTCTIME) time = signingTime->value.utctime;
    if (signingTime->type == V_ASN1_GENERALIZEDTIME) time = signingTime->value.generalizedtime;
    if (auto seconds = TimeToEpoch(time)) return seconds;
  }
  ERR_clear_error();
  return std::nullopt;
}

X509Ptr ReadCertificate(const uint8_t *entry, size_t size) {
  // d2i_X509 takes its length as a long, so a larger size is refused before the cast.
  if (entry == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char *p = entry;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  ERR_clear_error();
  return cert;
}

// A certificate-hash entry: a 32-, 48- or 64-byte hash of a to-be-signed part and a 16-byte time.
const EVP_MD *CertificateHashMd(size_t entrySize) {
  // The entry size alone selects the hash: 48 bytes mean SHA-256, 64 SHA-384 and 80 SHA-512. The
  // arguments are positions in FetchedMd, where 0 is SHA-1.
  switch (entrySize) {
    case 32 + 16: return FetchedMd(1);
    case 48 + 16: return FetchedMd(2);
    case 64 + 16: return FetchedMd(3);
    default: return nullptr;
  }
}

uint8_t AlgorithmIndex(int nid) {
  for (const Algorithm &a : kAlgorithms)
    if (a.nid == nid) return a.index;
  return SIGNATURE_CRYPTO_ALG_OTHER;
}

}  // namespace

SignatureCryptoService::SignatureCryptoService(PoolAllocator allocator) : allocator_(std::move(allocator)) {
  // Pkcs7Entry casts the protocol pointer back to Table, so protocol has to stay at the start of
  // that struct. The self pointer ties the table to this object's address, so the object must not
  // be moved.
  table_.protocol.HashRegions = HashRegionsEntry;
  table_.protocol.Pkcs7Operation = Pkcs7Entry;
  table_.self = this;
}

// Defined here because the cached Parsed is a complete type only in this source file.
SignatureCryptoService::~SignatureCryptoService() = default;

size_t SignatureCryptoService::digestSize(const EFI_GUID &algorithm) {
  const Algorithm *a = AlgorithmByGuid(algorithm);
  // Zero stands for an algorithm that is not supported.
  return a != nullptr ? a->size : 0;
}

namespace {
SignatureCryptoService::HashedHook &HashedHookSlot() {
  // One hook for the whole process, since hashing is called without a service pointer. A local
  // static is set up on first use, whatever the order of other static initialisation.
  static SignatureCryptoService::HashedHook hook;
  return hook;
}
}  // namespace

void SignatureCryptoService::setHashedHook(HashedHook hook) { HashedHookSlot() = std::move(hook); }

EFI_STATUS SignatureCryptoService::hashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *addresses,
                                               const UINTN *lengths, UINT8 *digest) {
  // Null arrays are accepted when count is 0; the result is then the hash of empty input.
  if (algorithm == nullptr || digest == nullptr || (count != 0 && (addresses == nullptr || lengths == nullptr)))
    return EFI_INVALID_PARAMETER;
  const Algorithm *a = AlgorithmByGuid(*algorithm);
  if (a == nullptr) return EFI_UNSUPPORTED;
  // The row's position in kAlgorithms is the index of the fetched digest.
  const EVP_MD *md = FetchedMd(static_cast<size_t>(a - kAlgorithms));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || md == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_DEVICE_ERROR;
  for (UINTN i = 0; i < count; i++) {
    // Tested before the address, so an empty region may have a null address.
    if (lengths[i] == 0) continue;
    if (addresses[i] == nullptr) return EFI_INVALID_PARAMETER;
    constexpr size_t kPiece = 8u << 20;
    const auto *at = static_cast<const uint8_t *>(addresses[i]);
    // The regions are hashed as one continuous message, in pieces of at most 8 MiB: a 20 MiB
    // region is fed as 8, 8 and 4. The hook runs after each piece with its address and size, so it
    // can be called for a request that fails later.
    for (UINTN done = 0; done < lengths[i];) {
      const size_t piece = static_cast<size_t>(std::min<UINTN>(kPiece, lengths[i] - done));
      if (EVP_DigestUpdate(ctx.get(), at + done, piece) != 1) return EFI_DEVICE_ERROR;
      if (HashedHookSlot()) HashedHookSlot()(at + done, piece);
      done += piece;
    }
  }
  unsigned int size = 0;
  // The digest is written only here, so the earlier error returns leave the caller's buffer
  // untouched. It must have room for digestSize() bytes.
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != a->size) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SignatureCryptoService::HashRegionsEntry(const EFI_GUID *algorithm, UINTN count,
                                                           const VOID *const *addresses, const UINTN *lengths,
                                                           UINT8 *digest) {
  // The caller is firmware code behind a C interface, so an exception must not pass this point; it
  // becomes an error status.
  try {
    return hashRegions(algorithm, count, addresses, lengths, digest);
  } catch (...) {
    return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS EFIAPI SignatureCryptoService::Pkcs7Entry(SIGNATURE_CRYPTO_PROTOCOL *This, const UINT8 *signature,
                                                     UINTN signatureSize, const UINT8 *certificate,
                                                     UINTN certificateSize, UINT8 **data, UINTN *dataSize,
                                                     UINT32 operation, UINT32 flags) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  SignatureCryptoService *self = reinterpret_cast<Table *>(This)->self;
  return self->pkcs7(signature, signatureSize, certificate, certificateSize, data, dataSize, operation, flags);
}

EFI_STATUS SignatureCryptoService::pkcs7(const uint8_t *signature, size_t signatureSize, const uint8_t *entry,
                                         size_t entrySize, uint8_t **data, UINTN *dataSize, uint32_t operation,
                                         uint32_t flags) {
  uint64_t timeStamp = 0;
  int signer = -1;
  EFI_STATUS status;
  // An exception from run() becomes a status as well, and the call is still recorded below.
  try {
    status = run(signature, signatureSize, entry, entrySize, data, dataSize, operation, flags, timeStamp, signer);
  } catch (...) {
    status = EFI_DEVICE_ERROR;
  }
  ERR_clear_error();
  // Recording has its own guard: running out of memory here loses the record but does not change
  // the status the caller gets.
  try {
    Pkcs7Call call;
    call.operation = operation;
    call.status = status;
    if (entry != nullptr) call.entry.assign(entry, entry + entrySize);
    call.timeStamp = timeStamp;
    if (signature != nullptr) {
      call.signatureSize = signatureSize;
      call.signatureHash = signatureFingerprint(signature, signatureSize);
    }
    call.signer = signer;
    // run() sets the signer index from the parse that is still in the cache, so the index refers
    // to these signers. It stays -1 when no signer was picked out.
    if (signer >= 0 && cache_ && static_cast<size_t>(signer) < cache_->signers.size()) {
      X509 *cert = cache_->signers[static_cast<size_t>(signer)].cert;
      unsigned char *der = nullptr;
      const int size = cert != nullptr ? i2d_X509(cert, &der) : 0;
      if (size > 0) call.signerCertificate.assign(der, der + size);
      OPENSSL_free(der);
    }
    calls_.push_back(std::move(call));
  } catch (...) {
  }
  return status;
}

uint64_t SignatureCryptoService::signatureFingerprint(const uint8_t *data, size_t size) {
  // The 64-bit FNV-1a hash: each byte is XORed in, then the value is multiplied by the prime. It
  // only labels a signature in the call records and takes no part in verification.
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < size; i++) hash = (hash ^ data[i]) * 0x100000001b3ull;
  return hash;
}

const SignatureCryptoService::Parsed *SignatureCryptoService::parse(const uint8_t *signature, size_t size) {
  if (signature == nullptr || size == 0 || size > static_cast<size_t>(LONG_MAX)) return nullptr;
  // The content is compared, not the address, so a caller that reuses its buffer for another
  // signature gets a fresh parse. Repeated operations on one signature share a single parse.
  if (cache_ && cache_->bytes.size() == size && std::memcmp(cache_->bytes.data(), signature, size) == 0)
    return cache_.get();
  // Dropped before parsing, so a failure leaves no older result behind. Pointers from an earlier
  // parse() end here.
  cache_.reset();
  auto parsed = std::make_unique<Parsed>();
  const unsigned char *p = signature;
  Pkcs7Ptr primary(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  Signer signer;
  if (!primary || !ReadAuthenticode(primary.get(), signer)) return nullptr;
  // Kept before the move below. CollectNested receives this pointer instead of a reference into
  // signers, which may be reallocated as nested signers are added.
  PKCS7_SIGNER_INFO *si = signer.si;
  parsed->signers.push_back(std::move(signer));
  parsed->signatures.push_back(std::move(primary));
  CollectNested(*parsed, si, 0);
  parsed->bytes.assign(signature, signature + size);
  cache_ = std::move(parsed);
  return cache_.get();
}

EFI_STATUS SignatureCryptoService::run(const uint8_t *signature, size_t signatureSize, const uint8_t *entry,
                                       size_t entrySize, uint8_t **data, UINTN *dataSize, uint32_t operation,
                                       uint32_t flags, uint64_t &timeStamp, int &signerIndex) {
  // Handled before parsing, so a release needs no signature and succeeds with an empty cache too.
  if (operation == SIGNATURE_CRYPTO_OP_RELEASE) {
    cache_.reset();
    return EFI_SUCCESS;
  }
  const Parsed *parsed = parse(signature, signatureSize);
  if (parsed == nullptr) return EFI_INVALID_PARAMETER;
  const Signer &primary = parsed->signers.front();

  switch (operation) {
    case SIGNATURE_CRYPTO_OP_DIGEST_ALGORITHM: {
      // The caller supplies the buffer for this operation, unlike for the certificate lists, which
      // are allocated here.
      if (data == nullptr || *data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
      **data = AlgorithmIndex(primary.digestNid);
      *dataSize = 1;
      return EFI_SUCCESS;
    }

    case SIGNATURE_CRYPTO_OP_VERIFY: {
      X509Ptr anchor = ReadCertificate(entry, entrySize);
      if (!anchor) return EFI_INVALID_PARAMETER;
      const bool compare = (flags & SIGNATURE_CRYPTO_FLAG_IMAGE_DIGEST) != 0;
      if (compare && (data == nullptr || *data == nullptr || dataSize == nullptr)) return EFI_INVALID_PARAMETER;
      // One matching signer is enough. With a 32-byte digest, a primary signature over a 20-byte
      // SHA-1 digest is passed over and a nested SHA-256 signature can still match.
      for (size_t i = 0; i < parsed->signers.size(); i++) {
        const Signer &signer = parsed->signers[i];
        if (!signer.valid) continue;
        if (compare && (signer.imageDigest.size() != *dataSize ||
                        std::memcmp(signer.imageDigest.data(), *data, *dataSize) != 0))
          continue;
        if (ChainsTo(signer.cert, signer.p7->d.sign->cert, anchor.get())) {
          signerIndex = static_cast<int>(i);
          return EFI_SUCCESS;
        }
      }
      return EFI_SECURITY_VIOLATION;
    }

    case SIGNATURE_CRYPTO_OP_REVOKED_BY: {
      // The size alone does not settle the entry's kind, so it is treated as a hash only if it
      // does not also parse as a certificate.
      if (const EVP_MD *md = CertificateHashMd(entrySize); md != nullptr && !ReadCertificate(entry, entrySize)) {
        // The 16-byte time at the end is left out of the comparison: a 48-byte entry gives a
        // 32-byte hash.
        const size_t hashSize = entrySize - sizeof(EFI_TIME);
        for (size_t i = 0; i < parsed->signers.size(); i++) {
          // The issuers in the chain are checked too, so the hash of an intermediate certificate
          // matches each signer below it.
          for (X509 *cert : parsed->signers[i].chain) {
            std::vector<uint8_t> tbs, hash;
            if (TbsBytes(cert, tbs) && Digest(md, tbs.data(), tbs.size(), hash) && hash.size() == hashSize &&
                std::memcmp(hash.data(), entry, hashSize) == 0) {
              // In this operation EFI_SUCCESS means that the entry matches a signer, and
              // EFI_SECURITY_VIOLATION that none matches.
              signerIndex = static_cast<int>(i);
              return EFI_SUCCESS;
            }
          }
        }
        return EFI_SECURITY_VIOLATION;
      }
      X509Ptr revoked = ReadCertificate(entry, entrySize);
      if (!revoked) return EFI_INVALID_PARAMETER;
      for (size_t i = 0; i < parsed->signers.size(); i++) {
        const Signer &signer = parsed->signers[i];
        bool found = false;
        for (X509 *cert : signer.chain)
          if (X509_cmp(cert, revoked.get()) == 0) found = true;
        // The second test covers an issuer that the signature does not carry: the entry serves as
        // trust anchor, and a chain that ends at it counts as a match. Signers are tested whether
        // or not their signature is valid.
        if (found || (signer.cert != nullptr && ChainsTo(signer.cert, signer.p7->d.sign->cert, revoked.get()))) {
          signerIndex = static_cast<int>(i);
          return EFI_SUCCESS;
        }
      }
      return EFI_SECURITY_VIOLATION;
    }

    case SIGNATURE_CRYPTO_OP_TIMESTAMP: {
      if (dataSize == nullptr) return EFI_INVALID_PARAMETER;
      X509Ptr authority = ReadCertificate(entry, entrySize);
      if (!authority) return EFI_INVALID_PARAMETER;
      // Every signature of the set must carry a time stamp that verifies with the authority; the
      // latest of them is the time the set was signed by.
      uint64_t latest = 0;
      for (const Signer &signer : parsed->signers) {
        std::optional<uint64_t> seconds = Rfc3161Time(signer, authority.get());
        // The counter-signature is tried only if no RFC 3161 time stamp verifies for this signer.
        if (!seconds) seconds = CounterSignatureTime(signer, authority.get());
        if (!seconds) return EFI_NOT_FOUND;
        // Signers stamped at 1700000000 and 1700003600 give 1700003600.
        latest = std::max(latest, *seconds);
      }
      // The result is limited to 32 bits of seconds since 1970; a later time is refused instead of
      // being cut.
      if (latest > 0xFFFFFFFFull) return EFI_UNSUPPORTED;
      *dataSize = static_cast<UINTN>(latest);
      timeStamp = latest;
      return EFI_SUCCESS;
    }

    case SIGNATURE_CRYPTO_OP_SIGNER_CERTIFICATES:
    case SIGNATURE_CRYPTO_OP_OTHER_CERTIFICATES: {
      if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
      std::vector<X509 *> signerCerts;
      for (const Signer &signer : parsed->signers)
        if (signer.cert != nullptr) signerCerts.push_back(signer.cert);
      std::vector<X509 *> selected;
      auto contains = [](const std::vector<X509 *> &list, X509 *cert) {
        // Certificates are compared by content, because nested signatures often carry their own
        // copies of the same one.
        return std::any_of(list.begin(), list.end(), [cert](X509 *c) { return X509_cmp(c, cert) == 0; });
      };
      if (operation == SIGNATURE_CRYPTO_OP_SIGNER_CERTIFICATES) {
        for (X509 *cert : signerCerts)
          if (!contains(selected, cert)) selected.push_back(cert);
      } else {
        for (const Pkcs7Ptr &p7 : parsed->signatures) {
          STACK_OF(X509) *certs = p7->d.sign->cert;
          for (int i = 0; certs != nullptr && i < sk_X509_num(certs); i++) {
            X509 *cert = sk_X509_value(certs, i);
            // Signer certificates of the whole set are left out, so one that signs a nested
            // signature is not listed here even if the primary carries it.
            if (!contains(signerCerts, cert) && !contains(selected, cert)) selected.push_back(cert);
          }
        }
      }
      // The list starts with a one-byte count, so it can describe at most 255 certificates.
      if (selected.size() > 255) selected.resize(255);
      std::vector<std::vector<uint8_t>> ders;
      // The buffer holds the count, then the records, then the encodings. Two certificates of 800
      // and 900 bytes need 1 + 2 records + 1700 bytes. With none selected the result is a single
      // zero byte.
      size_t total = 1 + selected.size() * sizeof(SIGNATURE_CRYPTO_CERT_RECORD);
      for (X509 *cert : selected) {
        unsigned char *der = nullptr;
        const int size = i2d_X509(cert, &der);
        if (size <= 0) return EFI_DEVICE_ERROR;
        ders.emplace_back(der, der + size);
        OPENSSL_free(der);
        total += static_cast<size_t>(size);
      }
      // Allocated only after each certificate has been encoded, so an encoding error cannot leave
      // a buffer behind. On success the buffer passes to the caller; the service keeps no pointer
      // to it.
      auto *buffer = static_cast<uint8_t *>(allocator_ ? allocator_(total) : nullptr);
      if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
      buffer[0] = static_cast<uint8_t>(ders.size());
      uint8_t *certData = buffer + 1 + ders.size() * sizeof(SIGNATURE_CRYPTO_CERT_RECORD);
      for (size_t i = 0; i < ders.size(); i++) {
        SIGNATURE_CRYPTO_CERT_RECORD record;
        record.Length = static_cast<UINT32>(ders[i].size());
        // An absolute address inside this same buffer, so the records are usable only while the
        // buffer stays where it is.
        record.Address = reinterpret_cast<UINT64>(certData);
        // Copied bytewise because the records start at offset 1 and are therefore not aligned.
        std::memcpy(buffer + 1 + i * sizeof(record), &record, sizeof(record));
        std::memcpy(certData, ders[i].data(), ders[i].size());
        certData += ders[i].size();
      }
      *data = buffer;
      *dataSize = total;
      return EFI_SUCCESS;
    }

    default:
      return EFI_UNSUPPORTED;
  }
}

// ---- Description section "platform.signature_crypto" ------------------------------------------

namespace {

// The section has no settings; an empty type satisfies the registration, and its presence in a
// description is what adds the service.
struct SignatureCryptoSection {};

// The service lives as long as the machine; its lists come from the machine's boot-services pool.
struct SignatureCryptoHolder {
  std::unique_ptr<SignatureCryptoService> service;
};

SignatureCryptoSection ReadSignatureCryptoSection(const desc::Node &n, const desc::MachineDescription &) {
  n.OnlyFields(std::vector<const char *>{});
  return {};
}

void ApplySignatureCryptoSection(const SignatureCryptoSection &, Machine &m, const desc::MachineDescription &) {
  auto *holder = m.Make<SignatureCryptoHolder>();
  Machine *mp = &m;
  // Pool memory can be released by firmware with FreePool. A failed allocation becomes null, which
  // the service reports as EFI_OUT_OF_RESOURCES.
  holder->service = std::make_unique<SignatureCryptoService>([mp](size_t size) -> void * {
    void *p = nullptr;
    return EFI_ERROR(mp->BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  });
  // Starting from a null handle asks for a new one; it is not needed again, so it is not kept.
  EFI_HANDLE handle = nullptr;
  m.Install(&handle, gSignatureCryptoProtocolGuid, holder->service->protocol());
}

[[maybe_unused]] const bool kSignatureCryptoSection = desc::RegisterModelSection<SignatureCryptoSection>(
    "platform.signature_crypto", desc::SectionOrder::kPlatform, ReadSignatureCryptoSection,
    ApplySignatureCryptoSection);

}  // namespace

}  // namespace emu
