// A machine for the image verification unit tests: the driver's code bound to an emulated
// platform with the OpenSSL signature service, the signature databases as variables, and readers
// for the tables the driver publishes.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/signature_crypto.h"
#include "foundation/module_state.h"
#include "foundation/services.h"
#include "support/signing_fixtures.h"
#include "uefi/image_authentication.h"

namespace ivtest {

using sigfix::Bytes;

inline constexpr uint32_t kDbAttributes = 0x27;  // NV, BS, RT, time-based authenticated write

// One entry of the image execution information table.
struct ExecInfo {
  uint32_t action = 0;
  std::u16string name;
  Bytes path;
  bool hasList = false;
  EFI_GUID listType{};
  Bytes firstData;  // data of the list's first EFI_SIGNATURE_DATA (owner excluded)
};

class VerifyMachine {
 public:
  explicit VerifyMachine(bool withCrypto = true) : machine_(Config()) {
    ModuleStateReset();
    image_ = machine_.AddTestImage("ImageVerifyDriver");
    ServicesBind(image_, machine_.SystemTable());
    crypto_ = std::make_unique<emu::SignatureCryptoService>([this](size_t size) {
      void *p = nullptr;
      return EFI_ERROR(machine_.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
    });
    if (withCrypto) {
      EFI_HANDLE h = nullptr;
      EXPECT_EQ(machine_.Install(&h, gSignatureCryptoProtocolGuid, crypto_->protocol()), EFI_SUCCESS);
    }
  }

  emu::Machine &M() { return machine_; }
  emu::SignatureCryptoService &Crypto() { return *crypto_; }

  void SetDatabase(const std::u16string &name, const Bytes &data) {
    machine_.SetVariable(name, gEfiImageSecurityDatabaseGuid, kDbAttributes, data);
  }
  void SetGlobal(const std::u16string &name, uint8_t value) {
    machine_.SetVariable(name, gEfiGlobalVariableGuid, 0x06, {value});
  }
  // Makes the next allocations of exactly Size bytes fail (0: none).
  void FailAllocationsOfSize(uint64_t size) { *failSize_ = size; }

  std::vector<ExecInfo> ExecutionInfo() const;
  std::optional<std::pair<uint32_t, uint32_t>> DbMatchLocation() const;

 private:
  emu::MachineConfig Config() {
    emu::MachineConfig cfg;
    cfg.trace = false;
    auto failSize = failSize_;
    cfg.faults.predicate = [failSize](const emu::AllocationRecord &r) { return *failSize != 0 && r.size == *failSize; };
    return cfg;
  }
  void *Table(const EFI_GUID &guid) const;

  std::shared_ptr<uint64_t> failSize_ = std::make_shared<uint64_t>(0);
  emu::Machine machine_;
  EFI_HANDLE image_ = nullptr;
  std::unique_ptr<emu::SignatureCryptoService> crypto_;
};

inline void *VerifyMachine::Table(const EFI_GUID &guid) const {
  EFI_SYSTEM_TABLE *st = const_cast<emu::Machine &>(machine_).SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
    if (GuidEqual(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
  return nullptr;
}

inline std::vector<ExecInfo> VerifyMachine::ExecutionInfo() const {
  std::vector<ExecInfo> out;
  const auto *table = static_cast<const uint8_t *>(Table(gEfiImageSecurityDatabaseGuid));
  if (table == nullptr) return out;
  uint64_t count = 0;
  std::memcpy(&count, table, 8);
  const uint8_t *p = table + 8;
  for (uint64_t i = 0; i < count; i++) {
    ExecInfo e;
    uint32_t infoSize = 0;
    std::memcpy(&e.action, p, 4);
    std::memcpy(&infoSize, p + 4, 4);
    const uint8_t *q = p + 8;
    for (;; q += 2) {
      char16_t c;
      std::memcpy(&c, q, 2);
      if (c == 0) break;
      e.name += c;
    }
    q += 2;
    const size_t pathSize = emu::DpSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(q));
    e.path.assign(q, q + pathSize);
    q += pathSize;
    const size_t used = static_cast<size_t>(q - p);
    if (infoSize > used) {
      EFI_SIGNATURE_LIST list;
      std::memcpy(&list, q, sizeof(list));
      e.hasList = true;
      e.listType = list.SignatureType;
      const uint8_t *data = q + sizeof(list) + list.SignatureHeaderSize + 16;
      e.firstData.assign(data, data + list.SignatureSize - 16);
    }
    out.push_back(e);
    p += infoSize;
  }
  return out;
}

inline std::optional<std::pair<uint32_t, uint32_t>> VerifyMachine::DbMatchLocation() const {
  const auto *t = static_cast<const uint32_t *>(Table(gDbMatchLocationTableGuid));
  if (t == nullptr) return std::nullopt;
  return std::make_pair(t[0], t[1]);
}

// The shared signed-image fixtures of the image verification tests (made once per process).
struct Signed {
  std::string dir;
  sigfix::Pki pki;
  Bytes image;       // the firmware-built application, unsigned
  Bytes sbsigned;    // sbsign, signer + intermediate, SHA-256
  Bytes osslsigned;  // osslsigncode, signer chain, SHA-256
  Bytes sha384;      // osslsigncode, SHA-384
  Bytes timestamped; // osslsigncode, SHA-256, RFC 3161 time stamp at 2021-06-01
  Bytes nested;      // osslsigned plus a nested signature by the other signer
  Bytes md5;         // osslsigncode, MD5
};
const Signed &SignedImages();

inline Bytes Der(const std::string &pem) { return sigfix::CertificateDer(pem); }
inline EFI_TIME Time(uint16_t year, uint8_t month = 1, uint8_t day = 1) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  return t;
}
inline Bytes Concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace ivtest
