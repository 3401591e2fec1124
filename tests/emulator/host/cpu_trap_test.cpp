// Hardware access of firmware images: instruction decoding (tables), and real trapped
// instructions in a loaded image carried out on a recording hardware bus.
#include "emulator/host/cpu_trap.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <time.h>

#include <string>
#include <vector>

#include "emulator/host/mmio_windows.h"
#include "emulator/host/pe_loader.h"
#include "support/pe_image_builder.h"

namespace {

using emu::cpu::MemoryMove;
using emu::cpu::Privileged;

// ---- Decoding ----------------------------------------------------------------------------------

struct MoveRow {
  std::vector<uint8_t> bytes;
  MemoryMove::Kind kind;
  uint8_t length, width, destWidth, reg;
  bool highByte;
  uint64_t immediate;
};

TEST(CpuTrapDecode, MemoryMoves) {
  const MoveRow rows[] = {
      {{0x8b, 0x01}, MemoryMove::Load, 2, 4, 4, 0, false, 0},                     // mov eax, [rcx]
      {{0x48, 0x8b, 0x01}, MemoryMove::Load, 3, 8, 8, 0, false, 0},               // mov rax, [rcx]
      {{0x66, 0x8b, 0x01}, MemoryMove::Load, 3, 2, 2, 0, false, 0},               // mov ax, [rcx]
      {{0x8a, 0x01}, MemoryMove::Load, 2, 1, 1, 0, false, 0},                     // mov al, [rcx]
      {{0x8a, 0x21}, MemoryMove::Load, 2, 1, 1, 0, true, 0},                      // mov ah, [rcx]
      {{0x40, 0x8a, 0x31}, MemoryMove::Load, 3, 1, 1, 6, false, 0},               // mov sil, [rcx]
      {{0x44, 0x8b, 0x41, 0x10}, MemoryMove::Load, 4, 4, 4, 8, false, 0},         // mov r8d, [rcx+0x10]
      {{0x8b, 0x84, 0x24, 0, 1, 0, 0}, MemoryMove::Load, 7, 4, 4, 0, false, 0},   // mov eax, [rsp+0x100]
      {{0x8b, 0x05, 0, 0, 0, 0}, MemoryMove::Load, 6, 4, 4, 0, false, 0},         // mov eax, [rip+0]
      {{0x8b, 0x04, 0x25, 0, 0, 1, 0xfe}, MemoryMove::Load, 7, 4, 4, 0, false, 0},// mov eax, [0xfe010000]
      {{0x0f, 0xb6, 0x01}, MemoryMove::LoadZeroExtend, 3, 1, 4, 0, false, 0},     // movzx eax, byte [rcx]
      {{0x0f, 0xb7, 0x41, 0x04}, MemoryMove::LoadZeroExtend, 4, 2, 4, 0, false, 0},
      {{0x48, 0x0f, 0xbf, 0x01}, MemoryMove::LoadSignExtend, 4, 2, 8, 0, false, 0},
      {{0x48, 0x63, 0x01}, MemoryMove::LoadSignExtend, 3, 4, 8, 0, false, 0},     // movsxd rax, [rcx]
      {{0x88, 0x11}, MemoryMove::Store, 2, 1, 0, 2, false, 0},                    // mov [rcx], dl
      {{0x66, 0x89, 0x11}, MemoryMove::Store, 3, 2, 0, 2, false, 0},              // mov [rcx], dx
      {{0x48, 0x89, 0x11}, MemoryMove::Store, 3, 8, 0, 2, false, 0},              // mov [rcx], rdx
      {{0x4c, 0x89, 0x09}, MemoryMove::Store, 3, 8, 0, 9, false, 0},              // mov [rcx], r9
      {{0xc6, 0x01, 0x7f}, MemoryMove::StoreImmediate, 3, 1, 0, 0, false, 0x7f},
      {{0x66, 0xc7, 0x01, 0x34, 0x12}, MemoryMove::StoreImmediate, 5, 2, 0, 0, false, 0x1234},
      {{0xc7, 0x01, 0x78, 0x56, 0x34, 0x12}, MemoryMove::StoreImmediate, 6, 4, 0, 0, false, 0x12345678},
      {{0x48, 0xc7, 0x01, 0xff, 0xff, 0xff, 0xff}, MemoryMove::StoreImmediate, 7, 8, 0, 0, false, ~0ull},
      {{0xa1, 0, 0, 0, 0xc0, 0, 0, 0, 0}, MemoryMove::Load, 9, 4, 4, 0, false, 0},  // movabs eax, [0xc0000000]
  };
  for (const MoveRow &r : rows) {
    MemoryMove mv;
    ASSERT_TRUE(emu::cpu::DecodeMemoryMove(r.bytes.data(), r.bytes.size(), mv)) << testing::PrintToString(r.bytes);
    EXPECT_EQ(mv.kind, r.kind) << testing::PrintToString(r.bytes);
    EXPECT_EQ(mv.length, r.length) << testing::PrintToString(r.bytes);
    EXPECT_EQ(mv.width, r.width) << testing::PrintToString(r.bytes);
    if (r.kind != MemoryMove::Store && r.kind != MemoryMove::StoreImmediate) {
      EXPECT_EQ(mv.destWidth, r.destWidth) << testing::PrintToString(r.bytes);
    }
    EXPECT_EQ(mv.reg, r.reg) << testing::PrintToString(r.bytes);
    EXPECT_EQ(mv.highByte, r.highByte) << testing::PrintToString(r.bytes);
    EXPECT_EQ(mv.immediate, r.immediate) << testing::PrintToString(r.bytes);
  }
}

TEST(CpuTrapDecode, RefusesWhatItCannotCarryOut) {
  const std::vector<uint8_t> rows[] = {
      {0x8b, 0xc1},        // mov eax, ecx: no memory operand
      {0x01, 0x01},        // add [rcx], eax
      {0xc7, 0x09, 1, 2},  // c7 /1, and the immediate cut short
      {0x8b},              // cut short before ModRM
      {0x8b, 0x04},        // SIB missing
      {0x8b, 0x81, 0, 0},  // disp32 cut short
      {0xf0, 0x09, 0x01},  // lock or
  };
  for (const auto &bytes : rows) {
    MemoryMove mv;
    EXPECT_FALSE(emu::cpu::DecodeMemoryMove(bytes.data(), bytes.size(), mv)) << testing::PrintToString(bytes);
  }
}

TEST(CpuTrapDecode, PrivilegedInstructions) {
  struct Row {
    std::vector<uint8_t> bytes;
    Privileged::Kind kind;
    uint8_t length, width;
    bool dx;
    uint8_t port;
  };
  const Row rows[] = {
      {{0xec}, Privileged::In, 1, 1, true, 0},         {{0x66, 0xed}, Privileged::In, 2, 2, true, 0},
      {{0xed}, Privileged::In, 1, 4, true, 0},         {{0xe4, 0x80}, Privileged::In, 2, 1, false, 0x80},
      {{0xe7, 0x70}, Privileged::Out, 2, 4, false, 0x70}, {{0xee}, Privileged::Out, 1, 1, true, 0},
      {{0x66, 0xef}, Privileged::Out, 2, 2, true, 0},  {{0x0f, 0x32}, Privileged::ReadMsr, 2, 0, false, 0},
      {{0x0f, 0x30}, Privileged::WriteMsr, 2, 0, false, 0}, {{0x0f, 0x31}, Privileged::ReadTsc, 2, 0, false, 0},
      {{0x0f, 0x01, 0xf9}, Privileged::ReadTscp, 3, 0, false, 0}, {{0xfa}, Privileged::Cli, 1, 0, false, 0},
      {{0xfb}, Privileged::Sti, 1, 0, false, 0},       {{0xf4}, Privileged::Hlt, 1, 0, false, 0},
      {{0x0f, 0x09}, Privileged::Wbinvd, 2, 0, false, 0},
  };
  for (const Row &r : rows) {
    Privileged p;
    ASSERT_TRUE(emu::cpu::DecodePrivileged(r.bytes.data(), r.bytes.size(), p)) << testing::PrintToString(r.bytes);
    EXPECT_EQ(p.kind, r.kind);
    EXPECT_EQ(p.length, r.length);
    if (r.kind == Privileged::In || r.kind == Privileged::Out) {
      EXPECT_EQ(p.width, r.width);
      EXPECT_EQ(p.portInDx, r.dx);
      EXPECT_EQ(p.portImmediate, r.port);
    }
  }
  for (const std::vector<uint8_t> &bad : {std::vector<uint8_t>{0xe4}, {0x0f}, {0x0f, 0x01, 0xd0}, {0x90}, {0x6c}}) {
    Privileged p;
    EXPECT_FALSE(emu::cpu::DecodePrivileged(bad.data(), bad.size(), p)) << testing::PrintToString(bad);
  }
}

TEST(CpuTrapDecode, PauseSitesAreCallTargetsOnly) {
  // call +1 (to the pause function); a stray f3 90 c3 that nothing calls; the pause function.
  const std::vector<uint8_t> code = {0xe8, 0x04, 0x00, 0x00, 0x00, 0xf3, 0x90, 0xc3, 0xcc, 0xf3, 0x90, 0xc3,
                                     0xeb, 0xfb};  // jmp short back to offset 9
  const std::vector<uint32_t> sites = emu::cpu::FindPauseSites(code.data(), code.size());
  EXPECT_EQ(sites, std::vector<uint32_t>({9}));
  const std::vector<uint8_t> outside = {0xe8, 0x00, 0x10, 0x00, 0x00};
  EXPECT_TRUE(emu::cpu::FindPauseSites(outside.data(), outside.size()).empty());
}

// ---- Trapped instructions in a loaded image ------------------------------------------------------

std::vector<std::string> gLog;
sigjmp_buf gHaltJump;
uint64_t gMmioValue = 0;
BOOLEAN gInterruptsEnabled = TRUE;

std::string Hex(uint64_t v) {
  char b[32];
  snprintf(b, sizeof b, "%llx", (unsigned long long)v);
  return b;
}

UINT64 EFIAPI BusIoRead(UINT16 Port, UINT32 Width) {
  gLog.push_back("IoRead " + Hex(Port) + "/" + Hex(Width));
  return 0x1122334455667788ull;
}
void EFIAPI BusIoWrite(UINT16 Port, UINT32 Width, UINT64 Value) {
  gLog.push_back("IoWrite " + Hex(Port) + "/" + Hex(Width) + " " + Hex(Value));
}
UINT64 EFIAPI BusMmioRead(UINT64 Address, UINT32 Width) {
  gLog.push_back("MmioRead " + Hex(Address) + "/" + Hex(Width));
  return gMmioValue;
}
void EFIAPI BusMmioWrite(UINT64 Address, UINT32 Width, UINT64 Value) {
  gLog.push_back("MmioWrite " + Hex(Address) + "/" + Hex(Width) + " " + Hex(Value));
}
UINT64 EFIAPI BusMsrRead(UINT32 Index) {
  gLog.push_back("MsrRead " + Hex(Index));
  return 0xaabbccdd00112233ull;
}
void EFIAPI BusMsrWrite(UINT32 Index, UINT64 Value) { gLog.push_back("MsrWrite " + Hex(Index) + " " + Hex(Value)); }
UINT64 EFIAPI BusTsc(void) {
  gLog.push_back("Tsc");
  return 0x0000001200000034ull;
}
void EFIAPI BusPause(void) { gLog.push_back("Pause"); }
BOOLEAN EFIAPI BusSaveAndDisable(void) {
  gLog.push_back("SaveAndDisable");
  const BOOLEAN was = gInterruptsEnabled;
  gInterruptsEnabled = FALSE;
  return was;
}
void EFIAPI BusRestore(BOOLEAN WereEnabled) {
  gLog.push_back("Restore " + Hex(WereEnabled));
  if (WereEnabled) gInterruptsEnabled = TRUE;
}
void EFIAPI BusWbinvd(void) { gLog.push_back("Wbinvd"); }
void EFIAPI BusHalt(void) {
  gLog.push_back("Halt");
  siglongjmp(gHaltJump, 1);
}

const HOST_HARDWARE_BUS kBus = {HOST_HARDWARE_BUS_REVISION, BusIoRead, BusIoWrite, BusMmioRead, BusMmioWrite,
                                BusMsrRead, BusMsrWrite, BusTsc, BusPause, BusSaveAndDisable, BusRestore,
                                BusWbinvd, BusHalt};

// Code of the image, one function per instruction form (assembled by hand, offsets below).
struct Snippet {
  const char *name;
  std::vector<uint8_t> bytes;
};
const Snippet kSnippets[] = {
    {"in8", {0x89, 0xca, 0xec, 0xc3}},                  // mov edx, ecx; in al, dx
    {"in8imm", {0xe4, 0x80, 0xc3}},                     // in al, 0x80
    {"in16", {0x89, 0xca, 0x66, 0xed, 0xc3}},           // mov edx, ecx; in ax, dx
    {"in32", {0x89, 0xca, 0xed, 0xc3}},                 // mov edx, ecx; in eax, dx
    {"out8", {0x89, 0xd0, 0x89, 0xca, 0xee, 0xc3}},     // mov eax, edx; mov edx, ecx; out dx, al
    {"out32imm", {0x89, 0xc8, 0xe7, 0x70, 0xc3}},       // mov eax, ecx; out 0x70, eax
    {"rdmsr", {0x0f, 0x32, 0x48, 0xc1, 0xe2, 0x20, 0x89, 0xc0, 0x48, 0x09, 0xd0, 0xc3}},
    {"wrmsr", {0x48, 0x89, 0xd0, 0x48, 0xc1, 0xea, 0x20, 0x0f, 0x30, 0xc3}},
    {"rdtsc", {0x0f, 0x31, 0x48, 0xc1, 0xe2, 0x20, 0x89, 0xc0, 0x48, 0x09, 0xd0, 0xc3}},
    {"save", {0x9c, 0x58, 0xfa, 0xc1, 0xe8, 0x09, 0x83, 0xe0, 0x01, 0xc3}},  // pushfq; pop rax; cli; IF -> eax
    {"save_r8", {0x9c, 0x41, 0x58, 0xfa, 0x4c, 0x89, 0xc0, 0xc1, 0xe8, 0x09, 0x83, 0xe0, 0x01, 0xc3}},
    {"sti", {0xfb, 0xc3}},
    {"wbinvd", {0x0f, 0x09, 0xc3}},
    // sub rsp, 40; call pausefn; call pausefn; add rsp, 40; ret; pausefn: pause; ret
    {"pauses", {0x48, 0x83, 0xec, 0x28, 0xe8, 0x0a, 0, 0, 0, 0xe8, 0x05, 0, 0, 0, 0x48, 0x83, 0xc4, 0x28, 0xc3, 0xf3,
                0x90, 0xc3}},
    {"halt", {0xfa, 0xf4, 0xeb, 0xfc}},                 // cli; hlt; jmp back
    {"r32", {0x8b, 0x01, 0xc3}},                        // mov eax, [rcx]
    {"w8", {0x88, 0x11, 0xc3}},                         // mov [rcx], dl
    {"wimm", {0xc7, 0x01, 0x78, 0x56, 0x34, 0x12, 0xc3}},
    {"rzx16", {0x0f, 0xb7, 0x41, 0x04, 0xc3}},          // movzx eax, word [rcx+4]
    {"r64", {0x48, 0x8b, 0x01, 0xc3}},
    {"w64", {0x48, 0x89, 0x11, 0xc3}},
    {"ud2", {0x0f, 0x0b, 0xc3}},
};

using Fn = UINT64(EFIAPI *)(UINT64, UINT64);

class TrappedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    testpe::ImageSpec def;
    std::vector<uint8_t> text;
    for (const Snippet &s : kSnippets) {
      offsets_.push_back(static_cast<uint32_t>(text.size()));
      text.insert(text.end(), s.bytes.begin(), s.bytes.end());
      text.push_back(0xcc);
    }
    def.sections.push_back({".text", text, 0, testpe::kText});
    bytes_ = testpe::Build(def);
    ASSERT_EQ(emu::pe::Load(bytes_.bytes.data(), bytes_.bytes.size(), img_), EFI_SUCCESS) << emu::pe::LastError();
    emu::cpu::BindBus(&kBus);
    gLog.clear();
    gInterruptsEnabled = TRUE;
  }
  void TearDown() override {
    emu::cpu::BindBus(nullptr);
    emu::pe::Unload(img_);
  }
  Fn F(const char *name) {
    for (size_t i = 0; i < std::size(kSnippets); i++)
      if (std::string(kSnippets[i].name) == name)
        return reinterpret_cast<Fn>(img_.base + bytes_.sectionRva[0] + offsets_[i]);
    ADD_FAILURE() << name;
    return nullptr;
  }
  testpe::BuiltImage bytes_;
  emu::pe::LoadedPe img_;
  std::vector<uint32_t> offsets_;
};

TEST_F(TrappedImage, PortIoGoesToTheBusWithItsWidthAndResult) {
  EXPECT_EQ(F("in8")(0x1808, 0) & 0xff, 0x88u);
  EXPECT_EQ(F("in8imm")(0, 0) & 0xff, 0x88u);
  EXPECT_EQ(F("in16")(0x72, 0) & 0xffff, 0x7788u);
  EXPECT_EQ(F("in32")(0x1808, 0), 0x55667788u);  // a 32-bit result clears the upper half
  F("out8")(0x80, 0x1233);
  F("out32imm")(0xdeadbeef, 0);
  EXPECT_EQ(gLog, (std::vector<std::string>{"IoRead 1808/1", "IoRead 80/1", "IoRead 72/2", "IoRead 1808/4",
                                            "IoWrite 80/1 33", "IoWrite 70/4 deadbeef"}));
  EXPECT_EQ(emu::cpu::Counters().portIo >= 6, true);
}

TEST_F(TrappedImage, MsrTscCacheAndInterruptFlag) {
  EXPECT_EQ(F("rdmsr")(0xce, 0), 0xaabbccdd00112233ull);
  F("wrmsr")(0x110, 0x100000002ull);
  EXPECT_EQ(F("rdtsc")(0, 0), 0x0000001200000034ull);
  F("wbinvd")(0, 0);
  // The saved interrupt state is the emulated one: enabled the first time, disabled when nested.
  EXPECT_EQ(F("save")(0, 0), 1u);
  EXPECT_EQ(F("save_r8")(0, 0), 0u);
  F("sti")(0, 0);
  EXPECT_EQ(gInterruptsEnabled, TRUE);
  EXPECT_EQ(gLog, (std::vector<std::string>{"MsrRead ce", "MsrWrite 110 100000002", "Tsc", "Wbinvd", "SaveAndDisable",
                                            "SaveAndDisable", "Restore 1"}));
}

TEST_F(TrappedImage, PauseFunctionsReachTheBusOncePerCall) {
  ASSERT_EQ(img_.pauseSites.size(), 1u);
  F("pauses")(0, 0);
  EXPECT_EQ(gLog, (std::vector<std::string>{"Pause", "Pause"}));
}

TEST_F(TrappedImage, HaltLoopCallsHaltOnly) {
  if (sigsetjmp(gHaltJump, 1) == 0) {
    F("halt")(0, 0);
    FAIL() << "halt returned";
  }
  EXPECT_EQ(gLog, (std::vector<std::string>{"Halt"}));
  // The handler stays usable after the jump out of it.
  EXPECT_EQ(F("in8imm")(0, 0) & 0xff, 0x88u);
}

TEST_F(TrappedImage, HostClockStillRunsWhileTheCounterIsTrapped) {
  timespec a{}, b{};
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &a), 0);
  ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &b), 0);
  EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
  EXPECT_GT(a.tv_sec + a.tv_nsec, 0);
  EXPECT_TRUE(gLog.empty());  // the host's counter reads never reach the bus
}

void EFIAPI OtherBusIoWrite(UINT16 Port, UINT32 Width, UINT64 Value) {
  gLog.push_back("other IoWrite " + Hex(Port) + "/" + Hex(Width) + " " + Hex(Value));
}
const HOST_HARDWARE_BUS kOtherBus = {HOST_HARDWARE_BUS_REVISION, BusIoRead, OtherBusIoWrite, BusMmioRead, BusMmioWrite,
                                     BusMsrRead, BusMsrWrite, BusTsc, BusPause, BusSaveAndDisable, BusRestore,
                                     BusWbinvd, BusHalt};

struct SystemTableWithBus {
  EFI_CONFIGURATION_TABLE tables[1];
  EFI_SYSTEM_TABLE st{};
  explicit SystemTableWithBus(const HOST_HARDWARE_BUS *bus)
      : tables{{gHostHardwareBusGuid, const_cast<HOST_HARDWARE_BUS *>(bus)}} {
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.NumberOfTableEntries = 1;
    st.ConfigurationTable = tables;
  }
};

// The entry thunk attaches the bus of the system table an image is started with to that image,
// so two images started by different machines each reach their own.
TEST(TrappedEntry, EachImageReachesTheBusOfTheSystemTableItWasStartedWith) {
  testpe::ImageSpec def;
  // mov al, 0x55; out 0x80, al; mov rax, rdx; ret
  def.sections.push_back({".text", {0xb0, 0x55, 0xe6, 0x80, 0x48, 0x89, 0xd0, 0xc3}, 0, testpe::kText});
  const testpe::BuiltImage b = testpe::Build(def);
  emu::pe::LoadedPe first, second;
  ASSERT_EQ(emu::pe::Load(b.bytes.data(), b.bytes.size(), first), EFI_SUCCESS);
  ASSERT_EQ(emu::pe::Load(b.bytes.data(), b.bytes.size(), second), EFI_SUCCESS);
  SystemTableWithBus one(&kBus), two(&kOtherBus);
  emu::cpu::BindBus(nullptr);
  gLog.clear();
  EXPECT_EQ(first.entry(nullptr, &one.st), reinterpret_cast<EFI_STATUS>(&one.st));
  EXPECT_EQ(second.entry(nullptr, &two.st), reinterpret_cast<EFI_STATUS>(&two.st));
  EXPECT_EQ(first.imageEntry(nullptr, nullptr), 0u);  // called again later: still its own bus
  EXPECT_EQ(emu::cpu::ImageBus(first.base), &kBus);
  EXPECT_EQ(emu::cpu::ImageBus(second.base), &kOtherBus);
  EXPECT_EQ(emu::cpu::BoundBus(), nullptr);  // the images' own, not the thread's
  EXPECT_EQ(gLog, (std::vector<std::string>{"IoWrite 80/1 55", "other IoWrite 80/1 55", "IoWrite 80/1 55"}));
  uint8_t *base = first.base;
  emu::pe::Unload(first);
  emu::pe::Unload(second);
  EXPECT_EQ(emu::cpu::ImageBus(base), nullptr);
}

sigjmp_buf gFatalJump;
std::string gFatalReason;
void RecordFatal(const char *reason, uint64_t, uint64_t) {
  gFatalReason = reason;
  siglongjmp(gFatalJump, 1);
}

TEST_F(TrappedImage, UnknownFaultsInImageCodeAreFatal) {
  emu::cpu::SetFatalFaultHandler(RecordFatal);
  if (sigsetjmp(gFatalJump, 1) == 0) F("ud2")(0, 0);
  EXPECT_EQ(gFatalReason, "undefined instruction");
  gFatalReason.clear();
  // An access outside every window: address 0x10 is never mapped.
  if (sigsetjmp(gFatalJump, 1) == 0) F("r32")(0x10, 0);
  EXPECT_EQ(gFatalReason, "access to unmapped or protected memory");
  emu::cpu::SetFatalFaultHandler(nullptr);
}

TEST_F(TrappedImage, MmioWindowAccessesGoToTheBus) {
  if (emu::mmio::MapFixedWindows() != EFI_SUCCESS) GTEST_SKIP() << "MMIO windows cannot be reserved in this process";
  gMmioValue = 0xfedcba9876543210ull;
  EXPECT_EQ(F("r32")(0xC00FD010, 0), 0x76543210u);
  EXPECT_EQ(F("rzx16")(0xFE010000, 0), 0x3210u);
  EXPECT_EQ(F("r64")(0xFF000000, 0), 0xfedcba9876543210ull);
  F("w8")(0xFE010006, 0x1ff);
  F("wimm")(0x80001000, 0);
  F("w64")(0xFE270380, 0x0102030405060708ull);
  EXPECT_EQ(gLog, (std::vector<std::string>{"MmioRead c00fd010/4", "MmioRead fe010004/2", "MmioRead ff000000/8",
                                            "MmioWrite fe010006/1 ff", "MmioWrite 80001000/4 12345678",
                                            "MmioWrite fe270380/8 102030405060708"}));
}

}  // namespace
