// SignatureCryptoProtocol: the platform's cryptographic service behind image verification. It
// hashes lists of memory regions and answers questions about one Authenticode PKCS7 signature
// (which digest algorithm it uses, whether a certificate or certificate hash verifies or revokes
// it, when it was time-stamped, which certificates it carries). The drivers do no cryptography of
// their own. docs/signature-service.md describes each operation in full.
#pragma once
#include "uefi/base.h"
#include "uefi/status.h"

struct SIGNATURE_CRYPTO_PROTOCOL;

// Pkcs7Operation modes.
#define SIGNATURE_CRYPTO_OP_RELEASE 0              // ends the work on the current signature
#define SIGNATURE_CRYPTO_OP_VERIFY 1               // the signature verifies with the certificate
#define SIGNATURE_CRYPTO_OP_DIGEST_ALGORITHM 6     // index 0-3 of the image digest algorithm
#define SIGNATURE_CRYPTO_OP_REVOKED_BY 12          // the certificate or hash revokes the signer chain
#define SIGNATURE_CRYPTO_OP_TIMESTAMP 16           // a time stamp of the signature verifies with it
#define SIGNATURE_CRYPTO_OP_SIGNER_CERTIFICATES 17  // the signer certificates (pool list)
#define SIGNATURE_CRYPTO_OP_OTHER_CERTIFICATES 18   // the other carried certificates (pool list)

// Pkcs7Operation flags.
#define SIGNATURE_CRYPTO_FLAG_AUTHENTICODE 0x1  // the signed content is an Authenticode indirect data
#define SIGNATURE_CRYPTO_FLAG_IMAGE_DIGEST 0x2  // *Data holds the image digest (*DataSize bytes)

// Index values written by SIGNATURE_CRYPTO_OP_DIGEST_ALGORITHM.
#define SIGNATURE_CRYPTO_ALG_SHA1 0
#define SIGNATURE_CRYPTO_ALG_SHA256 1
#define SIGNATURE_CRYPTO_ALG_SHA384 2
#define SIGNATURE_CRYPTO_ALG_SHA512 3
#define SIGNATURE_CRYPTO_ALG_OTHER 0xFF

// Record of a certificate list returned by operations 17 and 18: the pool buffer holds one count
// byte, then Count packed 12-byte records, then the certificates they point to.
#pragma pack(push, 1)
struct SIGNATURE_CRYPTO_CERT_RECORD {
  UINT32 Length;
  UINT64 Address;  // a DER X.509 certificate of Length bytes
};
#pragma pack(pop)
static_assert(sizeof(SIGNATURE_CRYPTO_CERT_RECORD) == 12, "packed 12-byte records");

// Hashes the concatenation of RegionCount regions (Addresses[i], Lengths[i]) with the algorithm
// named by an EFI_HASH_ALGORITHM_*_GUID and writes the digest (20, 32, 48 or 64 bytes) to Digest.
// EFI_INVALID_PARAMETER for NULL arrays or digest, EFI_UNSUPPORTED for another algorithm.
typedef EFI_STATUS(EFIAPI *SIGNATURE_CRYPTO_HASH_REGIONS)(const EFI_GUID *HashAlgorithm, UINTN RegionCount,
                                                          const VOID *const *Addresses, const UINTN *Lengths,
                                                          UINT8 *Digest);

// One operation (see the SIGNATURE_CRYPTO_OP_* modes) on the DER PKCS7 signature (Signature,
// SignatureSize) with an optional DER certificate or certificate-hash entry (Certificate,
// CertificateSize). Data and DataSize carry the operation's input and output. EFI_SUCCESS means
// the entry applies; any error means it does not (or the input could not be parsed).
typedef EFI_STATUS(EFIAPI *SIGNATURE_CRYPTO_PKCS7_OPERATION)(SIGNATURE_CRYPTO_PROTOCOL *This, const UINT8 *Signature,
                                                             UINTN SignatureSize, const UINT8 *Certificate,
                                                             UINTN CertificateSize, UINT8 **Data, UINTN *DataSize,
                                                             UINT32 Operation, UINT32 Flags);

struct SIGNATURE_CRYPTO_PROTOCOL {
  SIGNATURE_CRYPTO_HASH_REGIONS HashRegions;
  SIGNATURE_CRYPTO_PKCS7_OPERATION Pkcs7Operation;
};
