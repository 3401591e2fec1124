// `bootsim verify` (see verify_command.h).
#include "tools/bootsim/verify_command.h"

#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "emulator/machine.h"
#include "emulator/platform/image_measure.h"
#include "emulator/platform/signature_crypto.h"
#include "image_verify/image_execution_info.h"
#include "image_verify/signature_database.h"
#include "tools/bootsim/driver_files.h"
#include "tools/bootsim/image_digest.h"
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
      for (const DatabaseEntry &e : DatabaseEntries(db))
        if (e.offset == dbMatch->Offset) return Decider{"db", e};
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
  for (const auto &call : calls) {
    if (call.operation != SIGNATURE_CRYPTO_OP_REVOKED_BY || EFI_ERROR(call.status)) continue;
    for (const DatabaseEntry &e : entries) {
      if (e.data != call.entry) continue;
      if (GuidEqual(e.type, gEfiCertX509Guid)) return Decider{"dbx", e};
      if (!IsCertificateHashType(e.type) || e.data.size() < sizeof(EFI_TIME)) continue;
      if (hashRevokes(e)) return Decider{"dbx", e};
    }
  }
  // The "db" certificate a signature verified with, revoked by the hash of its to-be-signed part.
  for (const auto &call : calls) {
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
      if (std::memcmp(digest, e.data.data(), size) == 0 && hashRevokes(e)) return Decider{"dbx", e};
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

// Without --efi the reported SHA-256 digest is the one the firmware's own hashing code, linked
// into bootsim, computes for the file, whether or not the driver hashed; *Reason gets why there is
// none.
std::optional<Bytes> LinkedSha256(emu::Machine &m, emu::SignatureCryptoService &crypto, const InputImage &image,
                                  std::string *reason) {
  BindFirmwareCode(m, crypto);
  ImageDigestResult r = FirmwareImageDigest(image.data(), image.size(), 1);
  if (!r.ok) {
    *reason = r.reason;
    return std::nullopt;
  }
  return std::move(r.digest);
}

// ---- The command ---------------------------------------------------------------------------------

VOID EFIAPI IgnoreSignal(EFI_EVENT, VOID *) {}

std::optional<Bytes> ReadDatabases(const std::vector<std::string> &files) {
  Bytes all;
  for (const std::string &file : files) {
    std::string error;
    std::optional<Bytes> lists = ReadSignatureDatabaseFile(file, &error);
    if (!lists) {
      std::cerr << "bootsim: " << error << "\n";
      return std::nullopt;
    }
    all.insert(all.end(), lists->begin(), lists->end());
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
  std::optional<Bytes> db = ReadDatabases(opt.db), dbx = ReadDatabases(opt.dbx), dbt = ReadDatabases(opt.dbt);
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
  if (!opt.db.empty()) m.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, *db);
  if (!opt.dbx.empty()) m.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, *dbx);
  if (!opt.dbt.empty()) m.SetVariable(u"dbt", gEfiImageSecurityDatabaseGuid, kDatabaseAttributes, *dbt);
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
  std::string reason;
  if (allowed && !loaded) {
    reason = emu::StatusName(loadStatus);
    const auto refusals = m.GetTrace().Calls("PeLoadRefused");
    if (!refusals.empty()) reason = refusals.back()->result;
  }

  // The reported digest: the driver image's own, or the one the same code computes here.
  std::string digestReason;
  std::optional<Bytes> sha256;
  if (!opt.efi) {
    // The driver's digest is what the same code computes; the file is hashed again only when
    // the driver did not hash it.
    auto made = driverDigests.find(1);
    sha256 = made != driverDigests.end() ? std::optional<Bytes>(made->second) : LinkedSha256(m, crypto, image, &digestReason);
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
  const std::optional<Decider> decider = FindDecider(allowed, *db, *dbx, driverDigests, crypto.calls(), dbMatch,
                                                          logged, crypto.protocol()->HashRegions);
  const std::optional<uint32_t> action = DecidingAction(logged, allowed && loaded);

  if (opt.json) {
    nlohmann::json out;
    out["image"] = opt.image;
    out["origin"] = opt.origin;
    out["secure_boot"] = opt.secureBoot;
    out["audit_mode"] = opt.auditMode;
    out["decision"] = allowed && !loaded ? "not_loaded" : decision;
    out["reason"] = reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason);
    out["status"] = emu::StatusName(loadStatus);
    out["security"] = security;
    out["action"] = !action ? nlohmann::json(nullptr) : nlohmann::json{{"code", *action}, {"name", ActionName(*action)}};
    nlohmann::json loggedJson = nlohmann::json::array();
    for (const LoggedEntry &e : logged) loggedJson.push_back({{"code", e.action}, {"name", ActionName(e.action)}});
    out["logged"] = loggedJson;
    out["sha256"] = sha256 ? nlohmann::json(HexText(*sha256)) : nlohmann::json(nullptr);
    if (!sha256) out["digest_error"] = digestReason;
    if (decider) {
      out["decided_by"] = {{"database", decider->database},
                          {"list", decider->entry.list},
                          {"entry", decider->entry.entry},
                          {"type", SignatureTypeName(decider->entry.type)}};
    } else {
      out["decided_by"] = nullptr;
    }
    std::cout << JsonText(out) << "\n";
  } else {
    std::cout << "image: " << opt.image << "\n";
    std::cout << "origin: " << opt.origin << " (Secure Boot " << opt.secureBoot << ", audit mode " << opt.auditMode
              << ")\n";
    std::cout << "decision: " << decision << (reason.empty() ? "" : " (" + reason + ")") << "\n";
    std::cout << "status: " << emu::StatusName(loadStatus) << " (security: " << security << ")\n";
    std::cout << "action: "
              << (!action ? std::string("none logged") : std::to_string(*action) + " (" + ActionName(*action) + ")")
              << "\n";
    std::cout << "sha256: " << (sha256 ? HexText(*sha256) : "none (" + digestReason + ")") << "\n";
    std::cout << "decided by: ";
    if (decider) {
      std::cout << decider->database << " list " << decider->entry.list << " entry " << decider->entry.entry << " ("
                << SignatureTypeName(decider->entry.type) << ")\n";
    } else {
      std::cout << "no database entry\n";
    }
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
