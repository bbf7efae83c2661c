// SPDX-License-Identifier: MIT
// The print engine's edges: bad arguments, full buffers, counting mode, the size and length
// limits, bounded reads of untrusted strings, argument packing, FillChars and WideStrLength.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "print_test_support.hpp"

namespace {

// Drives the print engine to its limits and checks the returned length, the text and the memory
// around it. Buffers are filled with a known pattern first, so a write past the given size, or any
// write where none is allowed, shows up as a changed element. FormatWide takes its size in bytes,
// while FormatWithFlags takes it in output characters. Limits are tested from both sides through
// FORMAT_MAX_CHARS, and the last tests call argument packing, FillChars and WideStrLength without
// going through the tables of the conversion tests.
constexpr UINT64 MAX_SLOT = ~0ULL;
constexpr CHAR16 SENTINEL = 0xCCCC;

TEST(PrintLimits, FormatWideCutsTheTextAtTheBufferAndTerminatesIt) {
  CHAR16 buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), SENTINEL);
  // 16 bytes are eight characters, one of them the terminator, so "Pci(0x1F,0x2)" is cut inside
  // its first number after seven.
  EXPECT_EQ(FormatWide(buffer, 16, u"Pci(0x%x,0x%x)", 0x1F, 2), 7u);
  // The explicit length 8 brings the terminator into the comparison; a string built without it
  // would stop there.
  EXPECT_EQ(std::u16string(buffer, 8), std::u16string(u"Pci(0x1\0", 8));
  for (UINT64 index = 8; index < 12; ++index) EXPECT_EQ(buffer[index], SENTINEL) << index;

  // An odd byte count leaves the last byte unused.
  std::fill(std::begin(buffer), std::end(buffer), SENTINEL);
  EXPECT_EQ(FormatWide(buffer, 7, u"abcdef"), 2u);
  // Seven bytes hold three whole characters: a, b and the terminator. The fourth must still be the
  // sentinel.
  EXPECT_EQ(std::u16string(buffer, 4), std::u16string(u"ab\0\xCCCC", 4));
}

// The argument is 123456 for each row. "ab%8d" at size 5 has room for four characters, "ab" and
// the two padding spaces, and "x\ny" at size 3 is cut right after the pair its line break became.
TEST(PrintLimits, FullBufferCutsMidConversionAndCountsOnlyWhatWasWritten) {
  struct {
    const char* Format;
    UINT64 Size;
    std::string Expected;
  } const cases[] = {
      {"%d", 4, "123"},
      {"ab%8d", 5, "ab  "},
      {"%-8d|", 6, "12345"},
      {"%,d", 4, "123"},
      {"x\ny", 3, "x\r"},
      {"%a", 1, ""},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.Format);
    // Four bytes beyond the stated size act as a guard that the loop below checks.
    std::vector<char> buffer(entry.Size + 4, '\xCC');
    const UINT64 written = FormatWithFlags(buffer.data(), entry.Size, 0, entry.Format, 123456);
    EXPECT_EQ(written, entry.Expected.size());
    EXPECT_EQ(std::string(buffer.data(), written), entry.Expected);
    EXPECT_EQ(buffer[written], '\0');
    for (UINT64 index = entry.Size; index < buffer.size(); ++index) EXPECT_EQ(buffer[index], '\xCC') << index;
  }
}

TEST(PrintLimits, BadArgumentsGiveZeroAndLeaveTheBufferUntouched) {
  std::vector<char> longFormat(FORMAT_MAX_CHARS + 1, 'x');
  longFormat.push_back('\0');
  // One character over the limit; c_str() supplies the terminator that the 8-bit vector above
  // needs pushed by hand.
  std::u16string longWideFormat(FORMAT_MAX_CHARS + 1, u'x');
  struct {
    const char* Name;
    bool Buffer;
    UINT64 Size;
    UINT32 Flags;
    const void* Format;
  } const cases[] = {
      {"size 0", true, 0, 0, "abc"},
      {"no buffer", false, 8, 0, "abc"},
      {"no format", true, 8, 0, nullptr},
      {"no format, counting", false, 0, PRINT_COUNT_ONLY, nullptr},
      {"size above the limit", true, FORMAT_MAX_CHARS + 1, 0, "abc"},
      {"size above the limit, counting", false, FORMAT_MAX_CHARS + 1, PRINT_COUNT_ONLY, "abc"},
      {"8-bit format above the limit", true, 8, 0, longFormat.data()},
      {"UTF-16 format above the limit", true, 8, PRINT_FORMAT_WIDE, longWideFormat.c_str()},
      {"UTF-16 format above the limit, counting", false, 0, PRINT_FORMAT_WIDE | PRINT_COUNT_ONLY,
       longWideFormat.c_str()},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.Name);
    std::vector<char> buffer(16, '\xCC');
    // The whole buffer is compared afterwards, so not even a terminator may be written when the
    // call is refused.
    EXPECT_EQ(FormatWithFlags(entry.Buffer ? buffer.data() : nullptr, entry.Size, entry.Flags, entry.Format), 0u);
    EXPECT_EQ(buffer, std::vector<char>(16, '\xCC'));
  }
}

TEST(PrintLimits, SizeOfOneWritesOnlyTheTerminator) {
  CHAR16 buffer[2] = {SENTINEL, SENTINEL};
  EXPECT_EQ(FormatWithFlags(buffer, 1, PRINT_OUTPUT_WIDE, "abc"), 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], SENTINEL);
}

// The limit is inclusive for the format. A buffer of the same size gives one character up to the
// terminator, so the text comes out one shorter.
TEST(PrintLimits, AcceptsAFormatOfExactlyTheLimit) {
  std::vector<char> format(FORMAT_MAX_CHARS, 'x');
  format.push_back('\0');
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, format.data()), FORMAT_MAX_CHARS);
  std::vector<char> buffer(FORMAT_MAX_CHARS);
  EXPECT_EQ(FormatWithFlags(buffer.data(), FORMAT_MAX_CHARS, 0, format.data()), FORMAT_MAX_CHARS - 1);
  EXPECT_EQ(buffer.back(), '\0');
}

TEST(PrintLimits, CountingModeReturnsTheWholeLengthAndNeverWrites) {
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%*d", 2000000, 5), 2000000u);
  // A width smaller than the text never cuts it: "hello", the bar and "12345" make 5 + 1 + 5 = 11.
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%2a|%1d", "hello", 12345), 11u);

  // A buffer given in counting mode, even a one-character one, is neither written nor a limit.
  std::vector<char> buffer(4, '\xCC');
  EXPECT_EQ(FormatWithFlags(buffer.data(), 1, PRINT_COUNT_ONLY, "%s!", u"hello"), 6u);
  EXPECT_EQ(FormatWithFlags(buffer.data(), 4, PRINT_COUNT_ONLY, "%s!", u"hello"), 6u);
  EXPECT_EQ(buffer, std::vector<char>(4, '\xCC'));
}

TEST(PrintLimits, HugeWidthsAndPrecisionsNeitherHangNorWrap) {
  // Counting saturates instead of wrapping round to a small length.
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%*d%*d", MAX_SLOT, 1, MAX_SLOT, 2), MAX_SLOT);
  // The number has more digits than 64 bits can hold, so the parsed width must stop at the maximum
  // instead of wrapping.
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%99999999999999999999999d", 1), MAX_SLOT);

  char buffer[8];
  // Right-justified, the padding alone fills the seven places and the digit is never reached;
  // left-justified below, the digit comes first.
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, 0, "%*d", MAX_SLOT, 1), 7u);
  EXPECT_EQ(std::string(buffer), "       ");
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, 0, "%-*d", MAX_SLOT, 1), 7u);
  EXPECT_EQ(std::string(buffer), "1      ");
  // The sign adds one to the precision; at the largest precision that must not wrap to zero.
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, 0, "%+.*d", MAX_SLOT, 5), 7u);
  EXPECT_EQ(std::string(buffer), "+000000");
  // The string is padded on the left up to its precision, so here too the buffer is full before
  // "ab".
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, 0, "%.*s", MAX_SLOT, u"ab"), 7u);
  EXPECT_EQ(std::string(buffer), "       ");
}

TEST(PrintLimits, ReadsStringArgumentsNoFurtherThanThePrecisionOrTheLimit) {
  // Exactly sized heap blocks without a NUL: the address sanitizer reports any read past them.
  const std::vector<CHAR16> wide = {u'a', u'b', u'c', u'd'};
  const std::vector<char> narrow = {'w', 'x', 'y'};
  char buffer[16];
  // Each precision equals the length of its block, so reading may end there without finding a
  // terminator.
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, 0, "%.4s|%.3a", wide.data(), narrow.data()), 8u);
  EXPECT_EQ(std::string(buffer), "abcd|wxy");

  const std::vector<char> huge(FORMAT_MAX_CHARS, 'z');
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%a", huge.data()), FORMAT_MAX_CHARS);
  // A huge precision raises the length of the result but not the number of characters read: the
  // block ends at FORMAT_MAX_CHARS and the rest is padding.
  EXPECT_EQ(FormatWithFlags(nullptr, 0, PRINT_COUNT_ONLY, "%.*a", MAX_SLOT, huge.data()), MAX_SLOT);
}

TEST(PrintLimits, ConvertsBetweenCharacterWidths) {
  char narrow[8];
  // Narrow output keeps the low byte: 0x0141 becomes 0x41, "A", and 0x0142 becomes "B".
  EXPECT_EQ(FormatWithFlags(narrow, sizeof narrow, 0, "%s%c", u"\u0141", 0x0142), 2u);
  EXPECT_EQ(std::string(narrow), "AB");
  EXPECT_EQ(FormatWithFlags(narrow, sizeof narrow, PRINT_FORMAT_WIDE, u"\u0141-"), 2u);
  EXPECT_EQ(std::string(narrow), "A-");

  CHAR16 wide[8];
  // Where char is signed, 0xE9 is negative; it must widen to 0x00E9 and not to 0xFFE9, from the
  // argument and from the format alike.
  EXPECT_EQ(FormatWithFlags(wide, 8, PRINT_OUTPUT_WIDE, "%a\xE9", "\xE9"), 2u);
  EXPECT_EQ(std::u16string(wide), u"\u00E9\u00E9");
  EXPECT_EQ(FormatWithFlags(wide, 8, PRINT_OUTPUT_WIDE | PRINT_FORMAT_WIDE, u"\u0141%s", u"\u20AC"), 2u);
  EXPECT_EQ(std::u16string(wide), u"\u0141\u20AC");
}

TEST(PrintLimits, IgnoresCallerFlagsOtherThanWidthsAndCounting) {
  // With these bits set, the result must be the one flags of 0 would give.
  constexpr UINT32 OTHER_BITS = ~(PRINT_OUTPUT_WIDE | PRINT_FORMAT_WIDE | PRINT_COUNT_ONLY);
  char buffer[16];
  EXPECT_EQ(FormatWithFlags(buffer, sizeof buffer, OTHER_BITS, "%5d|%x", 42, 255), 8u);
  EXPECT_EQ(std::string(buffer), "   42|FF");
}

TEST(PrintArguments, PacksEachArgumentTypeIntoItsSlot) {
  char buffer[64];
  // The text is returned as a copy, so two calls can be compared although they share one buffer.
  const auto format = [&buffer](const char* text, auto... arguments) {
    FormatWithFlags(buffer, sizeof buffer, 0, text, arguments...);
    return std::string(buffer);
  };
  EXPECT_EQ(format("%ld", -5), "-5");
  // Signed types are sign-extended to 64 bits and unsigned ones zero-extended. Plain char counts
  // as unsigned whatever the platform says, so '\xE9' below gives E9.
  EXPECT_EQ(format("%lx", static_cast<short>(-1)), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(format("%lx", static_cast<signed char>(-2)), "FFFFFFFFFFFFFFFE");
  EXPECT_EQ(format("%ld", 0xFFFFFFFFu), "4294967295");
  EXPECT_EQ(format("%ld", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(format("%lx", static_cast<unsigned char>(0xE9)), "E9");
  EXPECT_EQ(format("%lx", '\xE9'), "E9");
  EXPECT_EQ(format("%lx", u'\uFFFF'), "FFFF");
  EXPECT_EQ(format("%d%d", true, false), "10");
  EXPECT_EQ(format("%s|%a", nullptr, "ok"), "<null string>|ok");
  EXPECT_EQ(format("%d-%d-%a", 1), "1-0-<null string>");
  const int value = 0;
  // The address is not known beforehand, so "%p" is checked against the same value printed as a
  // number.
  EXPECT_EQ(format("%p", &value), format("%lx", reinterpret_cast<uintptr_t>(&value)));
}

TEST(FillChars, WritesTheCharacterLowByteFirstAndStopsBeforeTheEnd) {
  struct {
    const char* Name;
    INT64 Count;
    UINT32 CharacterSize;
    // Offset of the end pointer in the six-byte buffer. With two-byte characters and an end at 5,
    // filling stops after 4 bytes, since one byte cannot hold a third character.
    UINT64 EndOffset;
    UINT64 Written;  // bytes
    std::vector<UINT8> Expected;
  } const cases[] = {
      {"bytes", 3, 1, 6, 3, {0x34, 0x34, 0x34, 0xCC, 0xCC, 0xCC}},
      {"bytes up to the end", 9, 1, 2, 2, {0x34, 0x34, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"wide characters", 2, 2, 6, 4, {0x34, 0x12, 0x34, 0x12, 0xCC, 0xCC}},
      {"no half character before the end", 9, 2, 5, 4, {0x34, 0x12, 0x34, 0x12, 0xCC, 0xCC}},
      {"zero count", 0, 1, 6, 0, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"negative count", -3, 2, 6, 0, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
      {"unknown character size", 3, 3, 6, 0, {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.Name);
    std::vector<UINT8> buffer(6, 0xCC);
    // For one-byte characters only the low byte of 0x1234, 0x34, is written. The returned pointer
    // is just past the last byte written, or the start if there was none.
    UINT8* after = FillChars(buffer.data(), buffer.data() + entry.EndOffset, entry.Count, 0x1234, entry.CharacterSize);
    EXPECT_EQ(after, buffer.data() + entry.Written);
    EXPECT_EQ(buffer, entry.Expected);
  }
}

TEST(WideStrLength, CountsUpToTheNulAndNoFurtherThanTheLimit) {
  EXPECT_EQ(WideStrLength(nullptr), 0u);
  EXPECT_EQ(WideStrLength(u""), 0u);
  EXPECT_EQ(WideStrLength(u"abc"), 3u);

  // No terminator at all: counting must end one past the limit by itself. That extra one lets a
  // caller tell a text that is too long from one of exactly the limit.
  std::vector<CHAR16> text(FORMAT_MAX_CHARS + 1, u'x');
  EXPECT_EQ(WideStrLength(text.data()), FORMAT_MAX_CHARS + 1);
  text.back() = 0;
  EXPECT_EQ(WideStrLength(text.data()), FORMAT_MAX_CHARS);
}

}  // namespace
