// The Authenticode signatures an image carries, read for `bootsim verify`'s report: who signed,
// what each signature covers, and the names of certificates found in signature databases.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bootsim {

using Bytes = std::vector<uint8_t>;

// One signer: the signature of a certificate table entry, or a signature nested in it.
struct ImageSignature {
  size_t tableEntry = 0;  // index of its WIN_CERTIFICATE entry
  int nestedIn = -1;      // index (in the list) of the signature it is nested in, -1 for none
  std::string subject;    // of the signer's certificate; empty when the signature carries none
  std::string issuer;
  Bytes certificate;             // the signer's certificate (DER), empty when it carries none
  std::string digestAlgorithm;   // of the image digest it signs: "sha256", ...
  Bytes imageDigest;             // the image digest it signs
  size_t entrySize = 0;          // the PKCS7 bytes of its table entry, as the signature service
  uint64_t entryHash = 0;        // was asked about them (size and fingerprint)
};

struct ImageSignatures {
  bool hasTable = false;    // the certificate directory names a table
  bool wellFormed = false;  // ... inside the file, and its entries end where the directory says
  std::vector<ImageSignature> signatures;  // in table order, each followed by its nested ones
};

// Walks the certificate table of a PE image as the verification does (PKCS signed data and UEFI
// GUID PKCS7 entries on 8-byte boundaries) and reads each Authenticode signature. Entries that do
// not parse are left out; a file that is not a PE image has no table.
ImageSignatures ReadImageSignatures(std::span<const uint8_t> image);

// The subject of a DER certificate ("CN=...,O=..."), or nullopt when it is no certificate.
std::optional<std::string> CertificateSubject(const Bytes &der);

}  // namespace bootsim
