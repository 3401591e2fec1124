// Signed-image fixtures made with the real tools at test time: a test PKI (openssl), a small
// firmware-built EFI application (clang + lld-link), Authenticode signatures (sbsign,
// osslsigncode with its built-in time-stamp authority), signature lists (efitools), and a PE
// composer for layouts the tools never write. Every tool runs with an argument vector, never
// through a shell; a failing tool throws std::runtime_error carrying its output.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace sigfix {

using Bytes = std::vector<uint8_t>;

struct ToolResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};
// Runs argv[0] (found on PATH) with the arguments; never throws for a failing tool.
ToolResult RunTool(const std::vector<std::string> &argv);
// Runs the tool and throws with its output when it exits non-zero.
std::string RunToolOrThrow(const std::vector<std::string> &argv);

Bytes ReadFile(const std::string &path);
void WriteFile(const std::string &path, const Bytes &data);
// A fresh, empty directory (removed first when it exists); parents are created.
std::string FreshDir(const std::string &path);
std::string Hex(const Bytes &data);

// A test PKI: a root CA, an intermediate CA under it, a signer under the intermediate, a second
// self-signed signer, and a time-stamp authority under its own root. PEM files in Dir.
struct Pki {
  std::string dir;
  std::string rootCert, rootKey;
  std::string interCert, interKey;
  std::string signerCert, signerKey;  // issued by the intermediate
  std::string signerChain;            // signer + intermediate (what the signatures carry)
  std::string otherCert, otherKey;    // self-signed, unrelated to the root
  std::string tsaRootCert, tsaRootKey;
  std::string tsaCert, tsaKey;  // issued by the TSA root; extended key usage timeStamping (critical)
};
// Creates the PKI in Dir (made once per directory and process; later calls return it).
const Pki &MakePki(const std::string &dir);
// DER of the first certificate of a PEM file.
Bytes CertificateDer(const std::string &pemPath);
// The TBSCertificate bytes of a DER certificate.
Bytes ToBeSigned(const Bytes &der);

// A small EFI application compiled and linked by the firmware toolchain in Dir (cached per dir).
Bytes FirmwareTestImage(const std::string &dir);

// Signs with sbsign (SHA-256, the signer and its key; AddCert: intermediates to carry).
Bytes SignSbsign(const std::string &dir, const Bytes &image, const std::string &key, const std::string &cert,
                 const std::string &addCert = {});

struct OsslsignOptions {
  std::string hash = "sha256";          // sha1, sha256, sha384, sha512
  bool nest = false;                     // add a nested signature to an already signed image
  std::optional<uint64_t> timeStampAt;  // time-stamp with the built-in TSA at this Unix time
};
Bytes SignOsslsigncode(const std::string &dir, const Bytes &image, const std::string &key, const std::string &certs,
                       const Pki &pki, const OsslsignOptions &options = {});

// efitools: an EFI_SIGNATURE_LIST of the certificate, and one of the image's SHA-256 digest.
Bytes CertToEfiSigList(const std::string &dir, const std::string &certPem);
Bytes HashToEfiSigList(const std::string &dir, const Bytes &image);
// sign-efi-sig-list: the .auth of Lists for Variable ("PK", "KEK", "db"), signed with Key and Cert.
Bytes SignEfiSigList(const std::string &dir, const std::string &variable, const Bytes &lists, const std::string &key,
                     const std::string &cert);

// The Authenticode digest a signing tool reports: pesign's hash (SHA-256) and osslsigncode's
// calculated message digest for a signed image (its signature's algorithm).
std::string PesignDigest(const std::string &dir, const Bytes &image);
std::string OsslsigncodeDigest(const std::string &dir, const Bytes &signedImage);

// A one-list EFI_SIGNATURE_LIST of Type with the given entries (each SignatureSize - 16 bytes).
Bytes SignatureList(const EFI_GUID &type, const std::vector<Bytes> &entries, const EFI_GUID &owner = {});
// A certificate-hash entry: hash then the 16-byte time of revocation.
Bytes CertificateHashEntry(const Bytes &hash, const EFI_TIME &revocation);
Bytes Sha(int bits, const Bytes &data);  // 1, 256, 384, 512

// The PKCS7 signatures of an image's certificate table (WIN_CERT_TYPE_PKCS_SIGNED_DATA entries).
std::vector<Bytes> ImageSignatures(const Bytes &image);
// The certificate directory (offset, size) of a PE32+ or PE32 image.
std::pair<uint32_t, uint32_t> CertificateDirectory(const Bytes &image);
void SetCertificateDirectory(Bytes &image, uint32_t offset, uint32_t size);

// ---- PE composer -------------------------------------------------------------------------------

struct RawSection {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t pointerToRawData = 0;
  uint32_t sizeOfRawData = 0;
  uint8_t fill = 0;  // raw data bytes (fill, fill + 1, ...)
};

struct RawPe {
  uint16_t machine = 0x8664;
  bool pe32 = false;                // PE32 optional header (magic 0x10B)
  uint32_t directories = 16;        // NumberOfRvaAndSizes
  uint32_t lfanew = 0x80;
  uint32_t sizeOfHeaders = 0x400;
  uint32_t sizeOfImage = 0;         // 0: computed from the sections
  uint16_t subsystem = 10;
  uint64_t imageBase = 0x10000000;
  std::vector<RawSection> sections;  // in section table order
  uint32_t fileSize = 0;            // 0: the end of the last raw data
  Bytes trailing;                   // appended after fileSize
};
// Writes the image; raw data ranges are filled as given, gaps are zero.
Bytes ComposePe(const RawPe &def);

}  // namespace sigfix
