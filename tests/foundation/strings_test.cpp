// Bounded string and number helpers, and MemCompare.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/pool.h"
#include "foundation/strings.h"

TEST(MemCompare, MatchesASignedByteWalkAtEveryAlignmentPair) {
  // Two buffers, compared from every pair of start offsets, with one differing byte at every
  // position of the compared range (and none): the result must not depend on alignment.
  alignas(8) uint8_t a[96], b[96];
  // As signed bytes the differences are -16, -255, -2 and 255. The last three have the opposite
  // sign when read as unsigned, so an unsigned compare fails.
  const uint8_t kPairs[][2] = {{0x10, 0x20}, {0x80, 0x7F}, {0xFF, 0x01}, {0x7F, 0x80}};
  for (unsigned offA = 0; offA < 8; offA++)
    for (unsigned offB = 0; offB < 8; offB++)
      for (UINTN length : {0u, 1u, 7u, 8u, 9u, 23u, 64u}) {
        // -1 stands for no difference, so length 0 still gets one run. The cast matters: against
        // an unsigned length, -1 would convert to a huge value and the loop would not start.
        for (long diffAt = -1; diffAt < (long)length; diffAt++) {
          // With the same fill in both buffers, the bytes just outside the range differ at unequal
          // offsets, so reading past the length shows up. The shared content must come second, as
          // it overwrites the range.
          for (unsigned i = 0; i < sizeof(a); i++) a[i] = b[i] = (uint8_t)(i * 37 + 11);
          // Give the same logical content at both offsets.
          for (UINTN i = 0; i < length; i++) a[offA + i] = b[offB + i] = (uint8_t)(i * 13 + 5);
          // Adding 4 keeps the index non-negative: -1 gives 3, 0 gives 0, 5 gives 1. For -1 the
          // pair goes unused.
          const uint8_t *pair = kPairs[(diffAt + 4) % 4];
          INTN expected = 0;
          if (diffAt >= 0) {
            a[offA + diffAt] = pair[0];
            b[offB + diffAt] = pair[1];
            expected = (INTN)(int8_t)pair[0] - (INTN)(int8_t)pair[1];
          }
          ASSERT_EQ(MemCompare(a + offA, b + offB, length), expected)
              << "offsets " << offA << "/" << offB << " length " << length << " diff at " << diffAt;
        }
      }
}

TEST(MemCompare, ReadsBytesAsSigned) {
  uint8_t x[] = {1, 2, 0x80}, y[] = {1, 2, 0x7F};
  EXPECT_EQ(MemCompare(x, y, 3), -255);  // -128 - 127
  EXPECT_EQ(MemCompare(y, x, 3), 255);
  EXPECT_EQ(MemCompare(x, y, 2), 0);
  EXPECT_EQ(MemCompare(x, x, 3), 0);
}

// Both differences fall in the second 8-byte word. The lower address must win, giving 5 - 0 = 5,
// where comparing the words as little-endian integers would let byte 12 decide for y.
TEST(MemCompare, FirstDifferenceInsideAWordDecides) {
  alignas(8) uint8_t x[16] = {}, y[16] = {};
  x[9] = 5;   // first difference: x greater
  y[12] = 9;  // later difference the other way
  EXPECT_EQ(MemCompare(x, y, 16), 5);
}

// The result is capped at max, so a result equal to max does not tell whether the text ends there:
// "abc" gives 2 for max 2 and 3 for max 3.
TEST(Ucs2LenBounded, Table) {
  const CHAR16 text[] = u"abc";
  struct Case {
    const CHAR16 *s;
    UINTN max, expected;
  } cases[] = {{nullptr, 10, 0}, {text, 0, 0}, {u"", 5, 0}, {text, 10, 3}, {text, 3, 3}, {text, 2, 2}};
  for (const Case &c : cases) EXPECT_EQ(Ucs2LenBounded(c.s, c.max), c.expected);
}

TEST(AsciiLenBounded, Table) {
  struct Case {
    const CHAR8 *s;
    UINTN max, expected;
  } cases[] = {{nullptr, 10, 0}, {"abc", 0, 0}, {"", 5, 0}, {"abc", 10, 3}, {"abcd", 3, 3}};
  for (const Case &c : cases) EXPECT_EQ(AsciiLenBounded(c.s, c.max), c.expected);
}

// The shorter of source and Count is copied, and the terminator needs a slot of its own. "hello"
// fits 6 but not 5, and cut to 3 characters it fits 4 but not 3.
TEST(Ucs2CopyBounded, ArgumentsAndSizes) {
  struct Case {
    const char *name;
    UINTN destMax;
    const CHAR16 *src;
    UINTN count;
    EFI_STATUS status;
    std::u16string result;  // destination contents after success
  } cases[] = {
      {"Copies", 8, u"hello", 100, EFI_SUCCESS, u"hello"},
      {"ExactFit", 6, u"hello", 100, EFI_SUCCESS, u"hello"},
      {"NoRoomForNul", 5, u"hello", 100, EFI_BUFFER_TOO_SMALL, u""},
      {"CountTruncates", 8, u"hello", 3, EFI_SUCCESS, u"hel"},
      // Count below the destination: a longer source is cut at Count, never too small.
      {"CountBelowDestMax", 4, u"hello", 3, EFI_SUCCESS, u"hel"},
      {"CountEqualsDestMax", 3, u"hello", 3, EFI_BUFFER_TOO_SMALL, u""},
      {"ShortSourceBigCount", 3, u"hi", 50, EFI_SUCCESS, u"hi"},
      {"EmptySource", 1, u"", 10, EFI_SUCCESS, u""},
      {"ZeroCount", 4, u"abc", 0, EFI_SUCCESS, u""},
      {"DestMaxZero", 0, u"a", 1, EFI_INVALID_PARAMETER, u""},
      {"DestMaxTooBig", STRING_MAX_CHARACTERS + 1, u"a", 1, EFI_INVALID_PARAMETER, u""},
      {"CountTooBig", 8, u"a", STRING_MAX_CHARACTERS + 1, EFI_INVALID_PARAMETER, u""},
      {"NullSource", 8, nullptr, 1, EFI_INVALID_PARAMETER, u""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // destMax may be huge in the argument cases: the buffer is never touched there.
    std::vector<CHAR16> dest(16, u'#');
    EXPECT_EQ(Ucs2CopyBounded(dest.data(), c.destMax, c.src, c.count), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::u16string(dest.data()), c.result);
    } else {
      EXPECT_EQ(dest[0], u'#');
    }
  }
  EXPECT_EQ(Ucs2CopyBounded(nullptr, 8, u"a", 1), EFI_INVALID_PARAMETER);
}

TEST(Ucs2CopyBounded, OverlapIsDeniedAndCopiesNothing) {
  CHAR16 buf[32];
  auto reset = [&] {
    for (int i = 0; i < 32; i++) buf[i] = (CHAR16)(u'a' + (i % 26));
    // The source at 0 thus fills units 0 to 10 with its terminator. A destination at 10 still
    // touches it, one at 11 does not.
    buf[10] = 0;  // "abcdefghij" at buf
  };
  struct Case {
    const char *name;
    int dest, destMax, src;
    EFI_STATUS status;
  } cases[] = {
      {"SameBuffer", 0, 16, 0, EFI_ACCESS_DENIED},
      {"SourceInsideDestination", 0, 16, 4, EFI_ACCESS_DENIED},
      {"DestinationInsideSource", 4, 16, 0, EFI_ACCESS_DENIED},
      {"DestinationOverSourceNul", 10, 12, 0, EFI_ACCESS_DENIED},
      {"DestinationRightAfterSourceNul", 11, 12, 0, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    CHAR16 before[32];
    std::memcpy(before, buf, sizeof(buf));
    EXPECT_EQ(Ucs2CopyBounded(buf + c.dest, c.destMax, buf + c.src, 20), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(before, buf, sizeof(buf)), 0);
    }
  }
  reset();
  // Adjacent but disjoint: destination ends where the source starts.
  EXPECT_EQ(Ucs2CopyBounded(buf + 20, 4, buf + 24, 3), EFI_SUCCESS);
  // Units 24, 25 and 26 hold 'y', 'z' and, as 26 % 26 is 0, 'a'. Count ends the source here, so it
  // needs no terminator.
  EXPECT_EQ(std::u16string(buf + 20), u"yza");
}

// Spaces and tabs are skipped, digits are read up to the first other character, and no digits at
// all gives 0 with success. Overflow returns EFI_UNSUPPORTED with the value held at the maximum;
// leading zeros do not count towards it.
TEST(AsciiDecimalToU64, Table) {
  struct Case {
    const char *text;
    EFI_STATUS status;
    UINT64 value;
  } cases[] = {
      {"0", EFI_SUCCESS, 0},
      {"", EFI_SUCCESS, 0},
      {"42", EFI_SUCCESS, 42},
      {" \t 0042abc", EFI_SUCCESS, 42},
      {"000000000000000000000000000000018446744073709551615", EFI_SUCCESS, 0xFFFFFFFFFFFFFFFFULL},
      {"18446744073709551616", EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL},
      {"99999999999999999999", EFI_UNSUPPORTED, 0xFFFFFFFFFFFFFFFFULL},
      {"12 34", EFI_SUCCESS, 12},
      {"-5", EFI_SUCCESS, 0},
      {"\n5", EFI_SUCCESS, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    UINT64 value = 12345;
    EXPECT_EQ(AsciiDecimalToU64(c.text, &value), c.status);
    EXPECT_EQ(value, c.value);
  }
}

TEST(AsciiDecimalToU64, RejectsNullAndOverlongText) {
  UINT64 value = 7;
  EXPECT_EQ(AsciiDecimalToU64(nullptr, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiDecimalToU64("1", nullptr), EFI_INVALID_PARAMETER);
  std::string atLimit(STRING_MAX_CHARACTERS, '0');
  // The last of the permitted characters is the one that counts, so a result of 9 shows the whole
  // text was read.
  atLimit.back() = '9';
  EXPECT_EQ(AsciiDecimalToU64(atLimit.c_str(), &value), EFI_SUCCESS);
  EXPECT_EQ(value, 9u);
  std::string over(STRING_MAX_CHARACTERS + 1, '0');
  EXPECT_EQ(AsciiDecimalToU64(over.c_str(), &value), EFI_INVALID_PARAMETER);
}

// Length counts characters, two per byte: 4 characters need 2 bytes of buffer, and an odd 3 is
// refused even with room for 4.
TEST(AsciiHexToBytes, Table) {
  struct Case {
    const char *text;
    UINTN length, bufferSize;
    EFI_STATUS status;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aFf19", 6, 3, EFI_SUCCESS, {0x0A, 0xFF, 0x19}},
      {"0aFf19", 4, 2, EFI_SUCCESS, {0x0A, 0xFF}},  // only the first Length characters
      {"", 0, 0, EFI_SUCCESS, {}},
      {"abc", 3, 4, EFI_INVALID_PARAMETER, {}},
      {"abcd", 4, 1, EFI_BUFFER_TOO_SMALL, {}},
      {"ab0g", 4, 4, EFI_UNSUPPORTED, {}},
      {"ab 0", 4, 4, EFI_UNSUPPORTED, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint8_t> buf(8, 0xEE);
    EXPECT_EQ(AsciiHexToBytes(c.text, c.length, buf.data(), c.bufferSize), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + c.bytes.size()), c.bytes);
      EXPECT_EQ(buf[c.bytes.size()], 0xEE);
    } else {
      // "ab0g" starts with a valid pair, so an untouched first byte shows the text is checked
      // before its bytes are stored.
      EXPECT_EQ(buf[0], 0xEE);  // nothing written on failure
    }
  }
  uint8_t b;
  EXPECT_EQ(AsciiHexToBytes(nullptr, 2, &b, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AsciiHexToBytes("00", 2, nullptr, 1), EFI_INVALID_PARAMETER);
  // The text has two characters, so the length must be refused before it is read. The huge buffer
  // size rules out a too-small answer.
  EXPECT_EQ(AsciiHexToBytes("00", STRING_MAX_CHARACTERS + 2, &b, ~(UINTN)0), EFI_INVALID_PARAMETER);
}

TEST(HexDigitValue, AllCharacters) {
  // Going past 0xFF covers codes such as 0x130, whose low byte is '0' and would pass for a digit
  // if cut to 8 bits.
  for (UINT32 c = 0; c < 0x180; c++) {
    UINT8 expected = 0xFF;
    if (c >= '0' && c <= '9') expected = (UINT8)(c - '0');
    if (c >= 'a' && c <= 'f') expected = (UINT8)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') expected = (UINT8)(c - 'A' + 10);
    EXPECT_EQ(HexDigitValue(c), expected) << c;
  }
  EXPECT_EQ(HexDigitValue(0x10030), 0xFF);  // not folded to '0'
}
