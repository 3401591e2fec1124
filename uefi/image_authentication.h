// Image authentication records of UEFI 2.10 chapter 32 (Secure Boot and driver signing): the
// signature lists of the signature databases, the WIN_CERTIFICATE headers of an image's
// certificate table and of authenticated variable updates, and the image execution information
// table.
//
// All of these records are byte-packed in the data they come from and may sit at any alignment;
// code copies them into a local record before reading their fields.
#pragma once
#include "uefi/base.h"

// ---- Signature lists (UEFI 2.10 section 32.4.1) ----------------------------------------------

// One list of equally sized signatures of one type. SignatureListSize covers the whole list:
// this header, SignatureHeaderSize bytes of type-specific header, then the entries.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
  // UINT8 SignatureHeader[SignatureHeaderSize];
  // EFI_SIGNATURE_DATA Signatures[...][SignatureSize];
};
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28, "EFI_SIGNATURE_LIST header is 28 bytes");

// One entry of a list: the owner, then SignatureSize - 16 bytes of data.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
};
#define EFI_SIGNATURE_DATA_HEADER_SIZE 16
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == EFI_SIGNATURE_DATA_HEADER_SIZE, "owner GUID first");

// Entry data of the certificate-hash types: the hash of the to-be-signed part of a certificate
// and the time from which it is revoked.
struct EFI_CERT_X509_SHA256 {
  UINT8 ToBeSignedHash[32];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA384 {
  UINT8 ToBeSignedHash[48];
  EFI_TIME TimeOfRevocation;
};
struct EFI_CERT_X509_SHA512 {
  UINT8 ToBeSignedHash[64];
  EFI_TIME TimeOfRevocation;
};
static_assert(sizeof(EFI_CERT_X509_SHA256) == 48 && sizeof(EFI_CERT_X509_SHA384) == 64 &&
                  sizeof(EFI_CERT_X509_SHA512) == 80,
              "certificate hash entries");

// ---- WIN_CERTIFICATE (PE/COFF attribute certificate table, UEFI 2.10 section 32.2.4) --------

#define WIN_CERT_REVISION_1_0 0x0100
#define WIN_CERT_REVISION_2_0 0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002
#define WIN_CERT_TYPE_EFI_PKCS115 0x0EF0
#define WIN_CERT_TYPE_EFI_GUID 0x0EF1

struct WIN_CERTIFICATE {
  UINT32 dwLength;  // whole entry, this header included
  UINT16 wRevision;
  UINT16 wCertificateType;
  // UINT8 bCertificate[];
};
static_assert(sizeof(WIN_CERTIFICATE) == 8, "WIN_CERTIFICATE header");

struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  UINT8 CertData[1];
};
#define WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE 24
static_assert(offsetof(WIN_CERTIFICATE_UEFI_GUID, CertData) == WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE,
              "WIN_CERTIFICATE_UEFI_GUID header");

// The authentication descriptor in front of a time-based authenticated variable update.
struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(offsetof(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16, "descriptor layout");

// ---- Image execution information table (UEFI 2.10 section 32.5.3.1) --------------------------

typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;
#define EFI_IMAGE_EXECUTION_AUTHENTICATION 0x00000007
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED 0x00000000
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED 0x00000001
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED 0x00000002
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND 0x00000003
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND 0x00000004
#define EFI_IMAGE_EXECUTION_POLICY_FAILED 0x00000005
#define EFI_IMAGE_EXECUTION_INITIALIZED 0x00000008

// One entry; InfoSize covers the entry: Action, InfoSize, the NUL-terminated UCS-2 name, the
// image's device path, then an EFI_SIGNATURE_LIST or nothing.
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
  // CHAR16 Name[];
  // EFI_DEVICE_PATH_PROTOCOL DevicePath;
  // EFI_SIGNATURE_LIST Signature;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8, "entry header");

struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
  // EFI_IMAGE_EXECUTION_INFO InformationInfo[];
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8, "table header");
