// The OpenSSL signature service against signatures made by sbsign and osslsigncode.
#include "emulator/platform/signature_crypto.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>

#include "support/signing_fixtures.h"
#include "uefi/guids.h"

namespace {

using sigfix::Bytes;

constexpr uint64_t kTimeStampAt = 1622505600;  // 2021-06-01 00:00:00 UTC

// Every signed variant starts from the same image. Authenticode leaves the signature data out of
// the digest, so the one digest of the unsigned image also fits the signed copies.
struct Fixtures {
  std::string dir;
  sigfix::Pki pki;
  Bytes image;
  Bytes sbsigned, sha384, sha512, sha1, timestamped, nested;
  std::string digest256;  // the image's Authenticode SHA-256 digest as pesign reports it
};

// The keys and signatures are built by external tools, so this happens once, on the first call,
// and all tests share the result. The object is never deleted, which keeps references to it valid
// until the process exits.
const Fixtures &F() {
  static Fixtures *f = [] {
    auto *x = new Fixtures;
    x->dir = sigfix::FreshDir(std::string(TEST_WORK_DIR) + "/signature_crypto");
    x->pki = sigfix::MakePki(x->dir + "/pki");
    x->image = sigfix::FirmwareTestImage(x->dir);
    const auto &p = x->pki;
    x->sbsigned = sigfix::SignSbsign(x->dir, x->image, p.signerKey, p.signerCert, p.interCert);
    x->sha384 = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha384", false, std::nullopt});
    x->sha512 = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha512", false, std::nullopt});
    x->sha1 = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha1", false, std::nullopt});
    x->timestamped =
        sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha256", false, kTimeStampAt});
    // The nested variant is made in two passes: the main signer signs first, then the unrelated
    // key adds its signature inside the existing one. The main signer is therefore signer 0 and
    // the other key signer 1.
    const Bytes first = sigfix::SignOsslsigncode(x->dir, x->image, p.signerKey, p.signerChain, p, {"sha256", false, std::nullopt});
    x->nested = sigfix::SignOsslsigncode(x->dir, first, p.otherKey, p.otherCert, p, {"sha256", true, std::nullopt});
    x->digest256 = sigfix::PesignDigest(x->dir, x->image);
    return x;
  }();
  return *f;
}

Bytes Signature(const Bytes &image) {
  auto signatures = sigfix::ImageSignatures(image);
  // A nested signature sits inside the primary one, so even the doubly signed image must show a
  // single entry. The check is non-fatal because the function returns a value; with no signature
  // the caller gets empty bytes.
  EXPECT_EQ(signatures.size(), 1u);
  return signatures.empty() ? Bytes{} : signatures[0];
}

Bytes FromHex(const std::string &hex) {
  Bytes out;
  // Two digits make one byte, and an odd last digit is dropped: "abc" gives only 0xAB.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}


// Adds an Authenticode counter-signature (PKCS #9 countersignature, signed by the time-stamp
// authority at Time) to the signature's signer, the form older time-stamp services return.
Bytes WithCounterSignature(const Bytes &signature, const sigfix::Pki &pki, time_t at, bool coverSignature = true) {
  // d2i_PKCS7 advances the pointer it is given, so it works on a separate variable.
  const unsigned char *p = signature.data();
  PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
  EXPECT_NE(p7, nullptr);
  // The signer info still belongs to `p7`. Changing it changes the signature that is encoded at
  // the end, and it must not be freed separately.
  PKCS7_SIGNER_INFO *si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  FILE *f = std::fopen(pki.tsaCert.c_str(), "r");
  X509 *tsa = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(pki.tsaKey.c_str(), "r");
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);

  PKCS7_SIGNER_INFO *counter = PKCS7_SIGNER_INFO_new();
  PKCS7_SIGNER_INFO_set(counter, tsa, key, EVP_sha256());
  PKCS7_add_signed_attribute(counter, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data));
  PKCS7_add0_attrib_signing_time(counter, ASN1_TIME_set(nullptr, at));
  // A counter-signature covers the signer's encrypted digest, not the image, which ties the time
  // to this one signature.
  Bytes covered(si->enc_digest->data, si->enc_digest->data + si->enc_digest->length);
  // One flipped bit yields a counter-signature that is itself correctly signed but vouches for a
  // different signature.
  if (!coverSignature) covered[0] ^= 1;
  const Bytes digest = sigfix::Sha(256, covered);
  PKCS7_add1_attrib_digest(counter, digest.data(), static_cast<int>(digest.size()));
  // Signing must come after all signed attributes are added, because it covers their encoding. An
  // attribute added later would invalidate it.
  EXPECT_EQ(PKCS7_SIGNER_INFO_sign(counter), 1);

  // A null output pointer makes OpenSSL allocate the buffer, which the caller must release with
  // OPENSSL_free.
  unsigned char *der = nullptr;
  const int size = i2d_PKCS7_SIGNER_INFO(counter, &der);
  ASN1_STRING *value = ASN1_STRING_new();
  // ASN1_STRING_set copies the bytes, so the buffer can be released right after.
  ASN1_STRING_set(value, der, size);
  OPENSSL_free(der);
  // The attribute is unsigned, so the signer's own signature stays valid. `value` passes to the
  // signer info here, which is why it is missing from the cleanup below.
  PKCS7_add_attribute(si, NID_pkcs9_countersignature, V_ASN1_SEQUENCE, value);
  // The authority's certificate must travel with the signature, since the counter-signature names
  // it only by issuer and serial number. The call takes its own reference, so `tsa` is still freed
  // below.
  PKCS7_add_certificate(p7, tsa);

  unsigned char *out = nullptr;
  const int outSize = i2d_PKCS7(p7, &out);
  Bytes result(out, out + outSize);
  OPENSSL_free(out);
  // Only the encoded form of the counter-signature went into `p7`, so this object still has to be
  // freed on its own.
  PKCS7_SIGNER_INFO_free(counter);
  EVP_PKEY_free(key);
  X509_free(tsa);
  PKCS7_free(p7);
  return result;
}

// Each test gets a new service with an empty call log. The service draws its buffers from a
// recording allocator, so tests can count the allocations, and the destructor frees them; a test
// must not free a returned buffer itself.
class SignatureCryptoTest : public ::testing::Test {
 protected:
  SignatureCryptoTest()
      : service_([this](size_t n) {
          void *p = std::malloc(n);
          allocated_.push_back(p);
          return p;
        }) {}
  ~SignatureCryptoTest() override {
    for (void *p : allocated_) std::free(p);
  }

  // `digest` is taken by value because the protocol's data argument is writable, and the call must
  // not alter the caller's copy. Without a digest, data is null, size is 0 and the image digest
  // flag stays off, so the operation runs without an image to compare.
  EFI_STATUS Op(const Bytes &sig, const Bytes &entry, uint32_t op, Bytes digest = {}, UINTN *sizeOut = nullptr) {
    uint8_t *data = digest.empty() ? nullptr : digest.data();
    UINTN size = digest.size();
    const uint32_t flags = SIGNATURE_CRYPTO_FLAG_AUTHENTICODE | (digest.empty() ? 0 : SIGNATURE_CRYPTO_FLAG_IMAGE_DIGEST);
    EFI_STATUS s = service_.protocol()->Pkcs7Operation(service_.protocol(), sig.data(), sig.size(),
                                                       entry.empty() ? nullptr : entry.data(), entry.size(), &data,
                                                       &size, op, flags);
    // The size is handed back whatever the status, and the time stamp operation returns its
    // seconds through it. A caller must check the status before using the value.
    if (sizeOut != nullptr) *sizeOut = size;
    return s;
  }
  uint8_t Algorithm(const Bytes &sig, EFI_STATUS *status = nullptr) {
    // The expected indexes run from 0 to 3, so 0xEE shows that the service wrote nothing.
    uint8_t index = 0xEE;
    uint8_t *data = &index;
    UINTN size = 0;
    EFI_STATUS s = service_.protocol()->Pkcs7Operation(service_.protocol(), sig.data(), sig.size(), nullptr, 0, &data,
                                                       &size, SIGNATURE_CRYPTO_OP_DIGEST_ALGORITHM, 1);
    if (status != nullptr) *status = s;
    return index;
  }
  Bytes Der(const std::string &pem) { return sigfix::CertificateDer(pem); }

  // Declared before the service so that it is constructed first and destroyed last, because the
  // service's allocator appends to it.
  std::vector<void *> allocated_;
  emu::SignatureCryptoService service_;
};

TEST_F(SignatureCryptoTest, HashRegionsMatchesOneShotDigestsOverSplitRegions) {
  Bytes data(10000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
  // The three regions cover the 10000 bytes without a gap: 1 + 3999 + 6000. They break at offsets
  // 1 and 4000, neither a multiple of the 64 or 128-byte hash block, so state must carry over
  // between regions.
  const VOID *addresses[] = {data.data(), data.data() + 1, data.data() + 4000};
  const UINTN lengths[] = {1, 3999, 6000};
  const struct {
    const EFI_GUID *guid;
    // The helper takes 1 to mean SHA-1; the other values are digest lengths in bits.
    int bits;
  } cases[] = {{&gEfiHashAlgorithmSha1Guid, 1},
               {&gEfiHashAlgorithmSha256Guid, 256},
               {&gEfiHashAlgorithmSha384Guid, 384},
               {&gEfiHashAlgorithmSha512Guid, 512}};
  for (const auto &c : cases) {
    UINT8 digest[64] = {};
    ASSERT_EQ(service_.protocol()->HashRegions(c.guid, 3, addresses, lengths, digest), EFI_SUCCESS);
    const Bytes expected = sigfix::Sha(c.bits, data);
    EXPECT_EQ(Bytes(digest, digest + expected.size()), expected) << c.bits;
  }
  UINT8 digest[64];
  // A certificate type GUID is a valid GUID but names no hash algorithm, so the result is
  // "unsupported" and not "invalid parameter".
  EXPECT_EQ(service_.protocol()->HashRegions(&gEfiCertX509Guid, 3, addresses, lengths, digest), EFI_UNSUPPORTED);
  EXPECT_EQ(service_.protocol()->HashRegions(&gEfiHashAlgorithmSha256Guid, 3, nullptr, lengths, digest),
            EFI_INVALID_PARAMETER);
  // Here the address array exists but its one entry is null with a length of 1, a separate check
  // from the missing array above.
  const VOID *holes[] = {nullptr};
  const UINTN one[] = {1};
  EXPECT_EQ(service_.protocol()->HashRegions(&gEfiHashAlgorithmSha256Guid, 1, holes, one, digest),
            EFI_INVALID_PARAMETER);
}

TEST_F(SignatureCryptoTest, DigestAlgorithmOfEachSigningTool) {
  const struct {
    const Bytes *image;
    uint8_t index;
  } cases[] = {{&F().sbsigned, 1}, {&F().sha384, 2}, {&F().sha512, 3}, {&F().sha1, 0}};
  for (const auto &c : cases) {
    EFI_STATUS status = EFI_DEVICE_ERROR;
    EXPECT_EQ(Algorithm(Signature(*c.image), &status), c.index);
    EXPECT_EQ(status, EFI_SUCCESS);
  }
}

TEST_F(SignatureCryptoTest, MalformedDerGivesAnErrorAndNoCrash) {
  const Bytes good = Signature(F().sbsigned);
  // The cases run from nothing at all, through a lone tag and a length of 65535 with no content,
  // to a real signature cut at 16 bytes and at half, and bytes that are not a PKCS7 structure.
  std::vector<Bytes> bad = {Bytes{}, Bytes{0x30}, Bytes{0x30, 0x82, 0xff, 0xff}, Bytes(good.begin(), good.begin() + 16),
                            Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)), Bytes(300, 0xA5)};
  Bytes flipped = good;
  // A signature of this size uses the long length form. If the byte is 0x82, two length bytes
  // follow; flipped to 0xC2 it announces 66.
  flipped[1] ^= 0x40;  // the outer length
  bad.push_back(flipped);
  // A PKCS7 signed data whose content is plain data, not an Authenticode indirect data.
  sigfix::WriteFile(F().dir + "/plain.txt", Bytes{'h', 'i'});
  // This blob is well formed and signed by the genuine signer, so only its content type can cause
  // the refusal.
  sigfix::RunToolOrThrow({"openssl", "smime", "-sign", "-binary", "-in", F().dir + "/plain.txt", "-signer",
                          F().pki.signerCert, "-inkey", F().pki.signerKey, "-outform", "DER", "-out",
                          F().dir + "/plain.p7", "-nodetach"});
  bad.push_back(sigfix::ReadFile(F().dir + "/plain.p7"));
  const Bytes root = Der(F().pki.rootCert);
  for (size_t i = 0; i < bad.size(); i++) {
    // Each of the eight blobs goes through every listed operation. The root certificate is passed
    // as a valid entry, so the error has to come from the signature.
    for (uint32_t op : {1u, 6u, 12u, 16u, 17u, 18u}) {
      uint8_t byte = 0;
      uint8_t *data = &byte;
      UINTN size = 0;
      EFI_STATUS s = service_.protocol()->Pkcs7Operation(service_.protocol(), bad[i].data(), bad[i].size(),
                                                         root.data(), root.size(), &data, &size, op, 3);
      EXPECT_TRUE(EFI_ERROR(s)) << "case " << i << " op " << op;
    }
  }
  // A malformed entry with a good signature is an error too.
  EXPECT_TRUE(EFI_ERROR(Op(good, Bytes(40, 0x30), SIGNATURE_CRYPTO_OP_VERIFY)));
  // This entry is a sequence that claims three bytes and has none.
  EXPECT_TRUE(EFI_ERROR(Op(good, Bytes{0x30, 0x03}, SIGNATURE_CRYPTO_OP_REVOKED_BY)));
}

TEST_F(SignatureCryptoTest, VerifyAcceptsAnyCertificateOfTheChainAsAnchorAndChecksTheImageDigest) {
  const Bytes sig = Signature(F().sbsigned);
  const Bytes digest = FromHex(F().digest256);
  ASSERT_EQ(digest.size(), 32u);
  const struct {
    std::string cert;
    // The trust anchor may sit at any level, even the signing certificate itself. The last two
    // certificates are valid but outside this signer's chain.
    bool verifies;
  } cases[] = {{F().pki.rootCert, true},  {F().pki.interCert, true},   {F().pki.signerCert, true},
               {F().pki.otherCert, false}, {F().pki.tsaRootCert, false}};
  for (const auto &c : cases)
    EXPECT_EQ(Op(sig, Der(c.cert), SIGNATURE_CRYPTO_OP_VERIFY, digest) == EFI_SUCCESS, c.verifies) << c.cert;

  Bytes wrong = digest;
  wrong[5] ^= 1;
  EXPECT_NE(Op(sig, Der(F().pki.rootCert), SIGNATURE_CRYPTO_OP_VERIFY, wrong), EFI_SUCCESS);
  // The first 20 bytes are correct, so this fails only if the digest length is compared as well as
  // the content.
  EXPECT_NE(Op(sig, Der(F().pki.rootCert), SIGNATURE_CRYPTO_OP_VERIFY, Bytes(digest.begin(), digest.begin() + 20)),
            EFI_SUCCESS);
}

TEST_F(SignatureCryptoTest, RevokedByCertificateOrToBeSignedHashOfTheChain) {
  const Bytes sig = Signature(F().sbsigned);
  const EFI_TIME t = {2022, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  // Hash entries are made from the to-be-signed part of a certificate, not from its whole
  // encoding.
  const Bytes signerTbs = sigfix::ToBeSigned(Der(F().pki.signerCert));
  const Bytes interTbs = sigfix::ToBeSigned(Der(F().pki.interCert));
  // The root counts as revoking although the signature does not carry it. Hash entries must match
  // at more than one level and with each of the three digest sizes.
  const struct {
    const char *what;
    Bytes entry;
    bool revoked;
  } cases[] = {
      {"signer certificate", Der(F().pki.signerCert), true},
      {"intermediate certificate", Der(F().pki.interCert), true},
      {"root certificate (not carried)", Der(F().pki.rootCert), true},
      {"unrelated certificate", Der(F().pki.otherCert), false},
      {"SHA-256 of the signer", sigfix::CertificateHashEntry(sigfix::Sha(256, signerTbs), t), true},
      {"SHA-384 of the intermediate", sigfix::CertificateHashEntry(sigfix::Sha(384, interTbs), t), true},
      {"SHA-512 of the signer", sigfix::CertificateHashEntry(sigfix::Sha(512, signerTbs), t), true},
      {"SHA-256 of another certificate", sigfix::CertificateHashEntry(sigfix::Sha(256, Der(F().pki.otherCert)), t),
       false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(Op(sig, c.entry, SIGNATURE_CRYPTO_OP_REVOKED_BY) == EFI_SUCCESS, c.revoked) << c.what;
}

TEST_F(SignatureCryptoTest, TimeStampVerifiesWithTheAuthorityAndReturnsItsTime) {
  const Bytes stamped = Signature(F().timestamped);
  // A null signature stands for the unstamped image. The stamp is judged against the authority's
  // own chain, so the root that vouches for the image signer must not vouch for the time.
  const struct {
    const Bytes *sig;
    std::string authority;
    bool found;
  } cases[] = {{&stamped, F().pki.tsaRootCert, true},
               {&stamped, F().pki.tsaCert, true},
               {&stamped, F().pki.rootCert, false},
               {nullptr, F().pki.tsaRootCert, false}};
  const Bytes unstamped = Signature(F().sbsigned);
  for (const auto &c : cases) {
    UINTN seconds = 0;
    const EFI_STATUS s = Op(c.sig ? *c.sig : unstamped, Der(c.authority), SIGNATURE_CRYPTO_OP_TIMESTAMP, {}, &seconds);
    EXPECT_EQ(s == EFI_SUCCESS, c.found) << c.authority;
    // The seconds mean something only on success, since Op passes the size back on failure too.
    if (c.found) {
      EXPECT_EQ(seconds, kTimeStampAt);
    }
  }
}

TEST_F(SignatureCryptoTest, AuthenticodeCounterSignatureTimeStamp) {
  const Bytes sig = Signature(F().sbsigned);
  const Bytes stamped = WithCounterSignature(sig, F().pki, 1640995200);  // 2022-01-01
  const Bytes wrongCover = WithCounterSignature(sig, F().pki, 1640995200, false);
  UINTN seconds = 0;
  EXPECT_EQ(Op(stamped, Der(F().pki.tsaRootCert), SIGNATURE_CRYPTO_OP_TIMESTAMP, {}, &seconds), EFI_SUCCESS);
  EXPECT_EQ(seconds, 1640995200u);
  EXPECT_EQ(Op(stamped, Der(F().pki.rootCert), SIGNATURE_CRYPTO_OP_TIMESTAMP), EFI_NOT_FOUND);
  // The counter-signature itself verifies here, but its digest belongs to other bytes, so no time
  // may be reported.
  EXPECT_EQ(Op(wrongCover, Der(F().pki.tsaRootCert), SIGNATURE_CRYPTO_OP_TIMESTAMP), EFI_NOT_FOUND);
  // The unsigned attribute leaves the signature itself intact.
  EXPECT_EQ(Op(stamped, Der(F().pki.rootCert), SIGNATURE_CRYPTO_OP_VERIFY, FromHex(F().digest256)), EFI_SUCCESS);
}

TEST_F(SignatureCryptoTest, NestedSignatureTakesPartInVerificationAndRevocation) {
  const Bytes sig = Signature(F().nested);
  const Bytes digest = FromHex(F().digest256);
  EXPECT_EQ(Op(sig, Der(F().pki.rootCert), SIGNATURE_CRYPTO_OP_VERIFY, digest), EFI_SUCCESS);
  EXPECT_EQ(Op(sig, Der(F().pki.otherCert), SIGNATURE_CRYPTO_OP_VERIFY, digest), EFI_SUCCESS);
  EXPECT_EQ(Op(sig, Der(F().pki.otherCert), SIGNATURE_CRYPTO_OP_REVOKED_BY), EFI_SUCCESS);
  EXPECT_EQ(Op(sig, Der(F().pki.signerCert), SIGNATURE_CRYPTO_OP_REVOKED_BY), EFI_SUCCESS);
  EXPECT_NE(Op(sig, Der(F().pki.tsaRootCert), SIGNATURE_CRYPTO_OP_REVOKED_BY), EFI_SUCCESS);
  // Each answer names the signer that gave it (the primary one is 0) and the signature asked about.
  const auto &calls = service_.calls();
  ASSERT_GE(calls.size(), 5u);
  // One value for each of the five calls above, in the same order. The other certificate is
  // answered by the nested signer, 1, and the last call matches nobody, -1.
  const std::vector<int> signers = {0, 1, 1, 0, -1};
  for (size_t i = 0; i < signers.size(); i++) {
    // Indexing from the end of the log picks exactly the last five calls, whatever was logged
    // before them.
    const auto &call = calls[calls.size() - signers.size() + i];
    EXPECT_EQ(call.signer, signers[i]) << "call " << i;
    EXPECT_EQ(call.signerCertificate.empty(), signers[i] < 0) << "call " << i;
    EXPECT_EQ(call.signatureSize, sig.size());
    EXPECT_EQ(call.signatureHash, emu::SignatureCryptoService::signatureFingerprint(sig.data(), sig.size()));
  }
  // Fourth from the end is the second call above, the verification against the other certificate.
  EXPECT_EQ(calls[calls.size() - 4].signerCertificate, Der(F().pki.otherCert));
}

TEST_F(SignatureCryptoTest, CertificateListsSeparateSignersFromCarriedCertificates) {
  const Bytes sig = Signature(F().nested);
  // Unpacks a returned list: one count byte, then that many records, each holding the address and
  // length of a certificate stored in the same buffer. The checks confirm that records and
  // certificates stay within the returned size.
  auto list = [&](uint32_t op) {
    uint8_t *data = nullptr;
    UINTN size = 0;
    EXPECT_EQ(service_.protocol()->Pkcs7Operation(service_.protocol(), sig.data(), sig.size(), nullptr, 0, &data,
                                                  &size, op, 1),
              EFI_SUCCESS);
    std::vector<Bytes> certs;
    if (data == nullptr || size == 0) return certs;
    for (size_t i = 0; i < data[0]; i++) {
      SIGNATURE_CRYPTO_CERT_RECORD r;
      EXPECT_LE(1 + (i + 1) * sizeof(r), size);
      // The records start at offset 1 and are therefore unaligned, so each is copied out before
      // its fields are read.
      std::memcpy(&r, data + 1 + i * sizeof(r), sizeof(r));
      const uint8_t *cert = reinterpret_cast<const uint8_t *>(r.Address);
      EXPECT_GE(cert, data);
      EXPECT_LE(cert + r.Length, data + size);
      certs.emplace_back(cert, cert + r.Length);
    }
    return certs;
  };
  const std::vector<Bytes> signers = list(SIGNATURE_CRYPTO_OP_SIGNER_CERTIFICATES);
  const std::vector<Bytes> others = list(SIGNATURE_CRYPTO_OP_OTHER_CERTIFICATES);
  // The primary signer comes first, then the nested one. The intermediate is carried but signs no
  // image, so it belongs in the other list, and the root is in neither.
  EXPECT_EQ(signers, (std::vector<Bytes>{Der(F().pki.signerCert), Der(F().pki.otherCert)}));
  EXPECT_EQ(others, (std::vector<Bytes>{Der(F().pki.interCert)}));
  EXPECT_EQ(allocated_.size(), 2u);  // both lists came from the pool allocator
}

TEST_F(SignatureCryptoTest, ReleaseAndCallRecords) {
  const Bytes sig = Signature(F().sbsigned);
  EXPECT_EQ(Algorithm(sig), 1);
  // Release needs no signature, entry or output, so it must accept null for all of them.
  EXPECT_EQ(service_.protocol()->Pkcs7Operation(service_.protocol(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                                SIGNATURE_CRYPTO_OP_RELEASE, 0),
            EFI_SUCCESS);
  EXPECT_EQ(Op(sig, Der(F().pki.signerCert), SIGNATURE_CRYPTO_OP_REVOKED_BY), EFI_SUCCESS);
  // The log counts the algorithm query, the release and the revocation check, so the last has
  // index 2.
  ASSERT_EQ(service_.calls().size(), 3u);
  EXPECT_EQ(service_.calls()[2].operation, 12u);
  EXPECT_EQ(service_.calls()[2].entry, Der(F().pki.signerCert));
  EXPECT_EQ(Op(sig, {}, 99), EFI_UNSUPPORTED);
}

}  // namespace
