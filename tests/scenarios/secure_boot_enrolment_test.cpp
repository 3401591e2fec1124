// A board whose Secure Boot setting is on and whose Setup asks for the platform's default keys,
// over one variable directory: the first boot enrols them through the platform's Secure Boot
// setup driver and resets; the next boot finds them enrolled (the driver answers
// EFI_ALREADY_STARTED), runs under Secure Boot, refuses an unsigned loader and hands off to one
// signed by a certificate of "db". Keys made with openssl and efitools, loaders signed with
// sbsign; both driver forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/core/device_path.h"
#include "emulator/description/efi_application.h"
#include "emulator/description/machine_description.h"
#include "emulator/platform/authentication_log.h"
#include "emulator/platform/platform_calls.h"
#include "emulator/platform/secure_boot_setup.h"
#include "support/firmware_scenario.h"
#include "support/signing_fixtures.h"
#include "uefi/guids.h"
#include "uefi/vendor_guids.h"

namespace {

using firmware_scenario::DriverForm;

// What both boots share: the scratch directory, the machine text they parse, and the signature
// lists the enrolled variables are compared with. The lists are kept without the descriptor that a
// .auth file carries in front.
struct Fixture {
  std::string dir;
  std::string description;  // the machine, JSON
  sigfix::Bytes pkLists, kekLists, dbLists;
};

// PK: a self-signed certificate (its .auth signed by itself); KEK: the test root CA, signed by
// PK; db: the test root CA as cert-to-efi-sig-list writes it.
const Fixture &MakeFixture() {
  // Built once per process, on the first call. Both boots, and the tests of both driver forms,
  // must see the same keys: with keys made anew, the second boot would hold a "db" that no longer
  // matches the signed loader.
  static const Fixture fixture = [] {
    Fixture f;
    f.dir = sigfix::FreshDir(std::string(TEST_WORK_DIR) + "/secure_boot_enrolment");
    const sigfix::Pki &pki = sigfix::MakePki(f.dir + "/pki");
    const sigfix::Bytes pkEsl = sigfix::CertToEfiSigList(f.dir, pki.otherCert);
    const sigfix::Bytes rootEsl = sigfix::CertToEfiSigList(f.dir, pki.rootCert);
    sigfix::WriteFile(f.dir + "/PK.auth", sigfix::SignEfiSigList(f.dir, "PK", pkEsl, pki.otherKey, pki.otherCert));
    sigfix::WriteFile(f.dir + "/KEK.auth", sigfix::SignEfiSigList(f.dir, "KEK", rootEsl, pki.otherKey, pki.otherCert));
    // "db" is written as a bare signature list, while PK and KEK above are signed .auth files.
    sigfix::WriteFile(f.dir + "/db.esl", rootEsl);
    f.pkLists = pkEsl;
    f.kekLists = f.dbLists = rootEsl;
    // "db" holds only the root certificate, so the intermediate one is handed to the signing as
    // well, to link the signer to that root.
    sigfix::WriteFile(f.dir + "/signed.efi",
                      sigfix::SignSbsign(f.dir, emu::desc::BuildEfiImage("signed loader", 10), pki.signerKey,
                                         pki.signerCert, pki.interCert));

    std::ifstream in(std::string(SOURCE_DIR) + "/machines/factory-line.json");
    nlohmann::json d = nlohmann::json::parse(in);
    d["name"] = "secure-boot-enrolment";
    nlohmann::json variables = nlohmann::json::array();
    // The loop edits each variable in place and copies it to the new array; one that is skipped is
    // simply absent from the machine.
    for (nlohmann::json &v : d["variables"]) {
      if (v["name"] == "OemManufactureKey" || v["name"] == "OemManufactureMode") continue;
      if (v["name"] == "Setup") v["set"]["0xED2"] = 1;
      // Replaces the whole seven-byte value, whereas the Setup line above changes one byte and
      // leaves the others.
      if (v["name"] == "SecureBootSetup") v["hex"] = "01010000000000";
      if (v["name"] == "Boot0001") {
        v["load_option"]["description"] = "Unsigned loader";
        v["load_option"]["paths"][0] = "HD(1,GPT,9A1C6E2B-5D47-4F83-B0A9-3E1F2D4C5B6A,0x800,0x7F800)/\\EFI\\os\\unsigned.efi";
      }
      // The unsigned loader comes first, so its refusal has to happen before the boot can reach
      // Boot0002. In the other order the signed loader would be handed off to and the refusal
      // never seen.
      if (v["name"] == "BootOrder") v["u16_list"] = {1, 2};
      variables.push_back(v);
    }
    variables.push_back({{"name", "Boot0002"},
                         {"guid", "global"},
                         {"attributes", "NV|BS|RT"},
                         {"load_option",
                          {{"description", "Signed loader"},
                           {"attributes", "ACTIVE"},
                           {"paths", {"HD(1,GPT,9A1C6E2B-5D47-4F83-B0A9-3E1F2D4C5B6A,0x800,0x7F800)/\\EFI\\os\\loader.efi"}}}}});
    d["variables"] = variables;
    // nlohmann reads a brace list of pairs that start with a string as an object, and other lists
    // as an array, so this is an array of two file objects. The first takes its content from the
    // signed image on the host; the second is built from the description and has no signature.
    d["disks"][0]["gpt"]["partitions"][0]["fat"]["files"] = {
        {{"path", "EFI/os/loader.efi"}, {"file", f.dir + "/signed.efi"}},
        {{"path", "EFI/os/unsigned.efi"}, {"efi_application", "unsigned loader"}}};
    d["platform"]["signature_crypto"] = nlohmann::json::object();
    // These are bare file names; BootOnce gives the parser f.dir, where the three files were
    // written.
    d["platform"]["secure_boot_setup"] = {{"pk", "PK.auth"}, {"kek", "KEK.auth"}, {"db", "db.esl"}};
    f.description = d.dump(2);
    return f;
  }();
  return fixture;
}

// The machine lives only inside BootOnce, so what the checks need is copied out here. An empty
// optional means the variable did not exist when the run ended.
struct Boot {
  emu::RunResult result;
  std::vector<std::string> calls;  // "step N service.Member() RESULT"
  std::vector<std::string> authentications;
  std::optional<emu::Variable> secureBoot, setupMode, pk, kek, db, systemAccess;
};

// Each call makes a new machine, so state passes from one boot to the next only through the
// variable directory `nvram`. The description and the drivers must be in place before Run, and the
// variables are read after it.
Boot BootOnce(DriverForm form, const std::string &nvram) {
  const Fixture &f = MakeFixture();
  emu::MachineConfig cfg;
  cfg.variableDir = nvram;
  emu::Machine m(cfg);
  emu::desc::ApplyMachineDescription(
      emu::desc::ParseMachineDescription(f.description, f.dir + "/machine.json", f.dir), m);
  std::string why;
  // A fatal ASSERT needs a function returning void, so this is an EXPECT and the boot runs on even
  // when the drivers could not be added.
  EXPECT_TRUE(firmware_scenario::AddShippedDrivers(m, form, &why)) << why;
  Boot b;
  b.result = m.Run();
  for (const emu::PlatformCall &c : emu::PlatformCalls(m))
    if (c.service == "secure_boot_setup")
      b.calls.push_back("step " + std::to_string(c.step) + " " + c.service + "." + c.member + "(" + c.arguments +
                        ") " + c.result);
  if (emu::AuthenticationLog *log = emu::FindAuthenticationLog(m))
    for (const emu::AuthenticationRecord &r : log->Records())
      if (r.withBuffer && r.path.find("\\EFI\\os\\") != std::string::npos)
        b.authentications.push_back(r.answer + " " + r.path.substr(r.path.rfind('\\') + 1));
  b.secureBoot = m.GetVariable(u"SecureBoot", gEfiGlobalVariableGuid);
  b.setupMode = m.GetVariable(u"SetupMode", gEfiGlobalVariableGuid);
  b.pk = m.GetVariable(u"PK", gEfiGlobalVariableGuid);
  b.kek = m.GetVariable(u"KEK", gEfiGlobalVariableGuid);
  // "db" lives under the image security database GUID; under the global GUID of the others it
  // would not be found.
  b.db = m.GetVariable(u"db", gEfiImageSecurityDatabaseGuid);
  b.systemAccess = m.GetVariable(u"SystemAccess", gSystemAccessGuid);
  return b;
}

void EnrolmentThenSecureBoot(DriverForm form) {
  const Fixture &f = MakeFixture();
  // One directory per driver form, emptied only here: the first boot must find no keys, even when
  // the other form's test ran before, and the second boot must find what the first one stored.
  const std::string nvram =
      sigfix::FreshDir(f.dir + "/nvram-" + (form == DriverForm::kSharedObjects ? "shared" : "efi"));

  const Boot first = BootOnce(form, nvram);
  ASSERT_EQ(first.result.outcome.kind, emu::OutcomeKind::kReset) << first.result.outcome.detail;
  EXPECT_EQ(first.calls, (std::vector<std::string>{"step 5 secure_boot_setup.Enroll() EFI_SUCCESS",
                                                   "step 5 secure_boot_setup.Finish() EFI_SUCCESS"}));
  constexpr uint32_t kKeyAttributes = 0x27;  // NV, BS, RT, time-based authenticated write
  // Guards the dereferences below, which need a value.
  ASSERT_TRUE(first.pk && first.kek && first.db);
  EXPECT_EQ(first.pk->data, f.pkLists) << "the .auth descriptor is not part of the variable";
  EXPECT_EQ(first.kek->data, f.kekLists);
  EXPECT_EQ(first.db->data, f.dbLists);
  EXPECT_EQ(first.pk->attributes, kKeyAttributes);
  EXPECT_EQ(first.setupMode->data, std::vector<uint8_t>{0}) << "the fourth member ends setup mode";
  EXPECT_EQ(first.secureBoot->data, std::vector<uint8_t>{0}) << "Secure Boot takes effect after the reset";
  // Tests that the variable is absent, not that its value is zero.
  EXPECT_FALSE(first.systemAccess);

  const Boot second = BootOnce(form, nvram);
  // No Finish this time: the sequence ends as soon as Enroll answers that the keys are there.
  EXPECT_EQ(second.calls, std::vector<std::string>{"step 5 secure_boot_setup.Enroll() EFI_ALREADY_STARTED"});
  ASSERT_TRUE(second.secureBoot && second.setupMode);
  EXPECT_EQ(second.secureBoot->data, std::vector<uint8_t>{1});
  EXPECT_EQ(second.setupMode->data, std::vector<uint8_t>{0});
  ASSERT_EQ(second.result.outcome.kind, emu::OutcomeKind::kHandoff) << second.result.outcome.detail;
  EXPECT_NE(emu::DpText(second.result.outcome.handoffPath).find("loader.efi"), std::string::npos)
      << emu::DpText(second.result.outcome.handoffPath);
  // The order is part of the check: it follows BootOrder, first the refusal and then the loader
  // that was started.
  EXPECT_EQ(second.authentications,
            (std::vector<std::string>{"EFI_ACCESS_DENIED unsigned.efi", "EFI_SUCCESS loader.efi"}));
}

TEST(Scenario, SecureBootEnrolment_SharedObjects) { EnrolmentThenSecureBoot(DriverForm::kSharedObjects); }

TEST(Scenario, SecureBootEnrolment_FirmwareImages) {
  const std::string why = firmware_scenario::FirmwareImagesUnavailable();
  // GTEST_SKIP returns from the test body, so the boots below run only when the reason is empty.
  if (!why.empty()) GTEST_SKIP() << why;
  EnrolmentThenSecureBoot(DriverForm::kFirmwareImages);
}

}  // namespace
