// The BIOS Guard update path: the firmware management hook, SetImage's stages and abort
// reasons, the chunked SMM validation, and the update: types, parsing, region selection, the
// BIOS Guard buffers, progress and each block's result. BIOS Guard, its SMM handler and module
// are small fakes here: the handler checks the received bytes against the package it was given,
// the module records each block and answers a result.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot_select/context/boot_state.h"
#include "boot_select/flash/bios_guard.h"
#include "boot_select/flash/bios_guard_package.h"
#include "emulator/host/hw_bus.h"
#include "emulator/pci/spi_flash.h"
#include "engine_fixture.h"
#include "foundation/services.h"
#include "uefi/protocol/bios_guard_info.h"
#include "uefi/protocol/smm_communication.h"

namespace {

using enginetest::EngineMachine;

// ---- Packages ------------------------------------------------------------------------------

struct Block {
  uint32_t script = 8, data = 16;
};

struct PackageSpec {
  char type = 'a';
  std::string selection;                  // hex text before the first CR LF
  std::string lines = "1:BIOS 4 main\r\n";
  std::vector<Block> blocks = std::vector<Block>(4);
};

void PutU32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// Header text, then the blocks; block n's data bytes are all n + 1, so the module can tell them.
std::vector<uint8_t> Package(const PackageSpec &s) {
  std::string text(8, '\0');
  text += "_KVTPFAT";
  text += s.type;
  text += "KVT_BIOS_GUARD_FLASH_CONFIGURATIONSII";
  text += s.selection + "\r\n" + s.lines;
  std::vector<uint8_t> p(text.begin(), text.end());
  PutU32(p, 0, uint32_t(p.size()));
  for (size_t n = 0; n < s.blocks.size(); n++) {
    const size_t at = p.size();
    p.resize(at + 48 + s.blocks[n].script + s.blocks[n].data + 524, 0);
    PutU32(p, at + 28, s.blocks[n].script);
    PutU32(p, at + 32, s.blocks[n].data);
    std::memset(&p[at + 48], 0x5C, s.blocks[n].script);
    std::memset(&p[at + 48 + s.blocks[n].script], int(n + 1), s.blocks[n].data);
  }
  return p;
}

// ---- The platform side: SMM handler and BIOS Guard module ----------------------------------

struct SmmMessageSeen {
  uint64_t function, status, address, offset, chunk;
  UINTN commSize;
  bool guidAndLength;  // header GUID and MessageLength as the handler requires
};

struct FakeSmm {
  EFI_SMM_COMMUNICATION_PROTOCOL protocol{};
  std::vector<SmmMessageSeen> messages;
  std::vector<uint8_t> received;
  std::vector<uint8_t> genuine;            // the package as signed; empty: accept anything
  bool answer = true;                       // write a status at all
  size_t failCall = SIZE_MAX;               // the call that Communicate fails (0-based)
  uint64_t chunkStatus = EFI_SUCCESS;
};
FakeSmm *gSmm;

EFI_STATUS EFIAPI SmmCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *Size) {
  auto *msg = static_cast<BIOS_GUARD_SMM_MESSAGE *>(Buffer);
  gSmm->messages.push_back({msg->Function, msg->Status, msg->DataAddress, msg->Offset, msg->ChunkSize, *Size,
                            GuidEqual(msg->HeaderGuid, gBiosGuardSmmCommGuid) && msg->MessageLength == 48});
  if (gSmm->messages.size() - 1 == gSmm->failCall) return EFI_DEVICE_ERROR;
  if (!gSmm->answer) return EFI_SUCCESS;
  if (msg->Function == BIOS_GUARD_SMM_FUNCTION_CHUNK) {
    // The handler takes chunks only from the data area, in order.
    if (msg->DataAddress != UINT64(UINTN(msg->Data)) || msg->Offset != gSmm->received.size()) {
      msg->Status = EFI_INVALID_PARAMETER;
      return EFI_SUCCESS;
    }
    gSmm->received.insert(gSmm->received.end(), msg->Data, msg->Data + msg->ChunkSize);
    msg->Status = gSmm->chunkStatus;
    return EFI_SUCCESS;
  }
  const bool whole = msg->Offset == gSmm->received.size();
  const bool signedBytes = gSmm->genuine.empty() || gSmm->received == gSmm->genuine;
  msg->Status = !whole ? EFI_BAD_BUFFER_SIZE : !signedBytes ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  return EFI_SUCCESS;
}

struct BlockSeen {
  uint8_t id;          // the block's data byte
  uint32_t dataSize;
  uint8_t certificate;  // the certificate's last byte
};

// BIOS Guard as the processor and platform offer it: the MSRs, reserved memory below 4 GiB and
// BiosGuardInfoProtocol.
struct FakeGuard {
  alignas(8) BIOS_GUARD_INFO info{};
  BIOS_GUARD_INFO_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
};

// The module at the trigger port: records the block in the update buffer and writes its result
// to the first u32 of both buffers.
struct FakeModule : emu::PortDevice {
  FakeGuard *guard = nullptr;
  std::vector<BlockSeen> blocks;
  std::vector<uint64_t> writes;
  size_t refuse = SIZE_MAX;  // the block (0-based) it refuses
  uint64_t Read(uint16_t, uint32_t) override { return 0xFF; }
  void Write(uint16_t, uint32_t width, uint64_t value) override {
    writes.push_back(value | uint64_t(width) << 32);
    auto *update = reinterpret_cast<uint8_t *>(UINTN(guard->info.MemoryBase));
    uint8_t *cert = update + (uint64_t(guard->info.MemorySizeMiB) << 20) - 0x28000;
    uint32_t script, data;
    std::memcpy(&script, update + 28, 4);
    std::memcpy(&data, update + 32, 4);
    blocks.push_back({update[48 + script], data, cert[523]});
    const uint32_t result = blocks.size() - 1 == refuse ? 0x8000000F : 0;
    std::memcpy(update, &result, 4);
    std::memcpy(cert, &result, 4);
  }
};

std::vector<UINTN> gProgress;
EFI_STATUS EFIAPI ProgressRecord(UINTN Completion) {
  gProgress.push_back(Completion);
  return EFI_SUCCESS;
}

struct GuardMachine {
  explicit GuardMachine(bool guard = true, uint32_t memoryMiB = 16) {
    gSmm = &smm;
    gProgress.clear();
    smm.protocol.Communicate = SmmCommunicate;
    emu::SpiFlashConfig flash;
    flash.biosBase = 0x500000;
    flash.biosLimit = 0xFFFFFF;
    spi = emu::AddSpiFlash(em.m, flash);
    if (guard) {
      em.m.Hw().SetMsr(0xCE, 0x1400 | (1ull << 35));
      em.m.Hw().SetMsr(0x110, 0x2);
      uint64_t base = 0;
      if (memoryMiB != 0) {
        EXPECT_EQ(em.m.Mem().ReservePages(EfiReservedMemoryType, UINTN(memoryMiB) << 8, &base, 0xFFFFFFFF),
                  EFI_SUCCESS);
      }
      bios.info.MemoryBase = base;
      bios.info.MemorySizeMiB = uint8_t(memoryMiB);
      bios.info.TriggerPort = 0x880;
      bios.protocol.Info = &bios.info;
      em.m.Install(&bios.handle, gBiosGuardInfoProtocolGuid, &bios.protocol);
      module = std::make_shared<FakeModule>();
      module->guard = &bios;
      em.m.Hw().MapPorts(bios.info.TriggerPort, 1, module);
    }
    em.m.Install(&smmHandle, gEfiSmmCommunicationProtocolGuid, &smm.protocol);
    em.Bind();
    EXPECT_EQ(BiosGuardWorkBufferAllocate(), EFI_SUCCESS);
  }
  // SetImage of the hooked BIOS instance for a package the handler accepts as signed.
  EFI_STATUS SetImage(const std::vector<uint8_t> &image, CHAR16 **reason = nullptr) {
    if (smm.genuine.empty()) smm.genuine = image;
    smm.received.clear();
    return BiosGuardSetImage(nullptr, 1, image.data(), image.size(), nullptr, ProgressRecord, reason);
  }
  std::vector<uint8_t> BlockIds() const {
    std::vector<uint8_t> ids;
    if (module)
      for (const BlockSeen &b : module->blocks) ids.push_back(b.id);
    return ids;
  }

  EngineMachine em;
  FakeSmm smm;
  EFI_HANDLE smmHandle = nullptr;
  emu::SpiFlashModel *spi = nullptr;
  FakeGuard bios;
  std::shared_ptr<FakeModule> module;
};

std::u16string Reason(CHAR16 *reason) { return reason ? std::u16string(reason) : u"(none)"; }

// ---- Firmware management instances -------------------------------------------------------

enum class Answer { kNormal, kNoDescriptor, kShortSize, kSuccessAtZero, kSecondCallFails };

struct FakeFmp {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL protocol{};  // first: the callbacks get it as This
  EFI_GUID type{};
  Answer answer = Answer::kNormal;
  int calls = 0;
};

EFI_STATUS EFIAPI OriginalSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *, UINT8, const VOID *, UINTN, const VOID *,
                                   EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS, CHAR16 **) {
  return EFI_SUCCESS;
}

// Answers the size query and the descriptor read; hands out a package version name each call,
// so a caller that does not free it leaks.
EFI_STATUS EFIAPI FmpGetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL *This, UINTN *Size,
                                  EFI_FIRMWARE_IMAGE_DESCRIPTOR *Info, UINT32 *Version, UINT8 *Count, UINTN *DescSize,
                                  UINT32 *PackageVersion, CHAR16 **Name) {
  auto *fmp = reinterpret_cast<FakeFmp *>(This);
  fmp->calls++;
  VOID *name = nullptr;
  BootServices()->AllocatePool(EfiBootServicesData, 8, &name);
  std::memcpy(name, u"1.0", 8);
  *Name = static_cast<CHAR16 *>(name);
  *Version = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *PackageVersion = 1;
  *DescSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  const UINTN need = fmp->answer == Answer::kShortSize ? 12 : sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  if (fmp->answer == Answer::kSuccessAtZero) {
    *Count = 0;
    return EFI_SUCCESS;
  }
  if (*Size < need) {
    *Size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (fmp->answer == Answer::kSecondCallFails) return EFI_DEVICE_ERROR;
  std::memset(Info, 0, need);
  if (need >= 20) std::memcpy(&Info->ImageTypeId, &fmp->type, sizeof(EFI_GUID));
  Info->ImageIndex = 1;
  *Count = fmp->answer == Answer::kNoDescriptor ? 0 : 1;
  *Size = need;
  return EFI_SUCCESS;
}

FakeFmp MakeFmp(const EFI_GUID &type, Answer answer = Answer::kNormal) {
  FakeFmp f;
  f.type = type;
  f.answer = answer;
  f.protocol.GetImageInfo = FmpGetImageInfo;
  f.protocol.SetImage = OriginalSetImage;
  return f;
}

constexpr EFI_GUID kOtherImageType = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

TEST(BiosGuardHook, ReplacesSetImageOfTheBiosInstanceOnly) {
  GuardMachine g;
  FakeFmp other = MakeFmp(kOtherImageType), bios = MakeFmp(gBiosImageTypeGuid), later = MakeFmp(gBiosImageTypeGuid);
  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  g.em.m.Install(&h1, gEfiFirmwareManagementProtocolGuid, &other.protocol);
  g.em.m.Install(&h2, gEfiFirmwareManagementProtocolGuid, &bios.protocol);
  g.em.m.Install(&h3, gEfiFirmwareManagementProtocolGuid, &later.protocol);
  const size_t live = g.em.m.Mem().Outstanding().size();
  EXPECT_EQ(BiosGuardFmpHookStep(), EFI_SUCCESS);
  EXPECT_EQ(other.protocol.SetImage, OriginalSetImage);
  EXPECT_EQ(bios.protocol.SetImage, BiosGuardSetImage);
  EXPECT_EQ(other.calls, 2);  // size query, then the descriptors
  EXPECT_EQ(bios.calls, 2);
  EXPECT_EQ(later.calls, 0);  // the search stops at the BIOS instance
  EXPECT_EQ(later.protocol.SetImage, OriginalSetImage);
  // Descriptor buffers, version names and the handle buffer are all given back.
  EXPECT_EQ(g.em.m.Mem().Outstanding().size(), live);
}

TEST(BiosGuardHook, OddAnswersHookNothingAndLeakNothing) {
  for (Answer a : {Answer::kNoDescriptor, Answer::kShortSize, Answer::kSuccessAtZero, Answer::kSecondCallFails}) {
    SCOPED_TRACE(int(a));
    GuardMachine g;
    FakeFmp fmp = MakeFmp(gBiosImageTypeGuid, a);
    EFI_HANDLE h = nullptr;
    g.em.m.Install(&h, gEfiFirmwareManagementProtocolGuid, &fmp.protocol);
    const size_t live = g.em.m.Mem().Outstanding().size();
    EXPECT_EQ(BiosGuardFmpHookStep(), EFI_SUCCESS);
    EXPECT_EQ(fmp.protocol.SetImage, OriginalSetImage);
    EXPECT_EQ(g.em.m.Mem().Outstanding().size(), live);
  }
  GuardMachine none;
  EXPECT_EQ(BiosGuardFmpHookStep(), EFI_NOT_FOUND);
}

// ---- Validation -------------------------------------------------------------------------

TEST(BiosGuardValidate, ChunksOfAtMost64KiBThenTheWholeCheck) {
  struct Case {
    size_t size;
    std::vector<uint64_t> chunks;
  } cases[] = {{65536, {65536}}, {65537, {65536, 1}}, {3 * 65536 + 7, {65536, 65536, 65536, 7}}, {0, {}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    GuardMachine g;
    std::vector<uint8_t> image(c.size);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 7 + i / 251);
    g.smm.genuine = image;
    EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_SUCCESS);
    ASSERT_EQ(g.smm.messages.size(), c.chunks.size() + 1);
    uint64_t offset = 0;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      const SmmMessageSeen &m = g.smm.messages[i];
      EXPECT_EQ(m.function, 1u);
      EXPECT_EQ(m.offset, offset);
      EXPECT_EQ(m.chunk, c.chunks[i]);
      offset += c.chunks[i];
    }
    const SmmMessageSeen &last = g.smm.messages.back();
    EXPECT_EQ(last.function, 0u);
    EXPECT_EQ(last.address, UINT64(UINTN(image.data())));
    EXPECT_EQ(last.offset, c.size);
    for (const SmmMessageSeen &m : g.smm.messages) {
      EXPECT_TRUE(m.guidAndLength);
      EXPECT_EQ(m.status, 0xA000000000000002u);  // preset before every call
      EXPECT_EQ(m.commSize, 0x10048u);
    }
    EXPECT_EQ(g.smm.received, image);
  }
}

TEST(BiosGuardValidate, FailuresStopTheSending) {
  std::vector<uint8_t> image(3 * 65536);
  {
    GuardMachine g;  // Communicate fails on the second chunk
    g.smm.failCall = 1;
    EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_DEVICE_ERROR);
    EXPECT_EQ(g.smm.messages.size(), 2u);
  }
  {
    GuardMachine g;  // the handler refuses the first chunk
    g.smm.chunkStatus = EFI_ACCESS_DENIED;
    EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_ACCESS_DENIED);
    EXPECT_EQ(g.smm.messages.size(), 1u);
  }
  {
    GuardMachine g;  // a handler that never answers leaves the preset error
    g.smm.answer = false;
    EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_STATUS(0xA000000000000002));
    EXPECT_EQ(g.smm.messages.size(), 1u);
  }
  {
    GuardMachine g;  // no work buffer
    BiosGuardWorkBufferRelease();
    EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(g.smm.messages.empty());
  }
}

TEST(BiosGuardValidate, CommunicationIsLookedUpOnce) {
  GuardMachine g;
  BootServices()->UninstallProtocolInterface(g.smmHandle, &gEfiSmmCommunicationProtocolGuid, &g.smm.protocol);
  std::vector<uint8_t> image(16);
  EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_NOT_FOUND);
  EFI_HANDLE later = nullptr;
  g.em.m.Install(&later, gEfiSmmCommunicationProtocolGuid, &g.smm.protocol);
  EXPECT_EQ(BiosGuardValidate(image.data(), image.size()), EFI_STATUS(0xA000000000000002));
  EXPECT_TRUE(g.smm.messages.empty());
}

// ---- SetImage ---------------------------------------------------------------------------

TEST(BiosGuardSetImage, FourBlockUpdate) {
  GuardMachine g;
  const uint64_t flushes = g.em.m.Hw().CacheFlushes();
  CHAR16 *reason = nullptr;
  const size_t live = g.em.m.Mem().Outstanding().size();
  EXPECT_EQ(g.SetImage(Package({}), &reason), EFI_SUCCESS);
  EXPECT_EQ(reason, nullptr);
  EXPECT_EQ(gProgress, (std::vector<UINTN>{4, 24, 44, 64}));
  EXPECT_EQ(g.BlockIds(), (std::vector<uint8_t>{1, 2, 3, 4}));
  for (const BlockSeen &b : g.module->blocks) {
    EXPECT_EQ(b.dataSize, 16u);
    EXPECT_EQ(b.certificate, 0u);
  }
  for (uint64_t w : g.module->writes) EXPECT_EQ(w, uint64_t(1) << 32);  // a one-byte write of 0
  EXPECT_EQ(g.em.m.Hw().CacheFlushes() - flushes, 4u);
  EXPECT_EQ(g.em.m.Mem().Outstanding().size(), live);  // region names freed
  EXPECT_EQ(BiosGuardLastUpdate()->Package.Regions[0].Name, nullptr);
}

TEST(BiosGuardSetImage, ArgumentsAndStagesThatFail) {
  {
    GuardMachine g;
    std::vector<uint8_t> p = Package({});
    EXPECT_EQ(BiosGuardSetImage(nullptr, 2, p.data(), p.size(), nullptr, ProgressRecord, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(BiosGuardSetImage(nullptr, 1, nullptr, p.size(), nullptr, ProgressRecord, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(g.smm.messages.empty());
  }
  {
    // One byte changed after signing: validation fails, nothing runs.
    GuardMachine g;
    std::vector<uint8_t> p = Package({});
    g.smm.genuine = p;
    p[p.size() - 600] ^= 1;
    CHAR16 *reason = nullptr;
    EXPECT_EQ(g.SetImage(p, &reason), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Reason(reason), u"Bios Guard BIOS Fmp Validate fail!");
    EXPECT_TRUE(g.em.m.Mem().IsPool(reason));
    EXPECT_TRUE(g.module->writes.empty());
    EXPECT_TRUE(gProgress.empty());
  }
  {
    GuardMachine g(false);  // BIOS Guard not enabled
    CHAR16 *reason = nullptr;
    EXPECT_EQ(g.SetImage(Package({}), &reason), EFI_UNSUPPORTED);
    EXPECT_EQ(Reason(reason), u"Bios Guard BIOS Fmp update fail!");
    EXPECT_EQ(g.smm.messages.size(), 2u);  // validated first
  }
  {
    GuardMachine g;
    CHAR16 *reason = nullptr;
    PackageSpec s;
    s.type = 'g';
    EXPECT_EQ(g.SetImage(Package(s), &reason), EFI_NOT_READY);
    EXPECT_EQ(Reason(reason), u"Bios Guard BIOS Fmp update fail!");
    EXPECT_EQ(g.smm.messages.back().function, 0u);
    EXPECT_TRUE(g.module->writes.empty());
  }
  {
    // Neither a progress function nor an abort reason pointer.
    GuardMachine g;
    std::vector<uint8_t> p = Package({});
    g.smm.genuine = p;
    EXPECT_EQ(BiosGuardSetImage(nullptr, 1, p.data(), p.size(), nullptr, nullptr, nullptr), EFI_SUCCESS);
    EXPECT_EQ(g.module->blocks.size(), 4u);
    p[100] ^= 1;
    g.smm.received.clear();
    EXPECT_EQ(BiosGuardSetImage(nullptr, 1, p.data(), p.size(), nullptr, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  }
}

TEST(BiosGuardSetImage, RefusedBlockStopsTheUpdateInEveryBootMode) {
  for (EFI_BOOT_MODE mode : {EFI_BOOT_MODE(BOOT_ON_FLASH_UPDATE), EFI_BOOT_MODE(BOOT_IN_RECOVERY_MODE), EFI_BOOT_MODE(0)}) {
    SCOPED_TRACE(mode);
    GuardMachine g;
    BootFlowStateSet(mode, 0, nullptr);
    g.module->refuse = 1;
    CHAR16 *reason = nullptr;
    EXPECT_EQ(g.SetImage(Package({}), &reason), EFI_ACCESS_DENIED);
    EXPECT_EQ(Reason(reason), u"Bios Guard BIOS Fmp update fail!");
    EXPECT_EQ(g.BlockIds(), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(gProgress, (std::vector<UINTN>{4, 24}));
  }
}

// ---- Update types, the base offset and the region selection -----------------------------

TEST(BiosGuardUpdate, BaseOffsetAndFlashWindowOfEachType) {
  struct Case {
    char type;
    bool bar;
    uint64_t base, window;
  } cases[] = {{'a', true, 0x500000, 0xFE000000}, {'a', false, 0, 0xFE000000}, {'b', true, 0, 0xFF000000},
               {'e', true, 0, 0xFF000000},        {'f', true, 0, 0xFE000000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    GuardMachine g;
    if (!c.bar) std::memset(&g.em.m.Hw().Pci(0, 31, 5).config[0x10], 0, 4);
    PackageSpec s;
    s.type = c.type;
    // Two regions: the second's flash offset is the data before it less the base.
    s.lines = "1:BIOS 2 x\r\n1:MORE 2 x\r\n";
    s.blocks = {{8, 0x300000}, {8, 0x300000}, {8, 16}, {8, 16}};
    std::vector<uint8_t> p = Package(s);
    EXPECT_EQ(BiosGuardUpdate(p.data(), p.size(), nullptr), EFI_SUCCESS);
    const BIOS_GUARD_UPDATE_STATE *u = BiosGuardLastUpdate();
    EXPECT_EQ(u->BaseOffset, c.base);
    EXPECT_EQ(u->FlashWindowBase, c.window);
    ASSERT_EQ(u->Package.RegionCount, 2u);
    EXPECT_EQ(u->Package.Regions[0].FlashOffset, 0u);  // 0 is smaller than any base: kept
    EXPECT_EQ(u->Package.Regions[1].FlashOffset, 0x600000 - c.base);
    EXPECT_EQ(u->Package.Regions[1].FirstBlock, 2u);
  }
}

TEST(BiosGuardUpdate, SelectionList) {
  // Three one-block regions; the selection's odd list orders them.
  struct Case {
    const char *name;
    char type;
    std::string selection, lines;
    int topSwap;  // bit 4 at 0xDC: 0 none, 1 in 0:31:0 only, 2 in both
    EFI_STATUS status;
    std::vector<uint8_t> blocks;
  } cases[] = {
      {"decoded: odd list 2, 0, 1", 'a', "000200000001", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {2, 3, 1}},
      {"top swap on: region 9 skipped", 'a', "000200000001", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 2, EFI_SUCCESS, {3, 1}},
      {"top swap in one device only", 'a', "000200000001", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 1, EFI_SUCCESS, {2, 3, 1}},
      {"other region numbers never", 'b', "000200000001", "1:A 1 x\r\n2:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {3, 1}},
      {"not hex: the BIOS regions", 'c', "00zz00000001", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {1, 3}},
      {"odd length: the BIOS regions", 'c', "00020000000", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {1, 3}},
      {"empty: the BIOS regions", 'd', "", "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {1, 3}},
      {"type f runs every region", 'f', "000200000001", "1:A 1 x\r\n2:B 1 x\r\n9:C 1 x\r\n", 2, EFI_SUCCESS, {1, 2, 3}},
      // Entry 0 sits at position 3, past the three regions: selects nothing. 1 and 2 do.
      {"position past the table", 'a', "0005000100020000", "1:A 1 x\r\n1:B 1 x\r\n1:C 1 x\r\n", 0, EFI_SUCCESS, {2, 3}},
      {"too long", 'a', std::string(1026, '0'), "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0, EFI_ABORTED, {}},
      {"1,025 characters: odd, the BIOS regions", 'a', std::string(1025, '0'), "1:A 1 x\r\n9:B 1 x\r\n1:C 1 x\r\n", 0,
       EFI_SUCCESS, {1, 3}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GuardMachine g;
    if (c.topSwap >= 1) g.em.m.Hw().Pci(0, 31, 0).config[0xDC] |= 0x10;
    if (c.topSwap >= 2) g.em.m.Hw().Pci(0, 31, 5).config[0xDC] |= 0x10;
    PackageSpec s;
    s.type = c.type;
    s.selection = c.selection;
    s.lines = c.lines;
    s.blocks = std::vector<Block>(3);
    std::vector<uint8_t> p = Package(s);
    EXPECT_EQ(BiosGuardUpdate(p.data(), p.size(), ProgressRecord), c.status);
    EXPECT_EQ(g.BlockIds(), c.blocks);
  }
}

// ---- Malformed packages and BIOS Guard memory -------------------------------------------

TEST(BiosGuardUpdate, MalformedPackagesRunNothing) {
  auto lines = [](const std::string &l) {
    PackageSpec s;
    s.lines = l;
    return Package(s);
  };
  auto many = [](int n, const char *line) {
    std::string l;
    for (int i = 0; i < n; i++) l += line;
    return l;
  };
  std::vector<uint8_t> good = Package({});
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    EFI_STATUS status;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 40), EFI_INVALID_PARAMETER},
      {"signature", [&] { auto p = good; p[9] = 'x'; return p; }(), EFI_INVALID_PARAMETER},
      {"header length past the image", [&] { auto p = good; PutU32(p, 0, uint32_t(p.size() + 1)); return p; }(),
       EFI_INVALID_PARAMETER},
      {"no CR LF", [&] {
         auto p = std::vector<uint8_t>(good.begin(), good.begin() + 60);
         PutU32(p, 0, 60);
         std::memset(&p[54], '0', 6);
         return p;
       }(), EFI_INVALID_PARAMETER},
      {"51 lines", [&] {
         PackageSpec s;
         s.lines = many(51, "1:R 1 x\r\n");
         s.blocks = std::vector<Block>(51, Block{0, 0});
         return Package(s);
       }(), EFI_INVALID_PARAMETER},
      {"missing space after the name", lines("1:BIOS\r\n4 x\r\n"), EFI_INVALID_PARAMETER},
      {"missing space after the number", lines("1:BIOS 4\r\n"), EFI_INVALID_PARAMETER},
      {"no number", lines("1:BIOS  x\r\n"), EFI_INVALID_PARAMETER},
      {"not a digit", lines("A:BIOS 4 x\r\n"), EFI_INVALID_PARAMETER},
      {"number overflow", lines("1:BIOS 99999999999999999999999 x\r\n"), EFI_INVALID_PARAMETER},
      {"over 100 blocks", lines("1:A 60 x\r\n1:B 41 x\r\n"), EFI_INVALID_PARAMETER},
      {"line without CR LF", [&] {
         PackageSpec s;
         s.lines = "1:BIOS 4 x";
         return Package(s);
       }(), EFI_INVALID_PARAMETER},
      {"name past the length", [&] {
         PackageSpec s;
         s.lines = "1:BIOS";
         return Package(s);
       }(), EFI_INVALID_PARAMETER},
      {"missing block", lines("1:A 4 x\r\n1:B 1 x\r\n"), EFI_NOT_FOUND},
      {"last block past the image", std::vector<uint8_t>(good.begin(), good.end() - 1), EFI_INVALID_PARAMETER},
      {"wrapping sizes", [&] {
         PackageSpec s;
         s.blocks.resize(1);
         s.lines = "1:BIOS 1 x\r\n";
         auto p = Package(s);
         const size_t at = p.size() - 48 - 8 - 16 - 524;
         PutU32(p, at + 28, 0xFFFFFFFF);
         PutU32(p, at + 32, 0xFFFFFDC5);  // 572 + both wraps to 0 in 32 bits
         return p;
       }(), EFI_INVALID_PARAMETER},
      {"no region", lines(""), EFI_NOT_READY},
      {"no blocks", lines("1:BIOS 0 x\r\n"), EFI_NOT_READY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    GuardMachine g;
    const size_t live = g.em.m.Mem().Outstanding().size();
    // An exact-size heap copy: a read past the image is caught by the address sanitizer.
    std::unique_ptr<uint8_t[]> image(new uint8_t[c.image.size()]);
    std::memcpy(image.get(), c.image.data(), c.image.size());
    EXPECT_EQ(BiosGuardUpdate(image.get(), c.image.size(), ProgressRecord), c.status);
    EXPECT_TRUE(g.module->writes.empty());
    EXPECT_TRUE(gProgress.empty());
    EXPECT_EQ(g.em.m.Mem().Outstanding().size(), live);
  }
}

TEST(BiosGuardUpdate, BlocksMustFitTheBiosGuardMemory) {
  {
    GuardMachine g(true, 0);  // no memory: the certificate buffer would lie below the base
    std::vector<uint8_t> p = Package({});
    EXPECT_EQ(BiosGuardUpdate(p.data(), p.size(), ProgressRecord), EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(g.module->writes.empty());
  }
  {
    // 1 MiB: 0xD8000 bytes below the certificate buffer. The first block fills them; the second
    // is one byte too big.
    GuardMachine g(true, 1);
    PackageSpec s;
    s.lines = "1:BIOS 2 x\r\n";
    s.blocks = {{8, 0xD8000 - 56}, {8, 0xD8000 - 55}};
    std::vector<uint8_t> p = Package(s);
    EXPECT_EQ(BiosGuardUpdate(p.data(), p.size(), ProgressRecord), EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(g.module->writes.empty());  // refused before the first block ran
  }
  {
    GuardMachine g;
    BootServices()->UninstallProtocolInterface(g.bios.handle, &gBiosGuardInfoProtocolGuid, &g.bios.protocol);
    std::vector<uint8_t> p = Package({});
    EXPECT_EQ(BiosGuardUpdate(p.data(), p.size(), ProgressRecord), EFI_NOT_FOUND);
    EXPECT_TRUE(g.module->writes.empty());
  }
}

}  // namespace
