// Signature database lookups over lists made by efitools and by hand, with real signatures.
#include "image_verify/signature_database.h"

#include <gtest/gtest.h>

#include "image_verify/authenticode_hash.h"
#include "image_verify/verify_harness.h"

namespace {

using ivtest::Bytes;
using ivtest::Concat;
using ivtest::Der;
using ivtest::Time;

// Checks digest and signature lookups by writing signature lists into the variables "db", "dbx"
// and "dbt" of an emulated machine and comparing the answers. A lookup works on one shared digest
// slot, which SetDigest fills directly and Signed fills by hashing an image, so the slot must be
// set before the call and the last writer counts. The match record and the time stamp are shared
// state too, read back after a lookup. Cases of one test run on one machine and inherit what
// earlier cases left in its variables.
const EFI_GUID kUnknownType = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Puts a digest into the slot as HashImage would have.
void SetDigest(const Bytes &digest, UINT32 algorithm) {
  // The reset has to come before the copy, or it would undo the values just written. CertType
  // comes from the algorithm's own table entry, so the digest and its list type agree. The digest
  // must fit in the slot, since its whole length is copied.
  IMAGE_DIGEST *d = ImageDigest();
  ImageDigestReset();
  std::memcpy(d->Digest, digest.data(), digest.size());
  d->DigestSize = digest.size();
  d->CertType = *ImageHashAlgorithm(algorithm)->CertType;
  d->Algorithm = algorithm;
  d->Valid = TRUE;
}

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

// A list header with chosen sizes and the given body.
Bytes RawList(const EFI_GUID &type, uint32_t listSize, uint32_t headerSize, uint32_t signatureSize, const Bytes &body) {
  // The 28 bytes are the type GUID at 0 and three 32-bit sizes at 16, 20 and 24. The sizes are
  // written as given, without regard to the body, which lets a case contradict itself: 28 + 48 + 1
  // = 77 announced over a 48-byte body leaves the list one byte short.
  Bytes out(28, 0);
  std::memcpy(out.data(), &type, 16);
  std::memcpy(out.data() + 16, &listSize, 4);
  std::memcpy(out.data() + 20, &headerSize, 4);
  std::memcpy(out.data() + 24, &signatureSize, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Second 60 is accepted and rolls over: 2000-02-29 begins at 951782400, and 23:59:60 adds 86400,
// giving 951868800, the start of 1 March. Second 61 is refused.
TEST(TimeToSecondsTest, GregorianCalendarAndRange) {
  const struct {
    EFI_TIME time;
    EFI_STATUS status;
    UINT64 seconds;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_SUCCESS, 0},
      {{2000, 2, 29, 23, 59, 60, 0, 0, 0, 0, 0}, EFI_SUCCESS, 951868800},
      {{2021, 6, 1, 0, 0, 0, 0, 0, 0x7FF, 0, 0}, EFI_SUCCESS, 1622505600},  // time zone ignored
      {{2024, 12, 31, 12, 30, 15, 0, 0, 0, 0, 0}, EFI_SUCCESS, 1735648215},
      {{2106, 2, 7, 6, 28, 16, 0, 0, 0, 0, 0}, EFI_SUCCESS, 4294967296ull},  // past 32 bits, not wrapped
      {{1969, 12, 31, 23, 59, 59, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 1, 32, 0, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 1, 1, 24, 0, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 1, 1, 0, 60, 0, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
      {{2020, 1, 1, 0, 0, 61, 0, 0, 0, 0, 0}, EFI_INVALID_PARAMETER, 0},
  };
  for (const auto &c : cases) {
    // A nonzero start value makes the 1970 case meaningful: its expected 0 must really have been
    // written. After a refusal the value is not looked at.
    UINT64 seconds = 12345;
    // Month is an 8-bit field and would print as a character without the cast.
    EXPECT_EQ(TimeToSeconds(&c.time, &seconds), c.status) << c.time.Year << "-" << int(c.time.Month);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(seconds, c.seconds) << c.time.Year;
    }
  }
}

class SignatureDatabaseTest : public ::testing::Test {
 protected:
  // The member vm_ is built before this body runs, so the service exists by the time hashing is
  // pointed at it.
  SignatureDatabaseTest() { ImageHashSetCrypto(vm_.Crypto().protocol()); }

  // Binds and hashes Image with SHA-256, as the verification does before a signature lookup.
  void HashSha256(const Bytes &image) {
    // The four bytes at 0x3c hold the offset of the PE header, so the image needs at least 64
    // bytes. HashImage takes no buffer and works on what was bound, which is why the binding comes
    // first.
    uint32_t pe = 0;
    std::memcpy(&pe, image.data() + 0x3c, 4);
    ImageHashBind(image.data(), image.size(), pe);
    // A failed ASSERT leaves only this helper; Signed still runs its lookup, with the test already
    // marked as failed.
    ASSERT_TRUE(HashImage(IMAGE_HASH_SHA256));
  }
  // Looks up the image's first signature and overwrites the digest slot on the way, so a digest
  // placed there with SetDigest is lost. An image without a signature makes at(0) throw.
  bool Signed(const Bytes &image, const char16_t *db, UINT32 mode) {
    HashSha256(image);
    const Bytes sig = sigfix::ImageSignatures(image).at(0);
    return IsSignedDataInDatabase(sig.data(), sig.size(), db, mode) != FALSE;
  }

  ivtest::VerifyMachine vm_;
};

TEST_F(SignatureDatabaseTest, DigestListWalk) {
  const Bytes d = Filled(32, 0xD1);
  const Bytes sha256List = sigfix::SignatureList(gEfiCertSha256Guid, {Filled(32, 0x01), d});
  // The SHA-1 and SHA-384 entries begin with the same bytes as d, so comparing bytes without the
  // list type would wrongly match. Where the walk must end early, the digest list lies behind the
  // bad one: a list of size 30 with an 8-byte type header cannot hold 28 + 8 = 36 bytes, and the
  // good list after it stays unseen. In the last case the digest comes before the stray bytes and
  // is still found.
  const struct {
    const char *what;
    Bytes db;
    bool found;
  } cases[] = {
      {"digest in the second entry", sha256List, true},
      {"other digests only", sigfix::SignatureList(gEfiCertSha256Guid, {Filled(32, 2)}), false},
      {"a SHA-1 list is skipped", sigfix::SignatureList(gEfiCertSha1Guid, {Bytes(d.begin(), d.begin() + 20)}), false},
      {"a SHA-384 list is skipped", sigfix::SignatureList(gEfiCertSha384Guid, {Concat({d, Filled(16, 0xD1)})}), false},
      {"unknown list before the digest list", Concat({sigfix::SignatureList(kUnknownType, {Filled(8, 9)}), sha256List}),
       true},
      {"list header with a type-specific header",
       RawList(gEfiCertSha256Guid, 28 + 4 + 48, 4, 48, Concat({Filled(4, 0xAA), Filled(16, 0), d})), true},
      {"wrong entry size for the digest type", RawList(gEfiCertSha256Guid, 28 + 52, 0, 52, Concat({Filled(16, 0), d, Filled(4, 0)})),
       false},
      {"a list smaller than its headers ends the walk",
       Concat({RawList(kUnknownType, 30, 8, 16, Filled(2, 0)), sha256List}), false},
      {"a list with signature size 0 ends the walk", Concat({RawList(kUnknownType, 28, 0, 0, {}), sha256List}), false},
      {"a list larger than the data ends the walk", RawList(gEfiCertSha256Guid, 28 + 48 + 1, 0, 48, Concat({Filled(16, 0), d})),
       false},
      {"a truncated list header ends the walk", Concat({sha256List, Filled(10, 0)}), true},
  };
  for (const auto &c : cases) {
    SetDigest(d, IMAGE_HASH_SHA256);
    Bytes db = c.db;
    // Asks for a buffer without spare capacity, so that it ends at the database's last byte.
    db.shrink_to_fit();
    vm_.SetDatabase(u"db", db);
    EXPECT_EQ(IsDigestInDatabase(u"db") != FALSE, c.found) << c.what;
  }
  // An invalid digest is never looked up.
  vm_.SetDatabase(u"db", sha256List);
  SetDigest(d, IMAGE_HASH_SHA256);
  // The digest bytes still match the list, so the flag alone decides. It is cleared after
  // SetDigest, which sets it.
  ImageDigest()->Valid = FALSE;
  EXPECT_FALSE(IsDigestInDatabase(u"db"));
}

TEST_F(SignatureDatabaseTest, MissingAndUnreadableDatabases) {
  const Bytes d = Filled(32, 0x42);
  SetDigest(d, IMAGE_HASH_SHA256);
  // With neither variable set, both lookups answer no. An absent "dbx" therefore revokes nothing,
  // unlike the unreadable one below.
  EXPECT_FALSE(IsDigestInDatabase(u"db"));
  EXPECT_FALSE(IsDigestInDatabase(u"dbx"));
  const ivtest::Signed &s = ivtest::SignedImages();
  EXPECT_FALSE(Signed(s.sbsigned, u"db", SIGNED_DATA_MODE_VERIFY));
  EXPECT_FALSE(Signed(s.sbsigned, u"dbx", SIGNED_DATA_MODE_REVOKED));

  // A database that exists but cannot be read: "dbx" blocks everything, "db" allows nothing.
  const Bytes list = sigfix::SignatureList(gEfiCertSha256Guid, {Filled(32, 7)});
  vm_.SetDatabase(u"dbx", list);
  // The extra byte gives the two databases different sizes. Failing allocations of list.size()
  // hits "dbx" and leaves "db" readable; list.size() + 1 does the reverse.
  vm_.SetDatabase(u"db", Concat({list, Filled(1, 0)}));
  vm_.FailAllocationsOfSize(list.size());
  SetDigest(d, IMAGE_HASH_SHA256);
  EXPECT_TRUE(IsDigestInDatabase(u"dbx"));
  EXPECT_TRUE(Signed(s.sbsigned, u"dbx", SIGNED_DATA_MODE_REVOKED));
  vm_.FailAllocationsOfSize(list.size() + 1);
  EXPECT_FALSE(IsDigestInDatabase(u"db"));
  EXPECT_FALSE(Signed(s.sbsigned, u"db", SIGNED_DATA_MODE_VERIFY));
  vm_.FailAllocationsOfSize(0);
  // Once allocations succeed again the same "dbx" no longer blocks, which shows that the earlier
  // TRUE came from the failed read and not from the list's contents.
  EXPECT_FALSE(IsDigestInDatabase(u"dbx"));
}

TEST_F(SignatureDatabaseTest, DbCertificateVerifiesAndRecordsTheMatchingEntry) {
  const ivtest::Signed &s = ivtest::SignedImages();
  const Bytes root = sigfix::CertToEfiSigList(s.dir, s.pki.rootCert);
  const Bytes other = sigfix::CertToEfiSigList(s.dir, s.pki.otherCert);
  const Bytes unknown = sigfix::SignatureList(kUnknownType, {Filled(20, 3)});
  // An entry is the 16-byte owner GUID followed by the certificate. Offsets in the table below
  // count from the start of "db" to that entry: the lists before it plus its own 28-byte list
  // header.
  const uint32_t rootSignatureSize = static_cast<uint32_t>(Der(s.pki.rootCert).size() + 16);
  const struct {
    const char *what;
    Bytes db;
    bool verified;
    uint32_t offset;
  } cases[] = {
      {"root certificate", root, true, 28},
      {"unrelated certificate", other, false, 0},
      {"unknown list before the certificate", Concat({unknown, root}), true, static_cast<uint32_t>(unknown.size() + 28)},
      {"unrelated certificate before the root", Concat({other, root}), true, static_cast<uint32_t>(other.size() + 28)},
  };
  for (const auto &c : cases) {
    // The record outlives a lookup. Without clearing it, the unrelated certificate would be judged
    // against the match left by the case before, although it expects zeros.
    DbMatchRecordClear();
    vm_.SetDatabase(u"db", c.db);
    EXPECT_EQ(Signed(s.sbsigned, u"db", SIGNED_DATA_MODE_VERIFY), c.verified) << c.what;
    EXPECT_EQ(DbMatchRecord()->Offset, c.offset) << c.what;
    EXPECT_EQ(DbMatchRecord()->SignatureSize, c.verified ? rootSignatureSize : 0u) << c.what;
  }
}

TEST_F(SignatureDatabaseTest, ImageDigestEntriesInTheSignatureLookup) {
  // The list is made from the unsigned image yet matches the signed one, because an Authenticode
  // digest leaves out the checksum, the certificate directory entry and the certificate table.
  const ivtest::Signed &s = ivtest::SignedImages();
  // efitools' list of the image's SHA-256 digest.
  vm_.SetDatabase(u"db", sigfix::HashToEfiSigList(s.dir, s.image));
  DbMatchRecordClear();
  EXPECT_TRUE(Signed(s.sbsigned, u"db", SIGNED_DATA_MODE_VERIFY));
  EXPECT_EQ(DbMatchRecord()->Offset, 0u);  // a digest entry records no certificate match
  EXPECT_TRUE(Signed(s.sbsigned, u"dbx", SIGNED_DATA_MODE_REVOKED) == false);

  // A SHA-1 digest never matches in the signature lookup, even when the list holds it.
  const Bytes sha1 = Filled(20, 0x5A);
  vm_.SetDatabase(u"dbx", sigfix::SignatureList(gEfiCertSha1Guid, {sha1}));
  SetDigest(sha1, IMAGE_HASH_SHA1);
  const Bytes sig = sigfix::ImageSignatures(s.sbsigned).at(0);
  // Called directly because Signed would hash the image with SHA-256 and replace the SHA-1 digest
  // in the slot.
  EXPECT_FALSE(IsSignedDataInDatabase(sig.data(), sig.size(), u"dbx", SIGNED_DATA_MODE_REVOKED));
}

TEST_F(SignatureDatabaseTest, DbxRevocationByCertificateAndCertificateHash) {
  const ivtest::Signed &s = ivtest::SignedImages();
  // These "dbx" entries carry the SHA-256 of the certificate's to-be-signed part, not of the whole
  // certificate, together with a revocation time.
  const Bytes signerTbs = sigfix::ToBeSigned(Der(s.pki.signerCert));
  auto hashEntry = [&](const EFI_TIME &t) {
    return sigfix::SignatureList(gEfiCertX509Sha256Guid, {sigfix::CertificateHashEntry(sigfix::Sha(256, signerTbs), t)});
  };
  const Bytes dbtRoot = sigfix::CertToEfiSigList(s.dir, s.pki.tsaRootCert);
  const Bytes dbtOther = sigfix::CertToEfiSigList(s.dir, s.pki.otherCert);
  // Equals the time stamp in the signature to the second, 1622505600. The matching case expects a
  // revocation, so the stamp must be strictly earlier than the revocation time to lift it.
  EFI_TIME stampTime = Time(2021, 6, 1);
  // Month 13 does not convert to seconds, and the case using it expects the certificate to count
  // as revoked.
  EFI_TIME badTime = Time(2021, 13, 1);
  // A hash entry is lifted when a certificate in "dbt" verifies the time stamp and the stamp is
  // earlier than the revocation; the other combinations here stay revoked, a zero time included.
  // Lifting one entry does not end the walk: in the last case the intermediate listed behind it
  // still revokes.
  const struct {
    const char *what;
    const Bytes *image;
    Bytes dbx;
    Bytes dbt;  // empty: absent
    bool revoked;
  } cases[] = {
      {"signer certificate listed", &s.sbsigned, sigfix::CertToEfiSigList(s.dir, s.pki.signerCert), {}, true},
      {"intermediate certificate listed", &s.osslsigned, sigfix::CertToEfiSigList(s.dir, s.pki.interCert), {}, true},
      {"unrelated certificate listed", &s.sbsigned, sigfix::CertToEfiSigList(s.dir, s.pki.otherCert), {}, false},
      {"certificate hash, revocation time zero, time-stamped earlier", &s.timestamped, hashEntry(EFI_TIME{}), dbtRoot,
       true},
      {"certificate hash, invalid revocation time", &s.timestamped, hashEntry(badTime), dbtRoot, true},
      {"certificate hash revoked 2022, time-stamped 2021", &s.timestamped, hashEntry(Time(2022)), dbtRoot, false},
      {"certificate hash revoked 2021-01, time-stamped 2021-06", &s.timestamped, hashEntry(Time(2021)), dbtRoot, true},
      {"certificate hash revoked at the time stamp itself", &s.timestamped, hashEntry(stampTime), dbtRoot, true},
      {"certificate hash revoked 2022, not time-stamped", &s.osslsigned, hashEntry(Time(2022)), dbtRoot, true},
      {"certificate hash revoked 2022, no dbt", &s.timestamped, hashEntry(Time(2022)), {}, true},
      {"certificate hash revoked 2022, time stamp authority not in dbt", &s.timestamped, hashEntry(Time(2022)),
       dbtOther, true},
      // An image digest in "dbt" is no time stamp: it lifts no revocation.
      {"certificate hash revoked 2022, not time-stamped, image digest in dbt", &s.sbsigned, hashEntry(Time(2022)),
       sigfix::HashToEfiSigList(s.dir, s.image), true},
      {"lifted hash then a listed certificate", &s.timestamped,
       Concat({hashEntry(Time(2022)), sigfix::CertToEfiSigList(s.dir, s.pki.interCert)}), dbtRoot, true},
  };
  for (const auto &c : cases) {
    vm_.SetDatabase(u"dbx", c.dbx);
    // The machine is shared by the cases, so an absent "dbt" has to be removed. The "no dbt" case
    // follows one that set dbtRoot, and that leftover would lift its revocation.
    if (c.dbt.empty()) {
      vm_.M().Variables().Remove(u"dbt", gEfiImageSecurityDatabaseGuid);
    } else {
      vm_.SetDatabase(u"dbt", c.dbt);
    }
    EXPECT_EQ(Signed(*c.image, u"dbx", SIGNED_DATA_MODE_REVOKED), c.revoked) << c.what;
  }
}

TEST_F(SignatureDatabaseTest, DbtLookupGivesTheTimeStamp) {
  const ivtest::Signed &s = ivtest::SignedImages();
  vm_.SetDatabase(u"dbt", sigfix::CertToEfiSigList(s.dir, s.pki.tsaRootCert));
  EXPECT_TRUE(Signed(s.timestamped, u"dbt", SIGNED_DATA_MODE_TIMESTAMP));
  EXPECT_EQ(TimeStampSeconds(), 1622505600u);
  EXPECT_FALSE(Signed(s.osslsigned, u"dbt", SIGNED_DATA_MODE_TIMESTAMP));
  EXPECT_EQ(TimeStampSeconds(), 0u);  // reset by every signature lookup
  // Only a certificate verifies a time stamp; the image's digest listed in "dbt" does not.
  vm_.SetDatabase(u"dbt", Concat({sigfix::HashToEfiSigList(s.dir, s.image),
                                  sigfix::CertToEfiSigList(s.dir, s.pki.tsaRootCert)}));
  EXPECT_FALSE(Signed(s.sbsigned, u"dbt", SIGNED_DATA_MODE_TIMESTAMP));
  // The certificate sits behind the digest list, so the walk has to go past an entry type that
  // cannot verify a time stamp.
  EXPECT_TRUE(Signed(s.timestamped, u"dbt", SIGNED_DATA_MODE_TIMESTAMP));
  EXPECT_EQ(TimeStampSeconds(), 1622505600u);
}

}  // namespace
