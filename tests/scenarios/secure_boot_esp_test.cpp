// Secure Boot on a machine with real EFI system partitions (sgdisk, mkfs.fat, mcopy) holding
// loaders signed with sbsign under a test CA made by openssl, and no boot options yet: the first
// boot makes the options and hands off to the signed loader; a loader whose digest "dbx" holds is
// refused and the boot goes on to the next option.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/description/efi_application.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/signature_crypto.h"
#include "emulator/storage/block_device.h"
#include "support/disk_images.h"
#include "support/firmware_scenario.h"
#include "support/signing_fixtures.h"
#include "uefi/guids.h"
#include "uefi/image_authentication.h"

namespace {

constexpr uint32_t kAuthenticated = 0x27;  // NV, BS, RT, time-based authenticated write access

std::string FixtureDir() { return std::string(TEST_WORK_DIR) + "/secure_boot_esp"; }

// Two different x64 applications (distinct digests), each signed by the test signer.
struct SignedLoaders {
  sigfix::Bytes first, second;
};

const SignedLoaders &Loaders() {
  static const SignedLoaders loaders = [] {
    const sigfix::Pki &pki = sigfix::MakePki(FixtureDir() + "/pki");
    SignedLoaders l;
    l.first = sigfix::SignSbsign(FixtureDir(), emu::desc::BuildEfiImage("first loader", 10), pki.signerKey,
                                 pki.signerCert, pki.interCert);
    l.second = sigfix::SignSbsign(FixtureDir(), emu::desc::BuildEfiImage("second loader", 10), pki.signerKey,
                                  pki.signerCert, pki.interCert);
    return l;
  }();
  return loaders;
}

// A removable USB disk on port `port` whose EFI system partition holds `loader` as the
// removable-media default file.
void UsbDiskWithLoader(emu::Machine &m, uint8_t port, const sigfix::Bytes &loader, const char *espGuid) {
  disk_images::GptPartitionSpec esp;
  esp.sizeBytes = 40ull << 20;
  esp.typeCode = "EF00";
  esp.name = "EFI system";
  esp.uniqueGuid = espGuid;
  disk_images::FatSpec fat;
  fat.fatBits = 32;
  fat.files.push_back({"EFI/BOOT/BOOTX64.EFI", loader});
  esp.fat = fat;
  emu::DiskConfig disk;
  disk.imagePath = disk_images::CachedGptDisk(48ull << 20, {esp});
  disk.path = emu::Dp({emu::DpPciRoot(0), emu::DpPci(0x14, 0), emu::DpUsb(port, 0)});
  disk.removable = true;
  emu::AddDisk(m, disk);
}

// The platform's signature service, alive as long as the machine.
struct CryptoHolder {
  std::unique_ptr<emu::SignatureCryptoService> service;
};

void SecureBootMachine(emu::Machine &m, bool firstInDbx) {
  const sigfix::Pki &pki = sigfix::MakePki(FixtureDir() + "/pki");
  CryptoHolder *crypto = m.Make<CryptoHolder>();
  crypto->service = std::make_unique<emu::SignatureCryptoService>([&m](size_t size) {
    void *p = nullptr;
    return EFI_ERROR(m.BootServices()->AllocatePool(EfiBootServicesData, size, &p)) ? nullptr : p;
  });
  EFI_HANDLE h = nullptr;
  m.Install(&h, gSignatureCryptoProtocolGuid, crypto->service->protocol());
  m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, 0x6, {1});
  m.SetVariable(u"db", gEfiImageSecurityDatabaseGuid, kAuthenticated,
                sigfix::CertToEfiSigList(FixtureDir(), pki.rootCert));
  if (firstInDbx)
    m.SetVariable(u"dbx", gEfiImageSecurityDatabaseGuid, kAuthenticated,
                  sigfix::HashToEfiSigList(FixtureDir(), Loaders().first));
  UsbDiskWithLoader(m, 1, Loaders().first, "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F");
  UsbDiskWithLoader(m, 2, Loaders().second, "2D3E4F5A-6B7C-4D8E-9FA0-1B2C3D4E5F60");
}

std::string HandoffText(const firmware_scenario::Run &r) { return emu::DpText(r.result.outcome.handoffPath); }

FIRMWARE_SCENARIO(SecureBootSignedLoaderOnAnEsp, true) {
  s.setup = [](emu::Machine &m) { SecureBootMachine(m, false); };
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    EXPECT_NE(HandoffText(r).find("USB(0x1,0x0)"), std::string::npos) << HandoffText(r);
    EXPECT_NE(HandoffText(r).find("BOOTX64.EFI"), std::string::npos) << HandoffText(r);
    // The boot made the options it booted from.
    EXPECT_TRUE(r.machine->GetVariable(u"BootOrder", gEfiGlobalVariableGuid).has_value());
  };
}

FIRMWARE_SCENARIO(SecureBootLoaderInDbxIsRefused, true) {
  s.setup = [](emu::Machine &m) { SecureBootMachine(m, true); };
  s.check = [](const firmware_scenario::Run &r) {
    ASSERT_EQ(r.result.outcome.kind, emu::OutcomeKind::kHandoff) << r.result.outcome.detail;
    EXPECT_NE(HandoffText(r).find("USB(0x2,0x0)"), std::string::npos) << "the next option: " << HandoffText(r);
  };
}

}  // namespace
