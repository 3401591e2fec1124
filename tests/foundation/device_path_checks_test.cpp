// Node access and the allocation-free checks of both device path sets.
#include <gtest/gtest.h>

#include <cstring>

#include "dp_builder.h"
#include "foundation/device_path.h"

using namespace dpb;

TEST(DevPathNode, AccessReadsUnalignedLengthBytewise) {
  Bytes buf = {0xEE, 0x03, 0x0B, 0x34, 0x12};  // a node at an odd address
  auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(buf.data() + 1);
  EXPECT_EQ(DevPathNodeType(node), 0x03);
  EXPECT_EQ(DevPathNodeSubType(node), 0x0B);
  EXPECT_EQ(DevPathNodeLength(node), 0x1234u);
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(DevPathNextNode(node)), buf.data() + 1 + 0x1234);
}

TEST(DevPathNode, EndPredicates) {
  struct Case {
    Bytes node;
    bool endType, end;
  } cases[] = {
      {End(), true, true},
      {EndInstance(), true, false},
      {Node(0x7F, 0x02), true, false},
      {Pci(0, 0), false, false},
      {Node(0x01, 0xFF), false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DevPathIsEndType(Dp(c.node)), c.endType);
    EXPECT_EQ(DevPathIsEnd(Dp(c.node)), c.end);
  }
}

TEST(DevPathNode, SetEndWritesEndEntireButNeverTheSharedTemplate) {
  Bytes buf = Pci(3, 1);
  DevPathSetEnd(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(buf.data()));
  EXPECT_EQ(buf, (Bytes{0x7F, 0xFF, 0x04, 0x00, 1, 3}));
  // The template lives in read-only memory: writing it would fault.
  DevPathSetEnd(const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&gEmptyDevicePath));
  EXPECT_EQ(Of(&gEmptyDevicePath, 4), End());
}

// Paths with their validating size (0 = invalid), well-formedness and unchecked size.
struct PathCase {
  const char *name;
  Bytes path;
  UINTN validSize;
  EFI_STATUS wellFormed;
  UINTN uncheckedSize;
};

class DevPathSets : public ::testing::TestWithParam<PathCase> {};

TEST_P(DevPathSets, SizeValidityAndWellFormedness) {
  const PathCase &c = GetParam();
  EXPECT_EQ(DevPathSize(Dp(c.path)), c.validSize);
  EXPECT_EQ(DevPathIsValid(Dp(c.path)), c.validSize != 0);
  EXPECT_EQ(DevPathIsWellFormed(Dp(c.path)), c.wellFormed);
  EXPECT_EQ(DevPathSizeUnchecked(Dp(c.path)), c.uncheckedSize);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DevPathSets,
    ::testing::Values(
        PathCase{"EndOnly", End(), 4, EFI_SUCCESS, 4},
        PathCase{"PciEnd", Path({Acpi(0), Pci(0x1F, 2), End()}), 12 + 6 + 4, EFI_SUCCESS, 22},
        PathCase{"MultiInstance", Path({Pci(1, 0), EndInstance(), Usb(2), End()}), 6 + 4 + 6 + 4, EFI_SUCCESS, 20},
        // An End Entire node of length 5: invalid for the validating set only; the unchecked
        // size counts the end as 4 whatever its length field says.
        PathCase{"EndLengthFive", Path({Pci(1, 0), End(5), {0}}), 0, EFI_SUCCESS, 6 + 4},
        PathCase{"EndLengthThree", Path({Pci(1, 0), End(3)}), 0, EFI_SUCCESS, 10},
        // The short node leads the walk to bytes 00 00 7F FF: a type 0 node ends the unchecked walk.
        PathCase{"NodeShorterThanHeader", Path({Node(1, 1, {}, 3), {0}, End()}), 0, EFI_INVALID_PARAMETER, 3},
        PathCase{"FileTerminated", Path({Pci(1, 0), File(u"a.efi"), End()}), 6 + 16 + 4, EFI_SUCCESS, 26},
        // A file name without its NUL: only the validating set looks inside the node.
        PathCase{"FileUnterminated", Path({File(u"ab", false), End()}), 0, EFI_SUCCESS, 8 + 4},
        PathCase{"FileNoName", Path({Node(4, 4), End()}), 0, EFI_SUCCESS, 8},
        PathCase{"FileOddLength", Path({Node(4, 4, {0}), End()}), 0, EFI_SUCCESS, 9},
        PathCase{"TypeSixNode", Path({Pci(1, 0), Node(6, 1, {0, 0}), End()}), 6 + 6 + 4, EFI_INVALID_PARAMETER, 16},
        PathCase{"BbsNode", Path({Node(5, 1, {1, 0, 0, 0, 0}), End()}), 9 + 4, EFI_SUCCESS, 13},
        // Type 0 or length 0 ends the unchecked walk early, without the end node's 4 bytes.
        PathCase{"TypeZeroNode", Path({Pci(1, 0), Node(0, 1, {0, 0}), End()}), 6 + 6 + 4, EFI_INVALID_PARAMETER, 6},
        PathCase{"LengthZeroNode", Path({Pci(1, 0), Node(1, 1, {}, 0), End()}), 0, EFI_INVALID_PARAMETER, 6},
        PathCase{"EndInstanceOnly", Path({EndInstance(), End()}), 8, EFI_SUCCESS, 8},
        // The well-formedness limit: 0x10000 bytes of nodes before the end, and one more.
        PathCase{"ExactlyLimit", Path({Filler(0x8000), Filler(0x8000), End()}), 0x10004, EFI_SUCCESS, 0x10004},
        PathCase{"OneOverLimit", Path({Filler(0x8000), Filler(0x8001), End()}), 0x10005, EFI_INVALID_PARAMETER,
                 0x10005},
        PathCase{"LimitWithInstances", Path({Filler(0x7FFC), EndInstance(), Filler(0x8000), End()}), 0x10004,
                 EFI_SUCCESS, 0x10004}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST(DevPathSets, NullPath) {
  EXPECT_FALSE(DevPathIsValid(nullptr));
  EXPECT_EQ(DevPathSize(nullptr), 0u);
  EXPECT_EQ(DevPathIsWellFormed(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DevPathSizeUnchecked(nullptr), 0u);
  EXPECT_EQ(DevPathLastNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(nullptr)), nullptr);
}

TEST(DevPathLastNode, LastNodeBeforeTheFirstEnd) {
  struct Case {
    const char *name;
    Bytes path;
    long offset;  // -1: NULL
  } cases[] = {
      {"EndOnly", End(), -1},
      {"EndInstanceFirst", Path({EndInstance(), Pci(1, 0), End()}), -1},
      {"OneNode", Path({Pci(1, 0), End()}), 0},
      {"ThreeNodes", Path({Acpi(0), Pci(1, 0), Usb(3), End()}), 18},
      {"StopsAtEndInstance", Path({Acpi(0), Pci(1, 0), EndInstance(), Usb(3), End()}), 12},
      {"ZeroLengthNodeEndsTheWalk", Path({Pci(1, 0), Node(1, 1, {}, 0), End()}), 0},
      {"ZeroLengthFirstNode", Path({Node(1, 1, {}, 0), End()}), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const EFI_DEVICE_PATH_PROTOCOL *last = DevPathLastNode(Dp(c.path));
    if (c.offset < 0)
      EXPECT_EQ(last, nullptr);
    else
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(last), c.path.data() + c.offset);
  }
}

TEST(DevPathNextInstance, NullCursorClearsSizeAndInvalidPathLeavesCursor) {
  UINTN size = 99;
  EXPECT_EQ(DevPathNextInstance(static_cast<EFI_DEVICE_PATH_PROTOCOL **>(nullptr), &size), nullptr);
  EXPECT_EQ(size, 0u);

  size = 99;
  const EFI_DEVICE_PATH_PROTOCOL *cursor = nullptr;
  EXPECT_EQ(DevPathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(size, 0u);

  Bytes invalid = Path({Pci(1, 0), End(5), {0}});
  cursor = Dp(invalid);
  size = 99;
  EXPECT_EQ(DevPathNextInstance(&cursor, &size), nullptr);
  EXPECT_EQ(cursor, Dp(invalid));
  EXPECT_EQ(size, 99u);
}
