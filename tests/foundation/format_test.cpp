// The text formatter: conversions, field layout, line breaks, cutting, counting and entry checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/format.h"

namespace {

UINT64 Ptr(const void *Pointer) { return (UINT64)(UINTN)Pointer; }

std::u16string Widen(const std::string &Text) {
  std::u16string Wide;
  for (unsigned char Character : Text) Wide.push_back(Character);
  return Wide;
}

// Formats through the inline-argument form (the variable-argument list path), with up to eight
// arguments; unused slots are passed as 0.
UINTN Inline(VOID *Buffer, UINTN Size, UINTN Flags, const VOID *Format, const std::vector<UINT64> &Args) {
  std::vector<UINT64> A(Args);
  A.resize(8, 0);
  return FormatText(Buffer, Size, Flags, Format, A[0], A[1], A[2], A[3], A[4], A[5], A[6], A[7]);
}

std::string Print8(const std::string &Format, const std::vector<UINT64> &Args, UINTN Size = 256) {
  std::vector<CHAR8> Buffer(Size + 1, '#');
  UINTN Count = Inline(Buffer.data(), Size, 0, Format.c_str(), Args);
  std::string Text(Buffer.data());
  EXPECT_EQ(Count, Text.size()) << Format;
  EXPECT_EQ('#', Buffer[Size]) << "wrote past the buffer: " << Format;
  return Text;
}

std::u16string PrintUcs2(const std::u16string &Format, const std::vector<UINT64> &Args, UINTN Size = 256) {
  std::vector<CHAR16> Buffer(Size + 1, u'#');
  UINTN Count = Inline(Buffer.data(), Size, FORMAT_OUTPUT_UCS2 | FORMAT_STRING_UCS2, Format.c_str(), Args);
  std::u16string Text(Buffer.data());
  EXPECT_EQ(Count, Text.size());
  EXPECT_EQ(u'#', Buffer[Size]);
  return Text;
}

UINTN Count(UINTN Flags, const VOID *Format, const std::vector<UINT64> &Args) {
  return Inline(nullptr, 0, Flags | FORMAT_COUNT_ONLY, Format, Args);
}

struct Case {
  const char *Format;
  std::vector<UINT64> Args;
  std::string Expected;
};

EFI_TIME MakeTime() {
  EFI_TIME Time{};
  Time.Year = 2024;
  Time.Month = 3;
  Time.Day = 7;
  Time.Hour = 9;
  Time.Minute = 5;
  return Time;
}
const EFI_TIME kTime = MakeTime();

// Each case runs as 8-bit format into 8-bit output, as UCS-2 into UCS-2, through the slot form,
// and in counting mode; all four must agree.
const std::vector<Case> kCases = {
    // Field layout and numbers.
    {"%5d", {(UINT64)-5}, "   -5"},
    {"%-5d|", {(UINT64)-5}, "-5   |"},
    {"%05d", {(UINT64)-5}, "-0005"},
    {"%,d", {1234567}, "1,234,567"},
    {"%,d", {(UINT64)-1234}, "-1,234"},
    {"%,d", {123}, "123"},
    {"%,ld", {(UINT64)INT64_MIN}, "-9,223,372,036,854,775,808"},
    {"%,u", {1000}, "1,000"},
    {"%,x", {0x12345}, "12345"},
    {"%x", {255}, "FF"},
    {"%4X", {0x1F}, "001F"},
    {"%4x", {0x1F}, "  1F"},
    {"%-4X|", {0x1F}, "1F  |"},
    {"%x", {0xFFFFFFFFull}, "FFFFFFFF"},
    {"%x", {0xFFFFFFFF00000010ull}, "10"},
    {"%lx", {0x123456789ull}, "123456789"},
    {"%.0d", {0}, ""},
    {"%.0x|", {0}, "|"},
    {"%d", {0}, "0"},
    {"%0d", {0}, "0"},
    {"%d", {0x80000000ull}, "-2147483648"},
    {"%ld", {0x80000000ull}, "2147483648"},
    {"%u", {(UINT64)-1}, "4294967295"},
    {"%lu", {(UINT64)-1}, "18446744073709551615"},
    {"%+d %+d % d % d", {5, (UINT64)-5, 5, (UINT64)-5}, "+5 -5  5 -5"},
    {"%+ d", {5}, "+5"},
    {"%+u", {5}, "5"},
    {"%+05d", {5}, "+0005"},
    {"%.3d", {(UINT64)-5}, "-005"},
    {"%6.3d", {5}, "   005"},
    {"%-06d|", {5}, "5     |"},
    {"%*d|%-*d|", {4, 7, 3, 8}, "   7|8  |"},
    {"%.*d", {4, 7}, "0007"},
    {"%p", {0x1234ABCDull}, "1234ABCD"},
    {"%16p", {0xABCull}, "0000000000000ABC"},
    {"% +p", {0xABCull}, "ABC"},
    {"%08X", {0xBEEF}, "0000BEEF"},
    {"Boot%04X", {0x2A}, "Boot002A"},
    // Strings and characters.
    {"%.3s", {Ptr(u"abcdef")}, "abc"},
    {"%.5s", {Ptr(u"abc")}, "  abc"},
    {"%5s|%-5s|", {Ptr(u"abc"), Ptr(u"abc")}, "  abc|abc  |"},
    {"%s", {0}, "<null string>"},
    {"%S", {Ptr(u"wide")}, "wide"},
    {"%a", {Ptr("narrow")}, "narrow"},
    {"%a", {0}, "<null string>"},
    {"%.4a", {Ptr("narrow")}, "narr"},
    {"%c%c", {'o', 0x10000 + 'k'}, "ok"},
    {"%3c|", {'x'}, "  x|"},
    // GUIDs, times and status names.
    {"%g", {0}, "<null guid>"},
    {"%g", {Ptr(&gEfiGlobalVariableGuid)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
    {"%.8g", {Ptr(&gEfiGlobalVariableGuid)}, "8BE4DF61"},
    {"%t", {Ptr(&kTime)}, "03/07/2024  09:05"},
    {"%t", {0}, "<null time>"},
    {"%r", {0x800000000000000Eull}, "Not Found"},
    {"%r", {0}, "Success"},
    {"%r", {5}, "Warning Stale Data"},
    {"%r", {6}, "00000006"},
    {"%r", {7}, "00000007"},
    {"%r", {0x8000000000000001ull}, "Load Error"},
    {"%r", {0x800000000000001Dull}, "Reserved (29)"},
    {"%r", {0x8000000000000021ull}, "Compromised Data"},
    {"%r", {0x8000000000000022ull}, "00000022"},
    {"%r", {0x8000000000000000ull}, "00000000"},
    {"%r", {0xA000000000000001ull}, "00000001"},
    {"%.3r", {0x800000000000000Eull}, "Not"},
    {"%12r|", {0x8000000000000002ull}, "Invalid Parameter|"},
    // Characters that are not conversions.
    {"%%", {}, "%"},
    {"%q", {}, "q"},
    {"%5q|%-3%|", {}, "    q|%  |"},
    {"ab%", {}, "ab"},
    {"ab%-08.", {}, "ab"},
    {"ab%l", {}, "ab"},
    // Line breaks.
    {"a\nb", {}, "a\r\nb"},
    {"a\n\rb", {}, "a\r\nb"},
    {"a\r\nb", {}, "a\r\nb"},
    {"a\rb", {}, "a\rb"},
    {"a\n\nb", {}, "a\r\n\r\nb"},
    {"a%\nb", {}, "a\r\nb"},
    {"%5\r|", {}, "\r|"},
};

TEST(FormatText, CasesAgreeInEveryForm) {
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Format);
    EXPECT_EQ(C.Expected, Print8(C.Format, C.Args));
    std::u16string WideFormat = Widen(C.Format);
    EXPECT_EQ(Widen(C.Expected), PrintUcs2(WideFormat, C.Args));

    CHAR8 Slotted[256];
    EXPECT_EQ(C.Expected.size(), FormatTextSlots(Slotted, sizeof(Slotted), 0, C.Format, C.Args.data(), C.Args.size()));
    EXPECT_EQ(C.Expected, std::string(Slotted));

    EXPECT_EQ(C.Expected.size(), Count(0, C.Format, C.Args));
    EXPECT_EQ(C.Expected.size(), Count(FORMAT_STRING_UCS2 | FORMAT_OUTPUT_UCS2, WideFormat.c_str(), C.Args));
  }
}

TEST(FormatText, Ucs2FormatAndOutputKeepSixteenBits) {
  // A UCS-2 format character and a %c above 0xFF survive into UCS-2 output; 8-bit output keeps the
  // low byte of each, and a UCS-2 string argument printed into 8-bit output keeps its low bytes.
  EXPECT_EQ(u"\u00e9\u4e2d\u03a9", PrintUcs2(u"\u00e9%c%s", {0x4E2D, Ptr(u"\u03a9")}));
  CHAR8 Narrow[16];
  FormatText(Narrow, 16, FORMAT_STRING_UCS2, u"\u0141%c%s", (UINT64)0x4E2D, Ptr(u"\u03a9"));
  EXPECT_EQ(std::string("\x41\x2d\xa9"), std::string(Narrow));
  // An 8-bit format may print into UCS-2 output.
  CHAR16 Wide[16];
  EXPECT_EQ(4u, FormatText(Wide, 16, FORMAT_OUTPUT_UCS2, "%a-%x", Ptr("ab"), 0xC));
  EXPECT_EQ(std::u16string(u"ab-C"), std::u16string(Wide));
}

TEST(FormatText, OutputIsCutAtSizeMinusOne) {
  struct Cut {
    const char *Format;
    std::vector<UINT64> Args;
    UINTN Size;
    std::string Expected;
  };
  const Cut kCuts[] = {
      {"abcdef", {}, 4, "abc"},
      {"abc", {}, 1, ""},
      {"%d", {123456}, 4, "123"},
      {"%8d", {1}, 4, "   "},
      {"%,d", {1234567}, 6, "1,234"},
      {"%-6s|", {Ptr(u"ab")}, 5, "ab  "},
      {"%g", {Ptr(&gEfiGlobalVariableGuid)}, 9, "8BE4DF61"},
      {"ab\ncd", {}, 4, "ab\r"},
      {"%05d", {(UINT64)-5}, 3, "-0"},
  };
  for (const Cut &C : kCuts) {
    SCOPED_TRACE(C.Format);
    EXPECT_EQ(C.Expected, Print8(C.Format, C.Args, C.Size));
    EXPECT_EQ(Widen(C.Expected), PrintUcs2(Widen(C.Format), C.Args, C.Size));
  }
}

TEST(FormatText, Ucs2SizeIsInBytes) {
  CHAR16 Buffer[12];
  for (CHAR16 &Character : Buffer) Character = u'#';
  EXPECT_EQ(10u, FormatUcs2(Buffer, 22, u"Driver%04X", 0x1F));
  EXPECT_EQ(std::u16string(u"Driver001F"), std::u16string(Buffer));
  EXPECT_EQ(u'#', Buffer[11]);
  // 11 bytes hold five characters: four and the terminator.
  EXPECT_EQ(4u, FormatUcs2(Buffer, 11, u"Driver%04X", 0x1F));
  EXPECT_EQ(std::u16string(u"Driv"), std::u16string(Buffer));
  // One byte is no character at all.
  Buffer[0] = u'#';
  EXPECT_EQ(0u, FormatUcs2(Buffer, 1, u"x"));
  EXPECT_EQ(u'#', Buffer[0]);
}

TEST(FormatText, EntryChecksWriteNothing) {
  CHAR8 Buffer[8] = "#######";
  std::string Long(FORMAT_MAX_CHARACTERS + 1, 'x');
  std::string Longest(FORMAT_MAX_CHARACTERS, 'x');
  EXPECT_EQ(0u, FormatText(Buffer, FORMAT_MAX_CHARACTERS + 1, 0, "abc"));
  EXPECT_EQ(0u, FormatText(Buffer, sizeof(Buffer), 0, nullptr));
  EXPECT_EQ(0u, FormatText(Buffer, sizeof(Buffer), 0, Long.c_str()));
  EXPECT_EQ(0u, FormatText(Buffer, 0, 0, "abc"));
  EXPECT_EQ(0u, FormatText(nullptr, sizeof(Buffer), 0, "abc"));
  EXPECT_EQ(0u, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, nullptr));
  EXPECT_EQ(0u, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, Long.c_str()));
  EXPECT_EQ(std::string("#######"), std::string(Buffer));
  // The limits themselves are accepted.
  EXPECT_EQ(FORMAT_MAX_CHARACTERS, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, Longest.c_str()));
  std::vector<CHAR8> Large(FORMAT_MAX_CHARACTERS);
  EXPECT_EQ(FORMAT_MAX_CHARACTERS - 1, FormatText(Large.data(), FORMAT_MAX_CHARACTERS, 0, Longest.c_str()));
  // Bits other than the three options are ignored.
  EXPECT_EQ(3u, FormatText(Buffer, sizeof(Buffer), 0x8001, "abc"));
  EXPECT_EQ(std::string("abc"), std::string(Buffer));
}

TEST(FormatText, CountingIgnoresAnyLimitAndNeverCutsText) {
  // A width smaller than the text neither cuts it nor subtracts from the count.
  EXPECT_EQ(9u, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, "%2d", 123456789));
  EXPECT_EQ(6u, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, "%3s", u"abcdef"));
  // A huge width is counted, not written.
  EXPECT_EQ((UINTN)1 << 40, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, "%*c", (UINT64)1 << 40, 'x'));
  // A count beyond 64 bits saturates rather than wrapping around to a small number.
  EXPECT_EQ(~(UINTN)0, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, "%*c%*c", ~(UINT64)0, 'x', ~(UINT64)0, 'y'));
  EXPECT_EQ(~(UINTN)0, FormatText(nullptr, 0, FORMAT_COUNT_ONLY, "%99999999999999999999999999d", 1));
  // Counting mode writes nothing, even when given a buffer.
  CHAR8 Buffer[4] = "##";
  EXPECT_EQ(5u, FormatText(Buffer, sizeof(Buffer), FORMAT_COUNT_ONLY, "hello"));
  EXPECT_EQ(std::string("##"), std::string(Buffer));
}

TEST(FormatText, SlotsPastTheEndReadAsZero) {
  CHAR8 Buffer[64];
  UINT64 One = 7;
  EXPECT_EQ(std::string("7,0,<null string>,<null guid>"),
            std::string(Buffer, FormatTextSlots(Buffer, sizeof(Buffer), 0, "%d,%d,%a,%g", &One, 1)));
  EXPECT_EQ(3u, FormatTextSlots(Buffer, sizeof(Buffer), 0, "%d%d%d", nullptr, 5));
  EXPECT_EQ(std::string("000"), std::string(Buffer));
}

}  // namespace
