// The firmware management instances (GetImageInfo, their own SetImage through the SPI
// controller), the "fmp" capsule body form and the capsule update agent: matching instance,
// result variables, reset, and capsules it cannot read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/bios_guard.h"
#include "emulator/platform/capsules.h"
#include "emulator/platform/firmware_management.h"
#include "emulator/platform/update_agent.h"
#include "uefi/capsule.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

// Follows a firmware update from its JSON description to the flash. Descriptions are parsed into
// capsule bytes, the reader splits those into payloads, and the update agent hands each payload to
// the firmware management instance whose type and index match, which writes the BIOS region
// through the SPI controller. For the agent, boot mode and capsule HOBs have to be in place before
// PublishHobs, and the agent runs on the firmware stack so that its reset comes back as an
// outcome. This GUID stands for an image type other than the BIOS one.
constexpr EFI_GUID kOtherType = {0x1b2c3d4e, 0x5f60, 0x4172, {0x83, 0x94, 0xa5, 0xb6, 0xc7, 0xd8, 0xe9, 0xfa}};

// The capsules the description's section made (the bytes PEI hands over).
std::vector<std::vector<uint8_t>> Capsules(const std::string &json) {
  // The description is only parsed, not applied to a machine; tests that need the capsules in a
  // machine add the HOBs themselves.
  const auto d = ParseMachineDescription(json, "t.json", ".");
  const auto *v = d.Value<std::vector<std::vector<uint8_t>>>("platform.capsules");
  // Returns a copy, so the result does not depend on the local description, and an empty list when
  // the description has no capsules.
  return v != nullptr ? *v : std::vector<std::vector<uint8_t>>{};
}

// Returns the n-th instance in the order of the handle buffer, or null when n is not below the
// count. The buffer belongs to the caller and is freed here; the interface pointer stays valid
// because it belongs to the handle and not to the buffer.
EFI_FIRMWARE_MANAGEMENT_PROTOCOL *Instance(emu::Machine &m, size_t n) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  m.BootServices()->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID *>(&gEfiFirmwareManagementProtocolGuid), nullptr,
                                       &count, &handles);
  void *p = nullptr;
  if (n < count) m.BootServices()->HandleProtocol(handles[n], const_cast<EFI_GUID *>(&gEfiFirmwareManagementProtocolGuid), &p);
  m.BootServices()->FreePool(handles);
  return static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL *>(p);
}

TEST(FirmwareManagement, ImageInfoAndItsOwnSetImageThroughTheController) {
  // The same update runs without and with BIOS Guard, on a fresh machine each time, so that the
  // guard is the only difference between success and refusal.
  for (bool guarded : {false, true}) {
    emu::Machine m;
    emu::SpiFlashConfig f;
    // 64 KiB of flash puts the BIOS region at 0x8000 to 0xFFFF, which is where the offsets below
    // come from.
    f.size = 0x10000;
    emu::SpiFlashModel *flash = emu::AddSpiFlash(m, f);
    if (guarded) emu::AddBiosGuard(m, emu::BiosGuardConfig{});
    emu::FirmwareImageConfig c;
    c.imageType = gBiosImageTypeGuid;
    c.idName = "BIOS";
    c.version = 7;
    emu::AddFirmwareManagement(m, {c});
    EFI_FIRMWARE_MANAGEMENT_PROTOCOL *fmp = Instance(m, 0);
    ASSERT_NE(fmp, nullptr);

    // With a size of zero the first call only reports the space needed; the second passes that
    // size back and gets the descriptor.
    UINTN size = 0;
    UINT32 version = 0, package = 0;
    UINT8 count = 0;
    UINTN descriptorSize = 0;
    CHAR16 *name = nullptr;
    ASSERT_EQ(fmp->GetImageInfo(fmp, &size, nullptr, &version, &count, &descriptorSize, &package, &name),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR));
    EFI_FIRMWARE_IMAGE_DESCRIPTOR d{};
    ASSERT_EQ(fmp->GetImageInfo(fmp, &size, &d, &version, &count, &descriptorSize, &package, &name), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&d.ImageTypeId, &gBiosImageTypeGuid, 16), 0);
    EXPECT_EQ(d.ImageIndex, 1);
    EXPECT_EQ(d.Version, 7u);
    EXPECT_EQ(d.Size, 0x8000u);  // the BIOS region: the upper half
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(d.ImageIdName)), u"BIOS");
    EXPECT_EQ(count, 1);
    ASSERT_NE(name, nullptr);
    // The package name is allocated from pool for the caller, who has to free it.
    m.BootServices()->FreePool(name);

    // 0x1100 bytes are one 4 KiB block plus 0x100 bytes, so the update has to erase two blocks and
    // fill the second only up to 0x90FF.
    std::vector<uint8_t> image(0x1100, 0x5A);
    CHAR16 *reason = nullptr;
    // The instance has a single image with index 1, so index 2 is refused.
    EXPECT_EQ(fmp->SetImage(fmp, 2, image.data(), image.size(), nullptr, nullptr, &reason), EFI_INVALID_PARAMETER);
    // 0x9000 is larger than the 0x8000-byte region and also larger than the vector behind the
    // pointer, so the size must be rejected before any image byte is read.
    EXPECT_EQ(fmp->SetImage(fmp, 1, image.data(), 0x9000, nullptr, nullptr, &reason), EFI_INVALID_PARAMETER);
    // A refused call may leave an allocated reason. It is freed and reset to null so that the
    // checks below see only what the last call produced.
    if (reason != nullptr) m.BootServices()->FreePool(reason), reason = nullptr;
    const EFI_STATUS s = fmp->SetImage(fmp, 1, image.data(), image.size(), nullptr, nullptr, &reason);
    if (!guarded) {
      EXPECT_EQ(s, EFI_SUCCESS);
      EXPECT_EQ(flash->flash[0x8000], 0x5A);
      EXPECT_EQ(flash->flash[0x8000 + 0x10FF], 0x5A);
      EXPECT_EQ(flash->flash[0x8000 + 0x1100], 0xFF);  // the rest of the second block erased
      EXPECT_EQ(reason, nullptr);
    } else {
      EXPECT_EQ(s, EFI_ABORTED);  // BIOS Guard owns the region: the first erase is refused
      // Refusing the first erase must leave the whole flash as it was, with no partly updated
      // block.
      EXPECT_EQ(flash->flash, flash->initial);
      ASSERT_NE(reason, nullptr);
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(reason)), u"the flash refused an erase");
      EXPECT_EQ(flash->cycles.back().result, "access-error");
      m.BootServices()->FreePool(reason);
    }
  }
}

TEST(FmpCapsules, TheDescriptionFormAndTheReader) {
  const auto capsules = Capsules(R"J({"platform": {"capsules": [
      {"fmp": {"payloads": [{"image_type": "bios-image", "index": 1, "hex": "01 02 03"},
                            {"image_type": "1B2C3D4E-5F60-4172-8394-A5B6C7D8E9FA", "index": 2, "text": "xy",
                             "vendor_code": {"hex": "ee"}}]}}]}})J");
  ASSERT_EQ(capsules.size(), 1u);
  emu::FmpCapsule fmp;
  ASSERT_EQ(emu::ReadFmpCapsule(capsules[0].data(), capsules[0].size(), fmp), "");
  ASSERT_EQ(fmp.payloads.size(), 2u);
  EXPECT_EQ(std::memcmp(&fmp.payloads[0].imageType, &gBiosImageTypeGuid, 16), 0);
  EXPECT_EQ(fmp.payloads[0].imageBytes, 3u);
  EXPECT_EQ(fmp.payloads[0].image[2], 3);
  EXPECT_EQ(fmp.payloads[1].imageIndex, 2);
  EXPECT_EQ(fmp.payloads[1].vendorCodeBytes, 1u);
  EXPECT_EQ(fmp.payloads[1].vendorCode[0], 0xEE);

  // Capsules the reader refuses, without reading outside them.
  const std::vector<uint8_t> &good = capsules[0];
  // Returns a copy of the good capsule with some bytes overwritten at an offset, so each case
  // breaks one thing. The patch has to fit inside the capsule, as the copy does not grow.
  auto with = [&](size_t at, std::vector<uint8_t> bytes) {
    std::vector<uint8_t> c = good;
    std::copy(bytes.begin(), bytes.end(), c.begin() + at);
    return c;
  };
  // The capsule header takes 28 bytes, with the image size at offset 24. The body starts with an
  // 8-byte header and two 8-byte item offsets, so the first payload begins at body + 24. Writing
  // 0x08 at body + 8 changes the first offset from 24 to 8, which points into the offset list
  // itself.
  const size_t body = sizeof(EFI_CAPSULE_HEADER);
  struct Case {
    const char *what;
    std::vector<uint8_t> capsule;
    const char *problem;
  } cases[] = {
      {"cut", {good.begin(), good.begin() + 20}, "shorter"},
      {"image size past the bytes", with(24, {0xFF, 0xFF, 0, 0}), "header sizes"},
      {"version 2", with(body, {2}), "version 2"},
      {"no items", with(body + 4, {0, 0, 0, 0}), "no drivers"},
      {"offset list past it", with(body + 6, {0xFF, 0xFF}), "offset list"},
      {"offset inside the list", with(body + 8, {0x08}), "outside"},
      {"payload header version 9", with(body + 24, {9}), "version 9"},
      {"image past its item", with(body + 24 + 28, {0xFF, 0xFF}), "runs past"},
  };
  for (const Case &c : cases) {
    std::string problem = emu::ReadFmpCapsule(c.capsule.data(), c.capsule.size(), fmp);
    // Looks for a fragment of the message, so the wording around it can change without breaking
    // the test.
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
  }

  // Pairs a description that must be refused with the JSON path the error should point to: an
  // empty payload list, a payload without an image type, one with a size member, and a capsule
  // with two body forms.
  struct Bad {
    const char *json, *path;
  } bad[] = {
      {R"J({"platform": {"capsules": [{"fmp": {"payloads": []}}]}})J", "$.platform.capsules[0].fmp.payloads"},
      {R"J({"platform": {"capsules": [{"fmp": {"payloads": [{"index": 1, "hex": "00"}]}}]}})J",
       "$.platform.capsules[0].fmp.payloads[0]"},
      {R"J({"platform": {"capsules": [{"fmp": {"payloads": [{"image_type": "bios-image", "hex": "00", "size": 2}]}}]}})J",
       "$.platform.capsules[0].fmp.payloads[0]"},
      {R"J({"platform": {"capsules": [{"fmp": {"payloads": [{"image_type": "bios-image", "hex": "00"}]}, "hex": "00"}]}})J",
       "$.platform.capsules[0].fmp"},
  };
  for (const Bad &b : bad) {
    try {
      ParseMachineDescription(b.json, "t.json", ".");
      // Reached only if parsing did not throw; it records the failure and lets the remaining
      // descriptions run.
      ADD_FAILURE() << "accepted: " << b.json;
    } catch (const DescriptionError &e) {
      // rfind with position 0 tests for a prefix, so the reported path may point deeper than the
      // expected one.
      EXPECT_EQ(e.path.rfind(b.path, 0), 0u) << b.json << "\n  " << e.what();
    }
  }
}

// The agent over two instances, the first of another type: the payload goes to the matching one,
// its result is kept, and the machine resets.
TEST(UpdateAgent, SetImageOfTheMatchingInstanceResultVariablesAndReset) {
  emu::Machine m;
  emu::SpiFlashConfig f;
  f.size = 0x10000;
  emu::SpiFlashModel *flash = emu::AddSpiFlash(m, f);
  emu::FirmwareImageConfig other, bios;
  // The non-matching instance is registered first, so an agent that simply took the first instance
  // would fail the call counts below.
  other.imageType = kOtherType;
  other.idName = "EC";
  bios.imageType = gBiosImageTypeGuid;
  bios.idName = "BIOS";
  const auto instances = emu::AddFirmwareManagement(m, {other, bios});
  m.Hobs().SetBootMode(BOOT_ON_FLASH_UPDATE);
  // The first payload leaves its index out and is later reported with index 1. The second capsule
  // holds only 8 bytes of body, whose first four, 00 01 00 00, read little-endian as version
  // 0x100, or 256.
  const auto capsules = Capsules(R"J({"platform": {"capsules": [
      {"fmp": {"payloads": [{"image_type": "bios-image", "hex": "a1 a2 a3 a4"},
                            {"image_type": "bios-image", "index": 3, "hex": "00"}]}},
      {"guid": "fmp-capsule", "hex": "0001000000000000"}]}})J");
  for (const auto &c : capsules) emu::AddCapsuleHob(m, c);
  m.PublishHobs();
  const emu::Outcome o = m.RunOnFirmwareStack([&] { emu::RunUpdateAgent(m); });
  EXPECT_EQ(o.kind, emu::OutcomeKind::kReset);
  EXPECT_EQ(o.resetType, EfiResetCold);

  const emu::UpdateAgentModel &a = emu::UpdateAgent(m);
  // Only payloads that were read count as updates, including the one no instance takes; the
  // unreadable capsule appears under problems instead.
  ASSERT_EQ(a.updates.size(), 2u);
  EXPECT_EQ(a.updates[0].instance, "BIOS");
  EXPECT_EQ(a.updates[0].status, EFI_SUCCESS);
  EXPECT_EQ(a.updates[0].resultVariable, "Capsule0000");
  EXPECT_FALSE(a.updates[0].progress.empty());
  EXPECT_EQ(a.updates[1].status, EFI_NOT_FOUND);  // no instance has index 3
  EXPECT_EQ(instances[0]->ownSetImageCalls, 0u);
  EXPECT_EQ(instances[1]->ownSetImageCalls, 1u);
  // The fourth payload byte, 0xA4, belongs at region start 0x8000 plus 3.
  EXPECT_EQ(flash->flash[0x8003], 0xA4);
  ASSERT_EQ(a.problems.size(), 1u);  // the header-only capsule: version 0x100
  EXPECT_NE(a.problems[0].find("version 256"), std::string::npos);

  // Capsule0000, 0001 for the payloads, 0002 for the capsule it could not read.
  const auto result = m.GetVariable(u"Capsule0000", gEfiCapsuleReportGuid);
  ASSERT_TRUE(result.has_value());
  EFI_CAPSULE_RESULT_VARIABLE_HEADER h;
  // The variable is a plain byte vector, so the header is copied out rather than accessed through
  // a cast pointer. The FMP part follows directly after it.
  std::memcpy(&h, result->data.data(), sizeof h);
  EXPECT_EQ(h.VariableTotalSize, result->data.size());
  EXPECT_EQ(h.CapsuleStatus, EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&h.CapsuleGuid, &gEfiFirmwareManagementCapsuleIdGuid, 16), 0);
  EFI_CAPSULE_RESULT_VARIABLE_FMP fmp;
  std::memcpy(&fmp, result->data.data() + sizeof h, sizeof fmp);
  EXPECT_EQ(fmp.UpdateImageIndex, 1);
  EXPECT_EQ(std::memcmp(&fmp.UpdateImageTypeId, &gBiosImageTypeGuid, 16), 0);
  // An unreadable capsule still gets a result variable, so its failure can be found after the
  // reset.
  std::memcpy(&h, m.GetVariable(u"Capsule0002", gEfiCapsuleReportGuid)->data.data(), sizeof h);
  EXPECT_EQ(h.CapsuleStatus, EFI_INVALID_PARAMETER);
  const auto last = m.GetVariable(u"CapsuleLast", gEfiCapsuleReportGuid);
  ASSERT_TRUE(last.has_value());
  // Exactly 11 characters are read, 7 for "Capsule" and 4 hex digits, so the check does not rely
  // on a terminator in the variable.
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(last->data.data()), 11), u"Capsule0002");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(m.GetVariable(u"CapsuleMax", gEfiCapsuleReportGuid)->data.data()), 11),
            u"Capsule001F");
}

TEST(UpdateAgent, OnlyInFlashUpdateAndRecoveryModes) {
  emu::Machine m;
  // In a normal boot the agent must leave the capsule alone: no reset, no record and no variable.
  // An agent that ran would have recorded the payload even though no instance is registered here,
  // as the previous test shows for an index nobody has.
  m.Hobs().SetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  for (const auto &c : Capsules(R"J({"platform": {"capsules": [
      {"fmp": {"payloads": [{"image_type": "bios-image", "hex": "a1"}]}}]}})J"))
    emu::AddCapsuleHob(m, c);
  m.PublishHobs();
  EXPECT_EQ(m.RunOnFirmwareStack([&] { emu::RunUpdateAgent(m); }).kind, emu::OutcomeKind::kNone);
  EXPECT_TRUE(emu::UpdateAgent(m).updates.empty());
  EXPECT_FALSE(m.GetVariable(u"CapsuleLast", gEfiCapsuleReportGuid).has_value());
}

}  // namespace
