// SPDX-License-Identifier: MIT
// One spelling for the numbers the platform puts in its messages: 0x and upper-case hex digits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace imagegate {

inline std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace imagegate
