// Lookups in the Secure Boot signature databases "db", "dbx" and "dbt" (authenticated variables
// under EFI_IMAGE_SECURITY_DATABASE_GUID, each a sequence of EFI_SIGNATURE_LIST).
//
// The lookups compare against the current image digest (authenticode_hash.h) and offer
// certificate and certificate-hash entries to SignatureCryptoProtocol, which decides whether an
// entry verifies, revokes or time-stamps a PKCS7 signature. Every database is read afresh for
// each lookup. A "dbx" that exists but cannot be read counts as a match: an unreadable forbidden
// database blocks.
#pragma once
#include "uefi/uefi.h"

// Modes of IsSignedDataInDatabase (the service's Pkcs7Operation modes).
#define SIGNED_DATA_MODE_VERIFY 1     // "db": the signature verifies with an entry
#define SIGNED_DATA_MODE_REVOKED 12   // "dbx": an entry revokes a certificate of the signature
#define SIGNED_DATA_MODE_TIMESTAMP 16 // "dbt": an entry verifies the signature's time stamp

// True when the current image digest (valid, with its hash certificate type) is an entry of the
// named database. A "dbx" read failure other than absence answers true.
BOOLEAN IsDigestInDatabase(const CHAR16 *Name);

// True when an entry of the named database applies to the PKCS7 signature in the given mode
// (see above), or, in modes 1 and 12, when an image-digest entry equals the current digest
// (SHA-256 or stronger); a time stamp (mode 16) is verified by certificate entries only.
// Mode 1 records the matching "db" entry; mode 12 lets a certificate-hash revocation be lifted by
// a "dbt" time stamp earlier than the time of revocation.
BOOLEAN IsSignedDataInDatabase(const UINT8 *Signature, UINTN SignatureSize, const CHAR16 *Name, UINT32 Mode);

// Certificate-hash revocation of the "db" certificate that anchored the last signature accepted
// by a mode 1 lookup (the db match record): true when a "dbx" certificate-hash entry holds the
// hash of that certificate's to-be-signed part and no earlier "dbt" time stamp of the signature
// lifts it. The service's mode 12 sees only the certificates the signature carries; a signer
// rarely carries the root it chains to, and its revocation by hash must hold all the same. A
// "dbx" read failure other than absence answers true.
BOOLEAN IsDbAnchorRevoked(const UINT8 *Signature, UINTN SignatureSize);

// The "db" entry that verified the last signature: offset of its EFI_SIGNATURE_DATA from the
// start of the "db" data and the SignatureSize of its list; both 0 when none.
struct DB_MATCH_RECORD {
  UINT32 Offset;
  UINT32 SignatureSize;
};
DB_MATCH_RECORD *DbMatchRecord(void);
void DbMatchRecordClear(void);

// Seconds since 1970-01-01 00:00:00 of the time of the last successful "dbt" lookup (0 when the
// last signature lookup found none).
UINT32 TimeStampSeconds(void);

// Seconds since 1970-01-01 00:00:00 (Gregorian leap years; TimeZone and Daylight ignored).
// EFI_INVALID_PARAMETER unless Year >= 1970, Month 1-12, Day 1-31, Hour <= 23, Minute <= 59 and
// Second <= 60.
EFI_STATUS TimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds);
