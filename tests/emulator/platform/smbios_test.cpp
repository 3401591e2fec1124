// The SMBIOS table model: dumps read and written in the form dmidecode uses, and the protocol's
// string and handle rules.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulator/machine.h"
#include "emulator/platform/smbios.h"

namespace {

// Builds the table by value, so a call made later for comparison gives the same bytes and shares
// nothing with the machine under test. The three structures have types 0, 1 and 127 and handles 0,
// 1 and 2, which the walk and the handle checks below count on.
emu::SmbiosTable Table() {
  emu::SmbiosTable t;
  t.major = 3;
  t.minor = 2;
  const std::vector<uint8_t> bios = {0x01, 0x02, 0x00, 0xF0, 0x03, 0xFF, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF};
  t.structures.push_back(emu::MakeSmbiosStructure(0, 0, bios, {"Vendor", "1.0", "01/01/2024"}));
  t.structures.push_back(emu::MakeSmbiosStructure(1, 1, std::vector<uint8_t>(23, 0), {}));
  t.structures.push_back(emu::MakeSmbiosStructure(127, 2, {}, {}));
  return t;
}

TEST(SmbiosDump, RoundTripsAndChecksItsInput) {
  const std::vector<uint8_t> dump = emu::SmbiosDump(Table());
  emu::SmbiosTable back;
  std::string error;
  ASSERT_TRUE(emu::ParseSmbiosDump(dump, &back, &error)) << error;
  EXPECT_EQ(back.major, 3);
  EXPECT_EQ(back.minor, 2);
  ASSERT_EQ(back.structures.size(), 3u);
  EXPECT_EQ(back.structures[0].bytes, Table().structures[0].bytes);
  EXPECT_EQ(back.structures[1].bytes.size(), 4u + 23 + 2) << "a structure without strings ends in two NUL bytes";

  // Each fault on a good dump, with the entry point checksum made right again where the fault
  // is not the checksum itself.
  struct Case {
    const char *what;
    // The anchor spoiler also breaks the checksum sum, so its expected reason means that the
    // anchor is examined first. The unterminated strings lie in the table behind the entry point,
    // outside the summed bytes, and need no new checksum.
    std::function<void(std::vector<uint8_t> &)> spoil;
    bool fixChecksum;
    const char *reason;
  } cases[] = {
      {"anchor", [](std::vector<uint8_t> &d) { d[0] = 'X'; }, false, "anchor"},
      {"checksum", [](std::vector<uint8_t> &d) { d[9] ^= 1; }, false, "checksum"},
      {"table length past the file", [](std::vector<uint8_t> &d) { d[12] = 0xF0; }, true, "outside the file"},
      {"unterminated strings", [](std::vector<uint8_t> &d) { d.back() = 'x', d[d.size() - 2] = 'x'; }, false,
       "unterminated strings"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = dump;
    c.spoil(bad);
    if (c.fixChecksum) {
      // The checksum byte takes part in the sum, so it is zeroed first. The 0x18 entry point bytes
      // must then add up to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of 0 wraps from
      // 0x100 back to 0.
      bad[5] = 0;
      uint8_t sum = 0;
      for (size_t i = 0; i < 0x18; i++) sum = static_cast<uint8_t>(sum + bad[i]);
      bad[5] = static_cast<uint8_t>(0x100 - sum);
    }
    error.clear();
    EXPECT_FALSE(emu::ParseSmbiosDump(bad, &back, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

TEST(SmbiosProtocol, WalkAndStringRules) {
  emu::Machine m;
  emu::SmbiosModel *s = emu::AddSmbios(m, Table());
  EFI_SMBIOS_PROTOCOL *p = &s->protocol;

  std::vector<uint8_t> types;
  // The reserved handle asks for the first structure, and each call moves the handle on. When the
  // walk runs out, the handle is back at the reserved value, so the same variable could start
  // another walk.
  EFI_SMBIOS_HANDLE h = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  while (p->GetNext(p, &h, nullptr, &record, nullptr) == EFI_SUCCESS) types.push_back(record->Type);
  EXPECT_EQ(types, (std::vector<uint8_t>{0, 1, 127}));
  EXPECT_EQ(h, SMBIOS_HANDLE_PI_RESERVED);
  EFI_SMBIOS_TYPE one = 1;
  h = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(p->GetNext(p, &h, &one, &record, nullptr), EFI_SUCCESS);
  EXPECT_EQ(h, 1);

  // The first row is the one that changes the table. The others cover string number 0, a number
  // above the three strings present, a structure without strings, an unknown handle and a text of
  // 65 characters.
  struct Case {
    EFI_SMBIOS_HANDLE handle;
    EFI_SMBIOS_STRING_NUMBER number;
    std::string text;
    EFI_STATUS status;
  } cases[] = {
      {0, 2, "QZTMRK42.0032.2024.0411.1139", EFI_SUCCESS},
      {0, 0, "x", EFI_NOT_FOUND},
      {0, 4, "x", EFI_NOT_FOUND},
      {1, 1, "x", EFI_NOT_FOUND},
      {7, 1, "x", EFI_INVALID_PARAMETER},
      {0, 1, std::string(65, 'x'), EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    EFI_SMBIOS_HANDLE handle = c.handle;
    EFI_SMBIOS_STRING_NUMBER number = c.number;
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back(0);
    EXPECT_EQ(p->UpdateString(p, &handle, &number, text.data()), c.status) << c.handle << " " << c.number;
  }
  ASSERT_EQ(s->changes.size(), 1u);
  EXPECT_EQ(s->changes[0].before, "1.0");
  const std::vector<uint8_t> &bios = s->structures.front().bytes;
  // Byte 1 of a structure is the length of its formatted area, so the strings begin there. They
  // are copied out before the Remove and Add calls below alter the table.
  const std::string strings(bios.begin() + bios[1], bios.end());
  // The literal is split because \0 followed by 01 would be read as one octal escape. The explicit
  // length 48 keeps the embedded NULs: 7 + 29 + 11 bytes and the closing NUL.
  EXPECT_EQ(strings, std::string("Vendor\0QZTMRK42.0032.2024.0411.1139\0" "01/01/2024\0\0", 48));

  EXPECT_EQ(p->Remove(p, 9), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->Remove(p, 1), EFI_SUCCESS);
  // The reserved handle asks Add to choose one. Handle 1 was freed just above while 0 and 2 are in
  // use, so 1 comes back; asking for 0 by name fails.
  EFI_SMBIOS_HANDLE added = SMBIOS_HANDLE_PI_RESERVED;
  emu::SmbiosStructure extra = emu::MakeSmbiosStructure(11, 0, {1}, {"note"});
  ASSERT_EQ(p->Add(p, nullptr, &added, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(extra.bytes.data())), EFI_SUCCESS);
  EXPECT_EQ(added, 1) << "the first free handle";
  EFI_SMBIOS_HANDLE taken = 0;
  EXPECT_EQ(p->Add(p, nullptr, &taken, reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(extra.bytes.data())),
            EFI_ALREADY_STARTED);
}

}  // namespace
