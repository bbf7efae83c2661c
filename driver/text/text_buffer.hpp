// SPDX-License-Identifier: MIT
// A growable UTF-16 string in pool memory that device path rendering appends formatted pieces
// to, through the print engine's counting and writing passes.
#pragma once

#include "print_engine.hpp"

// All zero when new. Whenever Text is not null it holds Count characters and a NUL, and Capacity
// (bytes) is at least 2 * Count + 2.
struct TextBuffer {
  CHAR16* Text;
  UINT64 Count;
  UINT64 Capacity;
  // A pool allocation failed: Text was released and every later append is refused, so a text
  // with a piece missing is never handed on.
  bool OutOfResources;
};

// Appends the formatted piece, growing the buffer as needed. Returns Text, or null once the
// buffer is out of resources.
CHAR16* TextBufferAppendCore(TextBuffer& buffer, const CHAR16* format, PrintArgumentList arguments);

template <typename... Arguments>
CHAR16* TextBufferAppend(TextBuffer& buffer, const CHAR16* format, Arguments... arguments) {
  // One spare slot keeps the array non-empty when there are no arguments.
  const UINT64 slots[sizeof...(Arguments) + 1] = {PackPrintSlot(arguments)..., 0};
  return TextBufferAppendCore(buffer, format, PrintArgumentList{slots, sizeof...(Arguments)});
}

// Frees the text, if any, and makes the buffer new again.
void ReleaseTextBuffer(TextBuffer& buffer);
