// PE/COFF image header validation and Authenticode image digests.
//
// ValidateImageHeaders checks an image's headers through a bounded reader before anything trusts
// a header field. HashImage computes the Authenticode digest of the bound file buffer (every byte
// of the file except the checksum, the certificate directory entry and the certificate table, the
// sections in file order) by handing at most 27 regions of the buffer to SignatureCryptoProtocol;
// the image is never copied. The digest lives in one driver-wide slot that the signature database
// lookups compare against.
#pragma once
#include "uefi/uefi.h"
#include "uefi/pe_coff.h"
#include "uefi/protocol/signature_crypto.h"

// ---- Bounded file reader -----------------------------------------------------------------------

// Reads *ReadSize bytes at Offset into Buffer; *ReadSize holds the bytes read on return.
typedef EFI_STATUS (*IMAGE_READ_FUNCTION)(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer);

// The file a reader reads from: a buffer held in memory.
struct IMAGE_FILE_HANDLE {
  const UINT8 *Buffer;
  UINTN Size;
};

// The reader over an IMAGE_FILE_HANDLE. EFI_INVALID_PARAMETER when the handle or an output is
// absent, when Offset + size passes 0xFFFFFFFF, when Offset is not below the file size or when
// Offset + size passes the end of the file; nothing outside the buffer is ever read.
EFI_STATUS ImageFileRead(VOID *Handle, UINTN Offset, UINTN *ReadSize, VOID *Buffer);

// ---- Header validation -------------------------------------------------------------------------

#define IMAGE_ERROR_SUCCESS 0
#define IMAGE_ERROR_IMAGE_READ 1
#define IMAGE_ERROR_UNSUPPORTED 3
#define IMAGE_ERROR_INCONSISTENT_HEADERS 11

struct IMAGE_CONTEXT {
  IMAGE_READ_FUNCTION Read;  // set by the caller
  VOID *Handle;              // set by the caller
  UINT32 PeHeaderOffset;     // e_lfanew for an "MZ" file, else 0
  BOOLEAN IsTe;
  UINT16 Machine;
  UINT16 ImageType;        // the optional header's Subsystem
  UINT64 ImageAddress;     // ImageBase (TE: ImageBase + StrippedSize - 40)
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 SectionAlignment;
  BOOLEAN RelocationsStripped;
  UINT32 CodeViewEntryOffset;  // file offset of the CodeView debug directory entry, 0 when none
  UINT32 ImageError;           // IMAGE_ERROR_*
};

// Checks the headers of the image Context->Read reads and fills the context. EFI_SUCCESS, the
// reader's status for a read failure (EFI_UNSUPPORTED when it read fewer bytes), or
// EFI_UNSUPPORTED for an unsupported or inconsistent image; Context->ImageError tells which.
EFI_STATUS ValidateImageHeaders(IMAGE_CONTEXT *Context);

// Clears *Context, binds it to a reader over (FileBuffer, FileSize) held in *File, and runs
// ValidateImageHeaders. *File must outlive every use of the context.
EFI_STATUS ValidateImageBuffer(const VOID *FileBuffer, UINTN FileSize, IMAGE_FILE_HANDLE *File,
                               IMAGE_CONTEXT *Context);

// ---- Digests -----------------------------------------------------------------------------------

#define IMAGE_HASH_SHA1 0
#define IMAGE_HASH_SHA256 1
#define IMAGE_HASH_SHA384 2
#define IMAGE_HASH_SHA512 3
#define IMAGE_HASH_COUNT 4
#define IMAGE_HASH_NONE 0xFFFFFFFFu
#define IMAGE_DIGEST_MAX_SIZE 64
// Regions one digest may cover.
#define IMAGE_HASH_MAX_REGIONS 27

struct IMAGE_HASH_ALGORITHM {
  UINTN DigestSize;
  const EFI_GUID *HashAlgorithm;  // EFI_HASH_ALGORITHM_*_GUID for HashRegions
  const EFI_GUID *CertType;       // EFI_CERT_SHA*_GUID of signature database entries
};
// The algorithm of an index 0-3; NULL for any other index.
const IMAGE_HASH_ALGORITHM *ImageHashAlgorithm(UINTN Index);

// The driver-wide digest slot.
struct IMAGE_DIGEST {
  UINT8 Digest[IMAGE_DIGEST_MAX_SIZE];
  UINTN DigestSize;
  EFI_GUID CertType;
  UINT32 Algorithm;  // IMAGE_HASH_* of the last HashImage, IMAGE_HASH_NONE after a reset
  BOOLEAN Valid;     // the last HashImage succeeded: Digest holds the image's digest
};
IMAGE_DIGEST *ImageDigest(void);
// Clears the slot (no algorithm, no digest).
void ImageDigestReset(void);

// The service HashImage and HashImageWithSignatureDigest call; may be NULL.
void ImageHashSetCrypto(SIGNATURE_CRYPTO_PROTOCOL *Crypto);
SIGNATURE_CRYPTO_PROTOCOL *ImageHashCrypto(void);

// Binds the image the next digests are computed over: the file buffer, its size and the offset
// of its PE header. The buffer must stay valid while digests are computed.
void ImageHashBind(const VOID *FileBuffer, UINTN FileSize, UINT32 PeHeaderOffset);

// Computes the Authenticode digest of the bound image with algorithm Index (IMAGE_HASH_*) into
// the slot. TRUE when the slot holds the digest; FALSE for an index above 3, an image whose
// layout cannot be hashed (unknown magic, regions outside the file, more than 27 regions, a
// certificate table larger than the bytes after the sections) or a failure of the service.
BOOLEAN HashImage(UINTN Index);

// Asks the service which digest algorithm the PKCS7 signature uses and hashes the image with it.
// The service's error status; EFI_UNSUPPORTED for an algorithm outside the four;
// EFI_SECURITY_VIOLATION when the image cannot be hashed; otherwise the service's status.
EFI_STATUS HashImageWithSignatureDigest(const UINT8 *Signature, UINTN SignatureSize);
