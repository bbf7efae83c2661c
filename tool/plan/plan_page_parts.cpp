// SPDX-License-Identifier: MIT

#include "plan_page_parts.hpp"

#include <cstdio>

#include "tool/text/html_text.hpp"

namespace imagegate::plan_page {

const Json* Member(const Json& record, const char* key) {
  if (!record.is_object()) return nullptr;
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return nullptr;
  return &*found;
}

std::string Field(const Json& record, const char* key) {
  const Json* value = Member(record, key);
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number()) return value->dump();
  return {};
}

const Json& Items(const Json& record, const char* key) {
  static const Json none = Json::array();
  const Json* value = Member(record, key);
  return value != nullptr && value->is_array() ? *value : none;
}

std::string Escaped(const Json& record, const char* key) { return HtmlText(Field(record, key)); }

std::string StepName(const Json& step) {
  std::string name = "step " + Field(step, "step");
  const std::string variable = Field(step, "variable");
  if (!variable.empty()) name += " (" + variable + ")";
  return name;
}

const Json* PlanStep(const Json& document, const std::string& number) {
  for (const Json& step : Items(document, "steps")) {
    if (Field(step, "step") == number) return &step;
  }
  return nullptr;
}

std::string EntryText(const Json* entry, const std::string& variable) {
  if (entry == nullptr) return {};
  if (entry->is_string()) return entry->get<std::string>();
  const std::string text = Field(*entry, "text");
  if (!text.empty()) return text;
  std::string described = Field(*entry, "subject");
  const Json* offset = Member(*entry, "offset");
  if (offset != nullptr && offset->is_number_unsigned()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(offset->get<uint64_t>()));
    const std::string named = Field(*entry, "variable");
    if (!described.empty()) described += " ";
    described += "(" + (named.empty() ? variable : named) + " entry at " + hex + ")";
  }
  return described;
}

std::string ClassName(std::string_view value) {
  std::string name;
  for (const char c : value) {
    if (c == '_' || c == ' ') {
      name += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      name += c;
    } else if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    }
  }
  return name;
}

}  // namespace imagegate::plan_page
