// The platform's Secure Boot setup driver: the key files it takes, the order and limits of its
// enrolment, and the modes it sets at the start of a boot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/secure_boot_setup.h"
#include "support/signing_fixtures.h"
#include "uefi/guids.h"
#include "uefi/image_authentication.h"
#include "uefi/vendor_guids.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The entries are 40 filler bytes, not DER, so callers can rely only on the list's type and sizes.
// All certificates share one list: a 28-byte header, then 16 owner bytes and 40 data bytes per
// entry, which gives 84 bytes for one certificate and 140 for two.
Bytes CertList(size_t certificates, uint8_t fill) {
  std::vector<Bytes> entries(certificates, Bytes(40, fill));
  return sigfix::SignatureList(gEfiCertX509Guid, entries);
}

// An EFI_VARIABLE_AUTHENTICATION_2 descriptor with a PKCS7 blob of `blob` bytes, then `lists`.
Bytes AuthFile(const Bytes &lists, size_t blob, const EFI_GUID &certType = gEfiCertPkcs7Guid) {
  // The descriptor starts with a 16-byte time stamp, left at zero, which puts the certificate
  // length at offset 16.
  Bytes f(16, 0);
  // The length counts from its own field to the end of the blob and leaves out the time stamp. A
  // 100-byte blob gives 8 + 16 + 100 = 124. Only the two low bytes are written below, so the total
  // must stay under 65536.
  const uint32_t length = WIN_CERTIFICATE_UEFI_GUID_HEADER_SIZE + static_cast<uint32_t>(blob);
  f.insert(f.end(), {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0x00, 0x02, 0xF1, 0x0E});
  const auto *g = reinterpret_cast<const uint8_t *>(&certType);
  f.insert(f.end(), g, g + sizeof(EFI_GUID));
  f.insert(f.end(), blob, 0x30);
  f.insert(f.end(), lists.begin(), lists.end());
  return f;
}

TEST(SecureBootSetupKeyFiles, SignatureListsOfEslAndAuthFiles) {
  const Bytes two = [] {
    Bytes b = CertList(1, 1);
    const Bytes hashes = sigfix::SignatureList(gEfiCertSha256Guid, {Bytes(32, 2), Bytes(32, 3)});
    b.insert(b.end(), hashes.begin(), hashes.end());
    return b;
  }();
  Bytes shortList = CertList(1, 1);
  // The header still claims 84 bytes while 83 remain. The next case reaches the same mismatch from
  // the other side, by raising the claim and keeping the data.
  shortList.pop_back();
  Bytes oversized = CertList(1, 1);
  oversized[16] += 1;  // SignatureListSize one past the file
  Bytes ragged = sigfix::SignatureList(gEfiCertSha256Guid, {Bytes(32, 2)});
  // Offset 24 holds the size of one entry. The list size stays correct, so only the division
  // fails: 48 leaves 18 after one entry of 30.
  ragged[24] = 30;  // entries of 30 bytes do not divide the 48 that follow
  Bytes authTooLong = AuthFile(two, 8);
  // These are the two low bytes of the certificate length, which now claims 65535 bytes, far more
  // than the file has.
  authTooLong[16] = 0xFF;
  authTooLong[17] = 0xFF;
  struct Case {
    const char *what;
    Bytes file;
    bool ok;
    Bytes lists;
    const char *why;
  } cases[] = {
      {"an .esl of two lists", two, true, two, ""},
      {"an .auth", AuthFile(two, 100), true, two, ""},
      {"empty", {}, false, {}, "no signature list at offset 0"},
      {"an .auth without lists (a deletion)", AuthFile({}, 20), false, {}, "no signature list at offset"},
      {"a list cut short", shortList, false, {}, "at offset 0 has a size"},
      {"a list longer than the file", oversized, false, {}, "does not fit"},
      {"entries that do not divide the list", ragged, false, {}, "whole entries of 30 bytes"},
      {"a descriptor of another type", AuthFile(two, 8, gEfiCertX509Guid), false, {}, "not of the PKCS7 type"},
      {"a descriptor longer than the file", authTooLong, false, {}, "length of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lists;
    std::string why;
    EXPECT_EQ(emu::KeyFileSignatureLists(c.file, &lists, &why), c.ok) << why;
    // An accepted file must yield its lists alone, with any descriptor stripped. For a rejected
    // file only the reason is compared, by fragment, so the wording around it may change.
    if (c.ok) {
      EXPECT_EQ(lists, c.lists);
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

std::string WorkDir() { return sigfix::FreshDir(std::string(TEST_WORK_DIR) + "/secure_boot_setup_model"); }

TEST(SecureBootSetupKeyFiles, DescriptionNamesTheFieldOfABadKey) {
  const std::string dir = WorkDir();
  sigfix::WriteFile(dir + "/pk.esl", CertList(1, 1));
  // This file is a well-formed signature list, so it can be refused as a platform key only for
  // holding two certificates.
  sigfix::WriteFile(dir + "/two.esl", CertList(2, 1));
  // Ten bytes cannot hold even the 28-byte header of a signature list.
  sigfix::WriteFile(dir + "/bad.esl", Bytes(10, 0));
  // The path must lead the user to the faulty field. When `pk` is absent there is no such field to
  // name, so the error points at the enclosing object and the reason names `pk`.
  struct Case {
    const char *json;
    const char *path;
    const char *reason;
  } cases[] = {
      {R"({"kek": "pk.esl"})", "$.platform.secure_boot_setup", "pk"},
      {R"({"pk": "two.esl"})", "$.platform.secure_boot_setup.pk", "one X.509 certificate"},
      {R"({"pk": "pk.esl", "db": "bad.esl"})", "$.platform.secure_boot_setup.db", "cut short"},
      {R"({"pk": "pk.esl", "dbx": "missing.esl"})", "$.platform.secure_boot_setup.dbx", ""},
      {R"({"pk": "pk.esl", "dbt": "pk.esl"})", "$.platform.secure_boot_setup.dbt", "unknown field"},
  };
  for (const Case &c : cases) {
    const std::string json = std::string(R"({"platform": {"secure_boot_setup": )") + c.json + "}}";
    try {
      // The description is passed as text and t.json is never written; its name only labels the
      // source. The key files are found relative to `dir`, the last argument.
      emu::desc::ParseMachineDescription(json, dir + "/t.json", dir);
      ADD_FAILURE() << "accepted: " << json;
    } catch (const emu::desc::DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos) << json << "\n  " << e.what();
    }
  }
}

SECURE_BOOT_SETUP_PROTOCOL *Driver(emu::Machine &m) {
  void *iface = nullptr;
  // A fatal assertion cannot be used in a function that returns a value. `iface` starts as null,
  // so a caller can detect a failed lookup by checking the result.
  EXPECT_EQ(m.BootServices()->LocateProtocol(&gSecureBootSetupProtocolGuid, nullptr, &iface), EFI_SUCCESS);
  return static_cast<SECURE_BOOT_SETUP_PROTOCOL *>(iface);
}

// Each variable gets its own fill byte, 1 to 4, so contents stored under the wrong name would not
// compare equal.
emu::SecureBootSetupConfig Keys() {
  emu::SecureBootSetupConfig c;
  c.pk = CertList(1, 1);
  c.kek = CertList(1, 2);
  c.db = CertList(2, 3);
  c.dbx = sigfix::SignatureList(gEfiCertSha256Guid, {Bytes(32, 4)});
  return c;
}

TEST(SecureBootSetupDriver, EnrolsThePlatformKeyLastAndOnlyOnce) {
  emu::Machine m;
  emu::AddSecureBootSetup(m, Keys());
  SECURE_BOOT_SETUP_PROTOCOL *p = Driver(m);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Enroll(p), EFI_SUCCESS);
  std::vector<std::u16string> order;
  for (const emu::Variable &v : m.Variables().All()) order.push_back(v.name);
  // The order matters because enrolling PK ends setup mode, after which the other key variables
  // take only authenticated writes. The check relies on the store listing variables in the order
  // they were created.
  EXPECT_EQ(order, (std::vector<std::u16string>{u"dbx", u"db", u"KEK", u"PK"}));
  EXPECT_EQ(m.GetVariable(u"db", gEfiImageSecurityDatabaseGuid)->data, Keys().db);
  EXPECT_EQ(m.GetVariable(u"PK", gEfiGlobalVariableGuid)->attributes, 0x27u);
  EXPECT_EQ(p->Enroll(p), EFI_ALREADY_STARTED);
  EXPECT_EQ(p->Finish(p), EFI_SUCCESS);
  // SetupMode is read only after Finish, the call expected to leave it at 0. Enroll alone is not
  // checked for this.
  EXPECT_EQ(m.GetVariable(u"SetupMode", gEfiGlobalVariableGuid)->data, Bytes{0});
  EXPECT_EQ(p->Member1(p), EFI_UNSUPPORTED);
  std::vector<std::string> calls;
  // The log holds one entry per protocol call, in call order, and refused calls are recorded too.
  for (const emu::PlatformCall &c : emu::PlatformCalls(m)) calls.push_back(c.member + " " + c.result);
  EXPECT_EQ(calls, (std::vector<std::string>{"Enroll EFI_SUCCESS", "Enroll EFI_ALREADY_STARTED",
                                             "Finish EFI_SUCCESS", "Member1 EFI_UNSUPPORTED"}));
}

TEST(SecureBootSetupDriver, AFailedWriteLeavesTheBoardInSetupMode) {
  struct Case {
    const char *what;
    emu::MachineConfig config;
  } cases[2];
  cases[0].what = "the store refuses PK";
  cases[0].config.variables.failSetVariable = {u"PK"};
  cases[1].what = "the store is full";
  // The lists for dbx (76 bytes) and db (140 bytes) already need 216 bytes of data, so a 200-byte
  // store runs out before PK is reached.
  cases[1].config.variables.nvStorageSize = 200;
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::Machine m(c.config);
    emu::AddSecureBootSetup(m, Keys());
    SECURE_BOOT_SETUP_PROTOCOL *p = Driver(m);
    EXPECT_EQ(p->Enroll(p), EFI_OUT_OF_RESOURCES);
    EXPECT_FALSE(m.GetVariable(u"PK", gEfiGlobalVariableGuid));
    // Finish depends on a stored PK. After a failed Enroll it must refuse and leave SetupMode
    // uncreated, not merely unchanged.
    EXPECT_EQ(p->Finish(p), EFI_NOT_READY);
    EXPECT_FALSE(m.GetVariable(u"SetupMode", gEfiGlobalVariableGuid)) << "no mode change without a platform key";
  }
}

TEST(SecureBootSetupDriver, EachBootTakesItsModesFromTheKeysAndTheSetting) {
  struct Case {
    // The first two cases differ only in the first byte of the setting, so that byte alone must
    // decide whether Secure Boot is on.
    const char *what;
    bool enrolled;
    Bytes setting;  // "SecureBootSetup" (empty: absent)
    uint8_t secureBoot, setupMode;
  } cases[] = {
      {"keys and the setting on", true, {1, 1, 0, 0, 0, 0, 0}, 1, 0},
      {"keys, the setting off", true, {0, 1, 0, 0, 0, 0, 0}, 0, 0},
      {"keys, no setting", true, {}, 0, 0},
      {"no keys, the setting on", false, {1, 1, 0, 0, 0, 0, 0}, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    emu::Machine m;
    // SecureBoot is seeded with a stale value so that a boot which does nothing is noticed: the
    // first case must go from 0 to 1 and the last from 1 to 0. SetupMode is not seeded, so it must
    // come from the boot.
    m.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, 6, {c.enrolled ? uint8_t{0} : uint8_t{1}});
    if (c.enrolled) m.SetVariable(u"PK", gEfiGlobalVariableGuid, 0x27, Keys().pk);
    if (!c.setting.empty()) m.SetVariable(u"SecureBootSetup", gSecureBootSetupGuid, 7, c.setting);
    // The driver gets a full key set even in the case without enrolled keys. Configured keys must
    // not count as enrolled: without a PK variable the board stays in setup mode.
    emu::AddSecureBootSetup(m, Keys());
    m.Run();
    EXPECT_EQ(m.GetVariable(u"SecureBoot", gEfiGlobalVariableGuid)->data, Bytes{c.secureBoot});
    EXPECT_EQ(m.GetVariable(u"SetupMode", gEfiGlobalVariableGuid)->data, Bytes{c.setupMode});
  }
}

}  // namespace
