// SPDX-License-Identifier: MIT
// Every conversion, flag, width and precision of the print engine, each case checked in all four
// format/output widths and against counting mode.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/include/guids.hpp"
#include "print_test_support.hpp"

namespace {

// Feeds tables of format, raw 64-bit slots and expected text to FormatEveryWay, which prints a row
// with 8-bit and UTF-16 formats into 8-bit and UTF-16 outputs and returns the text they agree on.
// Each test builds one table for one group of rules and passes it to ExpectCases, which compares
// that text with the row's. Slots are bare numbers, so a row decides what the engine sees in the
// upper bits too. The tests share no state and can run in any order.
struct ConversionCase {
  const char* Format;
  std::vector<UINT64> Slots;
  std::string Expected;
};

// The step through UINT32 leaves the upper half zero: -5 becomes 0x00000000FFFFFFFB, where
// Negative64 gives 0xFFFFFFFFFFFFFFFB. "%d" must print -5 for both.
constexpr UINT64 Negative32(INT32 value) { return static_cast<UINT32>(value); }
constexpr UINT64 Negative64(INT64 value) { return static_cast<UINT64>(value); }

void ExpectCases(const std::vector<ConversionCase>& cases) {
  for (const ConversionCase& entry : cases) {
    SCOPED_TRACE(testing::Message() << "format \"" << entry.Format << "\"");
    EXPECT_EQ(FormatEveryWay(entry.Format, entry.Slots), entry.Expected);
  }
}

// Without "l" or "L" the upper 32 bits of the slot are dropped, so 0xFFFFFFFF00000010 prints as
// 10; "%p" reads 64 bits without either. Upper-case "X" also pads its width with zeros when no 0
// flag is given.
TEST(PrintConversion, FormatsIntegersInDecimalAndUpperCaseHexadecimal) {
  ExpectCases({
      {"%x", {255}, "FF"},
      {"%02x", {10}, "0A"},
      {"%X", {255}, "FF"},
      {"%08X", {0x1F}, "0000001F"},
      {"%8X", {0xFF}, "000000FF"},
      {"%x", {0xFFFFFFFF00000010ULL}, "10"},
      {"%lx", {0x1234567890ABCDEFULL}, "1234567890ABCDEF"},
      {"%Lx", {0xFEDCBA9876543210ULL}, "FEDCBA9876543210"},
      {"%x", {Negative32(-1)}, "FFFFFFFF"},
      {"%d", {Negative32(-5)}, "-5"},
      {"%d", {Negative64(-5)}, "-5"},
      {"%d", {0x80000000}, "-2147483648"},
      {"%u", {Negative32(-5)}, "4294967291"},
      {"%lu", {Negative64(-5)}, "18446744073709551611"},
      {"%ld", {Negative64(-5)}, "-5"},
      {"%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
      {"%d", {0}, "0"},
      {"%p", {0x1234}, "1234"},
      {"%p", {0x100000000ULL}, "100000000"},
      {"%10p", {0xABC}, "0000000ABC"},
      {"%-6p|", {0xABC}, "ABC   |"},
  });
}

// The comma flag turns zero padding and precision off for decimals: 1234 under "%,08d" is "1,234"
// behind three spaces, and "%,.6d" leaves 12 as it is. Hexadecimal ignores the comma.
TEST(PrintConversion, GroupsDecimalDigitsInThreesFromTheRight) {
  ExpectCases({
      {"%,d", {123}, "123"},
      {"%,d", {1234}, "1,234"},
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {Negative32(-1234567)}, "-1,234,567"},
      {"%,u", {1000}, "1,000"},
      {"%,ld", {0x8000000000000000ULL}, "-9,223,372,036,854,775,808"},
      {"%,x", {0x1234567}, "1234567"},
      {"%,08d", {1234}, "   1,234"},
      {"%,9d", {123456}, "  123,456"},
      {"%,.6d", {12}, "12"},
  });
}

// Plus wins over space when both are given. "%u" drops the plus but keeps the space, and "%p"
// takes neither.
TEST(PrintConversion, PrintsSignPrefixesWhereTheConversionAllowsThem) {
  ExpectCases({
      {"%+d", {5}, "+5"},
      {"% d", {5}, " 5"},
      {"%+ d", {5}, "+5"},
      {"%+d", {Negative32(-5)}, "-5"},
      {"%+x", {31}, "+1F"},
      {"% X", {31}, " 1F"},
      {"%+u", {5}, "5"},
      {"% u", {5}, " 5"},
      {"%+ p", {0x1234}, "1234"},
      {"%+.0d", {0}, "+"},
  });
}

// A precision or the minus flag overrides the zero flag: "%05.3d" makes 42 into "042" and fills
// the other two places with spaces. Zero at precision 0 has no digits, yet its width is still
// filled.
TEST(PrintConversion, AppliesWidthPrecisionZeroPadAndJustification) {
  ExpectCases({
      {"%05d", {42}, "00042"},
      {"%+05d", {42}, "+0042"},
      {"%05d", {Negative32(-42)}, "-0042"},
      {"%-5d|", {42}, "42   |"},
      {"%-05d|", {42}, "42   |"},
      {"%5.3d", {42}, "  042"},
      {"%05.3d", {42}, "  042"},
      {"%.3d", {Negative32(-42)}, "-042"},
      {"%5d", {Negative32(-42)}, "  -42"},
      {"%.0d", {0}, ""},
      {"%5.0d|", {0}, "     |"},
      {"%0d", {0}, "0"},
      {"%1d", {12345}, "12345"},
      {"%-8X|", {0xFF}, "FF      |"},
  });
}

// Slots are taken in the order width, precision, value: {6, 4, 42} gives "0042", then two spaces
// in front.
TEST(PrintConversion, StarTakesWidthOrPrecisionFromTheSlotBeforeTheValue) {
  ExpectCases({
      {"%*d", {6, 42}, "    42"},
      {"%.*d", {4, 42}, "0042"},
      {"%*.*d", {6, 4, 42}, "  0042"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%.*a", {2, Slot("abcdef")}, "ab"},
  });
}

// A precision longer than the string pads it on the left before the width applies: "%-7.4a" turns
// "ab" into "  ab", then adds three spaces on the right. Line breaks inside an argument stay as
// they are, unlike those in the format.
TEST(PrintConversion, PrintsStringsAndCharactersUnderWidthAndPrecision) {
  ExpectCases({
      {"%a", {Slot("hello")}, "hello"},
      {"%s", {Slot(u"hello")}, "hello"},
      {"%S", {Slot(u"hello")}, "hello"},
      {"%a", {Slot("")}, ""},
      {"%s", {Slot(u"")}, ""},
      {"%.5a", {Slot("ab")}, "   ab"},
      {"%.3s", {Slot(u"hello")}, "hel"},
      {"%7s|", {Slot(u"ab")}, "     ab|"},
      {"%-4a|", {Slot("ab")}, "ab  |"},
      {"%-7.4a|", {Slot("ab")}, "  ab   |"},
      {"%2a", {Slot("hello")}, "hello"},
      {"%a", {Slot("x\ny\r")}, "x\ny\r"},
      {"%c", {'A'}, "A"},
      {"%c", {0}, " "},
      {"%3c", {'A'}, "  A"},
      {"%-3c|", {'A'}, "A  |"},
      {"%c", {0x10041}, "A"},
  });
}

// The fixed texts go through the same precision cut as a real string, hence "<nul" for "%.4s".
TEST(PrintConversion, PrintsFixedTextsForNullPointers) {
  ExpectCases({
      {"%a", {0}, "<null string>"},
      {"%s", {0}, "<null string>"},
      {"%S", {0}, "<null string>"},
      {"%.4s", {0}, "<nul"},
      {"%g", {0}, "<null guid>"},
      {"%t", {0}, "<null time>"},
  });
}

TEST(PrintConversion, PrintsGuidsInUpperCaseAndTimesMonthFirst) {
  const EFI_TIME time{.Year = 2024, .Month = 3, .Day = 7, .Hour = 9, .Minute = 5, .Second = 59,
                      .Pad1 = 0, .Nanosecond = 123, .TimeZone = 60, .Daylight = 1, .Pad2 = 0};
  const EFI_TIME early{.Year = 7, .Month = 12, .Day = 31, .Hour = 23, .Minute = 59, .Second = 0,
                       .Pad1 = 0, .Nanosecond = 0, .TimeZone = 0, .Daylight = 0, .Pad2 = 0};
  // An odd address: the engine must not assume the record is aligned.
  alignas(4) UINT8 unaligned[1 + sizeof(EFI_GUID)];
  std::memcpy(unaligned + 1, &EFI_GLOBAL_VARIABLE, sizeof(EFI_GUID));
  ExpectCases({
      {"%g", {Slot(&EFI_GLOBAL_VARIABLE)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%g", {Slot(&EFI_IMAGE_SECURITY_DATABASE_GUID)}, "D719B2CB-3D3A-4596-A3BC-DAD00E67656F"},
      {"%g", {Slot(unaligned + 1)}, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"%.8g", {Slot(&EFI_GLOBAL_VARIABLE)}, "8BE4DF61"},
      {"[%38g]", {Slot(&EFI_GLOBAL_VARIABLE)}, "[  8BE4DF61-93CA-11D2-AA0D-00E098032B8C]"},
      {"%t", {Slot(&time)}, "03/07/2024  09:05"},
      {"%t", {Slot(&early)}, "12/31/0007  23:59"},
  });
}

// In "%i%d" the "i" must leave the slot alone, or "%d" would print 0 instead of 7.
TEST(PrintConversion, UnknownConversionCharactersPrintThemselvesWithoutTakingASlot) {
  ExpectCases({
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%i%d", {7}, "i7"},
      {"%-3q|", {}, "q  |"},
  });
}

// A carriage return is joined only to a line feed next to it: in "\r\r\n" the first stands alone
// and the second belongs to the pair. A break right after "%" is converted too.
TEST(PrintConversion, TurnsFormatLineBreaksIntoCarriageReturnLineFeed) {
  ExpectCases({
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"\r\r\n", {}, "\r\r\n"},
      {"\n\n", {}, "\r\n\r\n"},
      {"%\nb", {}, "\r\nb"},
      {"%\r\nb", {}, "\r\nb"},
  });
}

// The unfinished conversion counts as empty text, so "%5" still yields five spaces while a
// precision alone adds nothing.
TEST(PrintConversion, FormatEndingInsideAConversionKeepsOnlyTheWidth) {
  ExpectCases({
      {"ab%", {}, "ab"},
      {"ab%5", {}, "ab     "},
      {"%-5", {}, "     "},
      {"%.3", {}, ""},
      {"%l", {7}, ""},
  });
}

// A missing pointer therefore prints its null text, and a missing star width is 0, which pads
// nothing.
TEST(PrintConversion, ConversionsWithoutASlotLeftReadZero) {
  ExpectCases({
      {"%d %d", {7}, "7 0"},
      {"%x%s", {}, "0<null string>"},
      {"%*d|", {}, "0|"},
      {"%g%t%c|", {}, "<null guid><null time> |"},
  });
}

}  // namespace
