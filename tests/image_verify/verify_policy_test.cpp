// The Secure Boot decision over images signed by sbsign and osslsigncode and databases made by
// efitools: origin, Secure Boot and audit state, the certificate table walk, the digest stage,
// and what is recorded in the image execution information table.
#include <gtest/gtest.h>

#include "emulator/core/device_path.h"
#include "image_verify/authenticode_hash.h"
#include "image_verify/security_handlers.h"
#include "image_verify/verify_harness.h"
#include "uefi/protocol/block_io.h"

namespace {

using ivtest::Bytes;
using ivtest::Concat;
using ivtest::Der;

// Runs whole images through the verification handler and checks both the returned status and the
// entries left in the execution information table. PolicyEnv carries one run: Start sets
// "SecureBoot" and registers the handler, the databases are written, and Verify hands over a copy
// of the image. Table-driven tests build a new PolicyEnv per case, because databases, logged
// entries and driver state would otherwise carry over. The driver's state is global and follows
// the machine built last, so lists that need the fixture's own machine are made before the loops.
constexpr uint32_t kSigFailed = 1, kSigPassed = 2, kSigFound = 4, kInitialized = 8, kNoService = 13;

// Copies the bytes, so the offset needs no alignment. The caller must make sure that four bytes
// exist at off.
uint32_t Get32(const Bytes &b, size_t off) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// An image whose certificate table holds the given WIN_CERTIFICATE entries (type, body), each
// on an 8-byte boundary, after the unsigned image.
Bytes WithCertificateTable(Bytes image, const std::vector<std::pair<uint16_t, Bytes>> &entries,
                           uint32_t extraDirectoryBytes = 0) {
  // Rounds up to the next multiple of 8, for example 1001 to 1008, and leaves an aligned size
  // alone.
  image.resize((image.size() + 7) & ~size_t{7}, 0);
  const uint32_t start = static_cast<uint32_t>(image.size());
  for (const auto &[type, body] : entries) {
    // The length covers the 8-byte header and the body but not the padding: a 13-byte body gives
    // 21, while the next entry starts 24 bytes on.
    const uint32_t length = static_cast<uint32_t>(8 + body.size());
    Bytes header(8, 0);
    std::memcpy(header.data(), &length, 4);
    // Revision 0x0200, stored low byte first.
    header[4] = 0x00, header[5] = 0x02;
    std::memcpy(header.data() + 6, &type, 2);
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), body.begin(), body.end());
    image.resize((image.size() + 7) & ~size_t{7}, 0);
  }
  // These zero bytes belong to no entry, yet the directory size below counts them, so a walk of
  // the table meets them after the last entry.
  image.resize(image.size() + extraDirectoryBytes, 0);
  // Comes last because the directory size is known only when the entries, their padding and the
  // extra bytes are in place.
  sigfix::SetCertificateDirectory(image, start, static_cast<uint32_t>(image.size() - start));
  return image;
}

// Puts the type GUID in front of the signature. With the 8-byte header that WithCertificateTable
// adds, the signature starts 24 bytes into the entry.
Bytes UefiGuidCertificate(const EFI_GUID &type, const Bytes &signature) {
  Bytes body(16);
  std::memcpy(body.data(), &type, 16);
  body.insert(body.end(), signature.begin(), signature.end());
  return body;
}

// A machine with the driver's state fresh, and the steps of one verification.
class PolicyEnv {
 public:
  // Without the signature service the machine is otherwise complete, so a verification gets as far
  // as needing the service.
  explicit PolicyEnv(bool withCrypto = true) : vm_(withCrypto) {}

  // Reads "SecureBoot" and registers the handler as the boot device selection signal does.
  void Start(std::optional<uint8_t> secureBoot = 1) {
    // Tests whether a value was given, not whether it is nonzero: 0 writes the variable as 0, and
    // nullopt leaves it absent. The variable has to exist before the notification below reads it.
    if (secureBoot) vm_.SetGlobal(u"SecureBoot", *secureBoot);
    BdsStartedNotify(nullptr, nullptr);
  }
  EFI_STATUS Verify(const Bytes &image, const emu::DevicePath &path) {
    // The handler takes a writable buffer, and the images are shared between tests, so it gets a
    // copy of its own, trimmed to size.
    Bytes copy = image;
    copy.shrink_to_fit();
    // An empty path is passed as a null device path, which is how tests ask about an image of
    // unknown origin.
    return VerifyImageHandler(0, path.empty() ? nullptr : emu::DpPtr(path), copy.data(), copy.size(), FALSE);
  }
  EFI_STATUS Verify(const Bytes &image) { return Verify(image, path_); }

  // Has side effects: it sets the hash service, binds the image and overwrites the shared digest
  // slot. The service is set here because, unlike the handler's callers, a test may need a digest
  // before any verification has run.
  std::string DigestOf(const Bytes &image, UINTN algorithm) {
    ImageHashSetCrypto(vm_.Crypto().protocol());
    ImageHashBind(image.data(), image.size(), Get32(image, 0x3c));
    EXPECT_TRUE(HashImage(algorithm));
    const IMAGE_DIGEST *d = ImageDigest();
    return sigfix::Hex(Bytes(d->Digest, d->Digest + d->DigestSize));
  }
  Bytes DigestBytes(const Bytes &image, UINTN algorithm) {
    // Run for its effect on the slot; the hex text is dropped and the raw bytes are read from the
    // slot instead.
    DigestOf(image, algorithm);
    const IMAGE_DIGEST *d = ImageDigest();
    return Bytes(d->Digest, d->Digest + d->DigestSize);
  }
  Bytes DigestList(const Bytes &image, UINTN algorithm) {
    // The list type follows from the algorithm, so type and digest length agree.
    return sigfix::SignatureList(*ImageHashAlgorithm(algorithm)->CertType, {DigestBytes(image, algorithm)});
  }
  Bytes CertList(const std::string &pem) { return sigfix::CertToEfiSigList(S().dir, pem); }
  static const ivtest::Signed &S() { return ivtest::SignedImages(); }

  // Building a machine resets the driver's module state and binds its services to that machine.
  // Once a test has built another PolicyEnv, this one should not be used to verify or hash any
  // more.
  ivtest::VerifyMachine vm_;
  // A file path the platform cannot place: verified like every other non-firmware image.
  emu::DevicePath path_ = emu::Dp({emu::DpFile(u"\\EFI\\test\\app.efi")});
};

// Gives each test an environment of its own and lets it call Start, Verify and the list helpers
// directly.
class VerifyPolicyTest : public ::testing::Test, public PolicyEnv {};

struct DecisionCase {
  const char *what;
  // Points into the shared fixtures or at a local of the test, which must outlive the table.
  const Bytes *image;
  std::vector<std::pair<std::u16string, Bytes>> databases;
  EFI_STATUS status;
  uint32_t loggedAction;        // when refused
  const EFI_GUID *loggedList;   // the digest list type logged with the refusal (nullptr: none)
};

TEST_F(VerifyPolicyTest, DecisionTable) {
  const ivtest::Signed &s = S();
  // Works on a copy, since the fixtures are shared. Flipping one bit changes the digest, so
  // neither the signature nor a listed digest fits any more.
  Bytes tampered = s.sbsigned;
  tampered[0x400 + 3] ^= 0x01;  // a byte of the first section
  // The 16 stray bytes spoil the certificate walk but lie inside the table, which the digest
  // leaves out. The root certificate therefore does not admit this image, while the digest of the
  // unsigned image does.
  const Bytes padded = WithCertificateTable(s.image, {{2, sigfix::ImageSignatures(s.sbsigned).at(0)}}, 16);
  const Bytes root = CertList(s.pki.rootCert);
  const Bytes sha256 = DigestList(s.image, IMAGE_HASH_SHA256);
  const Bytes sha384 = DigestList(s.image, IMAGE_HASH_SHA384);
  const Bytes sha512 = DigestList(s.image, IMAGE_HASH_SHA512);
  // The check below compares these pointers and not the GUID contents, so a case must name its
  // list type through one of them.
  const EFI_GUID *kSha256 = &gEfiCertSha256Guid, *kSha384 = &gEfiCertSha384Guid, *kSha512 = &gEfiCertSha512Guid;
  // The logged list tells where the decision fell. A revoked signer ends at the signature stage
  // with the SHA-256 digest; a SHA-384 digest in "dbx" ends at that digest; when nothing matches,
  // all three are tried and SHA-512, the last, is logged. An accepted digest does not end the
  // search, since SHA-256 in "db" with SHA-512 in "dbx" is refused.
  const std::vector<DecisionCase> cases = {
      {"unsigned, empty db", &s.image, {}, EFI_ACCESS_DENIED, kSigFailed, kSha512},
      {"unsigned, SHA-256 digest in db", &s.image, {{u"db", sha256}}, EFI_SUCCESS, 0, nullptr},
      {"unsigned, SHA-384 digest in db", &s.image, {{u"db", sha384}}, EFI_SUCCESS, 0, nullptr},
      {"unsigned, digest in db and SHA-512 digest in dbx", &s.image, {{u"db", sha256}, {u"dbx", sha512}},
       EFI_ACCESS_DENIED, kSigFailed, kSha512},
      {"unsigned, SHA-1 digest list in db", &s.image,
       {{u"db", sigfix::SignatureList(gEfiCertSha1Guid, {DigestBytes(s.image, IMAGE_HASH_SHA1)})}},
       EFI_ACCESS_DENIED, kSigFailed, kSha512},
      {"sbsign, root in db", &s.sbsigned, {{u"db", root}}, EFI_SUCCESS, 0, nullptr},
      {"osslsigncode, intermediate in db", &s.osslsigned, {{u"db", CertList(s.pki.interCert)}}, EFI_SUCCESS, 0,
       nullptr},
      {"osslsigncode SHA-384, root in db", &s.sha384, {{u"db", root}}, EFI_SUCCESS, 0, nullptr},
      {"signed, unrelated certificate in db", &s.sbsigned, {{u"db", CertList(s.pki.otherCert)}}, EFI_ACCESS_DENIED,
       kSigFailed, kSha512},
      {"signed, db absent, digest nowhere", &s.sbsigned, {}, EFI_ACCESS_DENIED, kSigFailed, kSha512},
      {"signed, db absent but digest listed in db", &s.sbsigned, {{u"db", sha256}}, EFI_SUCCESS, 0, nullptr},
      {"signed, root in db, SHA-384 digest in dbx", &s.sbsigned, {{u"db", root}, {u"dbx", sha384}},
       EFI_ACCESS_DENIED, kSigFailed, kSha384},
      {"signed, root in db, SHA-256 digest in dbx", &s.sbsigned, {{u"db", root}, {u"dbx", sha256}},
       EFI_ACCESS_DENIED, kSigFailed, kSha256},
      {"signed, root in db, signer certificate in dbx", &s.sbsigned,
       {{u"db", root}, {u"dbx", CertList(s.pki.signerCert)}}, EFI_ACCESS_DENIED, kSigFailed, kSha256},
      {"tampered byte, root in db", &tampered, {{u"db", root}}, EFI_ACCESS_DENIED, kSigFailed, kSha512},
      {"trailing bytes in the certificate table, root in db", &padded, {{u"db", root}}, EFI_ACCESS_DENIED, kSigFailed,
       kSha512},
      {"trailing bytes in the certificate table, digest in db", &padded, {{u"db", Concat({root, sha256})}}, EFI_SUCCESS,
       0, nullptr},
      {"nested signature, its signer in db", &s.nested, {{u"db", CertList(s.pki.otherCert)}}, EFI_SUCCESS, 0, nullptr},
      {"nested signature, its signer in dbx", &s.nested,
       {{u"db", root}, {u"dbx", CertList(s.pki.otherCert)}}, EFI_ACCESS_DENIED, kSigFailed, kSha256},
  };
  for (const DecisionCase &c : cases) {
    PolicyEnv fresh;  // a new machine and driver state per case
    fresh.Start(1);
    // Written after Start, yet they decide the outcome: the databases are read when an image is
    // verified, not when the handler is registered.
    for (const auto &[name, data] : c.databases) fresh.vm_.SetDatabase(name, data);
    EXPECT_EQ(fresh.Verify(*c.image), c.status) << c.what;
    const std::vector<ivtest::ExecInfo> log = fresh.vm_.ExecutionInfo();
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(log.empty()) << c.what;
      continue;
    }
    // ASSERT and not EXPECT, because the next checks index the first entry.
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].action, c.loggedAction) << c.what;
    EXPECT_EQ(log[0].name, u"\\EFI\\test\\app.efi") << c.what;
    EXPECT_EQ(log[0].path, path_) << c.what;
    ASSERT_EQ(log[0].hasList, c.loggedList != nullptr) << c.what;
    if (c.loggedList != nullptr) {
      EXPECT_TRUE(GuidEqual(log[0].listType, *c.loggedList)) << c.what;
      const UINTN alg = c.loggedList == kSha256 ? IMAGE_HASH_SHA256 : c.loggedList == kSha384 ? IMAGE_HASH_SHA384
                                                                                              : IMAGE_HASH_SHA512;
      // Computed again from the image rather than taken from the slot, so the logged bytes are
      // checked against an independent run. The log was copied out before this call changes the
      // slot.
      EXPECT_EQ(sigfix::Hex(log[0].firstData), fresh.DigestOf(*c.image, alg)) << c.what;
    }
  }
}

TEST_F(VerifyPolicyTest, AcceptedSignedImageRecordsTheDbEntryThatVerifiedIt) {
  const Bytes other = CertList(S().pki.otherCert);
  const Bytes root = CertList(S().pki.rootCert);
  Start(1);
  vm_.SetDatabase(u"db", Concat({other, root}));
  EXPECT_EQ(Verify(S().sbsigned), EFI_SUCCESS);
  const auto location = vm_.DbMatchLocation();
  ASSERT_TRUE(location.has_value());
  // The location counts from the start of "db": the whole unrelated list, then the 28-byte header
  // of the root's list. The size is the certificate plus its 16-byte owner GUID.
  EXPECT_EQ(location->first, other.size() + 28);
  EXPECT_EQ(location->second, Der(S().pki.rootCert).size() + 16);
  // An image accepted by its digest leaves the table as it is.
  vm_.SetDatabase(u"db", Concat({DigestList(S().image, IMAGE_HASH_SHA256), root}));
  EXPECT_EQ(Verify(S().image), EFI_SUCCESS);
  // The root now lies behind a digest list, at another place in "db", so the old offset shows that
  // the table was not written again.
  EXPECT_EQ(vm_.DbMatchLocation()->first, other.size() + 28);
}

TEST_F(VerifyPolicyTest, EverySignatureOfAMultiplySignedImageIsJudged) {
  const ivtest::Signed &s = S();
  // Both signatures are made over the same unsigned image. The digest leaves out the certificate
  // table, so they stay valid when moved together into one table.
  const Bytes bySigner = sigfix::ImageSignatures(s.osslsigned).at(0);
  const Bytes otherSig =
      sigfix::ImageSignatures(sigfix::SignOsslsigncode(s.dir, s.image, s.pki.otherKey, s.pki.otherCert, s.pki,
                                                       {"sha384", false, std::nullopt}))
          .at(0);
  // The two entries use different digest algorithms, SHA-384 then SHA-256, so the image has to be
  // hashed anew between them.
  const Bytes twoEntries = WithCertificateTable(s.image, {{2, otherSig}, {2, bySigner}});
  // One signature accepted by "db" is enough, in either position, but one revoked signature
  // refuses the image even if the other was already accepted.
  const struct {
    const char *what;
    std::vector<std::pair<std::u16string, Bytes>> databases;
    EFI_STATUS status;
  } cases[] = {
      {"second signature verified by db", {{u"db", CertList(s.pki.rootCert)}}, EFI_SUCCESS},
      {"first signature verified by db", {{u"db", CertList(s.pki.otherCert)}}, EFI_SUCCESS},
      {"first verified, second revoked", {{u"db", CertList(s.pki.otherCert)}, {u"dbx", CertList(s.pki.signerCert)}},
       EFI_ACCESS_DENIED},
      {"second verified, first revoked", {{u"db", CertList(s.pki.rootCert)}, {u"dbx", CertList(s.pki.otherCert)}},
       EFI_ACCESS_DENIED},
      {"neither in db", {}, EFI_ACCESS_DENIED},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh;
    fresh.Start(1);
    for (const auto &[name, data] : c.databases) fresh.vm_.SetDatabase(name, data);
    EXPECT_EQ(fresh.Verify(twoEntries), c.status) << c.what;
  }
}

// A "dbx" match is final: no later signature or digest that "db" accepts brings the image back,
// whatever the audit state (values other than 0 and 1 enforce, like 0, but finish the walk).
TEST_F(VerifyPolicyTest, RevocationIsFinalInEveryAuditState) {
  const ivtest::Signed &s = S();
  const Bytes otherSig =
      sigfix::ImageSignatures(sigfix::SignOsslsigncode(s.dir, s.image, s.pki.otherKey, s.pki.otherCert, s.pki,
                                                       {"sha384", false, std::nullopt}))
          .at(0);
  // The revoked signature comes first, so a walk that goes on meets an acceptable one afterwards.
  // That is the order in which a revocation could be forgotten.
  const Bytes revokedThenVerified =
      WithCertificateTable(s.image, {{2, otherSig}, {2, sigfix::ImageSignatures(s.osslsigned).at(0)}});
  const std::vector<std::pair<std::u16string, Bytes>> bySignature = {{u"db", CertList(s.pki.rootCert)},
                                                                     {u"dbx", CertList(s.pki.otherCert)}};
  // The same order for digests: SHA-256 is tried before SHA-384, so the match in "dbx" comes
  // before the one in "db".
  const std::vector<std::pair<std::u16string, Bytes>> byDigest = {{u"db", DigestList(s.image, IMAGE_HASH_SHA384)},
                                                                  {u"dbx", DigestList(s.image, IMAGE_HASH_SHA256)}};
  const struct {
    const char *what;
    const Bytes *image;
    const std::vector<std::pair<std::u16string, Bytes>> *databases;
    uint8_t audit;
    EFI_STATUS status;
  } cases[] = {
      {"first signature revoked, second verified, audit 0", &revokedThenVerified, &bySignature, 0, EFI_ACCESS_DENIED},
      {"first signature revoked, second verified, audit 2", &revokedThenVerified, &bySignature, 2, EFI_ACCESS_DENIED},
      {"first signature revoked, second verified, audit 1", &revokedThenVerified, &bySignature, 1, EFI_SUCCESS},
      {"SHA-256 digest in dbx, SHA-384 digest in db, audit 0", &s.image, &byDigest, 0, EFI_ACCESS_DENIED},
      {"SHA-256 digest in dbx, SHA-384 digest in db, audit 2", &s.image, &byDigest, 2, EFI_ACCESS_DENIED},
      {"SHA-256 digest in dbx, SHA-384 digest in db, audit 1", &s.image, &byDigest, 1, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh;
    fresh.vm_.SetGlobal(u"AuditMode", c.audit);
    fresh.Start(1);
    for (const auto &[name, data] : *c.databases) fresh.vm_.SetDatabase(name, data);
    EXPECT_EQ(fresh.Verify(*c.image), c.status) << c.what;
    const auto log = fresh.vm_.ExecutionInfo();
    EXPECT_FALSE(log.empty()) << c.what;  // refused, or audited
    // Nothing of a revoked image is recorded as passed, and the refusal (not audited) is logged
    // as a failed signature.
    for (const auto &e : log) EXPECT_NE(e.action, kInitialized + kSigPassed) << c.what;
    // Audit 1 allows the image and leaves no refusal to look for. The test for an empty log is
    // repeated because the EXPECT above does not stop the case.
    if (c.audit != 1 && !log.empty()) {
      EXPECT_EQ(log.back().action, kSigFailed) << c.what;
    }
  }
}

TEST_F(VerifyPolicyTest, CertificateTableWalkFaults) {
  const ivtest::Signed &s = S();
  const Bytes sig = sigfix::ImageSignatures(s.sbsigned).at(0);
  const Bytes root = CertList(s.pki.rootCert);
  // Rewrites length and type of the first entry in place and leaves its body and the directory
  // alone. The image is taken by value, so the shared fixture keeps its original bytes.
  auto patchEntry = [](Bytes image, uint32_t length, uint16_t type = 2) {
    const uint32_t offset = sigfix::CertificateDirectory(image).first;
    std::memcpy(image.data() + offset, &length, 4);
    std::memcpy(image.data() + offset + 6, &type, 2);
    return image;
  };
  Bytes outside = s.sbsigned;
  auto [offset, size] = sigfix::CertificateDirectory(outside);
  sigfix::SetCertificateDirectory(outside, offset, size + 8);  // the directory runs past the file
  // The root is in "db" in every case, so a refusal comes from the walk and not from a missing
  // certificate. Length 0xFFFFFFF9 rounded up to 8 is 0x100000000, which is 0 in 32 bits and would
  // not advance. Lengths 0 and 4 are below the 8-byte header, and length 8 leaves no room for a
  // signature. The stray zero bytes read as one more entry of length zero.
  const struct {
    const char *what;
    Bytes image;
    EFI_STATUS status;
    uint32_t action;
  } cases[] = {
      {"PKCS7 in a UEFI GUID certificate", WithCertificateTable(s.image, {{0x0EF1, UefiGuidCertificate(gEfiCertPkcs7Guid, sig)}}),
       EFI_SUCCESS, 0},
      {"UEFI GUID certificate of another type is skipped",
       WithCertificateTable(s.image, {{0x0EF1, UefiGuidCertificate(gEfiCertX509Guid, sig)}}), EFI_ACCESS_DENIED,
       kSigFailed},
      {"unknown certificate type before the signature", WithCertificateTable(s.image, {{0x0003, Bytes(24, 1)}, {2, sig}}),
       EFI_SUCCESS, 0},
      {"entry length that wraps the offset", patchEntry(s.sbsigned, 0xFFFFFFF9u), EFI_ACCESS_DENIED, kSigFailed},
      {"entry length past the table", patchEntry(s.sbsigned, size + 8), EFI_ACCESS_DENIED, kSigFailed},
      {"PKCS7 entry of length zero", patchEntry(s.sbsigned, 0), EFI_ACCESS_DENIED, kSigFailed},
      {"PKCS7 entry of a bare header", patchEntry(s.sbsigned, 8), EFI_ACCESS_DENIED, kSigFailed},
      {"unknown type of length zero (no endless loop)", patchEntry(s.sbsigned, 0, 3), EFI_ACCESS_DENIED, kSigFailed},
      {"unknown type of length 4", patchEntry(s.sbsigned, 4, 3), EFI_ACCESS_DENIED, kSigFailed},
      {"stray bytes after the last entry", WithCertificateTable(s.image, {{0x0003, {}}}, 8), EFI_ACCESS_DENIED,
       kSigFailed},
      // The header validation already refuses a directory that leaves the file (action 0).
      {"directory past the end of the file", outside, EFI_ACCESS_DENIED, 0},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh;
    fresh.Start(1);
    fresh.vm_.SetDatabase(u"db", root);
    EXPECT_EQ(fresh.Verify(c.image), c.status) << c.what;
    const auto log = fresh.vm_.ExecutionInfo();
    if (c.status != EFI_SUCCESS) {
      ASSERT_EQ(log.size(), 1u) << c.what;
      EXPECT_EQ(log[0].action, c.action) << c.what;
    }
  }
}

TEST_F(VerifyPolicyTest, RefusalsBeforeAnyDigest) {
  const ivtest::Signed &s = S();
  Bytes farPe = s.image;
  // Leaves 200 bytes after the header offset, fewer than the 248 that must follow it.
  const uint32_t lfanew = static_cast<uint32_t>(farPe.size() - 200);
  std::memcpy(farPe.data() + 0x3c, &lfanew, 4);
  // Sixty-three bytes are one short of holding the four-byte header offset at 0x3c.
  const struct {
    const char *what;
    Bytes image;
    bool withCrypto;
    uint32_t action;
  } cases[] = {
      {"shorter than 64 bytes", Bytes(s.image.begin(), s.image.begin() + 63), true, 0},
      {"e_lfanew + 248 beyond the file", farPe, true, 0},
      {"not a PE image", Bytes(4096, 0x90), true, 0},
      {"no signature service", s.sbsigned, false, kNoService},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh(c.withCrypto);
    fresh.Start(1);
    EXPECT_EQ(fresh.Verify(c.image), EFI_ACCESS_DENIED) << c.what;
    const auto log = fresh.vm_.ExecutionInfo();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].action, c.action) << c.what;
    // These refusals happen before the image is hashed, so there is no digest to attach to the
    // entry.
    EXPECT_FALSE(log[0].hasList) << c.what;
  }
}

TEST_F(VerifyPolicyTest, SecureBootAndAuditStates) {
  const ivtest::Signed &s = S();
  // The image is signed but "db" is absent, so an enforced check must refuse it. A success here
  // means that checking was off or that audit mode let the image through.
  const struct {
    const char *what;
    std::optional<uint8_t> secureBoot;
    std::optional<uint8_t> audit;
    EFI_STATUS status;
    bool logged;
  } cases[] = {
      {"Secure Boot off, audit off", 0, std::nullopt, EFI_SUCCESS, false},
      {"Secure Boot off, audit 0", 0, 0, EFI_SUCCESS, false},
      {"SecureBoot missing: enforced", std::nullopt, std::nullopt, EFI_ACCESS_DENIED, true},
      {"Secure Boot on", 1, std::nullopt, EFI_ACCESS_DENIED, true},
      {"Secure Boot off, audit on: logged, allowed", 0, 1, EFI_SUCCESS, true},
      {"Secure Boot on, audit on: logged, allowed", 1, 1, EFI_SUCCESS, true},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh;
    // Tests for presence: audit 0 creates the variable with the value 0, which is a different case
    // from a missing variable.
    if (c.audit) fresh.vm_.SetGlobal(u"AuditMode", *c.audit);
    fresh.Start(c.secureBoot);
    EXPECT_EQ(fresh.Verify(s.sbsigned), c.status) << c.what;
    EXPECT_EQ(!fresh.vm_.ExecutionInfo().empty(), c.logged) << c.what;
  }
}

TEST_F(VerifyPolicyTest, AuditModeLogsEveryCertificateAndDigest) {
  const ivtest::Signed &s = S();
  vm_.SetGlobal(u"AuditMode", 1);
  Start(1);
  vm_.SetDatabase(u"db", CertList(s.pki.rootCert));
  vm_.SetDatabase(u"dbx", CertList(s.pki.signerCert));
  EXPECT_EQ(Verify(s.osslsigned), EFI_SUCCESS);
  const auto log = vm_.ExecutionInfo();
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const auto &e : log) {
    // Without a list the type would be all zeros and show up as "other".
    ASSERT_TRUE(e.hasList);
    const char *kind = GuidEqual(e.listType, gEfiCertX509Guid)     ? "x509"
                       : GuidEqual(e.listType, gEfiCertSha256Guid) ? "sha256"
                       : GuidEqual(e.listType, gEfiCertSha384Guid) ? "sha384"
                       : GuidEqual(e.listType, gEfiCertSha512Guid) ? "sha512"
                                                                   : "other";
    seen.push_back({e.action, kind});
  }
  // The carried intermediate (operation 18) and the revoked signer (17) as failed; then each
  // digest, none of them listed, as initialized + failed. The refusal itself carries the last
  // digest again, which the table already holds for this image: it adds no entry.
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {kInitialized + kSigFailed, "x509"},   {kInitialized + kSigFailed, "x509"},
      {kInitialized + kSigFailed, "sha256"}, {kInitialized + kSigFailed, "sha384"},
      {kInitialized + kSigFailed, "sha512"}};
  // Compares the order as well: the certificates come first, then the digests in the order they
  // are tried.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log[0].firstData, Der(s.pki.interCert));
  EXPECT_EQ(log[1].firstData, Der(s.pki.signerCert));

  // A signature that db verifies: its signer is logged as passed, the digests as failed (not in
  // db), and the image is accepted without a refusal entry.
  PolicyEnv fresh;
  // Building this environment has moved the driver to a new machine, so the checks on vm_ had to
  // be finished before.
  fresh.vm_.SetGlobal(u"AuditMode", 1);
  fresh.Start(1);
  fresh.vm_.SetDatabase(u"db", CertList(s.pki.rootCert));
  EXPECT_EQ(fresh.Verify(s.osslsigned), EFI_SUCCESS);
  const auto accepted = fresh.vm_.ExecutionInfo();
  // Two certificates and three digests, as in the first half. Entry 1 is again the signer, now
  // passed because "dbx" is absent.
  ASSERT_EQ(accepted.size(), 5u);
  EXPECT_EQ(accepted[1].action, kInitialized + kSigPassed);
  EXPECT_EQ(accepted[1].firstData, Der(s.pki.signerCert));
}

TEST_F(VerifyPolicyTest, RepeatedRefusalsAddOneEntry) {
  Start(1);
  EXPECT_EQ(Verify(S().image), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(S().image), EFI_ACCESS_DENIED);
  EXPECT_EQ(vm_.ExecutionInfo().size(), 1u);
  // Another image at another path is a new entry; without a device path nothing is logged.
  EXPECT_EQ(Verify(S().sbsigned, emu::Dp({emu::DpFile(u"\\other.efi")})), EFI_ACCESS_DENIED);
  // The empty path reaches the handler as null: the image is still refused, but the count below
  // stays at 1 + 1 = 2.
  EXPECT_EQ(Verify(S().sbsigned, {}), EFI_ACCESS_DENIED);
  EXPECT_EQ(vm_.ExecutionInfo().size(), 2u);
}

TEST_F(VerifyPolicyTest, UnreadableDbxBlocksSignedAndUnsignedImages) {
  const ivtest::Signed &s = S();
  Start(1);
  // Lists a digest that belongs to neither image. A readable "dbx" therefore blocks nothing, and a
  // later refusal can come only from the failed read.
  const Bytes dbx = sigfix::SignatureList(gEfiCertSha256Guid, {Bytes(32, 0x77)});
  vm_.SetDatabase(u"dbx", dbx);
  vm_.SetDatabase(u"db", Concat({CertList(s.pki.rootCert), DigestList(s.image, IMAGE_HASH_SHA256)}));
  // Sets the baseline: if the signed image were not accepted here, the refusals below would prove
  // nothing.
  ASSERT_EQ(Verify(s.sbsigned), EFI_SUCCESS);
  // The filter goes by size. "db" is larger than this single-entry list, so it can still be read
  // and would still accept both images.
  vm_.FailAllocationsOfSize(dbx.size());
  EXPECT_EQ(Verify(s.sbsigned), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(s.image), EFI_ACCESS_DENIED);
}

// The platform's signature service with one digest algorithm that fails; every other answer
// is the real service's.
struct ServiceWithoutAlgorithm {
  // HashRegions receives no protocol pointer, so the real service and the failing algorithm have
  // to be static. Both must be set before the first call and are replaced for each case, because
  // the real service belongs to that case's machine.
  static inline SIGNATURE_CRYPTO_PROTOCOL *real = nullptr;
  static inline const EFI_GUID *failing = nullptr;
  static EFI_STATUS EFIAPI HashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *addresses,
                                       const UINTN *lengths, UINT8 *digest) {
    if (GuidEqual(*algorithm, *failing)) return EFI_DEVICE_ERROR;
    return real->HashRegions(algorithm, count, addresses, lengths, digest);
  }
  static EFI_STATUS EFIAPI Pkcs7(SIGNATURE_CRYPTO_PROTOCOL *, const UINT8 *signature, UINTN signatureSize,
                                 const UINT8 *certificate, UINTN certificateSize, UINT8 **data, UINTN *dataSize,
                                 UINT32 operation, UINT32 flags) {
    // Passes the real service as the protocol argument, not this wrapper, whose table carries none
    // of the service's own state.
    return real->Pkcs7Operation(real, signature, signatureSize, certificate, certificateSize, data, dataSize,
                                operation, flags);
  }
  static inline SIGNATURE_CRYPTO_PROTOCOL protocol = {HashRegions, Pkcs7};
};

// "dbx" can only be asked about a digest that was computed: an image that its signature or
// another digest accepted is refused when one of its digests cannot be made.
TEST_F(VerifyPolicyTest, ADigestThatCannotBeComputedRefusesTheImage) {
  const ivtest::Signed &s = S();
  const Bytes root = CertList(s.pki.rootCert);
  // Made while the real service is still in use; with the wrapper in place the failing algorithm
  // could not produce a list.
  const Bytes sha256 = DigestList(s.image, IMAGE_HASH_SHA256);
  const Bytes sha384 = DigestList(s.image, IMAGE_HASH_SHA384);
  // In the first case the match in "dbx" cannot be seen without SHA-384, so accepting by the
  // signature alone would let a revoked image through. The last case shows the limit: a failing
  // algorithm that the decision does not use changes nothing.
  const struct {
    const char *what;
    const Bytes *image;
    std::vector<std::pair<std::u16string, Bytes>> databases;
    const EFI_GUID *failing;
    EFI_STATUS status;
  } cases[] = {
      {"signed, root in db, SHA-384 digest in dbx, no SHA-384", &s.sbsigned, {{u"db", root}, {u"dbx", sha384}},
       &gEfiHashAlgorithmSha384Guid, EFI_ACCESS_DENIED},
      {"signed, root in db, no SHA-512", &s.sbsigned, {{u"db", root}}, &gEfiHashAlgorithmSha512Guid,
       EFI_ACCESS_DENIED},
      {"unsigned, SHA-256 digest in db, no SHA-384", &s.image, {{u"db", sha256}}, &gEfiHashAlgorithmSha384Guid,
       EFI_ACCESS_DENIED},
      {"signed, root in db, only SHA-1 fails (never needed)", &s.sbsigned, {{u"db", root}},
       &gEfiHashAlgorithmSha1Guid, EFI_SUCCESS},
  };
  for (const auto &c : cases) {
    PolicyEnv fresh;
    fresh.Start(1);
    for (const auto &[name, data] : c.databases) fresh.vm_.SetDatabase(name, data);
    // The order matters: the new machine exists first, the wrapper gets its service and the
    // failing algorithm, and only then is hashing pointed at the wrapper, before Verify runs.
    ServiceWithoutAlgorithm::real = fresh.vm_.Crypto().protocol();
    ServiceWithoutAlgorithm::failing = c.failing;
    ImageHashSetCrypto(&ServiceWithoutAlgorithm::protocol);
    EXPECT_EQ(fresh.Verify(*c.image), c.status) << c.what;
    const auto log = fresh.vm_.ExecutionInfo();
    if (c.status == EFI_SUCCESS) {
      EXPECT_TRUE(log.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].action, kSigFailed) << c.what;
    EXPECT_FALSE(log[0].hasList) << c.what;  // no digest to go with the refusal
  }
}

TEST_F(VerifyPolicyTest, OriginDecidesWhetherImagesAreChecked) {
  // A disk whose Block I/O reports fixed or removable media, and the built-in image device.
  static EFI_BLOCK_IO_MEDIA fixedMedia{}, removableMedia{};
  // The two media differ in this flag alone, so it decides between a fixed and a removable origin.
  removableMedia.RemovableMedia = TRUE;
  static EFI_BLOCK_IO_PROTOCOL fixedDisk{}, usbStick{};
  // These structures are static because the machine is given their addresses and, as a fixture
  // member, outlives the test body.
  fixedDisk.Media = &fixedMedia;
  usbStick.Media = &removableMedia;
  const emu::DevicePath sata = emu::Dp({emu::DpPciRoot(), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
  const emu::DevicePath usb = emu::Dp({emu::DpPciRoot(), emu::DpPci(0x14, 0), emu::DpUsb(1, 0)});
  EFI_HANDLE h = vm_.M().AddDevice(sata);
  // Installed on the handle that AddDevice returned, so the device path and the Block I/O protocol
  // sit together on one handle.
  vm_.M().Install(&h, gEfiBlockIoProtocolGuid, &fixedDisk);
  h = vm_.M().AddDevice(usb);
  vm_.M().Install(&h, gEfiBlockIoProtocolGuid, &usbStick);
  const emu::DevicePath builtin = emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
  // Only the address is used as the interface. There are no functions behind it, so the origin
  // check must go by the protocol's presence and not call it.
  static uint64_t loadFile = 0;
  h = vm_.M().AddDevice(builtin);
  vm_.M().Install(&h, gEfiLoadFileProtocolGuid, &loadFile);

  // A file's path is its device's path followed by the file node, which lets the origin be found
  // from the device in front.
  const emu::DevicePath fixedFile = emu::Dp({sata, emu::DpFile(u"\\app.efi")});
  const emu::DevicePath usbFile = emu::Dp({usb, emu::DpFile(u"\\app.efi")});
  const emu::DevicePath firmwareFile = emu::Dp({builtin, emu::DpFvFile(EFI_GUID{1, 2, 3, {4}})});
  EXPECT_EQ(ClassifyImageOrigin(emu::DpPtr(fixedFile)), IMAGE_ORIGIN_FIXED);
  EXPECT_EQ(ClassifyImageOrigin(emu::DpPtr(usbFile)), IMAGE_ORIGIN_REMOVABLE);
  EXPECT_EQ(ClassifyImageOrigin(emu::DpPtr(firmwareFile)), IMAGE_ORIGIN_FIRMWARE);

  Start(1);
  EXPECT_EQ(Verify(S().image, fixedFile), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(S().image, usbFile), EFI_ACCESS_DENIED);
  // An image without a device path has no known origin and is checked like one from a disk.
  EXPECT_EQ(Verify(S().image, {}), EFI_ACCESS_DENIED);
  EXPECT_EQ(Verify(S().image, firmwareFile), EFI_SUCCESS);  // empty db, Secure Boot on
  // A hundred zero bytes are no PE image, so success shows that a firmware origin is accepted
  // before the contents are looked at.
  EXPECT_EQ(Verify(Bytes(100, 0), firmwareFile), EFI_SUCCESS);
}

}  // namespace
