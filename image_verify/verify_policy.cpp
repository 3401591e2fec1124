// The UEFI Secure Boot decision for one image: origin, Secure Boot and audit state, the
// Authenticode signatures of the certificate table against "dbx" and "db", the image digests, and
// the record of refused (or, in audit mode, all checked) images.
#include "foundation/device_path.h"
#include "foundation/module_state.h"
#include "foundation/pool.h"
#include "foundation/services.h"
#include "foundation/variables.h"
#include "image_verify/authenticode_hash.h"
#include "image_verify/image_execution_info.h"
#include "image_verify/security_handlers.h"
#include "image_verify/signature_database.h"
#include "uefi/image_authentication.h"
#include "uefi/pe_coff.h"
#include "uefi/protocol/signature_crypto.h"

namespace {

MODULE_STATE UINT8 gSecureBoot;
MODULE_STATE BOOLEAN gVerifyHandlerRegistered;

#define ACTION_AUDIT_FAILED (EFI_IMAGE_EXECUTION_INITIALIZED + EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED)  // 9
#define ACTION_AUDIT_PASSED (EFI_IMAGE_EXECUTION_INITIALIZED + EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED)  // 10
#define ACTION_NO_SERVICE (EFI_IMAGE_EXECUTION_INITIALIZED + EFI_IMAGE_EXECUTION_POLICY_FAILED)      // 13

const CHAR16 kDbName[] = u"db";
const CHAR16 kDbxName[] = u"dbx";

// The first byte of a global variable, or Default when it cannot be read or is empty.
UINT8 ReadFirstByte(const CHAR16 *Name, UINT8 Default) {
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = VarReadGrow(Name, &gEfiGlobalVariableGuid, nullptr, &Size, &Buffer);
  UINT8 Value = Default;
  if (!EFI_ERROR(Status) && Buffer != nullptr && Size >= 1) Value = *static_cast<UINT8 *>(Buffer);
  PoolFree(Buffer);
  return Value;
}

UINT16 ReadU16(const UINT8 *Data) { return (UINT16)(Data[0] | (Data[1] << 8)); }
UINT32 ReadU32(const UINT8 *Data) {
  return (UINT32)Data[0] | ((UINT32)Data[1] << 8) | ((UINT32)Data[2] << 16) | ((UINT32)Data[3] << 24);
}

// What one verification knows about the image it judges.
struct VERIFY_RUN {
  const CHAR16 *Name;
  const EFI_DEVICE_PATH_PROTOCOL *DevicePath;
  UINT8 Audit;
  EFI_STATUS Status;
  EFI_IMAGE_EXECUTION_ACTION Action;
  // A signature or digest was found in "dbx". That is final: "db" is not asked any more, so a
  // later signature or digest cannot bring the image back (audit states other than 0 finish the
  // walk and the digest stage after a revocation).
  BOOLEAN Revoked;
};

EFI_STATUS AuditResult(const VERIFY_RUN &Run) { return Run.Audit == 1 ? EFI_SUCCESS : EFI_ACCESS_DENIED; }

// Logs a one-entry list of the current digest (its hash certificate type, zero owner).
void LogDigest(const VERIFY_RUN &Run, EFI_IMAGE_EXECUTION_ACTION Action) {
  const IMAGE_DIGEST *Digest = ImageDigest();
  UINTN ListSize = 0;
  EFI_SIGNATURE_LIST *List = BuildSingleEntrySignatureList(&Digest->CertType, Digest->Digest, Digest->DigestSize,
                                                           &ListSize);
  AddImageExecutionInfo(Action, Run.Name, Run.DevicePath, List, List == nullptr ? 0 : ListSize);
  PoolFree(List);
}

// Logs each certificate that the service returns for Operation (17 or 18) as a one-entry X.509
// list. The service's buffer holds a count byte and packed 12-byte records; only records inside
// the returned size are read.
void LogCertificates(const VERIFY_RUN &Run, const UINT8 *Signature, UINTN SignatureSize, UINT32 Operation,
                     EFI_IMAGE_EXECUTION_ACTION Action) {
  SIGNATURE_CRYPTO_PROTOCOL *Crypto = ImageHashCrypto();
  UINT8 *Data = nullptr;
  UINTN DataSize = 0;
  EFI_STATUS Status = Crypto->Pkcs7Operation(Crypto, Signature, SignatureSize, nullptr, 0, &Data, &DataSize, Operation,
                                             SIGNATURE_CRYPTO_FLAG_AUTHENTICODE);
  if (EFI_ERROR(Status) || Data == nullptr || DataSize == 0) {
    PoolFree(EFI_ERROR(Status) ? nullptr : Data);
    return;
  }
  const UINTN Count = Data[0];
  for (UINTN Index = 0; Index < Count; Index++) {
    const UINTN RecordOffset = 1 + Index * sizeof(SIGNATURE_CRYPTO_CERT_RECORD);
    if (RecordOffset + sizeof(SIGNATURE_CRYPTO_CERT_RECORD) > DataSize) break;
    SIGNATURE_CRYPTO_CERT_RECORD Record;
    MemCopy(&Record, Data + RecordOffset, sizeof(Record));
    const UINT8 *Certificate = reinterpret_cast<const UINT8 *>((UINTN)Record.Address);
    if (Certificate == nullptr || Record.Length == 0) continue;
    UINTN ListSize = 0;
    EFI_SIGNATURE_LIST *List = BuildSingleEntrySignatureList(&gEfiCertX509Guid, Certificate, Record.Length, &ListSize);
    if (List == nullptr) continue;
    AddImageExecutionInfo(Action, Run.Name, Run.DevicePath, List, ListSize);
    PoolFree(List);
  }
  PoolFree(Data);
}

EFI_STATUS Refuse(const VERIFY_RUN &Run) {
  AddImageExecutionInfo(Run.Action, Run.Name, Run.DevicePath, nullptr, 0);
  return AuditResult(Run);
}

EFI_STATUS Conclude(VERIFY_RUN &Run) {
  if (!EFI_ERROR(Run.Status)) {
    DB_MATCH_RECORD *Match = DbMatchRecord();
    if (Match->Offset != 0 && Match->SignatureSize != 0) DbMatchLocationWrite(Match->Offset, Match->SignatureSize);
    DbMatchRecordClear();
    return EFI_SUCCESS;
  }
  if (Run.Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (ImageDigest()->Valid) {
    LogDigest(Run, Run.Action);
  } else {
    AddImageExecutionInfo(Run.Action, Run.Name, Run.DevicePath, nullptr, 0);
  }
  return AuditResult(Run);
}

// Ends the service's work on the current signature.
void ReleaseSignature(SIGNATURE_CRYPTO_PROTOCOL *Crypto) {
  Crypto->Pkcs7Operation(Crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, SIGNATURE_CRYPTO_OP_RELEASE, 0);
}

// Where the walk of the certificate table ended.
enum WALK_END { WalkRevoked, WalkDone };

// Walks the WIN_CERTIFICATE entries of [Start, End) and judges each PKCS7 signature: "dbx"
// revokes, "db" accepts. *WalkEnd gets the offset where the walk stopped.
WALK_END WalkCertificates(VERIFY_RUN &Run, const UINT8 *File, UINT64 Start, UINT64 End, UINT64 *WalkEnd) {
  SIGNATURE_CRYPTO_PROTOCOL *Crypto = ImageHashCrypto();
  UINT64 Offset = Start;
  while (Offset >= Start && Offset < End) {
    const UINT64 Remaining = End - Offset;
    if (Remaining <= sizeof(WIN_CERTIFICATE)) break;
    WIN_CERTIFICATE Cert;
    MemCopy(&Cert, File + Offset, sizeof(Cert));
    if (Cert.dwLength > Remaining) break;

    const UINT8 *Signature = nullptr;
    UINTN SignatureSize = 0;
    if (Cert.wCertificateType == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (Cert.dwLength <= sizeof(WIN_CERTIFICATE)) break;
      Signature = File + Offset + sizeof(WIN_CERTIFICATE);
      SignatureSize = Cert.dwLength - sizeof(WIN_CERTIFICATE);
    } else if (Cert.wCertificateType == WIN_CERT_TYPE_EFI_GUID) {
      if (Cert.dwLength <= WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE) break;
      EFI_GUID CertType;
      MemCopy(&CertType, File + Offset + sizeof(WIN_CERTIFICATE), sizeof(CertType));
      if (MemCompare(&CertType, &gEfiCertPkcs7Guid, sizeof(EFI_GUID)) == 0) {
        Signature = File + Offset + WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
        SignatureSize = Cert.dwLength - WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE;
      }
    } else if (Cert.dwLength < sizeof(WIN_CERTIFICATE)) {
      break;
    }

    if (Signature != nullptr && !EFI_ERROR(HashImageWithSignatureDigest(Signature, SignatureSize))) {
      // Revoked through a certificate it carries, or through the "db" certificate it chains to.
      bool Revoked = IsSignedDataInDatabase(Signature, SignatureSize, kDbxName, SIGNED_DATA_MODE_REVOKED);
      bool Accepted = false;
      if (!Revoked && EFI_ERROR(Run.Status) && !Run.Revoked) {
        Accepted = IsSignedDataInDatabase(Signature, SignatureSize, kDbName, SIGNED_DATA_MODE_VERIFY);
        if (Accepted && IsDbAnchorRevoked(Signature, SignatureSize)) {
          DbMatchRecordClear();
          Accepted = false;
          Revoked = true;
        }
      }
      if (Revoked) {
        Run.Status = EFI_ACCESS_DENIED;
        Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        Run.Revoked = TRUE;
        if (Run.Audit == 0) {
          ReleaseSignature(Crypto);
          *WalkEnd = Offset;
          return WalkRevoked;
        }
      } else if (Accepted) {
        Run.Status = EFI_SUCCESS;
      }
      if (Run.Audit == 1) {
        LogCertificates(Run, Signature, SignatureSize, SIGNATURE_CRYPTO_OP_OTHER_CERTIFICATES, ACTION_AUDIT_FAILED);
        LogCertificates(Run, Signature, SignatureSize, SIGNATURE_CRYPTO_OP_SIGNER_CERTIFICATES,
                        EFI_ERROR(Run.Status) ? ACTION_AUDIT_FAILED : ACTION_AUDIT_PASSED);
      }
      ReleaseSignature(Crypto);
    }

    // Entries start on 8-byte boundaries; an advance that overflows 32 bits ends the walk.
    const UINT64 Next = Offset + (((UINT64)Cert.dwLength + 7) & ~(UINT64)7);
    if (Next > 0xFFFFFFFFull) break;
    Offset = Next;
  }
  *WalkEnd = Offset;
  return Run.Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND ? WalkRevoked : WalkDone;
}

// The digest stage: the image's SHA-256, SHA-384 and SHA-512 digests against "dbx" and "db".
EFI_STATUS DigestStage(VERIFY_RUN &Run) {
  static const UINTN kAlgorithms[] = {IMAGE_HASH_SHA256, IMAGE_HASH_SHA384, IMAGE_HASH_SHA512};
  for (UINTN Algorithm : kAlgorithms) {
    const IMAGE_DIGEST *Digest = ImageDigest();
    if (!(Digest->Valid && Digest->Algorithm == Algorithm) && !HashImage(Algorithm)) {
      // "dbx" cannot be asked about a digest that could not be made: an image accepted so far
      // is refused rather than run unchecked.
      if (!EFI_ERROR(Run.Status)) {
        Run.Status = EFI_ACCESS_DENIED;
        Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      }
      return Conclude(Run);
    }
    if (IsDigestInDatabase(kDbxName)) {
      Run.Status = EFI_ACCESS_DENIED;
      Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      Run.Revoked = TRUE;
      if (Run.Audit == 0) return Conclude(Run);
    } else if (EFI_ERROR(Run.Status) && !Run.Revoked && IsDigestInDatabase(kDbName)) {
      Run.Status = EFI_SUCCESS;
      Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    } else {
      Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    }
    if (Run.Audit == 1) LogDigest(Run, Run.Action + EFI_IMAGE_EXECUTION_INITIALIZED);
  }
  return Conclude(Run);
}

EFI_STATUS Verify(VERIFY_RUN &Run, const UINT8 *File, UINTN FileSize) {
  if (ImageHashCrypto() == nullptr || File == nullptr) {
    Run.Action = ACTION_NO_SERVICE;
    return Refuse(Run);
  }

  IMAGE_FILE_HANDLE Handle;
  IMAGE_CONTEXT Context;
  if (FileSize < sizeof(EFI_IMAGE_DOS_HEADER) || EFI_ERROR(ValidateImageBuffer(File, FileSize, &Handle, &Context)))
    return Refuse(Run);

  const UINT64 PeOffset = ReadU16(File) == EFI_IMAGE_DOS_SIGNATURE ? ReadU32(File + 0x3C) : 0;
  if (PeOffset + sizeof(EFI_IMAGE_NT_HEADERS32) > FileSize || ReadU32(File + PeOffset) != EFI_IMAGE_NT_SIGNATURE)
    return Refuse(Run);
  ImageHashBind(File, FileSize, (UINT32)PeOffset);

  // The certificate directory, from the PE32 layout only for PE32 images that are not Itanium.
  const UINT8 *Nt = File + PeOffset;
  const UINT16 Machine = ReadU16(Nt + 4);
  const UINT16 Magic = ReadU16(Nt + EFI_IMAGE_OPTIONAL_HEADER_OFFSET);
  UINT32 DirectoryCount;
  UINT32 CertOffset;
  UINT32 CertSize;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC && Machine != EFI_IMAGE_MACHINE_IA64) {
    DirectoryCount = ReadU32(Nt + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes));
    const UINT8 *Dir =
        Nt + offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
    CertOffset = ReadU32(Dir);
    CertSize = ReadU32(Dir + 4);
  } else {
    DirectoryCount = ReadU32(Nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes));
    const UINT8 *Dir =
        Nt + offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
    CertOffset = ReadU32(Dir);
    CertSize = ReadU32(Dir + 4);
  }
  if (DirectoryCount <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY || CertSize == 0) return DigestStage(Run);

  Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  const UINT64 CertEnd = (UINT64)CertOffset + CertSize;
  if (CertEnd > FileSize) return Refuse(Run);

  UINT64 WalkEnd = 0;
  if (WalkCertificates(Run, File, CertOffset, CertEnd, &WalkEnd) == WalkRevoked) {
    if (Run.Audit == 1) return DigestStage(Run);
    return Conclude(Run);
  }
  if (WalkEnd == CertEnd) {
    Run.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  } else {
    Run.Status = EFI_ACCESS_DENIED;  // a malformed certificate table
  }
  return DigestStage(Run);
}

}  // namespace

VOID EFIAPI BdsStartedNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  if (gVerifyHandlerRegistered) return;
  gSecureBoot = ReadFirstByte(u"SecureBoot", 1);
  SIGNATURE_CRYPTO_PROTOCOL *Crypto = nullptr;
  if (EFI_ERROR(BootServices()->LocateProtocol(&gSignatureCryptoProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Crypto))))
    Crypto = nullptr;
  ImageHashSetCrypto(Crypto);
  if (!EFI_ERROR(RegisterSecurityHandler(VerifyImageHandler, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE)))
    gVerifyHandlerRegistered = TRUE;
}

EFI_STATUS EFIAPI VerifyImageHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                     VOID *FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  (void)AuthenticationStatus;
  (void)BootPolicy;
  ImageDigestReset();
  DbMatchRecordClear();

  const UINT32 Origin = DevicePath != nullptr ? ClassifyImageOrigin(DevicePath) : IMAGE_ORIGIN_UNKNOWN;
  if (Origin == IMAGE_ORIGIN_FIRMWARE) return EFI_SUCCESS;
  const UINT8 Audit = ReadFirstByte(u"AuditMode", 0);
  if (gSecureBoot == 0 && Audit == 0) return EFI_SUCCESS;

  CHAR16 *Name = DevicePath != nullptr ? DevPathToText(DevicePath, FALSE, TRUE) : nullptr;
  VERIFY_RUN Run = {Name, DevicePath, Audit, EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_UNTESTED, FALSE};
  EFI_STATUS Result = Verify(Run, static_cast<const UINT8 *>(FileBuffer), FileSize);
  ImageHashBind(nullptr, 0, 0);
  PoolFree(Name);
  return Result;
}
