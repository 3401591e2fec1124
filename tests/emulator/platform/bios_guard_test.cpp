// The BIOS Guard model: its MSRs, its memory and protocol, the protected flash,
// the trigger port and its description; the SMM handler's package checks and the module's
// block runs with packages signed by openssl; the SMM communication rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulator/platform/dxe_lockdown.h"
#include "emulator/platform/smm.h"
#include "emulator/platform/smm_communication.h"
#include "support/bios_guard_packages.h"
#include "support/signing_fixtures.h"

#include "emulator/description/machine_description.h"
#include "emulator/machine.h"
#include "emulator/pci/spi_flash.h"
#include "emulator/platform/bios_guard.h"

namespace {

using emu::desc::ApplyMachineDescription;
using emu::desc::DescriptionError;
using emu::desc::ParseMachineDescription;

// Describes machines in JSON or builds them in code, and checks which flash updates BIOS Guard
// lets through. A package travels in chunks through the SMM communication buffer to the handler,
// which then checks the whole; its blocks are copied one at a time into the guard's memory, where
// a port write makes the module verify and run them. Guarded holds the machine and does these two
// steps in Send and Run. The handler keeps the chunks between calls, so they must follow one
// another and the check comes last.
TEST(BiosGuard, OnOffAndAbsent) {
  void *p = nullptr;
  {
    emu::Machine m;
    ApplyMachineDescription(
        ParseMachineDescription(
            R"J({"spi_flash": {}, "msrs": [{"index": "0xCE", "value": "0x1800"}],
      "bios_guard": {"memory": 8, "trigger_port": "0x880"}})J",
            "t.json", "."),
        m);
    // 0x1800 with bit 35 set reads as 0x800001800; the description's own bits survive.
    EXPECT_EQ(m.Hw().Msr(0xCE),
              0x1800ull |
                  (1ull << 35)); // its bit ORed into the described value
    EXPECT_EQ(m.Hw().Msr(0x110), 2u);
    EXPECT_TRUE(emu::FindSpiFlash(m)->biosWriteProtected);
    ASSERT_EQ(
        m.BootServices()->LocateProtocol(
            const_cast<EFI_GUID *>(&gBiosGuardInfoProtocolGuid), nullptr, &p),
        EFI_SUCCESS);
    const BIOS_GUARD_INFO *info =
        static_cast<BIOS_GUARD_INFO_PROTOCOL *>(p)->Info;
    // A size of 11 bytes means the struct has an alignment of 1. The gtest macros bind their
    // arguments by reference, which a packed field does not allow, so the fields are copied first.
    const uint64_t base = info->MemoryBase;
    const unsigned size = info->MemorySizeMiB, port = info->TriggerPort;
    EXPECT_NE(base, 0u);
    EXPECT_LT(base + (8ull << 20), 1ull << 32);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(port, 0x880u);
    static_assert(sizeof(BIOS_GUARD_INFO) == 11);
    m.Hw().IoWrite(0x880, 1, 0);
    ASSERT_EQ(emu::FindBiosGuard(m)->triggers.size(), 1u);
  }

  {
    // Offered but off: MSR 0x110 exists with bit 1 clear; no protocol, the
    // flash writable.
    emu::Machine off;
    ApplyMachineDescription(
        ParseMachineDescription(
            R"J({"spi_flash": {}, "bios_guard": {"enabled": false}})J",
            "t.json", "."),
        off);
    // 0 here is a readable register; a machine that does not offer the feature has no value at
    // all, which has_value() tells apart below.
    EXPECT_EQ(off.Hw().Msr(0x110), 0u);
    EXPECT_FALSE(emu::FindSpiFlash(off)->biosWriteProtected);
    EXPECT_EQ(
        off.BootServices()->LocateProtocol(
            const_cast<EFI_GUID *>(&gBiosGuardInfoProtocolGuid), nullptr, &p),
        EFI_NOT_FOUND);
  }

  // Not offered: no MSR 0x110 at all.
  emu::Machine none;
  ApplyMachineDescription(
      ParseMachineDescription(R"J({"bios_guard": {"supported": false}})J",
                              "t.json", "."),
      none);
  EXPECT_FALSE(none.Hw().Msr(0x110).has_value());
  EXPECT_EQ(none.Hw().Msr(0xCE), emu::kPlatformInfoDefault);
}

TEST(BiosGuard, MalformedDescriptions) {
  // path must match exactly, while reason only has to occur in the message, so the wording around
  // it may change.
  struct Case {
    const char *json, *path, *reason;
  } cases[] = {
      {R"J({"bios_guard": {"supported": false, "enabled": true}})J",
       "$.bios_guard.enabled", "offers"},
      {R"J({"bios_guard": {"memory": 256}})J", "$.bios_guard.memory", ""},
      {R"J({"bios_guard": {"trigger_port": "0xB3"}})J",
       "$.bios_guard.trigger_port", "SMI data"},
      {R"J({"bios_guard": {"key": "x"}})J", "$.bios_guard.key", "PEM"},
      {R"J({"bios_guard": {"key_file": "/nonexistent/key.pem"}})J", "$.bios_guard.key_file", ""},
      {R"J({"bios_guard": {"platform_id": "a platform name too long"}})J", "$.bios_guard.platform_id", "16"},
  };
  for (const Case &c : cases) {
    try {
      ParseMachineDescription(c.json, "t.json", ".");
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const DescriptionError &e) {
      EXPECT_EQ(e.path, c.path) << c.json << "\n  " << e.what();
      EXPECT_NE(e.reason.find(c.reason), std::string::npos)
          << c.json << "\n  " << e.what();
    }
  }
}


// ---- Handler and module ----------------------------------------------------------------------

constexpr uint32_t kBiosBase = 0x80000;  // BIOS region of the 1 MiB part: its upper half

// Joins a 1 MiB flash, the guard and SMM communication in one machine. msg is what it has to
// release itself: pool memory taken in the constructor and given back in the destructor, whose
// body runs while m is still alive.
struct Guarded {
  emu::Machine m;
  emu::SpiFlashModel *flash = nullptr;
  emu::BiosGuardModel *guard = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL *comm = nullptr;
  BIOS_GUARD_SMM_MESSAGE *msg = nullptr;

  explicit Guarded(const std::string &keyPem, uint32_t memoryMiB = 1, uint16_t port = 0x880) {
    emu::SpiFlashConfig f;
    f.size = 1u << 20;
    flash = emu::AddSpiFlash(m, f);
    emu::BiosGuardConfig g;
    g.memoryMiB = memoryMiB;
    g.keyPem = keyPem;
    g.triggerPort = port;
    guard = emu::AddBiosGuard(m, g);
    emu::AddSmmCommunication(m);
    void *p = nullptr;
    EXPECT_EQ(m.BootServices()->LocateProtocol(const_cast<EFI_GUID *>(&gEfiSmmCommunicationProtocolGuid), nullptr, &p),
              EFI_SUCCESS);
    comm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(p);
    // Runtime services data, because after ready-to-lock a message in boot services data is
    // refused.
    m.BootServices()->AllocatePool(EfiRuntimeServicesData, sizeof(BIOS_GUARD_SMM_MESSAGE), &p);
    msg = static_cast<BIOS_GUARD_SMM_MESSAGE *>(p);
  }
  ~Guarded() { m.BootServices()->FreePool(msg); }

  // Sets the header and arguments afresh for each call, since tests change them in between.
  // EFI_SUCCESS from Communicate only says the message was delivered; the handler's verdict is in
  // Status, preset to the unanswered value so that a message nobody took shows. Function 1 hands
  // over a chunk, 0 asks for the check.
  uint64_t Call(uint64_t function, uint64_t address, uint64_t offset, uint64_t bytes) {
    msg->HeaderGuid = gBiosGuardSmmCommGuid;
    msg->MessageLength = BIOS_GUARD_SMM_MESSAGE_LENGTH;
    msg->Function = function;
    msg->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
    msg->DataAddress = address;
    msg->Offset = offset;
    msg->ChunkSize = bytes;
    UINTN size = sizeof *msg;
    EXPECT_EQ(comm->Communicate(comm, msg, &size), EFI_SUCCESS);
    return msg->Status;
  }
  // As the firmware sends a package: 64 KiB chunks, then the check of the whole.
  uint64_t Send(const std::vector<uint8_t> &package) {
    // A 0x11000-byte package goes as 0x10000 bytes at offset 0 and 0x1000 at offset 0x10000. The
    // first chunk refused ends the transfer and its status is returned.
    for (size_t at = 0; at < package.size(); at += BIOS_GUARD_SMM_CHUNK_MAX) {
      const size_t n = std::min<size_t>(BIOS_GUARD_SMM_CHUNK_MAX, package.size() - at);
      std::memcpy(msg->Data, package.data() + at, n);
      if (uint64_t s = Call(1, reinterpret_cast<uint64_t>(msg->Data), at, n); s != 0) return s;
    }
    // For the check, Offset carries the total length and the chunk size is 0.
    return Call(0, reinterpret_cast<uint64_t>(package.data()), package.size(), 0);
  }
  uint8_t *UpdateBuffer() { return reinterpret_cast<uint8_t *>(guard->info.MemoryBase); }
  // The certificate buffer starts 0x28000 bytes before the end of the guard memory; with 1 MiB
  // that is offset 0xD8000, and the block body has to fit below it.
  uint8_t *CertificateBuffer() { return UpdateBuffer() + (uint64_t(guard->info.MemorySizeMiB) << 20) - 0x28000; }
  // As the firmware runs a block: copy it into the buffers, trigger; the result both buffers got.
  std::pair<uint32_t, uint32_t> Run(const std::vector<uint8_t> &block) {
    // The certificate is the tail of a signed block, so block must be at least that long or the
    // subtraction wraps around.
    const size_t body = block.size() - emu::kBiosGuardCertificateBytes;
    std::memcpy(UpdateBuffer(), block.data(), body);
    std::memcpy(CertificateBuffer(), block.data() + body, emu::kBiosGuardCertificateBytes);
    m.Hw().IoWrite(guard->config.triggerPort, 1, 0);
    uint32_t a, b;
    // The module overwrites the first four bytes of each buffer with its result, so both have to
    // be loaded again before the next run.
    std::memcpy(&a, UpdateBuffer(), 4);
    std::memcpy(&b, CertificateBuffer(), 4);
    return {a, b};
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // Seed 1 gives 1, 8, 15 and so on modulo 256; as 7 is odd, 256 bytes in a row hold each value
  // once.
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed + i * 7);
  return v;
}

std::string Dir() { return std::string(TEST_WORK_DIR) + "/bios_guard"; }

TEST(BiosGuardHandler, ValidatesPackagesAndTheModuleRunsTheirBlocks) {
  const bgpkg::Signer &signer = bgpkg::MakeSigner(Dir());
  const std::vector<uint8_t> data = Pattern(0x3000, 1);
  const bgpkg::Package pkg = bgpkg::RewritePackage(kBiosBase, data, 2);
  const std::vector<uint8_t> bytes = bgpkg::BuildPackage(pkg, signer, Dir());
  Guarded g(signer.publicPem);
  EXPECT_EQ(g.Send(bytes), 0u);
  ASSERT_EQ(g.guard->messages.size(), 2u);  // one chunk, then the check

  // The controller refuses the BIOS region; the module writes it, block by block.
  const size_t header = bgpkg::PackageHeader(pkg).size();
  // The block is signed again only to learn its length, which tells where the second block starts
  // in the package.
  const size_t first = bgpkg::SignedBlock(pkg.blocks[0], 0, signer, Dir()).size();
  EXPECT_EQ(g.Run({bytes.begin() + header, bytes.begin() + header + first}), std::make_pair(0u, 0u));
  EXPECT_EQ(g.Run({bytes.begin() + header + first, bytes.end()}), std::make_pair(0u, 0u));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), g.flash->flash.begin() + kBiosBase));
  EXPECT_EQ(g.flash->flash[kBiosBase + 0x3000], 0xFF);
  ASSERT_EQ(g.guard->runs.size(), 2u);
  EXPECT_EQ(g.guard->runs[0].erased, 0x2000u);
  EXPECT_EQ(g.guard->runs[1].written, 0x1000u);
  EXPECT_EQ(g.flash->writes.back().by, "bios_guard");

  // With the SMI command port as trigger the module runs as the handler of software SMI 0.
  {
    Guarded smi(signer.publicPem, 1, 0xB2);
    EXPECT_EQ(smi.Run({bytes.begin() + header, bytes.begin() + header + first}), std::make_pair(0u, 0u));
    ASSERT_EQ(emu::Smis(smi.m).size(), 1u);
    EXPECT_EQ(emu::Smis(smi.m)[0].handler, "bios_guard");
    EXPECT_EQ(smi.flash->flash[kBiosBase], data[0]);
  }

  // A package over 64 KiB arrives in order, in several chunks.
  const std::vector<uint8_t> big = bgpkg::BuildPackage(bgpkg::RewritePackage(kBiosBase, Pattern(0x11000, 3), 1), signer, Dir());
  EXPECT_EQ(g.Send(big), 0u);
}

TEST(BiosGuardHandler, RefusesPackagesAndMessages) {
  const bgpkg::Signer &signer = bgpkg::MakeSigner(Dir());
  const bgpkg::Signer &other = bgpkg::MakeSigner(Dir(), "other");
  const bgpkg::Package pkg = bgpkg::RewritePackage(kBiosBase, Pattern(0x1000, 5), 1);
  const std::vector<uint8_t> good = bgpkg::BuildPackage(pkg, signer, Dir());
  const size_t header = bgpkg::PackageHeader(pkg).size();

  std::vector<uint8_t> tampered = good;
  tampered[header + 48 + 32 + 10] ^= 1;  // a data byte
  // foreign, outside and misnamed are altered before they are signed with the right key, so the
  // signature holds and the check meant for them is the one that refuses.
  bgpkg::Package foreign = pkg;
  foreign.blocks[0].platformId = "ELSEWHERE";
  // 0xFF000 + 0x2000 = 0x101000, one 4 KiB page past the 1 MiB part.
  bgpkg::Package outside = bgpkg::RewritePackage(0xFF000, Pattern(0x2000, 5), 1);
  bgpkg::Package misnamed = pkg;
  misnamed.regions[0].blocks = 2;
  std::vector<uint8_t> shortened(good.begin(), good.end() - 1);
  std::vector<uint8_t> noCrLf = good;
  // Replacing CR with a space keeps the length and the offsets, so only the line endings are
  // wrong.
  for (size_t i = 54; i < header; i++)
    if (noCrLf[i] == '\r') noCrLf[i] = ' ';

  struct Case {
    const char *what;
    std::vector<uint8_t> package;
    uint64_t status;
    const char *reason;
  } cases[] = {
      {"a tampered data byte", tampered, EFI_SECURITY_VIOLATION, "signature"},
      {"signed with another key", bgpkg::BuildPackage(pkg, other, Dir()), EFI_SECURITY_VIOLATION, "key"},
      {"another platform", bgpkg::BuildPackage(foreign, signer, Dir()), EFI_INCOMPATIBLE_VERSION, "platform"},
      {"a write past the part", bgpkg::BuildPackage(outside, signer, Dir()), EFI_INVALID_PARAMETER, "outside the part"},
      {"more blocks named than held", bgpkg::BuildPackage(misnamed, signer, Dir()), EFI_INVALID_PARAMETER, "name 2"},
      {"cut short", shortened, EFI_INVALID_PARAMETER, "runs past"},
      {"no CR LF", noCrLf, EFI_INVALID_PARAMETER, "CR LF"},
      {"too short for a header", {good.begin(), good.begin() + 20}, EFI_INVALID_PARAMETER, "shorter"},
  };
  // One guard serves all rows: a chunk at offset 0 starts a new package, so a refused one does not
  // disturb the next.
  Guarded g(signer.publicPem);
  for (const Case &c : cases) {
    EXPECT_EQ(g.Send(c.package), c.status) << c.what;
    EXPECT_NE(g.guard->messages.back().reason.find(c.reason), std::string::npos)
        << c.what << ": " << g.guard->messages.back().reason;
  }

  // Without a key nothing validates.
  {
    Guarded keyless("");
    EXPECT_EQ(keyless.Send(good), EFI_SECURITY_VIOLATION);
  }

  // Messages: the package is what the chunks brought, never what function 0 points at.
  const uint64_t data = reinterpret_cast<uint64_t>(g.msg->Data);
  // The chunks collected so far do not add up to good.size(), so the check fails although the
  // address points at a valid package.
  EXPECT_EQ(g.Call(0, reinterpret_cast<uint64_t>(good.data()), good.size(), 0), EFI_BAD_BUFFER_SIZE);
  std::memcpy(g.msg->Data, good.data(), 100);
  EXPECT_EQ(g.Call(1, data, 0, 100), 0u);
  EXPECT_EQ(g.Call(1, data, 200, 100), EFI_INVALID_PARAMETER);  // not where the last one ended
  EXPECT_EQ(g.Call(1, reinterpret_cast<uint64_t>(good.data()), 0, 100), EFI_BAD_BUFFER_SIZE);  // outside the buffer
  EXPECT_EQ(g.Call(1, data + 8, 0, BIOS_GUARD_SMM_CHUNK_MAX), EFI_BAD_BUFFER_SIZE);  // runs past it
  EXPECT_EQ(g.Call(7, data, 0, 0), EFI_UNSUPPORTED);
  // Eight bytes end before Status, so the handler has nowhere to answer and the refusal shows only
  // in the model's own record. size still covers the whole buffer, so Communicate itself succeeds.
  g.msg->MessageLength = 8;
  UINTN size = sizeof *g.msg;
  g.msg->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
  EXPECT_EQ(g.comm->Communicate(g.comm, g.msg, &size), EFI_SUCCESS);
  EXPECT_EQ(g.msg->Status, BIOS_GUARD_SMM_STATUS_UNANSWERED);  // its status field lies past the message
  EXPECT_EQ(g.guard->messages.back().status, EFI_INVALID_PARAMETER);
}

TEST(BiosGuardModule, RefusesBlocksAndLeavesTheFlash) {
  const bgpkg::Signer &signer = bgpkg::MakeSigner(Dir());
  const bgpkg::Package pkg = bgpkg::RewritePackage(kBiosBase, Pattern(0x1000, 9), 1);
  const std::vector<uint8_t> block = bgpkg::SignedBlock(pkg.blocks[0], 0, signer, Dir());
  std::vector<uint8_t> tampered = block;
  tampered[48 + 32] ^= 0x80;
  // Signed after the change, so the signature is right and only the platform differs.
  bgpkg::Block foreign = pkg.blocks[0];
  foreign.platformId = "ELSEWHERE";
  std::vector<uint8_t> huge = block;
  const uint32_t big = 0x100000;
  // The size field now says 0x100000, more than the 0xD8000 bytes below the certificate buffer.
  // The edit also spoils the signature, yet a bad block is expected, so the size has to be checked
  // first.
  std::memcpy(&huge[32], &big, 4);
  struct Case {
    const char *what;
    std::vector<uint8_t> block;
    uint32_t result;
  } cases[] = {
      {"tampered", tampered, emu::kBiosGuardBadSignature},
      {"another key", bgpkg::SignedBlock(pkg.blocks[0], 0, bgpkg::MakeSigner(Dir(), "other"), Dir()), emu::kBiosGuardWrongKey},
      {"another platform", bgpkg::SignedBlock(foreign, 0, signer, Dir()), emu::kBiosGuardWrongPlatform},
      {"larger than the update buffer", huge, emu::kBiosGuardBadBlock},
  };
  Guarded g(signer.publicPem);
  const std::vector<uint8_t> before = g.flash->flash;
  for (const Case &c : cases) EXPECT_EQ(g.Run(c.block), std::make_pair(c.result, c.result)) << c.what;
  EXPECT_EQ(g.flash->flash, before);
  EXPECT_TRUE(g.flash->writes.empty());
  // Only an 8-bit write of 0 runs it.
  g.m.Hw().IoWrite(g.guard->config.triggerPort, 1, 1);
  g.m.Hw().IoWrite(g.guard->config.triggerPort, 2, 0);
  // Refused blocks count as runs; the two writes above, with a wrong value or width, add none.
  EXPECT_EQ(g.guard->runs.size(), std::size(cases));
}

TEST(SmmCommunication, SizesAndTheFixedBufferRuleAfterReadyToLock) {
  Guarded g("");
  auto *header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(g.msg);
  g.msg->HeaderGuid = gBiosGuardSmmCommGuid;
  g.msg->MessageLength = 0x10000;
  UINTN size = 0x1000;
  EXPECT_EQ(g.comm->Communicate(g.comm, g.msg, &size), EFI_INVALID_PARAMETER);  // message past CommSize
  // The header alone is 24 bytes: a 16-byte GUID and an 8-byte length.
  size = 8;
  EXPECT_EQ(g.comm->Communicate(g.comm, g.msg, &size), EFI_INVALID_PARAMETER);  // not even the header
  EXPECT_EQ(g.comm->Communicate(g.comm, nullptr, &size), EFI_INVALID_PARAMETER);
  size = 0x30000;
  g.msg->MessageLength = 48;
  std::vector<uint8_t> large(0x30000);
  // 72 bytes are the 24-byte header and the 48-byte message it announces.
  std::memcpy(large.data(), g.msg, 72);
  EXPECT_EQ(g.comm->Communicate(g.comm, large.data(), &size), EFI_BAD_BUFFER_SIZE);
  // For a buffer that is too large the call writes the limit back to size, which is why size is
  // set again before the next use.
  EXPECT_EQ(size, emu::FindSmmCommunication(g.m)->maxBufferBytes);
  // A GUID no handler takes: posted, left unanswered.
  header->HeaderGuid = gEfiSmmCommunicationProtocolGuid;
  g.msg->Status = BIOS_GUARD_SMM_STATUS_UNANSWERED;
  size = sizeof *g.msg;
  EXPECT_EQ(g.comm->Communicate(g.comm, g.msg, &size), EFI_SUCCESS);
  EXPECT_EQ(g.msg->Status, BIOS_GUARD_SMM_STATUS_UNANSWERED);

  // After ready-to-lock: runtime services data is taken, boot services data is not.
  void *bs = nullptr;
  g.m.BootServices()->AllocatePool(EfiBootServicesData, sizeof(BIOS_GUARD_SMM_MESSAGE), &bs);
  std::memcpy(bs, g.msg, 72);
  static_cast<BIOS_GUARD_SMM_MESSAGE *>(bs)->HeaderGuid = gBiosGuardSmmCommGuid;
  // Accepted before the lock, which shows that the refusal further down comes from the lock and
  // not from the message.
  EXPECT_EQ(g.comm->Communicate(g.comm, bs, &size), EFI_SUCCESS);
  g.m.RunOnFirmwareStack([&] { emu::InstallDxeSmmReadyToLock(g.m); });
  EXPECT_EQ(g.comm->Communicate(g.comm, bs, &size), EFI_ACCESS_DENIED);
  EXPECT_EQ(g.Call(7, 0, 0, 0), EFI_UNSUPPORTED);  // the runtime buffer still reaches the handler
  g.m.BootServices()->FreePool(bs);
}

}  // namespace
