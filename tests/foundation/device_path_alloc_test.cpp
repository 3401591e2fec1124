// Device path operations that allocate: copies, joins, instances and file paths.
#include <functional>
#include <string>
#include <vector>

#include "dp_builder.h"
#include "emu_fixture.h"
#include "foundation/device_path.h"
#include "foundation/pool.h"

using namespace dpb;

namespace {
// Takes ownership of a returned path: its bytes (by the given size rule) and frees it.
Bytes Take(EFI_DEVICE_PATH_PROTOCOL *p, UINTN size) {
  // The bytes are read out before the free, because the block must not be touched once it is back
  // in the pool.
  Bytes b = Of(p, size);
  PoolFree(p);
  return b;
}
// NULL becomes an empty Bytes, which is how the tables below spell an expected NULL. The length
// comes from the validating size rule, so this suits results that must be valid paths.
Bytes TakeValid(EFI_DEVICE_PATH_PROTOCOL *p) { return p ? Take(p, DevPathSize(p)) : Bytes{}; }
// Needed for results the validating rule rejects. A copy that ends in 7F FF 05 00 has validating
// size 0 and would read back as empty, while the unchecked rule counts its end node as 4 bytes.
Bytes TakeUnchecked(EFI_DEVICE_PATH_PROTOCOL *p) { return p ? Take(p, DevPathSizeUnchecked(p)) : Bytes{}; }

const Bytes kA = Path({Acpi(0), Pci(0x1F, 2), End()});
const Bytes kB = Path({Usb(3), End()});
const Bytes kMulti = Path({Pci(1, 0), EndInstance(), Pci(2, 0), End()});
// The end node claims 5 bytes and one extra byte backs the claim, so the length field alone makes
// the path invalid.
const Bytes kInvalid = Path({Pci(1, 0), End(5), {0}});
}  // namespace

using DevPathAlloc = FoundationMachine;

// The copy has to run to the End Entire node: for kMulti that is 6 + 4 + 6 + 4 = 20 bytes, past
// the End Instance in the middle. An invalid source gives NULL just as a null one does.
TEST_F(DevPathAlloc, Duplicate) {
  EXPECT_EQ(TakeValid(DevPathDuplicate(Dp(kA))), kA);
  EXPECT_EQ(TakeValid(DevPathDuplicate(Dp(kMulti))), kMulti);
  EXPECT_EQ(DevPathDuplicate(Dp(kInvalid)), nullptr);
  EXPECT_EQ(DevPathDuplicate(nullptr), nullptr);
  EXPECT_EQ(Live(), 0u);
}

// A null side counts as an empty path, so two nulls still give an allocated end node, while an
// invalid side gives NULL even when the other side is null. In the plain join the first path loses
// its end node: 22 - 4 + 10 = 28 bytes.
TEST_F(DevPathAlloc, Append) {
  struct Case {
    const char *name;
    const Bytes *first, *second;
    Bytes expected;  // empty: NULL
  } cases[] = {
      {"BothNull", nullptr, nullptr, End()},
      {"FirstNull", nullptr, &kB, kB},
      {"SecondNull", &kA, nullptr, kA},
      {"Join", &kA, &kB, Path({Acpi(0), Pci(0x1F, 2), Usb(3), End()})},
      // A multi-instance first keeps its instances; the second extends the last one.
      {"MultiInstanceFirst", &kMulti, &kB, Path({Pci(1, 0), EndInstance(), Pci(2, 0), Usb(3), End()})},
      {"InvalidFirst", &kInvalid, &kB, {}},
      {"InvalidSecond", &kA, &kInvalid, {}},
      {"InvalidAlone", nullptr, &kInvalid, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EFI_DEVICE_PATH_PROTOCOL *r = DevPathAppend(c.first ? Dp(*c.first) : nullptr, c.second ? Dp(*c.second) : nullptr);
    EXPECT_EQ(TakeValid(r), c.expected);
    // Checked inside the loop, so a leftover block is reported under the case that caused it.
    EXPECT_EQ(Live(), 0u);
  }
}

// The source is 18 + 4 + 6 + 4 = 32 bytes. The cursor starts at 0, moves to 22 after the first
// call and becomes null after the second.
TEST_F(DevPathAlloc, NextInstanceWalksEachInstance) {
  Bytes a = Path({Acpi(0), Pci(1, 0)});
  Bytes b = Path({Usb(4)});
  Bytes path = Path({a, EndInstance(), b, End()});
  const Bytes before = path;
  EFI_DEVICE_PATH_PROTOCOL *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  UINTN size = 0;

  EFI_DEVICE_PATH_PROTOCOL *first = DevPathNextInstance(&cursor, &size);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(size, a.size() + 4);  // the instance with its end node
  // The source instance ends in End Instance, but the returned copy ends in End Entire, so it
  // stands as a path of its own.
  EXPECT_EQ(TakeValid(first), Path({a, End()}));
  EXPECT_EQ(reinterpret_cast<uint8_t *>(cursor), path.data() + a.size() + 4);

  EFI_DEVICE_PATH_PROTOCOL *second = DevPathNextInstance(&cursor, &size);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(size, b.size() + 4);
  EXPECT_EQ(TakeValid(second), Path({b, End()}));
  // A null cursor marks that the last instance was handed out, and the next call relies on it to
  // return NULL and a size of 0.
  EXPECT_EQ(cursor, nullptr);

  EXPECT_EQ(DevPathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(path, before);  // the source is never written
}

TEST_F(DevPathAlloc, FromFileName) {
  const Bytes file = File(u"\\EFI\\BOOT\\BOOTX64.EFI");
  EXPECT_EQ(TakeValid(DevPathFromFileName(nullptr, u"\\EFI\\BOOT\\BOOTX64.EFI")), Path({file, End()}));
  EXPECT_EQ(TakeValid(DevPathFromFileName(nullptr, u"")), Path({File(u""), End()}));

  emu::DevicePath disk = emu::Dp({emu::DpPciRoot(), emu::DpPci(0x17, 0)});
  EFI_HANDLE withPath = m.AddDevice(disk);
  // The last 4 bytes are the end node of the handle's path. They are dropped so that the file node
  // can follow the last hardware node, and a new end node is added behind it.
  Bytes expected(disk.begin(), disk.end() - 4);
  expected.insert(expected.end(), file.begin(), file.end());
  expected.insert(expected.end(), {0x7F, 0xFF, 0x04, 0x00});
  EXPECT_EQ(TakeValid(DevPathFromFileName(withPath, u"\\EFI\\BOOT\\BOOTX64.EFI")), expected);

  // A handle without a device path gives the same result as a null handle: the file node and an
  // end node.
  EFI_HANDLE without = m.AddDevice({});
  EXPECT_EQ(TakeValid(DevPathFromFileName(without, u"a")), Path({File(u"a"), End()}));

  EXPECT_EQ(DevPathFromFileName(nullptr, nullptr), nullptr);
  // The node length is 16 bits: 32765 characters with the NUL is the most that fits.
  std::u16string longest((0xFFFF - 4) / 2 - 1, u'x'), tooLong((0xFFFF - 4) / 2, u'x');
  EFI_DEVICE_PATH_PROTOCOL *big = DevPathFromFileName(nullptr, longest.c_str());
  ASSERT_NE(big, nullptr);
  // 32764 characters and the NUL make 4 + 2 * 32765 = 65534, the largest even length below 0xFFFF.
  EXPECT_EQ(DevPathNodeLength(big), 4 + 2 * (longest.size() + 1));
  PoolFree(big);
  // One more character would need 65536, which a 16-bit length field cannot hold.
  EXPECT_EQ(DevPathFromFileName(nullptr, tooLong.c_str()), nullptr);
  EXPECT_EQ(Live(), 0u);
}

TEST_F(DevPathAlloc, TrustingCopiesAndJoins) {
  const Bytes usb = Usb(3);
  // The same bytes as kInvalid, which DevPathDuplicate refuses. The unchecked copy accepts them
  // and leaves out the fifth byte of the end node.
  const Bytes endFive = Path({Pci(1, 0), End(5), {0}});
  struct Case {
    const char *name;
    std::function<EFI_DEVICE_PATH_PROTOCOL *()> op;
    Bytes expected;  // empty: NULL
  } cases[] = {
      {"DuplicateUnchecked", [&] { return DevPathDuplicateUnchecked(Dp(kMulti)); }, kMulti},
      // Copies the unchecked size: the nodes and 4 bytes of the end node, whatever its length.
      {"DuplicateUncheckedEndFive", [&] { return DevPathDuplicateUnchecked(Dp(endFive)); },
       Path({Pci(1, 0), {0x7F, 0xFF, 0x05, 0x00}})},
      {"AppendNodeBothNull", [&] { return DevPathAppendNode(nullptr, nullptr); }, End()},
      {"AppendNodeNullNode", [&] { return DevPathAppendNode(Dp(kA), nullptr); }, kA},
      {"AppendNodeNullPath", [&] { return DevPathAppendNode(nullptr, Dp(usb)); }, Path({usb, End()})},
      {"AppendNode", [&] { return DevPathAppendNode(Dp(kA), Dp(usb)); }, Path({Acpi(0), Pci(0x1F, 2), usb, End()})},
      {"AppendNodeToMulti", [&] { return DevPathAppendNode(Dp(kMulti), Dp(usb)); },
       Path({Pci(1, 0), EndInstance(), Pci(2, 0), usb, End()})},
      {"AppendInstanceNullInstance", [&] { return DevPathAppendInstance(Dp(kA), nullptr); }, {}},
      {"AppendInstanceNullPath", [&] { return DevPathAppendInstance(nullptr, Dp(kB)); }, kB},
      {"AppendInstance", [&] { return DevPathAppendInstance(Dp(kA), Dp(kB)); },
       Path({Acpi(0), Pci(0x1F, 2), EndInstance(), Usb(3), End()})},
      {"AppendInstanceToMulti", [&] { return DevPathAppendInstance(Dp(kMulti), Dp(kB)); },
       Path({Pci(1, 0), EndInstance(), Pci(2, 0), EndInstance(), Usb(3), End()})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The calls are wrapped in functions so that each allocation happens here, under its own
    // trace, and is freed before the next case starts.
    EXPECT_EQ(TakeUnchecked(c.op()), c.expected);
    EXPECT_EQ(Live(), 0u);
  }
}

TEST_F(DevPathAlloc, AllocationFailureYieldsNullAndNoLeak) {
  const Bytes usb = Usb(3);
  // A writable copy, because the cursor type of DevPathNextInstance in this case is not const.
  Bytes multi = kMulti;
  std::pair<const char *, std::function<void *()>> ops[] = {
      {"Duplicate", [&] { return DevPathDuplicate(Dp(kA)); }},
      {"Append", [&] { return DevPathAppend(Dp(kA), Dp(kB)); }},
      {"AppendBothNull", [&] { return DevPathAppend(nullptr, nullptr); }},
      {"NextInstance",
       [&] {
         auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(multi.data());
         // An arbitrary marker: a failed call must leave both the size and the cursor alone, so
         // that the caller can retry from the same instance.
         UINTN size = 77;
         void *r = DevPathNextInstance(&cursor, &size);
         EXPECT_EQ(cursor, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(multi.data()));
         EXPECT_EQ(size, 77u);
         return r;
       }},
      {"FromFileName", [&] { return DevPathFromFileName(nullptr, u"x.efi"); }},
      {"DuplicateUnchecked", [&] { return DevPathDuplicateUnchecked(Dp(kA)); }},
      {"AppendNode", [&] { return DevPathAppendNode(Dp(kA), Dp(usb)); }},
      {"AppendInstance", [&] { return DevPathAppendInstance(Dp(kA), Dp(kB)); }},
  };
  for (auto &[name, op] : ops) {
    SCOPED_TRACE(name);
    // Armed again for each operation, right before the call, so that the operation's own first
    // request is the one that fails.
    FailNextAllocation();
    EXPECT_EQ(op(), nullptr);
    EXPECT_EQ(Live(), 0u);
  }
  // With a device path on the handle, the second allocation (the join) may fail too.
  EFI_HANDLE disk = m.AddDevice(emu::Dp({emu::DpPciRoot()}));
  emu::FaultPlan plan;
  // Counted from the requests made so far, after AddDevice has run. With 10 behind us the plan
  // fails number 12, so number 11 succeeds and its block must be released on the error path.
  plan.failNth = m.Mem().RequestCount() + 2;
  m.Mem().SetFaultPlan(plan);
  EXPECT_EQ(DevPathFromFileName(disk, u"x.efi"), nullptr);
  EXPECT_EQ(Live(), 0u);
}
