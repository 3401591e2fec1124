// Signature database files (see signature_inputs.h).
#include "tools/bootsim/signature_inputs.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

#include "emulator/core/trace.h"
#include "tools/bootsim/input_file.h"
#include "uefi/image_authentication.h"

namespace bootsim {
namespace {

// Copying through memcpy lets p be unaligned, and the value takes the host's byte order. The
// caller must already know that four bytes are there.
uint32_t Read32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A one-entry X.509 list of the certificate, owner GUID all zero.
Bytes CertificateList(const Bytes &der) {
  // The signature size counts the 16-byte owner GUID, and the list size adds the 28-byte list
  // header. A 1000-byte certificate gives 1016 and 1044, which matches the 44 bytes reserved below
  // plus the 1000 appended. The header size field at offset 20 stays zero.
  const uint32_t signatureSize = static_cast<uint32_t>(16 + der.size());
  const uint32_t listSize = 28 + signatureSize;
  Bytes out(28 + 16, 0);
  std::memcpy(out.data(), &gEfiCertX509Guid, 16);
  std::memcpy(out.data() + 16, &listSize, 4);
  std::memcpy(out.data() + 24, &signatureSize, 4);
  out.insert(out.end(), der.begin(), der.end());
  return out;
}

// Returns the input unchanged if it is exactly one DER certificate.
std::optional<Bytes> DerCertificate(const Bytes &data) {
  if (data.empty() || data.size() > 0x1000000) return std::nullopt;
  const unsigned char *p = data.data();
  X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(data.size()));
  // d2i_X509 moves p past what it parsed, so p at the end of the data means that nothing trails
  // the certificate.
  const bool whole = cert != nullptr && p == data.data() + data.size();
  X509_free(cert);
  if (!whole) return std::nullopt;
  return data;
}

// Every certificate of a PEM file (a bundle holds several), as one-entry lists in file order.
std::optional<Bytes> PemCertificates(const Bytes &data) {
  static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
  std::string text(data.begin(), data.end());
  if (text.find(kBegin) == std::string::npos) return std::nullopt;
  BIO *bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (bio == nullptr) return std::nullopt;
  Bytes lists;
  while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A null pointer makes i2d_X509 allocate the buffer, which is why OPENSSL_free releases it
    // once the bytes are copied.
    unsigned char *der = nullptr;
    const int size = i2d_X509(cert, &der);
    X509_free(cert);
    if (size <= 0) break;
    const Bytes list = CertificateList(Bytes(der, der + size));
    OPENSSL_free(der);
    lists.insert(lists.end(), list.begin(), list.end());
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  if (lists.empty()) return std::nullopt;
  return lists;
}

// The lists after an EFI_VARIABLE_AUTHENTICATION_2 descriptor.
std::optional<Bytes> AfterAuthenticationDescriptor(const Bytes &data) {
  const std::optional<size_t> size = AuthenticationDescriptorSize(data);
  if (!size) return std::nullopt;
  return Bytes(data.begin() + static_cast<long>(*size), data.end());
}

}  // namespace

// Gives the offset of the first byte after the descriptor: 16 bytes of timestamp plus the
// certificate length, which counts from offset 16 and includes its own 24-byte header and GUID. A
// length of 1200 gives 1216.
std::optional<size_t> AuthenticationDescriptorSize(const Bytes &data) {
  if (data.size() < 16 + 24) return std::nullopt;
  const uint32_t length = Read32(data.data() + 16);
  const uint16_t revision = static_cast<uint16_t>(data[20] | (data[21] << 8));
  const uint16_t type = static_cast<uint16_t>(data[22] | (data[23] << 8));
  // The sum is taken in 64 bits so that a length near the 32-bit limit cannot wrap and pass the
  // size check.
  if (revision != WIN_CERT_REVISION_2_0 || type != WIN_CERT_TYPE_EFI_GUID || length < 24 ||
      std::memcmp(data.data() + 24, &gEfiCertPkcs7Guid, 16) != 0 || 16 + static_cast<uint64_t>(length) > data.size())
    return std::nullopt;
  return 16 + static_cast<size_t>(length);
}

// True if the lists fill the data exactly, with no stray bytes; empty data counts as a valid
// sequence.
bool IsSignatureListSequence(const Bytes &data) {
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < sizeof(EFI_SIGNATURE_LIST)) return false;
    EFI_SIGNATURE_LIST h;
    std::memcpy(&h, data.data() + at, sizeof(h));
    const uint64_t headers = 28ull + h.SignatureHeaderSize;
    // Signatures must divide the space after the headers evenly: a 124-byte list with no extra
    // header and 48-byte signatures leaves 96, so two entries. Requiring the list size to cover
    // its headers also makes each pass advance by at least 28 bytes.
    if (h.SignatureListSize > data.size() - at || h.SignatureListSize < headers || h.SignatureSize < 16 ||
        (h.SignatureListSize - headers) % h.SignatureSize != 0)
      return false;
    at += h.SignatureListSize;
  }
  return true;
}

// Tries the formats in turn and returns plain signature lists whichever one matches.
std::optional<Bytes> ReadSignatureDatabaseFile(const std::string &path, std::string *error) {
  const std::optional<Bytes> read = ReadInputFile(path, error);
  if (!read) return std::nullopt;
  const Bytes &data = *read;
  if (data.empty()) {
    *error = path + ": the file is empty (for a database that is absent, leave the option out)";
    return std::nullopt;
  }
  if (auto lists = PemCertificates(data)) return lists;
  if (auto der = DerCertificate(data)) return CertificateList(*der);
  // A descriptor with nothing after it passes here and yields an empty database, unlike an empty
  // file, which is refused above.
  if (auto lists = AfterAuthenticationDescriptor(data); lists && IsSignatureListSequence(*lists)) return lists;
  if (IsSignatureListSequence(data)) return data;
  // An efivarfs file puts four bytes of attributes before the data. Only a small value, such as
  // 0x27, is taken for attributes, and the rest must still parse as lists.
  if (data.size() > 4 && Read32(data.data()) <= 0x7F) {
    Bytes lists(data.begin() + 4, data.end());
    if (IsSignatureListSequence(lists)) return lists;
  }
  *error = path + ": not a signature list, signed variable update, X.509 certificate or efivarfs variable file";
  return std::nullopt;
}

// Flattens the lists into entries and stops at the first malformed list, keeping the entries
// already gathered.
std::vector<DatabaseEntry> DatabaseEntries(const Bytes &data) {
  std::vector<DatabaseEntry> out;
  size_t at = 0;
  for (size_t list = 0; data.size() - at >= sizeof(EFI_SIGNATURE_LIST); list++) {
    EFI_SIGNATURE_LIST h;
    std::memcpy(&h, data.data() + at, sizeof(h));
    const uint64_t headers = 28ull + h.SignatureHeaderSize;
    if (h.SignatureListSize > data.size() - at || h.SignatureListSize < headers || h.SignatureSize < 16) break;
    const size_t count = static_cast<size_t>((h.SignatureListSize - headers) / h.SignatureSize);
    for (size_t i = 0; i < count; i++) {
      DatabaseEntry e;
      e.list = list;
      e.entry = i;
      // The offset points at the entry's owner GUID, while the data copied below starts 16 bytes
      // later. In a first list with no extra header and 48-byte signatures, entry 1 has offset 76
      // and data from 92 up to 124.
      e.offset = at + static_cast<size_t>(headers) + i * h.SignatureSize;
      e.type = h.SignatureType;
      e.data.assign(data.begin() + static_cast<long>(e.offset) + 16,
                    data.begin() + static_cast<long>(e.offset + h.SignatureSize));
      out.push_back(std::move(e));
    }
    at += h.SignatureListSize;
  }
  return out;
}

// A type outside the table is shown as its GUID text.
std::string SignatureTypeName(const EFI_GUID &type) {
  const struct {
    const EFI_GUID *guid;
    const char *name;
  } names[] = {{&gEfiCertX509Guid, "x509"},           {&gEfiCertSha1Guid, "sha1"},
               {&gEfiCertSha256Guid, "sha256"},       {&gEfiCertSha384Guid, "sha384"},
               {&gEfiCertSha512Guid, "sha512"},       {&gEfiCertX509Sha256Guid, "x509-sha256"},
               {&gEfiCertX509Sha384Guid, "x509-sha384"}, {&gEfiCertX509Sha512Guid, "x509-sha512"},
               {&gEfiCertRsa2048Guid, "rsa2048"}};
  for (const auto &n : names)
    if (GuidEqual(*n.guid, type)) return n.name;
  return emu::GuidText(&type);
}

}  // namespace bootsim
