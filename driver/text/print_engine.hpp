// SPDX-License-Identifier: MIT
// The driver's printf-like formatter: 8-bit or UTF-16 text into a caller's buffer, or only the
// count of characters the text would take. No allocation, no firmware call, no state.
#pragma once

#include "../include/uefi_types.hpp"

// The only flag bits a caller passes; any other bit is ignored.
inline constexpr UINT32 PRINT_OUTPUT_WIDE = 0x0040;  // output characters are UTF-16, else 8-bit
inline constexpr UINT32 PRINT_FORMAT_WIDE = 0x0100;  // the format string is UTF-16, else 8-bit
inline constexpr UINT32 PRINT_COUNT_ONLY = 0x2000;   // write nothing, return the length of the whole text

// A buffer size above this, or a longer format, makes a call produce nothing.
inline constexpr UINT64 FORMAT_MAX_CHARS = 1000000;

// The arguments of one call, one 64-bit slot each, consumed in order. A conversion that finds no
// slot left reads 0.
struct PrintArgumentList {
  const UINT64* Slots;
  UINT64 Count;
};

// Formats into buffer, whose size in output characters includes the terminating NUL. Returns the
// characters written before the NUL or, with PRINT_COUNT_ONLY, the characters the whole text
// would take (the buffer is then never touched). Bad arguments give 0 and write nothing.
UINT64 FormatCore(void* buffer, UINT64 size, UINT32 flags, const void* format, PrintArgumentList arguments);

// Writes character count times from position, each as its low byte followed, when characterSize
// is 2, by its high byte, stopping before end. Returns the position after the last one written.
UINT8* FillChars(UINT8* position, const UINT8* end, INT64 count, UINT16 character, UINT32 characterSize);

// Characters before the first NUL; 0 for null; FORMAT_MAX_CHARS + 1 when none of the first
// FORMAT_MAX_CHARS + 1 characters is NUL, so an unterminated string is never read further.
UINT64 WideStrLength(const CHAR16* string);

// How each argument of the variadic entry points fills its slot: signed integers sign-extended,
// unsigned integers and characters zero-extended, pointers as their address. Any other type
// (floating point, a class) does not compile.
constexpr UINT64 PackPrintSlot(bool value) { return value ? 1 : 0; }
constexpr UINT64 PackPrintSlot(char value) { return static_cast<unsigned char>(value); }
constexpr UINT64 PackPrintSlot(char16_t value) { return value; }
constexpr UINT64 PackPrintSlot(signed char value) { return static_cast<UINT64>(static_cast<INT64>(value)); }
constexpr UINT64 PackPrintSlot(short value) { return static_cast<UINT64>(static_cast<INT64>(value)); }
constexpr UINT64 PackPrintSlot(int value) { return static_cast<UINT64>(static_cast<INT64>(value)); }
constexpr UINT64 PackPrintSlot(long value) { return static_cast<UINT64>(static_cast<INT64>(value)); }
constexpr UINT64 PackPrintSlot(long long value) { return static_cast<UINT64>(value); }
constexpr UINT64 PackPrintSlot(unsigned char value) { return value; }
constexpr UINT64 PackPrintSlot(unsigned short value) { return value; }
constexpr UINT64 PackPrintSlot(unsigned int value) { return value; }
constexpr UINT64 PackPrintSlot(unsigned long value) { return value; }
constexpr UINT64 PackPrintSlot(unsigned long long value) { return value; }
constexpr UINT64 PackPrintSlot(decltype(nullptr)) { return 0; }
template <typename T>
UINT64 PackPrintSlot(const T* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

// FormatCore over the given arguments; format is 8-bit or UTF-16 as PRINT_FORMAT_WIDE says.
template <typename... Arguments>
UINT64 FormatWithFlags(void* buffer, UINT64 size, UINT32 flags, const void* format, Arguments... arguments) {
  // One spare slot keeps the array non-empty when there are no arguments.
  const UINT64 slots[sizeof...(Arguments) + 1] = {PackPrintSlot(arguments)..., 0};
  return FormatCore(buffer, size, flags, format, PrintArgumentList{slots, sizeof...(Arguments)});
}

// UTF-16 format into a UTF-16 buffer of bufferBytes bytes (an odd last byte is not used).
template <typename... Arguments>
UINT64 FormatWide(CHAR16* buffer, UINT64 bufferBytes, const CHAR16* format, Arguments... arguments) {
  return FormatWithFlags(buffer, bufferBytes / sizeof(CHAR16), PRINT_OUTPUT_WIDE | PRINT_FORMAT_WIDE, format,
                         arguments...);
}
