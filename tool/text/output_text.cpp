// SPDX-License-Identifier: MIT

#include "output_text.hpp"

#include <cstdint>
#include <cstdio>

namespace imagegate {
namespace {

// The length of the well formed UTF-8 sequence at text[at], or 0 (overlong forms, surrogates and
// code points past U+10FFFF are not well formed).
size_t Utf8SequenceLength(std::string_view text, size_t at, uint32_t* code) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (length > text.size() - at) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

void AppendOctal(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
  out += escaped;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceLength(text, at, &code);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string TerminalText(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    uint32_t code = 0;
    const size_t length = Utf8SequenceLength(text, at, &code);
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (length == 0) {
      AppendOctal(out, byte);
      ++at;
      continue;
    }
    // C0 and C1 controls and DEL move the cursor or change the terminal's state.
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
      const char* named = code == '\n' ? "\\n" : code == '\t' ? "\\t" : code == '\r' ? "\\r" : nullptr;
      if (named != nullptr) {
        out += named;
      } else {
        for (size_t k = 0; k < length; ++k) AppendOctal(out, static_cast<unsigned char>(text[at + k]));
      }
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace imagegate
