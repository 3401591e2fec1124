// Reading signature database contents for `bootsim verify` and walking them for its report.
//
// A database file may be an EFI_SIGNATURE_LIST sequence as efitools writes it, a signed variable
// update (.auth: the EFI_VARIABLE_AUTHENTICATION_2 header is skipped), an X.509 certificate in
// DER or PEM (it becomes a one-entry EFI_CERT_X509_GUID list), or an efivarfs variable file (four
// attribute bytes, then the lists).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/uefi.h"

namespace bootsim {

using Bytes = std::vector<uint8_t>;

// The signature lists of a database file; std::nullopt with *Error set when the file cannot be
// read or is none of the forms above.
std::optional<Bytes> ReadSignatureDatabaseFile(const std::string &path, std::string *error);

// The size of the EFI_VARIABLE_AUTHENTICATION_2 descriptor (time stamp and PKCS7 certificate)
// that Data, a signed variable update, begins with; nullopt when it begins with none.
std::optional<size_t> AuthenticationDescriptorSize(const Bytes &data);

// True when Data is a sequence of well-formed signature lists that ends exactly at its end.
bool IsSignatureListSequence(const Bytes &data);

// One entry of a database, located.
struct DatabaseEntry {
  size_t list = 0;       // index of its list
  size_t entry = 0;      // index inside the list
  size_t offset = 0;     // of its EFI_SIGNATURE_DATA from the start of the data
  EFI_GUID type{};       // the list's SignatureType
  Bytes data;            // the entry data (SignatureSize - 16 bytes, owner excluded)
};
// Every entry of the well-formed lists at the start of Data, in order.
std::vector<DatabaseEntry> DatabaseEntries(const Bytes &data);

// A short name of a signature type: "x509", "sha256", "x509-sha384", ... or the GUID's text.
std::string SignatureTypeName(const EFI_GUID &type);

}  // namespace bootsim
