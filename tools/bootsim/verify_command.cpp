// `bootsim verify` (see verify_command.h).
#include "tools/bootsim/verify_command.h"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>

#include "emulator/machine.h"
#include "emulator/platform/image_measure.h"
#include "emulator/platform/signature_crypto.h"
#include "image_verify/image_execution_info.h"
#include "image_verify/signature_database.h"
#include "tools/bootsim/driver_files.h"
#include "tools/bootsim/image_digest.h"
#include "tools/bootsim/image_signatures.h"
#include "tools/bootsim/input_file.h"
#include "tools/bootsim/json_text.h"
#include "tools/bootsim/run_command.h"
#include "tools/bootsim/signature_inputs.h"
#include "uefi/image_authentication.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/pci_io.h"

namespace bootsim {
namespace {

struct VerifyOptions {
  std::string image;
  std::vector<std::string> db, dbx, dbt;
  int secureBoot = 1;
  int auditMode = 0;
  std::string origin = "fixed";
  bool json = false;
  bool efi = false;  // the firmware image ImageVerifyDriver.efi instead of the shared object
};

constexpr uint32_t kDatabaseAttributes = 0x27;  // NV, BS, RT, time-based authenticated write
constexpr uint32_t kGlobalAttributes = 0x06;    // BS, RT

std::string ActionName(uint32_t action) {
  static const char *kNames[] = {"untested", "signature failed", "signature passed", "signature not found",
                                 "signature found", "policy failed"};
  const uint32_t base = action & 7u;
  std::string name = base < 6 ? kNames[base] : "action " + std::to_string(base);
  return (action & 8u) ? "initialized, " + name : name;
}

// ---- The device the image comes from ----------------------------------------------------------

// Device models of the four origins: what the platform would have installed for such a device.
struct OriginDevices {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  EFI_PCI_IO_PROTOCOL pciIo{};
  EFI_LOAD_FILE_PROTOCOL loadFile{};
};

EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64,
                                UINT64 *result) {
  if (operation != EfiPciIoAttributeOperationGet || result == nullptr) return EFI_UNSUPPORTED;
  *result = 0;  // an add-in card: its option ROM is not embedded in the platform firmware
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoLoadFile(EFI_LOAD_FILE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *, VOID *) {
  return EFI_NOT_FOUND;
}

// Installs the device of the origin and returns the image's device path on it.
emu::DevicePath AddOriginDevice(emu::Machine &m, const std::string &origin, OriginDevices &d) {
  const EFI_GUID disk = {0x5b0e1f43, 0x8c1a, 0x4d6e, {0x9a, 0x3d, 0x12, 0x6f, 0x7e, 0x21, 0x44, 0x90}};
  const emu::DevicePath file = emu::DpFile(u"\\EFI\\BOOT\\IMAGE.EFI");
  if (origin == "fixed" || origin == "removable") {
    const bool removable = origin == "removable";
    const emu::DevicePath device =
        removable ? emu::Dp({emu::DpPciRoot(), emu::DpPci(0x14, 0), emu::DpUsb(1, 0)})
                  : emu::Dp({emu::DpPciRoot(), emu::DpPci(0x17, 0), emu::DpSata(0, 0xFFFF, 0)});
    d.media.MediaPresent = TRUE;
    d.media.RemovableMedia = removable ? TRUE : FALSE;
    d.media.BlockSize = 512;
    d.media.LastBlock = 0xFFFFF;
    d.blockIo.Media = &d.media;
    EFI_HANDLE h = m.AddDevice(device);
    m.Install(&h, gEfiBlockIoProtocolGuid, &d.blockIo);
    return emu::Dp({device, emu::DpHardDrive(1, 2048, 0xFF000, disk), file});
  }
  if (origin == "option-rom") {
    const emu::DevicePath device = emu::Dp({emu::DpPciRoot(), emu::DpPci(0x01, 0)});
    d.pciIo.Attributes = PciAttributes;
    EFI_HANDLE h = m.AddDevice(device);
    m.Install(&h, gEfiPciIoProtocolGuid, &d.pciIo);
    uint8_t range[20] = {};
    const uint64_t end = 0xFFFF;
    std::memcpy(range + 12, &end, 8);
    return emu::Dp({device, emu::DpNode(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, range, sizeof(range))});
  }
  // firmware: a file of the platform's built-in image device.
  const emu::DevicePath device = emu::Dp({emu::DpVendor(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, gBuiltinImageMediaGuid)});
  d.loadFile.LoadFile = NoLoadFile;
  EFI_HANDLE h = m.AddDevice(device);
  m.Install(&h, gEfiLoadFileProtocolGuid, &d.loadFile);
  const EFI_GUID fileName = {0x1f2e3d4c, 0x5b6a, 0x4798, {0x8a, 0x9b, 0xac, 0xbd, 0xce, 0xdf, 0xe0, 0xf1}};
  return emu::Dp({device, emu::DpFvFile(fileName)});
}

// ---- Reading what the driver published ----------------------------------------------------------

void *ConfigTable(emu::Machine &m, const EFI_GUID &guid) {
  EFI_SYSTEM_TABLE *st = m.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

// One entry of the image execution information table the driver published for the image: its
// action and the signature list logged with it (the image's digest, or a signer's certificate).
struct LoggedEntry {
  uint32_t action = 0;
  EFI_GUID signatureType{};
  Bytes signature;  // the list's first entry, owner excluded; empty when none was logged
};

// The entries recorded for Path, in order. The table is the driver's; each entry is read within
// its InfoSize.
std::vector<LoggedEntry> LoggedEntries(emu::Machine &m, const emu::DevicePath &path) {
  std::vector<LoggedEntry> out;
  const auto *table = static_cast<const uint8_t *>(ConfigTable(m, gEfiImageSecurityDatabaseGuid));
  if (table == nullptr) return out;
  EFI_IMAGE_EXECUTION_INFO_TABLE header;
  std::memcpy(&header, table, sizeof(header));
  const uint8_t *p = table + sizeof(header);
  for (uint64_t i = 0; i < header.NumberOfImages; i++) {
    EFI_IMAGE_EXECUTION_INFO info;
    std::memcpy(&info, p, sizeof(info));
    if (info.InfoSize < sizeof(info)) break;
    const uint8_t *end = p + info.InfoSize;
    const uint8_t *q = p + sizeof(info);
    while (q + 2 <= end && (q[0] != 0 || q[1] != 0)) q += 2;  // the name
    q += 2;
    if (q + sizeof(EFI_DEVICE_PATH_PROTOCOL) > end) break;
    const size_t size = emu::DpSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(q));
    if (size == 0 || size > static_cast<size_t>(end - q)) break;
    if (size == path.size() && std::memcmp(q, path.data(), size) == 0) {
      LoggedEntry e;
      e.action = info.Action;
      const uint8_t *list = q + size;
      EFI_SIGNATURE_LIST l;
      if (static_cast<size_t>(end - list) >= sizeof(l)) {
        std::memcpy(&l, list, sizeof(l));
        const size_t first = sizeof(l) + l.SignatureHeaderSize;
        if (l.SignatureSize > sizeof(EFI_GUID) && l.SignatureListSize <= static_cast<size_t>(end - list) &&
            first + l.SignatureSize <= l.SignatureListSize) {
          e.signatureType = l.SignatureType;
          e.signature.assign(list + first + sizeof(EFI_GUID), list + first + l.SignatureSize);
        }
      }
      out.push_back(std::move(e));
    }
    p = end;
  }
  return out;
}

// The logged action that decided. An allowed image was decided by the last entry that passed
// (a signer certificate or a digest found in "db"; in audit mode the entries for the other
// certificates and for digests not in "db" follow it as "signature failed"); otherwise by the
// last entry, the verdict.
std::optional<uint32_t> DecidingAction(const std::vector<LoggedEntry> &entries, bool allowed) {
  if (entries.empty()) return std::nullopt;
  if (allowed)
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if ((it->action & ~uint32_t{EFI_IMAGE_EXECUTION_INITIALIZED}) == EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED)
        return it->action;
  return entries.back().action;
}

// ---- Which entry decided -------------------------------------------------------------------------

struct Decider {
  std::string database;
  DatabaseEntry entry;
  int call = -1;  // the signature service call that matched it (a certificate or its hash)
};

// The digest algorithms by index (0 SHA-1 .. 3 SHA-512): the GUID HashRegions is asked with and
// the signature type of a database entry holding such a digest.
struct DigestAlgorithm {
  const EFI_GUID *hash;
  const EFI_GUID *entryType;
};
const DigestAlgorithm kDigestAlgorithms[] = {{&gEfiHashAlgorithmSha1Guid, &gEfiCertSha1Guid},
                                             {&gEfiHashAlgorithmSha256Guid, &gEfiCertSha256Guid},
                                             {&gEfiHashAlgorithmSha384Guid, &gEfiCertSha384Guid},
                                             {&gEfiHashAlgorithmSha512Guid, &gEfiCertSha512Guid}};

std::optional<Decider> FindDigest(const std::string &name, const Bytes &data,
                                  const std::map<unsigned, Bytes> &digests) {
  const std::vector<DatabaseEntry> entries = DatabaseEntries(data);
  for (unsigned algorithm : {1u, 2u, 3u}) {
    auto it = digests.find(algorithm);
    if (it == digests.end()) continue;
    for (const DatabaseEntry &e : entries)
      if (GuidEqual(e.type, *kDigestAlgorithms[algorithm].entryType) && e.data == it->second) return Decider{name, e};
  }
  return std::nullopt;
}

bool IsCertificateHashType(const EFI_GUID &type) {
  return GuidEqual(type, gEfiCertX509Sha256Guid) || GuidEqual(type, gEfiCertX509Sha384Guid) ||
         GuidEqual(type, gEfiCertX509Sha512Guid);
}

// The to-be-signed part of a DER certificate (the first element of its outer SEQUENCE, header
// included), what a certificate-hash entry hashes; nullopt when the DER does not hold one.
std::optional<Bytes> TbsCertificate(const Bytes &der) {
  auto header = [&der](size_t at, size_t end, size_t *contents, size_t *length) {
    if (at + 2 > end || der[at] != 0x30) return false;
    size_t value = der[at + 1];
    at += 2;
    if (value & 0x80) {
      const size_t bytes = value & 0x7F;
      if (bytes == 0 || bytes > 4 || at + bytes > end) return false;
      value = 0;
      for (size_t i = 0; i < bytes; i++) value = (value << 8) | der[at + i];
      at += bytes;
    }
    if (value > end - at) return false;
    *contents = at;
    *length = value;
    return true;
  };
  size_t outer = 0, outerLength = 0, inner = 0, innerLength = 0;
  if (!header(0, der.size(), &outer, &outerLength) || !header(outer, outer + outerLength, &inner, &innerLength))
    return std::nullopt;
  return Bytes(der.begin() + static_cast<long>(outer), der.begin() + static_cast<long>(inner + innerLength));
}

// The hash algorithm of a certificate-hash entry type.
const EFI_GUID *CertificateHashAlgorithm(const EFI_GUID &type) {
  if (GuidEqual(type, gEfiCertX509Sha256Guid)) return &gEfiHashAlgorithmSha256Guid;
  if (GuidEqual(type, gEfiCertX509Sha384Guid)) return &gEfiHashAlgorithmSha384Guid;
  if (GuidEqual(type, gEfiCertX509Sha512Guid)) return &gEfiHashAlgorithmSha512Guid;
  return nullptr;
}

// The entry behind the decision, in the order the driver judges: signatures, then digests. What
// the driver published answers where it can: the db match location of an accepted signed image,
// and the digest it logged with a refusal. The rest is derived from what the signature service
// was asked and answered and from the digests the driver had made (an image it did not hash, say
// with Secure Boot off, was decided by no digest entry).
std::optional<Decider> FindDecider(bool allowed, const Bytes &db, const Bytes &dbx,
                                   const std::map<unsigned, Bytes> &digests,
                                   const std::vector<emu::SignatureCryptoService::Pkcs7Call> &calls,
                                   const std::optional<DB_MATCH_LOCATION> &dbMatch,
                                   const std::vector<LoggedEntry> &logged, SIGNATURE_CRYPTO_HASH_REGIONS hash) {
  if (allowed) {
    if (dbMatch) {
      for (const DatabaseEntry &e : DatabaseEntries(db)) {
        if (e.offset != dbMatch->Offset) continue;
        int verified = -1;
        for (size_t i = 0; i < calls.size(); i++)
          if (calls[i].operation == SIGNATURE_CRYPTO_OP_VERIFY && !EFI_ERROR(calls[i].status) &&
              calls[i].entry == e.data)
            verified = static_cast<int>(i);
        return Decider{"db", e, verified};
      }
    }
    return FindDigest("db", db, digests);
  }
  const std::vector<DatabaseEntry> entries = DatabaseEntries(dbx);
  // A certificate-hash entry that matched revokes unless a "dbt" time stamp earlier than its
  // time of revocation lifts it.
  auto hashRevokes = [&calls](const DatabaseEntry &e) {
    EFI_TIME time;
    std::memcpy(&time, e.data.data() + e.data.size() - sizeof(EFI_TIME), sizeof(time));
    // The driver's own conversion: a time it cannot convert, or 0, revokes without condition.
    UINT64 revocation = 0;
    if (EFI_ERROR(TimeToSeconds(&time, &revocation)) || revocation == 0) return true;
    for (const auto &ts : calls)
      if (ts.operation == SIGNATURE_CRYPTO_OP_TIMESTAMP && !EFI_ERROR(ts.status) && ts.timeStamp < revocation)
        return false;
    return true;
  };
  for (size_t i = 0; i < calls.size(); i++) {
    const auto &call = calls[i];
    if (call.operation != SIGNATURE_CRYPTO_OP_REVOKED_BY || EFI_ERROR(call.status)) continue;
    for (const DatabaseEntry &e : entries) {
      if (e.data != call.entry) continue;
      if (GuidEqual(e.type, gEfiCertX509Guid)) return Decider{"dbx", e, static_cast<int>(i)};
      if (!IsCertificateHashType(e.type) || e.data.size() < sizeof(EFI_TIME)) continue;
      if (hashRevokes(e)) return Decider{"dbx", e, static_cast<int>(i)};
    }
  }
  // The "db" certificate a signature verified with, revoked by the hash of its to-be-signed part.
  for (size_t i = 0; i < calls.size(); i++) {
    const auto &call = calls[i];
    if (call.operation != SIGNATURE_CRYPTO_OP_VERIFY || EFI_ERROR(call.status) || hash == nullptr) continue;
    const std::optional<Bytes> tbs = TbsCertificate(call.entry);
    if (!tbs) continue;
    for (const DatabaseEntry &e : entries) {
      const EFI_GUID *algorithm = CertificateHashAlgorithm(e.type);
      if (algorithm == nullptr) continue;
      const size_t size = emu::SignatureCryptoService::digestSize(*algorithm);
      if (e.data.size() < size + sizeof(EFI_TIME)) continue;
      uint8_t digest[64] = {};
      const VOID *address = tbs->data();
      UINTN length = tbs->size();
      if (EFI_ERROR(hash(algorithm, 1, &address, &length, digest))) continue;
      if (std::memcmp(digest, e.data.data(), size) == 0 && hashRevokes(e)) return Decider{"dbx", e, static_cast<int>(i)};
    }
  }
  // A digest found in "dbx": the one the driver logged with its verdict, else one it made.
  if (!logged.empty() && !logged.back().signature.empty()) {
    const LoggedEntry &verdict = logged.back();
    for (const DatabaseEntry &e : entries)
      if (GuidEqual(e.type, verdict.signatureType) && e.data == verdict.signature) return Decider{"dbx", e};
  }
  return FindDigest("dbx", dbx, digests);
}

// ---- The digests ------------------------------------------------------------------------------

// The digests the driver had made. It hashes only the image it judges, and only through the
// signature service's HashRegions, over the regions it chose; the member is wrapped for the load,
// and each digest is kept by algorithm index (0 SHA-1 .. 3 SHA-512).
struct DigestRecord {
  SIGNATURE_CRYPTO_HASH_REGIONS service = nullptr;  // the member the wrapper replaced
  std::map<unsigned, Bytes> digests;
};
DigestRecord *gDigestRecord = nullptr;

EFI_STATUS EFIAPI RecordingHashRegions(const EFI_GUID *algorithm, UINTN count, const VOID *const *addresses,
                                       const UINTN *lengths, UINT8 *digest) {
  if (gDigestRecord == nullptr) return EFI_NOT_READY;
  const EFI_STATUS status = gDigestRecord->service(algorithm, count, addresses, lengths, digest);
  // An image digest leaves out the checksum, so it always hashes several regions; a single region
  // is another hash the driver made (a certificate's to-be-signed part).
  if (EFI_ERROR(status) || algorithm == nullptr || count < 2) return status;
  try {
    for (unsigned index = 0; index < std::size(kDigestAlgorithms); index++)
      if (GuidEqual(*algorithm, *kDigestAlgorithms[index].hash))
        gDigestRecord->digests[index].assign(digest, digest + emu::SignatureCryptoService::digestSize(*algorithm));
  } catch (...) {
    // Out of memory: the digest goes unreported, the driver still gets its answer.
  }
  return status;
}

// ---- What decided, in words ------------------------------------------------------------------

// The database files given for one database: their lists appended, and where each file's begin.
struct DatabaseInput {
  Bytes data;
  std::vector<std::pair<size_t, std::string>> files;  // start offset in Data, the file
  std::string FileOf(size_t offset) const {
    std::string file;
    for (const auto &[start, name] : files)
      if (offset >= start) file = name;
    return file;
  }
};

const char *DigestAlgorithmName(const EFI_GUID &type) {
  if (GuidEqual(type, gEfiCertSha256Guid)) return "SHA-256";
  if (GuidEqual(type, gEfiCertSha384Guid)) return "SHA-384";
  if (GuidEqual(type, gEfiCertSha512Guid)) return "SHA-512";
  return nullptr;
}

// The entry in words: a certificate by its subject, a digest by its value, a certificate hash by
// its value and, when one of Candidates (DER certificates) has that hash, the certificate's subject.
std::string EntryText(const DatabaseEntry &e, const std::vector<Bytes> &candidates = {}) {
  if (GuidEqual(e.type, gEfiCertX509Guid)) {
    const std::optional<std::string> subject = CertificateSubject(e.data);
    return subject ? "certificate " + *subject : "certificate (not readable as X.509)";
  }
  if (const EFI_GUID *algorithm = CertificateHashAlgorithm(e.type)) {
    const size_t size = std::min(emu::SignatureCryptoService::digestSize(*algorithm), e.data.size());
    std::string text = "certificate hash " + HexText(e.data.data(), size);
    for (const Bytes &der : candidates) {
      const std::optional<Bytes> tbs = TbsCertificate(der);
      uint8_t digest[64] = {};
      const VOID *address = tbs ? tbs->data() : nullptr;
      UINTN length = tbs ? tbs->size() : 0;
      if (!tbs || EFI_ERROR(emu::SignatureCryptoService::hashRegions(algorithm, 1, &address, &length, digest)) ||
          std::memcmp(digest, e.data.data(), size) != 0)
        continue;
      if (const std::optional<std::string> subject = CertificateSubject(der)) return text + " (of " + *subject + ")";
    }
    return text;
  }
  return "digest " + HexText(e.data);
}

// The certificates a certificate hash may name: the signers' and those in "db".
std::vector<Bytes> KnownCertificates(const ImageSignatures &sigs, const Bytes &db) {
  std::vector<Bytes> out;
  for (const ImageSignature &s : sigs.signatures)
    if (!s.certificate.empty()) out.push_back(s.certificate);
  for (const DatabaseEntry &e : DatabaseEntries(db))
    if (GuidEqual(e.type, gEfiCertX509Guid)) out.push_back(e.data);
  return out;
}

// The signature (index into Signatures) a signature service call was about, or -1.
int JudgedSignature(const ImageSignatures &sigs, const std::vector<emu::SignatureCryptoService::Pkcs7Call> &calls,
                    int call) {
  if (call < 0 || static_cast<size_t>(call) >= calls.size()) return -1;
  const auto &c = calls[static_cast<size_t>(call)];
  for (size_t i = 0; i < sigs.signatures.size(); i++) {
    const ImageSignature &s = sigs.signatures[i];
    if (s.entrySize == c.signatureSize && s.entryHash == c.signatureHash && s.certificate == c.signerCertificate)
      return static_cast<int>(i);
  }
  return -1;
}

std::string SignatureText(const ImageSignatures &sigs, int index) {
  const ImageSignature &s = sigs.signatures[static_cast<size_t>(index)];
  const std::string signer = s.subject.empty() ? "a signer whose certificate it does not carry" : s.subject;
  return "signature " + std::to_string(index + 1) + " (" + signer + ")";
}

// A "db" or "dbx" digest entry that holds the digest of the image padded with zeros to a multiple
// of 8 bytes, not the digest of the file as it stands.
struct PaddedDigest {
  std::string database, file;
  DatabaseEntry entry;
  std::string algorithm;
  size_t padding = 0;
  Bytes fileDigest;
};

// Needs the firmware code bound (BindFirmwareCode): the digests are the firmware's own.
std::vector<PaddedDigest> PaddedDigests(std::span<const uint8_t> image, const DatabaseInput &db, const DatabaseInput &dbx) {
  std::vector<PaddedDigest> out;
  if (image.size() % 8 == 0) return out;
  Bytes padded(image.begin(), image.end());
  padded.resize((image.size() + 7) & ~size_t{7}, 0);
  for (unsigned algorithm : {1u, 2u, 3u}) {
    const ImageDigestResult asFile = FirmwareImageDigest(image, algorithm);
    const ImageDigestResult asPadded = FirmwareImageDigest(padded, algorithm);
    if (!asFile.ok || !asPadded.ok || asFile.digest == asPadded.digest) continue;
    for (const auto &[name, input] : {std::pair<const char *, const DatabaseInput *>{"db", &db}, {"dbx", &dbx}})
      for (const DatabaseEntry &e : DatabaseEntries(input->data))
        if (GuidEqual(e.type, *kDigestAlgorithms[algorithm].entryType) && e.data == asPadded.digest)
          out.push_back({name, input->FileOf(e.offset), e, DigestAlgorithmName(e.type), padded.size() - image.size(),
                         asFile.digest});
  }
  return out;
}

std::string PaddedText(const PaddedDigest &p, size_t imageSize) {
  return p.database + " list " + std::to_string(p.entry.list) + " entry " + std::to_string(p.entry.entry) +
         " (from " + p.file + ") is the " + p.algorithm + " digest of the image padded with " +
         std::to_string(p.padding) + " zero bytes to a multiple of 8: the list was made by a tool that pads "
         "unaligned images, and the firmware hashes the " + std::to_string(imageSize) +
         "-byte file as it stands (" + HexText(p.fileDigest) + "), so the entry does not match";
}

// Why the image was decided as it was: a keyword for scripts and a sentence for people.
struct Verdict {
  std::string kind;
  std::string text;
};

struct VerdictInputs {
  const VerifyOptions *opt;
  std::span<const uint8_t> image;
  bool allowed, loaded, accepted;
  std::string security;  // what the security protocols answered
  std::string loadReason;
  std::optional<uint32_t> action;
  const std::optional<Decider> *decider;
  const ImageSignatures *sigs;
  int judged;
  const std::vector<emu::SignatureCryptoService::Pkcs7Call> *calls;
  const std::vector<PaddedDigest> *padded;
  bool dbGiven;
  std::vector<Bytes> certificates;  // see KnownCertificates
};

Verdict Refusal(const VerdictInputs &in) {
  const ImageSignatures &sigs = *in.sigs;
  const std::optional<Decider> &decider = *in.decider;
  const uint32_t base = in.action ? *in.action & ~uint32_t{EFI_IMAGE_EXECUTION_INITIALIZED} : 0;
  if (in.action && base == EFI_IMAGE_EXECUTION_AUTH_UNTESTED) {
    const ImageDigestResult r = FirmwareImageDigest(in.image, 1);
    return {"malformed_image", r.ok ? "the verification refused the image's headers" : r.reason};
  }
  if (in.action && base == EFI_IMAGE_EXECUTION_POLICY_FAILED) return {"no_signature_service", "no signature service"};
  if (decider && decider->database == "dbx") {
    const std::string entry = EntryText(decider->entry, in.certificates);
    const char *digest = DigestAlgorithmName(decider->entry.type);
    if (digest != nullptr) return {"revoked", std::string("the image's ") + digest + " digest is in dbx"};
    const std::string who = in.judged >= 0 ? SignatureText(sigs, in.judged) : std::string("a signature");
    return {"revoked", who + " is revoked: its chain holds the dbx " + entry};
  }
  std::string padded;
  for (const PaddedDigest &p : *in.padded)
    if (p.database == "db") padded = "; db holds the digest of the image padded to 8 bytes, not of the file";
  const std::string noDb = in.dbGiven ? "" : " (db is absent)";
  if (!sigs.hasTable)
    return {"unsigned", "the image is unsigned and none of its SHA-256, SHA-384 and SHA-512 digests is in db" + noDb +
                            padded};
  if (sigs.signatures.empty())
    return {"malformed_certificate_table", "the certificate table holds no readable Authenticode signature"};
  bool verified = false;
  for (const auto &c : *in.calls)
    if (c.operation == SIGNATURE_CRYPTO_OP_VERIFY && !EFI_ERROR(c.status)) verified = true;
  if (verified || !sigs.wellFormed)
    return {"malformed_certificate_table", "the certificate table does not end where its directory says"};
  // A signature whose digest is not the image's covers another file: the image changed after signing.
  bool covers = false;
  std::string mismatch;
  for (size_t i = 0; i < sigs.signatures.size(); i++) {
    const ImageSignature &s = sigs.signatures[i];
    static const std::map<std::string, unsigned> kIndex = {{"sha1", 0}, {"sha256", 1}, {"sha384", 2}, {"sha512", 3}};
    auto it = kIndex.find(s.digestAlgorithm);
    if (it == kIndex.end()) continue;
    const ImageDigestResult r = FirmwareImageDigest(in.image, it->second);
    if (r.ok && r.digest == s.imageDigest) covers = true;
    if (r.ok && mismatch.empty())
      mismatch = "signature " + std::to_string(i + 1) + " signs the " + s.digestAlgorithm + " digest " + HexText(s.imageDigest) +
                 ", the image's is " + HexText(r.digest);
  }
  if (!covers && !mismatch.empty())
    return {"signature_mismatch", "no signature covers the image as it is (changed after signing?): " + mismatch};
  const ImageSignature &first = sigs.signatures.front();
  return {"untrusted_signer", "no signature chains to a certificate in db" + noDb + ": signed by " +
                                  (first.subject.empty() ? std::string("an unnamed signer") : first.subject) +
                                  ", issued by " + (first.issuer.empty() ? std::string("?") : first.issuer) + padded};
}

Verdict Decide(const VerdictInputs &in) {
  if (in.allowed && !in.loaded) return {"not_loaded", in.loadReason};
  // Refused with another status than a denial: the image was not judged but rejected as input.
  if (!in.allowed && in.security.rfind(emu::StatusName(EFI_ACCESS_DENIED), 0) != 0 &&
      in.security.rfind(emu::StatusName(EFI_SECURITY_VIOLATION), 0) != 0) {
    const ImageDigestResult r = FirmwareImageDigest(in.image, 1);
    return {r.ok ? "refused_input" : "malformed_image",
            "the security protocols answered " + in.security + (r.ok ? std::string() : ": " + r.reason)};
  }
  if (in.opt->origin == "firmware") return {"not_checked", "an image of the platform firmware is not checked"};
  if (in.opt->secureBoot == 0 && in.opt->auditMode == 0)
    return {"not_checked", "Secure Boot and audit mode are off: the image is not checked"};
  const std::optional<Decider> &decider = *in.decider;
  if (in.accepted) {
    if (decider && GuidEqual(decider->entry.type, gEfiCertX509Guid)) {
      const std::string who = in.judged >= 0 ? SignatureText(*in.sigs, in.judged) : std::string("a signature");
      return {"signer_in_db", who + " chains to the db " + EntryText(decider->entry)};
    }
    if (decider)
      if (const char *digest = DigestAlgorithmName(decider->entry.type))
        return {"digest_in_db", std::string("the image's ") + digest + " digest is in db"};
    return {"accepted", "accepted"};
  }
  Verdict v = Refusal(in);
  if (in.allowed) v.text = "audit mode, the image runs although " + v.text;
  return v;
}

// ---- The command ---------------------------------------------------------------------------------

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID *) {}

std::optional<DatabaseInput> ReadDatabases(const std::vector<std::string> &files) {
  DatabaseInput all;
  for (const std::string &file : files) {
    std::string error;
    std::optional<Bytes> lists = ReadSignatureDatabaseFile(file, &error);
    if (!lists) {
      std::cerr << "bootsim: " << error << "\n";
      return std::nullopt;
    }
    all.files.emplace_back(all.data.size(), file);
    all.data.insert(all.data.end(), lists->begin(), lists->end());
  }
  return all;
}

int Verify(const VerifyOptions &opt) {
  std::string error;
  const std::optional<InputImage> read = InputImage::Open(opt.image, &error);
  if (!read) {
    std::cerr << "bootsim: " << error << "\n";
    return kExitUsage;
  }
  const InputImage &image = *read;
  if (image.empty()) {
    // An empty buffer cannot be handed to LoadImage (it would load from the device path instead).
    std::cerr << "bootsim: " << opt.image << ": the file is empty, there is no image to load\n";
    return kExitUsage;
  }
  std::optional<DatabaseInput> db = ReadDatabases(opt.db), dbx = ReadDatabases(opt.dbx), dbt = ReadDatabases(opt.dbt);
  if (!db || !dbx || !dbt) return kExitUsage;

  emu::MachineConfig cfg;
  emu::Machine m(cfg);
  if (!AddDriver(m, "ImageVerifyDriver", opt.efi, &error)) {
    std::cerr << "bootsim: " << error << "\n";
    return kExitUsage;
  }
  emu::SignatureCryptoService crypto([&m](size_t size) {
    void *p = nullptr;
    return EFI_ERROR(m.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  });
  emu::ImageMeasureRecorder measure;
  measure.setKeepFiles(false);
  EFI_HANDLE service = nullptr;
  m.Install(&service, gSignatureCryptoProtocolGuid, crypto.protocol());
  service = nullptr;
  m.Install(&service, gImageMeasureProtocolGuid, measure.protocol());
  m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, kGlobalAttributes, {static_cast<uint8_t>(opt.secureBoot)});
  m.SetVariable(u"AuditMode", gEfiGlobalVariableGuid, kGlobalAttributes, {static_cast<uint8_t>(opt.auditMode)});
  if (!opt.db.empty()) m.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, db->data);
  if (!opt.dbx.empty()) m.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, dbx->data);
  if (!opt.dbt.empty()) m.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, dbt->data);
  OriginDevices devices;
  const emu::DevicePath path = AddOriginDevice(m, opt.origin, devices);

  const emu::RunResult dispatch = m.Run();
  if (dispatch.outcome.kind != emu::OutcomeKind::kNoBds) {
    std::cerr << "bootsim: the driver did not load: " << dispatch.outcome.detail << "\n";
    return kExitUsage;
  }

  // As a DXE core after dispatch: boot device selection starts, DXE ends, and the image is
  // loaded from its device.
  EFI_STATUS loadStatus = EFI_NOT_STARTED;
  const ReleaseHashedPages release(image);
  DigestRecord record;
  record.service = crypto.protocol()->HashRegions;
  gDigestRecord = &record;
  crypto.protocol()->HashRegions = RecordingHashRegions;
  m.RunOnFirmwareStack([&] {
    EFI_BOOT_SERVICES *bs = m.BootServices();
    EFI_HANDLE signal = nullptr;
    if (!EFI_ERROR(bs->InstallProtocolInterface(&signal, &gBdsStartedSignalGuid, EFI_NATIVE_INTERFACE, nullptr)))
      bs->UninstallProtocolInterface(signal, &gBdsStartedSignalGuid, nullptr);
    EFI_EVENT endOfDxe = nullptr;
    if (!EFI_ERROR(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreSignal, nullptr,
                                     &gEfiEndOfDxeEventGroupGuid, &endOfDxe))) {
      bs->SignalEvent(endOfDxe);
      bs->CloseEvent(endOfDxe);
    }
    EFI_HANDLE loaded = nullptr;
    loadStatus = bs->LoadImage(FALSE, m.CoreImageHandle(),
                               const_cast<EFI_DEVICE_PATH_PROTOCOL *>(emu::DpPtr(path)),
                               const_cast<uint8_t *>(image.data()), image.size(), &loaded);
    if (loaded != nullptr) bs->UnloadImage(loaded);
  });
  crypto.protocol()->HashRegions = record.service;
  gDigestRecord = nullptr;
  const std::map<unsigned, Bytes> &driverDigests = record.digests;

  // The security protocols' answer, as the core recorded it.
  std::string security = "not consulted";
  const auto authentications = m.GetTrace().Calls("FileAuthentication");
  if (!authentications.empty()) security = authentications.back()->result;
  const bool allowed = security.rfind(emu::StatusName(EFI_SUCCESS), 0) == 0;
  // An image the security protocols let through but the core could not load is no success:
  // it is reported with the loader's reason and exit status 1.
  const bool loaded = !EFI_ERROR(loadStatus);
  std::string decision = !allowed ? "refused" : loaded ? "allowed" : "not loaded";
  std::string loadReason;
  if (allowed && !loaded) {
    loadReason = emu::StatusName(loadStatus);
    const auto refusals = m.GetTrace().Calls("PeLoadRefused");
    if (!refusals.empty()) loadReason = refusals.back()->result;
  }

  // From here the firmware's hashing code linked into bootsim reads the image and the databases
  // (the reported digest without --efi, the signatures' coverage, padded digest entries).
  BindFirmwareCode(m, crypto);
  std::string digestReason;
  std::optional<Bytes> sha256;
  if (!opt.efi) {
    // The driver's digest is what the same code computes; the file is hashed again only when
    // the driver did not hash it.
    if (auto made = driverDigests.find(1); made != driverDigests.end()) {
      sha256 = made->second;
    } else {
      ImageDigestResult r = FirmwareImageDigest(image.bytes(), 1);
      if (r.ok) sha256 = std::move(r.digest);
      else digestReason = r.reason;
    }
  } else if (auto it = driverDigests.find(1); it != driverDigests.end()) {
    sha256 = it->second;
  } else {
    digestReason = "ImageVerifyDriver.efi made no SHA-256 digest of the image";
  }
  std::optional<DB_MATCH_LOCATION> dbMatch;
  if (const void *t = ConfigTable(m, gDbMatchLocationTableGuid); t != nullptr) {
    dbMatch.emplace();
    std::memcpy(&*dbMatch, t, sizeof(DB_MATCH_LOCATION));
  }
  const std::vector<LoggedEntry> logged = LoggedEntries(m, path);
  const std::optional<uint32_t> action = DecidingAction(logged, allowed && loaded);
  // In audit mode the image runs whatever the databases say; it was accepted only when the
  // action that decided passed.
  const bool accepted =
      allowed && !(opt.auditMode == 1 && opt.origin != "firmware" && action &&
                   (*action & ~uint32_t{EFI_IMAGE_EXECUTION_INITIALIZED}) != EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED);
  const std::optional<Decider> decider = FindDecider(accepted, db->data, dbx->data, driverDigests, crypto.calls(),
                                                     dbMatch, logged, crypto.protocol()->HashRegions);
  const ImageSignatures sigs = ReadImageSignatures(image.bytes());
  const int judged = decider ? JudgedSignature(sigs, crypto.calls(), decider->call) : -1;
  const std::vector<PaddedDigest> padded = PaddedDigests(image.bytes(), *db, *dbx);
  const Verdict verdict = Decide({&opt, image.bytes(), allowed, loaded, accepted, security, loadReason, action, &decider, &sigs, judged,
                                  &crypto.calls(), &padded, !opt.db.empty(), KnownCertificates(sigs, db->data)});
  auto decidedFile = [&]() { return (decider->database == "db" ? *db : *dbx).FileOf(decider->entry.offset); };

  if (opt.json) {
    nlohmann::json out;
    out["image"] = opt.image;
    out["origin"] = opt.origin;
    out["secure_boot"] = opt.secureBoot;
    out["audit_mode"] = opt.auditMode;
    out["decision"] = allowed && !loaded ? "not_loaded" : decision;
    out["reason"] = verdict.text;
    out["reason_kind"] = verdict.kind;
    out["status"] = emu::StatusName(loadStatus);
    out["security"] = security;
    out["action"] = !action ? nlohmann::json(nullptr) : nlohmann::json{{"code", *action}, {"name", ActionName(*action)}};
    nlohmann::json loggedJson = nlohmann::json::array();
    for (const LoggedEntry &e : logged) loggedJson.push_back({{"code", e.action}, {"name", ActionName(e.action)}});
    out["logged"] = loggedJson;
    out["sha256"] = sha256 ? nlohmann::json(HexText(*sha256)) : nlohmann::json(nullptr);
    if (!sha256) out["digest_error"] = digestReason;
    nlohmann::json signatures = nlohmann::json::array();
    for (size_t i = 0; i < sigs.signatures.size(); i++) {
      const ImageSignature &s = sigs.signatures[i];
      signatures.push_back({{"number", i + 1},
                            {"table_entry", s.tableEntry},
                            {"nested_in", s.nestedIn < 0 ? nlohmann::json(nullptr) : nlohmann::json(s.nestedIn + 1)},
                            {"subject", s.subject.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.subject)},
                            {"issuer", s.issuer.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.issuer)},
                            {"digest_algorithm", s.digestAlgorithm},
                            {"image_digest", HexText(s.imageDigest)}});
    }
    out["signatures"] = signatures;
    out["judged_signature"] = judged < 0 ? nlohmann::json(nullptr) : nlohmann::json(judged + 1);
    if (decider) {
      nlohmann::json d = {{"database", decider->database},
                          {"file", decidedFile()},
                          {"list", decider->entry.list},
                          {"entry", decider->entry.entry},
                          {"type", SignatureTypeName(decider->entry.type)}};
      if (GuidEqual(decider->entry.type, gEfiCertX509Guid)) {
        const std::optional<std::string> subject = CertificateSubject(decider->entry.data);
        d["subject"] = subject ? nlohmann::json(*subject) : nlohmann::json(nullptr);
      } else {
        // A digest, or a certificate hash without its time of revocation.
        const EFI_GUID *algorithm = CertificateHashAlgorithm(decider->entry.type);
        const size_t size = algorithm != nullptr ? std::min(emu::SignatureCryptoService::digestSize(*algorithm),
                                                            decider->entry.data.size())
                                                 : decider->entry.data.size();
        d["digest"] = HexText(decider->entry.data.data(), size);
        d["text"] = EntryText(decider->entry, KnownCertificates(sigs, db->data));
      }
      out["decided_by"] = d;
    } else {
      out["decided_by"] = nullptr;
    }
    nlohmann::json paddedJson = nlohmann::json::array();
    for (const PaddedDigest &p : padded)
      paddedJson.push_back({{"database", p.database},
                            {"file", p.file},
                            {"list", p.entry.list},
                            {"entry", p.entry.entry},
                            {"type", SignatureTypeName(p.entry.type)},
                            {"padding", p.padding},
                            {"file_digest", HexText(p.fileDigest)},
                            {"reason", PaddedText(p, image.size())}});
    out["padded_digests"] = paddedJson;
    std::cout << JsonText(out) << "\n";
  } else {
    std::cout << "image: " << opt.image << "\n";
    std::cout << "origin: " << opt.origin << " (Secure Boot " << opt.secureBoot << ", audit mode " << opt.auditMode
              << ")\n";
    if (sigs.signatures.empty()) {
      std::cout << "signatures: " << (sigs.hasTable ? "a certificate table without a readable signature" : "none")
                << "\n";
    } else {
      std::cout << "signatures: " << sigs.signatures.size() << " (judged: "
                << (judged >= 0 ? std::to_string(judged + 1) : std::string(accepted || !decider ? "none" : "?"))
                << ")\n";
      for (size_t i = 0; i < sigs.signatures.size(); i++) {
        const ImageSignature &s = sigs.signatures[i];
        std::cout << "  " << i + 1 << ": "
                  << (s.nestedIn >= 0 ? "nested in " + std::to_string(s.nestedIn + 1) + ", " : std::string())
                  << "signer " << (s.subject.empty() ? "not carried" : s.subject) << ", issuer "
                  << (s.issuer.empty() ? "?" : s.issuer) << " ("
                  << (s.digestAlgorithm.empty() ? "no image digest" : s.digestAlgorithm) << ")\n";
      }
    }
    std::cout << "decision: " << decision << " (" << verdict.text << ")\n";
    std::cout << "status: " << emu::StatusName(loadStatus) << " (security: " << security << ")\n";
    std::cout << "action: "
              << (!action ? std::string("none logged") : std::to_string(*action) + " (" + ActionName(*action) + ")")
              << "\n";
    std::cout << "sha256: " << (sha256 ? HexText(*sha256) : "none (" + digestReason + ")") << "\n";
    std::cout << "decided by: ";
    if (decider) {
      std::cout << decider->database << " list " << decider->entry.list << " entry " << decider->entry.entry << " ("
                << SignatureTypeName(decider->entry.type) << ") from " << decidedFile() << ": "
                << EntryText(decider->entry, KnownCertificates(sigs, db->data)) << "\n";
    } else {
      std::cout << "no database entry\n";
    }
    for (const PaddedDigest &p : padded) std::cout << "note: " << PaddedText(p, image.size()) << "\n";
  }
  return allowed && loaded ? 0 : 1;
}

}  // namespace

void AddVerifyCommand(CLI::App &app, int &exitCode) {
  auto opt = std::make_shared<VerifyOptions>();
  CLI::App *cmd = app.add_subcommand(
      "verify", "Run the image verification driver on a PE image as the DXE core would load it from a device");
  cmd->add_option("IMAGE", opt->image, "The PE/COFF image")->required();
  cmd->add_option("--db", opt->db, "Allowed signature database contents (repeatable; lists are appended in order)")
      ->allow_extra_args(false);
  cmd->add_option("--dbx", opt->dbx, "Forbidden signature database contents (repeatable)")->allow_extra_args(false);
  cmd->add_option("--dbt", opt->dbt, "Time-stamp authority database contents (repeatable)")->allow_extra_args(false);
  cmd->add_option("--secure-boot", opt->secureBoot, "The SecureBoot variable (default 1)")->check(CLI::Range(0, 1));
  cmd->add_option("--audit-mode", opt->auditMode, "The AuditMode variable (default 0)")->check(CLI::Range(0, 1));
  cmd->add_option("--origin", opt->origin, "Where the image comes from (default fixed: a file on an internal disk)")
      ->check(CLI::IsMember({"removable", "fixed", "option-rom", "firmware"}));
  cmd->add_flag("--efi", opt->efi,
                 "Run the firmware image ImageVerifyDriver.efi instead of the shared object: the whole report "
                 "comes from what it did (sha256 is the digest it made, none when it hashed nothing)");
  cmd->add_flag("--json", opt->json, "Print the result as JSON");
  cmd->callback([opt, &exitCode] { exitCode = Verify(*opt); });
}

}  // namespace bootsim
