// SPDX-License-Identifier: MIT
// Appending to a TextBuffer: count the piece, grow when it does not fit, then write it in place.
#include "text_buffer.hpp"

#include "../dispatch/firmware_services.hpp"

namespace {

constexpr UINT32 APPEND_FLAGS = PRINT_OUTPUT_WIDE | PRINT_FORMAT_WIDE;
constexpr UINT64 MAX_UINT64 = ~0ULL;

bool PieceFits(const TextBuffer& buffer, UINT64 piece) {
  if (buffer.Text == nullptr) return false;
  // Capacity >= 2 * Count + 2, so neither subtraction wraps.
  return piece <= (buffer.Capacity - 2) / 2 - buffer.Count;
}

// Room for the text, twice the piece and two characters more, as the growth rule says, but never
// less than twice the old capacity: a long run of small pieces (the bytes of a large node) would
// otherwise grow the buffer on every other append and copy the text each time. 0 when the size
// does not fit in 64 bits. The piece is below FORMAT_MAX_CHARS.
UINT64 GrownCapacity(const TextBuffer& buffer, UINT64 piece) {
  const UINT64 extra = 2 * piece + 2;
  if (buffer.Count > MAX_UINT64 / 2 - extra) return 0;
  const UINT64 needed = (buffer.Count + extra) * 2;
  if (buffer.Capacity <= MAX_UINT64 / 2 && buffer.Capacity * 2 > needed) return buffer.Capacity * 2;
  return needed;
}

CHAR16* RunOutOfResources(TextBuffer& buffer) {
  ReleaseTextBuffer(buffer);
  buffer.OutOfResources = true;
  return nullptr;
}

}  // namespace

CHAR16* TextBufferAppendCore(TextBuffer& buffer, const CHAR16* format, PrintArgumentList arguments) {
  if (buffer.OutOfResources) return nullptr;
  const UINT64 piece = FormatCore(nullptr, 0, APPEND_FLAGS | PRINT_COUNT_ONLY, format, arguments);
  // The engine writes nothing into more than FORMAT_MAX_CHARS characters, so a longer piece could
  // only be counted, never written.
  if (piece >= FORMAT_MAX_CHARS) return RunOutOfResources(buffer);
  if (!PieceFits(buffer, piece)) {
    const UINT64 capacity = GrownCapacity(buffer, piece);
    if (capacity == 0) return RunOutOfResources(buffer);
    // A zero-filled copy of the text; the old buffer is freed only once the new one exists.
    void* grown = ReallocatePool(buffer.Count * sizeof(CHAR16), capacity, buffer.Text);
    if (grown == nullptr) return RunOutOfResources(buffer);
    buffer.Text = static_cast<CHAR16*>(grown);
    buffer.Capacity = capacity;
  }
  // Exactly the piece and its NUL: the whole room could exceed the engine's size limit.
  const UINT64 written = FormatCore(buffer.Text + buffer.Count, piece + 1, APPEND_FLAGS, format, arguments);
  buffer.Count += written;
  return buffer.Text;
}

void ReleaseTextBuffer(TextBuffer& buffer) {
  if (buffer.Text != nullptr) FreePool(buffer.Text);
  buffer = {};
}
