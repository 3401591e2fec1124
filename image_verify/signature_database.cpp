// Signature database lookups: digests, certificates and certificate hashes of "db", "dbx", "dbt".
#include "image_verify/signature_database.h"

#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/variables.h"
#include "image_verify/authenticode_hash.h"
#include "uefi/image_authentication.h"
#include "uefi/protocol/signature_crypto.h"

namespace {

MODULE_STATE DB_MATCH_RECORD gDbMatch;
MODULE_STATE UINT32 gTimeStampSeconds;

const CHAR16 kDbxName[] = u"dbx";
const CHAR16 kDbtName[] = u"dbt";

bool NameIs(const CHAR16 *Name, const CHAR16 *Expected) {
  if (Name == nullptr) return false;
  for (;; Name++, Expected++) {
    if (*Name != *Expected) return false;
    if (*Name == 0) return true;
  }
}

bool GuidIs(const EFI_GUID &A, const EFI_GUID &B) { return MemCompare(&A, &B, sizeof(EFI_GUID)) == 0; }

// A database read into pool memory (NULL Data when absent, empty or unreadable).
struct DATABASE {
  UINT8 *Data;
  UINTN Size;
};

// Reads the named database. The status of the read; Data is NULL unless it is EFI_SUCCESS.
EFI_STATUS ReadDatabase(const CHAR16 *Name, DATABASE *Db) {
  Db->Data = nullptr;
  Db->Size = 0;
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = VarReadGrow(Name, &gEfiImageSecurityDatabaseGuid, nullptr, &Size, &Buffer);
  if (EFI_ERROR(Status) || Buffer == nullptr || Size == 0) {
    PoolFree(Buffer);
    return Status;
  }
  Db->Data = static_cast<UINT8 *>(Buffer);
  Db->Size = Size;
  return EFI_SUCCESS;
}

// The answer of a lookup whose read failed: an unreadable "dbx" blocks, anything else (and a
// missing variable) matches nothing.
BOOLEAN ReadFailureAnswer(const CHAR16 *Name, EFI_STATUS Status) {
  return (EFI_ERROR(Status) && Status != EFI_NOT_FOUND && NameIs(Name, kDbxName)) ? TRUE : FALSE;
}

// Walks the signature lists of a database. A list header that does not fit in what remains, a
// list smaller than its headers, or entries too small to hold their owner GUID end the walk.
struct LIST_WALK {
  const DATABASE *Db;
  UINTN Offset;  // of the next list
};

struct LIST_VIEW {
  EFI_SIGNATURE_LIST Header;
  UINTN EntriesOffset;  // of the first EFI_SIGNATURE_DATA, from the start of the data
  UINTN EntryCount;
};

bool NextList(LIST_WALK *Walk, LIST_VIEW *List) {
  const UINTN Remaining = Walk->Db->Size - Walk->Offset;
  if (Remaining < sizeof(EFI_SIGNATURE_LIST)) return false;
  MemCopy(&List->Header, Walk->Db->Data + Walk->Offset, sizeof(EFI_SIGNATURE_LIST));
  const EFI_SIGNATURE_LIST &H = List->Header;
  if (H.SignatureListSize > Remaining) return false;
  const UINT64 Headers = (UINT64)sizeof(EFI_SIGNATURE_LIST) + H.SignatureHeaderSize;
  if (H.SignatureListSize < Headers || H.SignatureSize == 0) return false;
  if (H.SignatureSize < EFI_SIGNATURE_DATA_HEADER_SIZE) return false;
  List->EntriesOffset = Walk->Offset + (UINTN)Headers;
  List->EntryCount = (UINTN)((H.SignatureListSize - Headers) / H.SignatureSize);
  Walk->Offset += H.SignatureListSize;
  return true;
}

enum ENTRY_CLASS { EntrySkip, EntryDigest, EntryCertificate, EntryCertificateHash };

// The class of a list's entries for the signature lookup, and for certificate hashes the length
// of the hash in front of the time of revocation.
ENTRY_CLASS ClassifyList(const EFI_GUID &Type, const IMAGE_DIGEST *Digest, UINTN *HashLength) {
  if (GuidIs(Type, gEfiCertX509Guid)) return EntryCertificate;
  if (Digest->Valid && Digest->DigestSize >= 32 && GuidIs(Type, Digest->CertType)) return EntryDigest;
  if (GuidIs(Type, gEfiCertX509Sha256Guid)) {
    *HashLength = 32;
    return EntryCertificateHash;
  }
  if (GuidIs(Type, gEfiCertX509Sha384Guid)) {
    *HashLength = 48;
    return EntryCertificateHash;
  }
  if (GuidIs(Type, gEfiCertX509Sha512Guid)) {
    *HashLength = 64;
    return EntryCertificateHash;
  }
  return EntrySkip;
}

// The time of revocation of a certificate-hash entry in seconds; false when the entry has no
// complete time or the time does not convert. A time of 0 means "always revoked".
bool RevocationSeconds(const UINT8 *Data, UINTN DataLength, UINTN HashLength, UINT64 *Seconds) {
  if (DataLength < HashLength + sizeof(EFI_TIME)) return false;
  EFI_TIME Time;
  MemCopy(&Time, Data + HashLength, sizeof(Time));
  return !EFI_ERROR(TimeToSeconds(&Time, Seconds));
}

// The "dbt" time stamp of a signature, looked up at most once per revocation check.
struct TIME_STAMP_CHECK {
  bool Checked;
  BOOLEAN Stamped;
  UINT32 Seconds;
};

// Whether a matching certificate-hash entry revokes: always when its time of revocation is
// missing, does not convert or is 0; otherwise unless "dbt" verifies a time stamp of the
// signature earlier than that time.
bool RevocationStands(const UINT8 *Data, UINTN DataLength, UINTN HashLength, const UINT8 *Signature,
                      UINTN SignatureSize, TIME_STAMP_CHECK *TimeStamp) {
  UINT64 Revocation = 0;
  if (!RevocationSeconds(Data, DataLength, HashLength, &Revocation) || Revocation == 0) return true;
  if (!TimeStamp->Checked) {
    TimeStamp->Stamped = IsSignedDataInDatabase(Signature, SignatureSize, kDbtName, SIGNED_DATA_MODE_TIMESTAMP);
    TimeStamp->Seconds = TimeStampSeconds();
    TimeStamp->Checked = true;
  }
  return !TimeStamp->Stamped || (UINT64)TimeStamp->Seconds >= Revocation;
}

// Reads one DER tag and length at Data[*Offset] (within Size); *Offset moves to the contents and
// *Length gets their length, which fits in what remains. Definite lengths of up to four bytes.
bool DerHeader(const UINT8 *Data, UINTN Size, UINT8 Tag, UINTN *Offset, UINTN *Length) {
  UINTN At = *Offset;
  if (At + 2 > Size || Data[At] != Tag) return false;
  UINTN Value = Data[At + 1];
  At += 2;
  if (Value & 0x80) {
    const UINTN Bytes = Value & 0x7F;
    if (Bytes == 0 || Bytes > 4 || At + Bytes > Size) return false;
    Value = 0;
    for (UINTN i = 0; i < Bytes; i++) Value = (Value << 8) | Data[At + i];
    At += Bytes;
  }
  if (Value > Size - At) return false;
  *Offset = At;
  *Length = Value;
  return true;
}

// The to-be-signed part of a DER X.509 certificate (the first element of its outer SEQUENCE,
// header included), which a certificate-hash entry hashes.
bool TbsCertificate(const UINT8 *Certificate, UINTN Size, const UINT8 **Tbs, UINTN *TbsSize) {
  UINTN Offset = 0;
  UINTN Length = 0;
  if (!DerHeader(Certificate, Size, 0x30, &Offset, &Length)) return false;
  const UINTN Start = Offset;
  if (!DerHeader(Certificate, Start + Length, 0x30, &Offset, &Length)) return false;
  *Tbs = Certificate + Start;
  *TbsSize = Offset + Length - Start;
  return true;
}

const EFI_GUID *CertificateHashAlgorithm(UINTN HashLength) {
  switch (HashLength) {
    case 32: return &gEfiHashAlgorithmSha256Guid;
    case 48: return &gEfiHashAlgorithmSha384Guid;
    case 64: return &gEfiHashAlgorithmSha512Guid;
    default: return nullptr;
  }
}

}  // namespace

DB_MATCH_RECORD *DbMatchRecord(void) { return &gDbMatch; }
void DbMatchRecordClear(void) {
  gDbMatch.Offset = 0;
  gDbMatch.SignatureSize = 0;
}
UINT32 TimeStampSeconds(void) { return gTimeStampSeconds; }

BOOLEAN IsDigestInDatabase(const CHAR16 *Name) {
  DATABASE Db;
  EFI_STATUS Status = ReadDatabase(Name, &Db);
  if (Db.Data == nullptr) return ReadFailureAnswer(Name, Status);

  const IMAGE_DIGEST *Digest = ImageDigest();
  BOOLEAN Found = FALSE;
  LIST_WALK Walk = {&Db, 0};
  LIST_VIEW List;
  while (Digest->Valid && !Found && NextList(&Walk, &List)) {
    if (!GuidIs(List.Header.SignatureType, Digest->CertType) ||
        List.Header.SignatureSize != Digest->DigestSize + EFI_SIGNATURE_DATA_HEADER_SIZE)
      continue;
    for (UINTN Index = 0; Index < List.EntryCount; Index++) {
      const UINT8 *Entry = Db.Data + List.EntriesOffset + Index * List.Header.SignatureSize;
      if (MemCompare(Entry + EFI_SIGNATURE_DATA_HEADER_SIZE, Digest->Digest, Digest->DigestSize) == 0) {
        Found = TRUE;
        break;
      }
    }
  }
  PoolFree(Db.Data);
  return Found;
}

BOOLEAN IsSignedDataInDatabase(const UINT8 *Signature, UINTN SignatureSize, const CHAR16 *Name, UINT32 Mode) {
  gTimeStampSeconds = 0;
  DATABASE Db;
  EFI_STATUS Status = ReadDatabase(Name, &Db);
  if (Db.Data == nullptr) return ReadFailureAnswer(Name, Status);

  SIGNATURE_CRYPTO_PROTOCOL *Crypto = ImageHashCrypto();
  IMAGE_DIGEST *Digest = ImageDigest();
  BOOLEAN Answer = FALSE;
  bool Done = false;
  TIME_STAMP_CHECK TimeStamp = {};

  LIST_WALK Walk = {&Db, 0};
  LIST_VIEW List;
  while (!Done && NextList(&Walk, &List)) {
    UINTN HashLength = 0;
    const ENTRY_CLASS Class = ClassifyList(List.Header.SignatureType, Digest, &HashLength);
    if (Class == EntrySkip) continue;
    // A time stamp is verified by a certificate only: an image digest in "dbt" carries no time,
    // and taking it as a time stamp (at time 0) would lift every certificate-hash revocation.
    if (Class == EntryDigest && Mode == SIGNED_DATA_MODE_TIMESTAMP) continue;
    const UINTN DataLength = List.Header.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE;
    for (UINTN Index = 0; !Done && Index < List.EntryCount; Index++) {
      const UINTN EntryOffset = List.EntriesOffset + Index * List.Header.SignatureSize;
      const UINT8 *Data = Db.Data + EntryOffset + EFI_SIGNATURE_DATA_HEADER_SIZE;

      if (Class == EntryDigest) {
        if (DataLength == Digest->DigestSize && MemCompare(Data, Digest->Digest, DataLength) == 0) {
          Answer = TRUE;
          Done = true;
        }
        continue;
      }

      if (Crypto == nullptr) {
        // Without the service no certificate can be checked; a forbidden database then blocks.
        if (NameIs(Name, kDbxName)) {
          Answer = TRUE;
          Done = true;
        }
        continue;
      }
      // The service gets its own copy of the size: mode 16 returns the time stamp in it.
      UINT8 *DigestPointer = Digest->Digest;
      UINTN DigestSize = Digest->Valid ? Digest->DigestSize : 0;
      Status = Crypto->Pkcs7Operation(Crypto, Signature, SignatureSize, Data, DataLength, &DigestPointer,
                                      &DigestSize, Mode,
                                      SIGNATURE_CRYPTO_FLAG_AUTHENTICODE | SIGNATURE_CRYPTO_FLAG_IMAGE_DIGEST);
      if (EFI_ERROR(Status)) continue;
      Answer = TRUE;

      if (Mode == SIGNED_DATA_MODE_VERIFY) {
        gDbMatch.Offset = (UINT32)EntryOffset;
        gDbMatch.SignatureSize = List.Header.SignatureSize;
        Done = true;
      } else if (Mode == SIGNED_DATA_MODE_TIMESTAMP) {
        gTimeStampSeconds = (UINT32)(DigestSize & 0xFFFFFFFFu);
        Done = true;
      } else if (Class == EntryCertificate) {
        Done = true;  // a listed certificate revokes
      } else if (RevocationStands(Data, DataLength, HashLength, Signature, SignatureSize, &TimeStamp)) {
        Done = true;
      } else {
        Answer = FALSE;  // signed before the certificate was revoked
      }
    }
  }
  PoolFree(Db.Data);
  return Answer;
}

EFI_STATUS TimeToSeconds(const EFI_TIME *Time, UINT64 *Seconds) {
  if (Time == nullptr || Seconds == nullptr) return EFI_INVALID_PARAMETER;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60)
    return EFI_INVALID_PARAMETER;
  static const UINT16 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto LeapYearsThrough = [](UINT64 Year) { return Year / 4 - Year / 100 + Year / 400; };
  const UINT64 Year = Time->Year;
  const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  UINT64 Days = 365 * (Year - 1970) + (LeapYearsThrough(Year - 1) - LeapYearsThrough(1969));
  Days += kDaysBeforeMonth[Time->Month - 1] + ((Leap && Time->Month > 2) ? 1 : 0);
  Days += (UINT64)Time->Day - 1;
  *Seconds = Days * 86400 + (UINT64)Time->Hour * 3600 + (UINT64)Time->Minute * 60 + Time->Second;
  return EFI_SUCCESS;
}

BOOLEAN IsDbAnchorRevoked(const UINT8 *Signature, UINTN SignatureSize) {
  if (gDbMatch.Offset == 0 || gDbMatch.SignatureSize <= EFI_SIGNATURE_DATA_HEADER_SIZE) return FALSE;
  SIGNATURE_CRYPTO_PROTOCOL *Crypto = ImageHashCrypto();
  if (Crypto == nullptr || Crypto->HashRegions == nullptr) return FALSE;
  DATABASE Db;
  EFI_STATUS Status = ReadDatabase(u"db", &Db);
  if (Db.Data == nullptr) return FALSE;
  DATABASE Dbx;
  Status = ReadDatabase(kDbxName, &Dbx);
  if (Dbx.Data == nullptr) {
    PoolFree(Db.Data);
    return ReadFailureAnswer(kDbxName, Status);
  }

  BOOLEAN Revoked = FALSE;
  const UINT8 *Tbs = nullptr;
  UINTN TbsSize = 0;
  const UINT64 AnchorEnd = (UINT64)gDbMatch.Offset + gDbMatch.SignatureSize;
  if (AnchorEnd <= Db.Size &&
      TbsCertificate(Db.Data + gDbMatch.Offset + EFI_SIGNATURE_DATA_HEADER_SIZE,
                     gDbMatch.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE, &Tbs, &TbsSize)) {
    // One hash of the anchor per algorithm, made when a list of that kind is met.
    UINT8 Hashes[3][64];
    bool Hashed[3] = {false, false, false};
    bool HashFailed[3] = {false, false, false};
    TIME_STAMP_CHECK TimeStamp = {};
    const IMAGE_DIGEST *Digest = ImageDigest();
    LIST_WALK Walk = {&Dbx, 0};
    LIST_VIEW List;
    while (!Revoked && NextList(&Walk, &List)) {
      UINTN HashLength = 0;
      if (ClassifyList(List.Header.SignatureType, Digest, &HashLength) != EntryCertificateHash) continue;
      const UINTN Slot = HashLength / 16 - 2;  // 32, 48, 64 bytes: slots 0, 1, 2
      if (!Hashed[Slot] && !HashFailed[Slot]) {
        const VOID *Address = Tbs;
        UINTN Length = TbsSize;
        HashFailed[Slot] = EFI_ERROR(Crypto->HashRegions(CertificateHashAlgorithm(HashLength), 1, &Address, &Length,
                                                         Hashes[Slot]));
        Hashed[Slot] = !HashFailed[Slot];
      }
      if (!Hashed[Slot]) continue;
      const UINTN DataLength = List.Header.SignatureSize - EFI_SIGNATURE_DATA_HEADER_SIZE;
      if (DataLength < HashLength) continue;
      for (UINTN Index = 0; !Revoked && Index < List.EntryCount; Index++) {
        const UINT8 *Data =
            Dbx.Data + List.EntriesOffset + Index * List.Header.SignatureSize + EFI_SIGNATURE_DATA_HEADER_SIZE;
        if (MemCompare(Data, Hashes[Slot], HashLength) != 0) continue;
        if (RevocationStands(Data, DataLength, HashLength, Signature, SignatureSize, &TimeStamp)) Revoked = TRUE;
      }
    }
  }
  PoolFree(Dbx.Data);
  PoolFree(Db.Data);
  return Revoked;
}
