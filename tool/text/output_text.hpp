// SPDX-License-Identifier: MIT
// Names and descriptions come from outside (a shell, a disk, a machine's variables) and may hold
// any bytes: text output shows control characters and bytes that are not UTF-8 escaped, as
// `ls -b` does, and JSON output stays valid whatever a name holds.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "report_text.hpp"
#include "run_record.hpp"

namespace imagegate {

bool IsUtf8(std::string_view text);

// Printable text and UTF-8 kept; a control character or a byte that is not part of a UTF-8
// sequence written as \n, \t, \r or \ooo (octal). Backslashes stay as they are: they separate
// the components of every UEFI file path shown.
std::string TerminalText(std::string_view text);

// record[key] = text; a text that is not UTF-8 also gets key + "_bytes", its bytes in hex, as
// the document itself carries it with U+FFFD in place of each byte that is not UTF-8.
template <class Json>
void PutName(Json& record, const std::string& key, const std::string& text) {
  record[key] = text;
  if (!IsUtf8(text)) {
    record[key + "_bytes"] = HexBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

// The document as text, indented by two; invalid UTF-8 in a string becomes U+FFFD, never an
// exception.
template <class Json>
std::string JsonText(const Json& document) {
  return document.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The layout of every JSON document the commands print; raised when a member is removed or changes
// meaning, not when one is added.
inline constexpr int JSON_FORMAT_VERSION = 1;

// A command's JSON document as text: format_version first, then what it was run on, then the
// members given, in order.
inline std::string JsonDocumentText(const RunRecord& run, const nlohmann::ordered_json& members) {
  nlohmann::ordered_json document = {{"format_version", JSON_FORMAT_VERSION}, {"run", run.Json()}};
  for (const auto& [key, value] : members.items()) document[key] = value;
  return JsonText(document);
}

}  // namespace imagegate
