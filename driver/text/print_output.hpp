// SPDX-License-Identifier: MIT
// Where the print engine's characters go: a bounded 8-bit or UTF-16 output that also keeps the
// running count of every character emitted, written or not.
#pragma once

#include "../include/uefi_types.hpp"

struct PrintOutput {
  UINT8* Start;     // null in counting mode: nothing is ever written
  UINT8* Position;
  UINT8* End;       // the slot kept for the terminating NUL
  UINT32 CharSize;  // 1 or 2 bytes
  UINT64 Count;     // saturates rather than wraps
};

// A writing output over size characters (size >= 1), or a counting one when buffer is null.
PrintOutput OpenPrintOutput(void* buffer, UINT64 size, UINT32 charSize);

bool PrintOutputFull(const PrintOutput& output);

// Emits character count times.
void EmitRepeated(PrintOutput& output, CHAR16 character, UINT64 count);

// Emits the first length characters of an 8-bit or UTF-16 text.
void EmitText(PrintOutput& output, const void* text, bool wide, UINT64 length);

// Terminates the text and returns the engine's result: the characters written, or the count.
UINT64 ClosePrintOutput(PrintOutput& output);
