// SPDX-License-Identifier: MIT
// Runs one print-engine case in every format and output width, checking that counting mode
// agrees with what was written, and returns the text for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/text/print_engine.hpp"

inline UINT64 Slot(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

// Output characters as bytes; a UTF-16 character above 0xFF becomes '?' so it cannot match.
template <typename Char>
std::string AsBytes(const Char* text, UINT64 length) {
  std::string bytes;
  for (UINT64 index = 0; index < length; ++index) {
    const auto character = static_cast<uint32_t>(text[index]);
    bytes.push_back(character > 0xFF ? '?' : static_cast<char>(character));
  }
  return bytes;
}

// Formats an ASCII format over the slots with 8-bit and UTF-16 formats into 8-bit and UTF-16
// outputs; every way must give the same text, terminated, and counting mode must give its length.
inline std::string FormatEveryWay(const char* format, const std::vector<UINT64>& slots) {
  const std::u16string wideFormat(format, format + std::char_traits<char>::length(format));
  const PrintArgumentList arguments{slots.data(), slots.size()};
  constexpr UINT64 ROOM = 512;
  std::string result;
  for (const UINT32 formatFlag : {0u, PRINT_FORMAT_WIDE}) {
    const void* formatText = formatFlag != 0 ? static_cast<const void*>(wideFormat.c_str()) : format;
    for (const UINT32 outputFlag : {0u, PRINT_OUTPUT_WIDE}) {
      SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << (formatFlag | outputFlag));
      std::vector<CHAR16> wide(ROOM, 0xCCCC);
      std::vector<char> narrow(ROOM, '\xCC');
      void* buffer = outputFlag != 0 ? static_cast<void*>(wide.data()) : narrow.data();
      const UINT64 written = FormatCore(buffer, ROOM, formatFlag | outputFlag, formatText, arguments);
      const UINT64 counted = FormatCore(nullptr, 0, formatFlag | outputFlag | PRINT_COUNT_ONLY, formatText, arguments);
      EXPECT_EQ(counted, written);
      EXPECT_LT(written, ROOM);
      if (written >= ROOM) return {};
      const std::string text = outputFlag != 0 ? AsBytes(wide.data(), written) : AsBytes(narrow.data(), written);
      EXPECT_EQ(outputFlag != 0 ? wide[written] : static_cast<CHAR16>(narrow[written]), 0);
      if (result.empty() && formatFlag == 0 && outputFlag == 0) {
        result = text;
      } else {
        EXPECT_EQ(text, result);
      }
    }
  }
  return result;
}
