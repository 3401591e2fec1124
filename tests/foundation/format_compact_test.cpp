// The compact formatter, the status name table and the UCS-2 upper-casing helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/format_compact.h"
#include "foundation/status_names.h"

namespace {

// Checks formatted text, status names and upper-casing against literal expected results. Table
// rows carry a format and raw 64-bit arguments; Ptr turns an address into such an argument, and
// Compact runs the row through the variadic call and hands back the text. The size, null-argument
// and slot-array tests call the formatters directly, because they need to look at return values
// and at bytes that must stay unwritten.
UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

// Through the variadic form, up to eight arguments.
std::string Compact(const char *Format, const std::vector<UINT64> &Args, UINTN Size = 128) {
  std::vector<UINT64> A(Args);
  // Pads missing arguments with 0, since the call below passes eight whatever the format uses; a
  // ninth would be dropped here.
  A.resize(8, 0);
  // One element beyond the stated size serves as a sentinel: if '#' at index Size changes, the
  // formatter wrote past its limit.
  std::vector<CHAR8> Buffer(Size + 1, '#');
  UINTN Count = FormatCompactArgs(Buffer.data(), Size, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7]);
  std::string Text(Buffer.data());
  // The returned count excludes the terminator.
  EXPECT_EQ(Count, Text.size()) << Format;
  EXPECT_EQ('#', Buffer[Size]) << Format;
  return Text;
}

struct Case {
  const char *Format;
  std::vector<UINT64> Args;
  const char *Expected;
};

// The fourth group's 0D and 00 bytes show that leading zeros survive in the printed form.
const EFI_GUID kGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

TEST(FormatCompact, Cases) {
  // Several rows pin behaviour that differs from printf. Zero padding goes before the sign (-42 in
  // "%05d" gives "00-42"), "%-5d" adds no trailing spaces, "%5s" ignores its width, and "%u" is no
  // conversion, so it prints "u". "%S" and "%c" keep the low byte of a wide character: 0x0141
  // becomes 0x41, 'A', and 0x16B becomes 0x6B, 'k'.
  const Case kCases[] = {
      {"%r", {0x800000000000000Eull}, "EFI_NOT_FOUND"},
      {"%r", {0x8000000000000023ull}, "EFI_HTTP_ERROR"},
      {"%r", {0x8000000000000024ull}, "Status Code(24)"},
      {"%r", {0xA000000000000001ull}, "EFI_REQUEST_UNLOAD_IMAGE"},
      {"%r", {0x2000000000000001ull}, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {"%r", {7}, "Status Code(7)"},
      {"%r", {0x80000000DEADBEEFull}, "Status Code(DEADBEEF)"},
      {"[%r]", {0x8000000000000000ull}, "[]"},
      {"%r", {0}, "EFI_SUCCESS"},
      {"%05d", {(UINT64)-42}, "00-42"},
      {"%5d|%-5d|% 3d", {42, 42, 1}, "   42|42|  1"},
      {"%d %i", {0xFFFFFFFFull, 0x7FFFFFFFull}, "-1 2147483647"},
      {"%ld", {(UINT64)INT64_MIN}, "-9223372036854775808"},
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%04x", {0x1F}, "001f"},
      {"%x", {0xFFFFFFFFFFFFFFFFull}, "ffffffff"},
      {"%lx %p", {0x123456789ABull, 0xABCDEF0123ull}, "123456789ab ABCDEF0123"},
      {"%*d|%0*x", {4, 7, 3, 0xa}, "   7|00a"},
      {"%5s", {Ptr("abc")}, "abc"},
      {"%s%a", {Ptr("ab"), Ptr("cd")}, "abcd"},
      {"%s", {0}, "<null string>"},
      {"%S", {Ptr(u"w\u0141de")}, "wAde"},
      {"%c%c", {'o', 0x16B}, "ok"},
      {"%g", {Ptr(&kGuid)}, "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
      {"%G", {Ptr(&kGuid)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%g", {0}, "<null guid>"},
      {"%q", {}, "q"},
      {"%5q|%u", {}, "q|u"},
      {"100%%", {}, "100%"},
      {"ab%", {}, "ab"},
      {"ab%05l", {}, "ab"},
      // The platform version string.
      {"%s.%02d%02d.%d.%02d%02d.%02d%02d", {Ptr("QZTMRK42"), 1, 2, 3, 4, 5, 6, 17}, "QZTMRK42.0102.3.0405.0617"},
  };
  for (const Case &C : kCases) EXPECT_EQ(C.Expected, Compact(C.Format, C.Args)) << C.Format;
}

TEST(FormatCompact, WidthIsClampedToThirtyTwoBits) {
  // An overflowing width clamps to the largest value; the padding then stops at the buffer's end.
  EXPECT_EQ(std::string(15, '0'), Compact("%099999999999d", {5}, 16));
  // Left alignment pads nothing, so even the clamped width leaves just the digit.
  EXPECT_EQ("5", Compact("%-99999999999d", {5}, 16));
  EXPECT_EQ("5", Compact("%*d", {0xFFFFFFFFull, 5}, 16));  // a negative width pads nothing
}

TEST(FormatCompact, SizeLimitsAndAbsentArguments) {
  CHAR8 Buffer[8] = "#######";
  // Size counts the terminator: 4 leaves room for "abc" and a NUL at index 3, so index 4 keeps its
  // '#'.
  EXPECT_EQ(3u, FormatCompactArgs(Buffer, 4, "abcdef"));
  EXPECT_EQ(std::string("abc"), std::string(Buffer));
  EXPECT_EQ('#', Buffer[4]);
  EXPECT_EQ(0u, FormatCompactArgs(Buffer, 1, "abcdef"));
  EXPECT_EQ('\0', Buffer[0]);
  EXPECT_EQ(2u, FormatCompactArgs(Buffer, 3, "%d", 12345));
  EXPECT_EQ(std::string("12"), std::string(Buffer));

  CHAR8 Untouched[4] = "###";
  // Failure has its own return value, distinct from the 0 that a size of 1 yields above.
  EXPECT_EQ(FORMAT_COMPACT_FAILED, FormatCompactArgs(nullptr, 4, "abc"));
  EXPECT_EQ(FORMAT_COMPACT_FAILED, FormatCompactArgs(Untouched, 4, nullptr));
  EXPECT_EQ(FORMAT_COMPACT_FAILED, FormatCompactUnbounded(nullptr, "abc"));
  EXPECT_EQ(std::string("###"), std::string(Untouched));

  CHAR8 Large[64];
  // No size is passed, so the buffer must be large enough: 4 + 1 + 8 characters plus the
  // terminator here.
  EXPECT_EQ(13u, FormatCompactUnbounded(Large, "%s-%08X", "abcd", 0xBEEF));
  EXPECT_EQ(std::string("abcd-0000BEEF"), std::string(Large));

  UINT64 One = 9;
  // With one slot supplied, the second "%d" reads 0 and "%s" reads a null pointer.
  EXPECT_EQ(std::string("9 0 <null string>"),
            std::string(Large, FormatCompactSlots(Large, sizeof(Large), "%d %d %s", &One, 1)));
}

TEST(StatusName, GroupsAndTheirBounds) {
  struct Name {
    EFI_STATUS Status;
    const char *Expected;  // nullptr: no name
  };
  // An empty name differs from no name: the bare 0x8000000000000000 and 0xC000000000000000 give
  // "", while codes outside a group give nullptr. The last row sets a high bit besides the error
  // bit, so a lookup using just the low bits would wrongly find a name.
  const Name kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
      {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
      {EFI_WARN_FILE_SYSTEM, nullptr},
      {0x4000000000000001ull, nullptr},
      {EFI_WARN_INTERRUPT_SOURCE_PENDING, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {EFI_WARN_INTERRUPT_SOURCE_QUIESCED, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {0x2000000000000002ull, nullptr},
      {EFI_INTERRUPT_PENDING, "EFI_INTERRUPT_PENDING"},
      {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
      {0xA000000000000003ull, nullptr},
      {0xC000000000000000ull, ""},
      {EFI_DBE_EOF, "EFI_DBE_EOF"},
      {EFI_DBE_BOF, "EFI_DBE_BOF"},
      {0xC000000000000003ull, nullptr},
      {0x8000000000000000ull, ""},
      {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
      {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
      {EFIERR(29), "EFI_UNDEFINED_29"},
      {EFIERR(30), "EFI_UNDEFINED_30"},
      {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
      {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
      {EFIERR(36), nullptr},
      {EFIERR(0x1000000000000001ull), nullptr},
  };
  for (const Name &N : kNames) {
    const CHAR8 *Text = StatusName(N.Status);
    if (N.Expected == nullptr) {
      EXPECT_EQ(nullptr, Text) << std::hex << N.Status;
    } else {
      // Must be fatal, as the next line builds a std::string from Text, which is undefined for a
      // null pointer.
      ASSERT_NE(nullptr, Text) << std::hex << N.Status;
      EXPECT_EQ(std::string(N.Expected), std::string(Text)) << std::hex << N.Status;
    }
  }
}

TEST(Ucs2ToUpperInPlace, OnlyAsciiLettersChange) {
  // '`' and '{' sit directly beside 'a' and 'z', catching off-by-one range checks. U+0161 has low
  // byte 0x61, 'a', so it would change if only eight bits were compared.
  CHAR16 Text[] = u"abz-AZ09_\u00e9\u0161{`";
  EXPECT_EQ(Text, Ucs2ToUpperInPlace(Text));
  EXPECT_EQ(std::u16string(u"ABZ-AZ09_\u00e9\u0161{`"), std::u16string(Text));
  EXPECT_EQ(nullptr, Ucs2ToUpperInPlace(nullptr));
}

}  // namespace
