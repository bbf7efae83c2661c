// SPDX-License-Identifier: MIT
// The format walk of the print engine: conversion parsing, numbers, texts and the nested calls
// that render GUIDs, times and status codes. Every read of the format stays before its NUL.
#include "print_engine.hpp"

#include "../include/bytes.hpp"
#include "print_output.hpp"
#include "status_text.hpp"

namespace {

// The engine's own per-conversion bits, kept in the flag word beside the caller's three.
constexpr UINT32 PRINT_LEFT_JUSTIFY = 0x0001;
constexpr UINT32 PRINT_PLUS_SIGN = 0x0002;
constexpr UINT32 PRINT_SPACE_SIGN = 0x0004;
constexpr UINT32 PRINT_COMMA_GROUPS = 0x0008;
constexpr UINT32 PRINT_LONG_VALUE = 0x0010;
constexpr UINT32 PRINT_ZERO_PAD = 0x0020;
constexpr UINT32 PRINT_RADIX_16 = 0x0080;
constexpr UINT32 PRINT_WIDTH_GIVEN = 0x0200;
constexpr UINT32 PRINT_PRECISION_GIVEN = 0x0800;
constexpr UINT32 PRINT_UNSIGNED_VALUE = 0x4000;
constexpr UINT32 PRINT_CALLER_FLAGS = PRINT_OUTPUT_WIDE | PRINT_FORMAT_WIDE | PRINT_COUNT_ONLY;

constexpr CHAR8 DigitAlphabet[] = "0123456789ABCDEF";

// Holds a 20-digit number, or a 36-character GUID text and its NUL.
constexpr UINT64 SCRATCH_CHARS = 38;

// Index of the first NUL among the first limit characters, or limit when there is none.
UINT64 MeasureText(const void* text, UINT32 charSize, UINT64 limit) {
  const UINT8* chars = static_cast<const UINT8*>(text);
  for (UINT64 index = 0; index < limit; ++index) {
    const UINT16 character = charSize == 2 ? ReadU16(chars + index * 2) : chars[index];
    if (character == 0) return index;
  }
  return limit;
}

struct FormatReader {
  const UINT8* Chars;
  UINT32 CharSize;
  UINT64 Length;  // measured: the character at Length is the NUL
  UINT64 Index;

  UINT16 Peek() const {
    if (Index >= Length) return 0;
    return CharSize == 2 ? ReadU16(Chars + Index * 2) : Chars[Index];
  }
  // Stays on the NUL once it is reached.
  UINT16 Next() {
    const UINT16 character = Peek();
    if (character != 0) ++Index;
    return character;
  }
};

struct ArgumentCursor {
  PrintArgumentList List;
  UINT64 Used;

  UINT64 Take() {
    if (List.Slots == nullptr || Used >= List.Count) return 0;
    return List.Slots[Used++];
  }
};

struct Conversion {
  UINT32 Flags;
  UINT64 Width;
  UINT64 Precision;
};

// A line break in the format always comes out as "\r\n"; a lone "\r" stays as it is.
void EmitLineBreak(PrintOutput& output, FormatReader& format, UINT16 first) {
  const UINT16 partner = first == u'\n' ? u'\r' : u'\n';
  if (format.Peek() == partner) {
    format.Next();
  } else if (first == u'\r') {
    EmitRepeated(output, u'\r', 1);
    return;
  }
  EmitText(output, "\r\n", false, 2);
}

enum class PadSide { BeforeField, AfterField };

// Spaces that fill the width: before the field, or after it when it is left-justified.
void EmitWidthPad(PrintOutput& output, const Conversion& conversion, UINT64 fieldPrecision, PadSide side) {
  const PadSide justified = (conversion.Flags & PRINT_LEFT_JUSTIFY) != 0 ? PadSide::AfterField : PadSide::BeforeField;
  if ((conversion.Flags & PRINT_WIDTH_GIVEN) != 0 && side == justified && conversion.Width > fieldPrecision) {
    EmitRepeated(output, u' ', conversion.Width - fieldPrecision);
  }
}

// A text is taken up to its NUL, at most the precision when one was given, and never more than
// FORMAT_MAX_CHARS characters of a string argument are read.
void EmitTextField(PrintOutput& output, const Conversion& conversion, const void* text, bool wide) {
  UINT64 limit = FORMAT_MAX_CHARS;
  if ((conversion.Flags & PRINT_PRECISION_GIVEN) != 0 && conversion.Precision < limit) limit = conversion.Precision;
  const UINT64 length = MeasureText(text, wide ? 2 : 1, limit);
  const UINT64 fieldPrecision = conversion.Precision > length ? conversion.Precision : length;
  EmitWidthPad(output, conversion, fieldPrecision, PadSide::BeforeField);
  EmitRepeated(output, u' ', fieldPrecision - length);
  EmitText(output, text, wide, length);
  EmitWidthPad(output, conversion, fieldPrecision, PadSide::AfterField);
}

void EmitCharacterField(PrintOutput& output, const Conversion& conversion, CHAR16 character) {
  const CHAR16 text[2] = {character, 0};
  EmitTextField(output, conversion, text, true);
}

void EmitNumberField(PrintOutput& output, Conversion conversion, UINT64 slot) {
  UINT32 flags = conversion.Flags;
  const bool decimal = (flags & PRINT_RADIX_16) == 0;
  const bool isSigned = decimal && (flags & PRINT_UNSIGNED_VALUE) == 0;
  UINT64 value = slot;
  if ((flags & PRINT_LONG_VALUE) == 0) {
    const UINT32 low = static_cast<UINT32>(slot);
    value = isSigned ? static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(low))) : low;
  }

  CHAR8 prefix = (flags & PRINT_PLUS_SIGN) != 0 ? '+' : (flags & PRINT_SPACE_SIGN) != 0 ? ' ' : 0;
  if (!decimal) {
    flags &= ~PRINT_COMMA_GROUPS;
  } else {
    if ((flags & PRINT_COMMA_GROUPS) != 0) {
      conversion.Precision = 1;
      flags &= ~PRINT_ZERO_PAD;
    }
    if (isSigned && static_cast<INT64>(value) < 0) {
      prefix = '-';
      value = 0 - value;  // unsigned negation: the most negative value keeps all its digits
    }
  }

  CHAR8 digits[SCRATCH_CHARS];  // least significant first
  UINT64 digitCount = 0;
  if (value != 0 || conversion.Precision != 0) {
    const UINT64 radix = decimal ? 10 : 16;
    do {
      digits[digitCount++] = DigitAlphabet[value % radix];
      value /= radix;
    } while (value != 0);
  }

  const bool grouped = (flags & PRINT_COMMA_GROUPS) != 0 && digitCount > 0;
  UINT64 length = digitCount + (grouped ? (digitCount - 1) / 3 : 0);
  if (prefix != 0) {
    length += 1;
    if (conversion.Precision != ~0ULL) conversion.Precision += 1;
  }
  if ((flags & (PRINT_ZERO_PAD | PRINT_WIDTH_GIVEN | PRINT_LEFT_JUSTIFY | PRINT_PRECISION_GIVEN)) ==
      (PRINT_ZERO_PAD | PRINT_WIDTH_GIVEN)) {
    conversion.Precision = conversion.Width;
  }
  const UINT64 fieldPrecision = conversion.Precision > length ? conversion.Precision : length;

  conversion.Flags = flags;
  EmitWidthPad(output, conversion, fieldPrecision, PadSide::BeforeField);
  if (prefix != 0) EmitRepeated(output, static_cast<CHAR16>(prefix), 1);
  EmitRepeated(output, u'0', fieldPrecision - length);
  for (UINT64 index = digitCount; index > 0; --index) {
    // Groups of three end at the last digit, so a comma goes before each group after the first.
    if (grouped && index != digitCount && index % 3 == 0) EmitRepeated(output, u',', 1);
    EmitRepeated(output, static_cast<CHAR16>(digits[index - 1]), 1);
  }
  EmitWidthPad(output, conversion, fieldPrecision, PadSide::AfterField);
}

// The nested calls below format trusted 8-bit patterns into the scratch buffer.
void EmitGuidField(PrintOutput& output, const Conversion& conversion, UINT64 slot) {
  const UINT8* guid = reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(slot));
  if (guid == nullptr) return EmitTextField(output, conversion, "<null guid>", false);
  const UINT8* data4 = guid + offsetof(EFI_GUID, Data4);
  CHAR8 text[SCRATCH_CHARS];
  FormatWithFlags(text, SCRATCH_CHARS, 0, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  ReadU32(guid + offsetof(EFI_GUID, Data1)), ReadU16(guid + offsetof(EFI_GUID, Data2)),
                  ReadU16(guid + offsetof(EFI_GUID, Data3)), data4[0], data4[1], data4[2], data4[3], data4[4],
                  data4[5], data4[6], data4[7]);
  EmitTextField(output, conversion, text, false);
}

void EmitTimeField(PrintOutput& output, const Conversion& conversion, UINT64 slot) {
  const UINT8* time = reinterpret_cast<const UINT8*>(static_cast<uintptr_t>(slot));
  if (time == nullptr) return EmitTextField(output, conversion, "<null time>", false);
  CHAR8 text[SCRATCH_CHARS];
  FormatWithFlags(text, SCRATCH_CHARS, 0, "%02d/%02d/%04d  %02d:%02d", time[offsetof(EFI_TIME, Month)],
                  time[offsetof(EFI_TIME, Day)], ReadU16(time + offsetof(EFI_TIME, Year)),
                  time[offsetof(EFI_TIME, Hour)], time[offsetof(EFI_TIME, Minute)]);
  EmitTextField(output, conversion, text, false);
}

void EmitStatusField(PrintOutput& output, const Conversion& conversion, EFI_STATUS status) {
  const CHAR8* name = FindStatusText(status);
  if (name != nullptr) return EmitTextField(output, conversion, name, false);
  CHAR8 text[SCRATCH_CHARS];
  FormatWithFlags(text, SCRATCH_CHARS, 0, "%08X", status);
  EmitTextField(output, conversion, text, false);
}

void EmitStringField(PrintOutput& output, Conversion conversion, UINT64 slot, bool wide) {
  const void* text = reinterpret_cast<const void*>(static_cast<uintptr_t>(slot));
  if ((conversion.Flags & PRINT_PRECISION_GIVEN) == 0) conversion.Precision = 0;
  if (text == nullptr) return EmitTextField(output, conversion, "<null string>", false);
  EmitTextField(output, conversion, text, wide);
}

// Reads the rest of a run of decimal digits whose first digit is already taken. A run too long
// for 64 bits saturates.
UINT64 ReadDecimalRun(FormatReader& format, UINT16 first) {
  UINT64 value = first - u'0';
  for (UINT16 next = format.Peek(); next >= u'0' && next <= u'9'; next = format.Peek()) {
    format.Next();
    const UINT64 digit = next - u'0';
    value = value > (~0ULL - digit) / 10 ? ~0ULL : value * 10 + digit;
  }
  return value;
}

void SetWidthOrPrecision(Conversion& conversion, UINT64 value) {
  if ((conversion.Flags & PRINT_PRECISION_GIVEN) != 0) {
    conversion.Precision = value;
  } else {
    conversion.Width = value;
    conversion.Flags |= PRINT_WIDTH_GIVEN;
  }
}

// Parses and emits one conversion; the "%" has been read.
void FormatConversion(PrintOutput& output, FormatReader& format, ArgumentCursor& arguments, Conversion conversion) {
  for (;;) {
    const UINT16 character = format.Next();
    switch (character) {
      case u'-': conversion.Flags |= PRINT_LEFT_JUSTIFY; continue;
      case u'+': conversion.Flags |= PRINT_PLUS_SIGN; continue;
      case u' ': conversion.Flags |= PRINT_SPACE_SIGN; continue;
      case u',': conversion.Flags |= PRINT_COMMA_GROUPS; continue;
      case u'.': conversion.Flags |= PRINT_PRECISION_GIVEN; continue;
      case u'l':
      case u'L': conversion.Flags |= PRINT_LONG_VALUE; continue;
      case u'*': SetWidthOrPrecision(conversion, arguments.Take()); continue;
      case u'\n':
      case u'\r': return EmitLineBreak(output, format, character);
      case 0:
        // The format ended inside the conversion: only a width read so far shows, as spaces.
        conversion.Precision = 0;
        return EmitTextField(output, conversion, "", false);
      case u'a': return EmitStringField(output, conversion, arguments.Take(), false);
      case u's':
      case u'S': return EmitStringField(output, conversion, arguments.Take(), true);
      case u'c': return EmitCharacterField(output, conversion, static_cast<CHAR16>(arguments.Take()));
      case u'g': return EmitGuidField(output, conversion, arguments.Take());
      case u't': return EmitTimeField(output, conversion, arguments.Take());
      case u'r': return EmitStatusField(output, conversion, arguments.Take());
      case u'd': return EmitNumberField(output, conversion, arguments.Take());
      case u'u':
        conversion.Flags = (conversion.Flags & ~PRINT_PLUS_SIGN) | PRINT_UNSIGNED_VALUE;
        return EmitNumberField(output, conversion, arguments.Take());
      case u'x': conversion.Flags |= PRINT_RADIX_16; return EmitNumberField(output, conversion, arguments.Take());
      case u'X':
        conversion.Flags |= PRINT_RADIX_16 | PRINT_ZERO_PAD;
        return EmitNumberField(output, conversion, arguments.Take());
      case u'p':
        conversion.Flags &= ~(PRINT_PLUS_SIGN | PRINT_SPACE_SIGN | PRINT_ZERO_PAD);
        conversion.Flags |= PRINT_LONG_VALUE | PRINT_ZERO_PAD | PRINT_RADIX_16;
        return EmitNumberField(output, conversion, arguments.Take());
      default:
        if (character >= u'0' && character <= u'9') {
          if (character == u'0' && (conversion.Flags & PRINT_PRECISION_GIVEN) == 0) {
            conversion.Flags |= PRINT_ZERO_PAD;
          }
          SetWidthOrPrecision(conversion, ReadDecimalRun(format, character));
          continue;
        }
        // No such conversion: the character prints itself, so "%%" gives "%".
        return EmitCharacterField(output, conversion, character);
    }
  }
}

}  // namespace

UINT64 WideStrLength(const CHAR16* string) {
  if (string == nullptr) return 0;
  return MeasureText(string, sizeof(CHAR16), FORMAT_MAX_CHARS + 1);
}

UINT64 FormatCore(void* buffer, UINT64 size, UINT32 flags, const void* format, PrintArgumentList arguments) {
  flags &= PRINT_CALLER_FLAGS;
  const bool countOnly = (flags & PRINT_COUNT_ONLY) != 0;
  if (!countOnly && (size == 0 || buffer == nullptr)) return 0;
  if (format == nullptr || size > FORMAT_MAX_CHARS) return 0;

  const UINT32 formatCharSize = (flags & PRINT_FORMAT_WIDE) != 0 ? 2 : 1;
  FormatReader reader{static_cast<const UINT8*>(format), formatCharSize,
                      MeasureText(format, formatCharSize, FORMAT_MAX_CHARS + 1), 0};
  if (reader.Length > FORMAT_MAX_CHARS) return 0;

  // Counting mode never touches a buffer, even one it was given.
  PrintOutput output = OpenPrintOutput(countOnly ? nullptr : buffer, size, (flags & PRINT_OUTPUT_WIDE) != 0 ? 2 : 1);
  ArgumentCursor cursor{arguments, 0};
  const Conversion fresh{flags, 0, 1};
  while (!PrintOutputFull(output)) {
    const UINT16 character = reader.Next();
    if (character == 0) break;
    if (character == u'%') {
      FormatConversion(output, reader, cursor, fresh);
    } else if (character == u'\n' || character == u'\r') {
      EmitLineBreak(output, reader, character);
    } else {
      EmitCharacterField(output, fresh, character);
    }
  }
  return ClosePrintOutput(output);
}
