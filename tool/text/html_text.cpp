// SPDX-License-Identifier: MIT

#include "html_text.hpp"

#include "output_text.hpp"

namespace imagegate {

std::string HtmlText(std::string_view text) {
  std::string out;
  for (const char c : TerminalText(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace imagegate
