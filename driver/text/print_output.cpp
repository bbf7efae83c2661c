// SPDX-License-Identifier: MIT
// Bounded character output of the print engine. Counting never loops over characters, so a
// field width of any size costs nothing in counting mode and at most the buffer in writing mode.
#include "print_output.hpp"

#include "../include/bytes.hpp"
#include "print_engine.hpp"

namespace {

constexpr UINT64 AddSaturating(UINT64 a, UINT64 b) { return a > ~0ULL - b ? ~0ULL : a + b; }

// Whole characters left before the NUL slot.
UINT64 Room(const PrintOutput& output) {
  return static_cast<UINT64>(output.End - output.Position) / output.CharSize;
}

}  // namespace

UINT8* FillChars(UINT8* position, const UINT8* end, INT64 count, UINT16 character, UINT32 characterSize) {
  if (characterSize != 1 && characterSize != 2) return position;
  for (; count > 0 && position < end && static_cast<UINT64>(end - position) >= characterSize; --count) {
    *position++ = static_cast<UINT8>(character);
    if (characterSize == 2) *position++ = static_cast<UINT8>(character >> 8);
  }
  return position;
}

PrintOutput OpenPrintOutput(void* buffer, UINT64 size, UINT32 charSize) {
  UINT8* start = static_cast<UINT8*>(buffer);
  UINT8* end = start == nullptr ? nullptr : start + (size - 1) * charSize;
  return PrintOutput{start, start, end, charSize, 0};
}

bool PrintOutputFull(const PrintOutput& output) { return output.Start != nullptr && output.Position == output.End; }

void EmitRepeated(PrintOutput& output, CHAR16 character, UINT64 count) {
  output.Count = AddSaturating(output.Count, count);
  if (output.Start == nullptr) return;
  const UINT64 room = Room(output);
  const UINT64 written = count < room ? count : room;
  output.Position = FillChars(output.Position, output.End, static_cast<INT64>(written), character, output.CharSize);
}

void EmitText(PrintOutput& output, const void* text, bool wide, UINT64 length) {
  output.Count = AddSaturating(output.Count, length);
  if (output.Start == nullptr) return;
  const UINT64 room = Room(output);
  const UINT64 written = length < room ? length : room;
  const UINT8* chars = static_cast<const UINT8*>(text);
  for (UINT64 index = 0; index < written; ++index) {
    const UINT16 character = wide ? ReadU16(chars + index * 2) : chars[index];
    output.Position = FillChars(output.Position, output.End, 1, character, output.CharSize);
  }
}

UINT64 ClosePrintOutput(PrintOutput& output) {
  if (output.Start == nullptr) return output.Count;
  // The End slot was never written to, so the NUL always fits.
  FillChars(output.Position, output.Position + output.CharSize, 1, 0, output.CharSize);
  return static_cast<UINT64>(output.Position - output.Start) / output.CharSize;
}
