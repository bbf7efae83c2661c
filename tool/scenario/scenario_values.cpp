// SPDX-License-Identifier: MIT

#include "scenario_values.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "tool/text/guid_names.hpp"
#include "tool/text/text_encoding.hpp"

namespace imagegate::scenario {

void Fail(const std::string& what) { throw ScenarioError(what); }

uint64_t Number(const json& value, const std::string& what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    errno = 0;
    const unsigned long long number = std::strtoull(text.c_str(), &end, 0);
    if (!text.empty() && text[0] != '-' && end != nullptr && *end == '\0' && errno == 0) return number;
  }
  Fail(what + " must be a number (decimal or 0x hex), not " + value.dump());
}

uint64_t SizedNumber(const json& value, const std::string& what, unsigned bits) {
  const uint64_t number = Number(value, what);
  if (bits < 64 && number >> bits != 0) Fail(what + " does not fit in " + std::to_string(bits) + " bits: " + value.dump());
  return number;
}

void OnlyMembers(const json& object, std::initializer_list<const char*> known, const std::string& what) {
  if (!object.is_object()) Fail(what + " must be an object");
  for (const auto& item : object.items()) {
    bool found = false;
    for (const char* name : known) found = found || item.key() == name;
    if (!found) Fail(what + " has an unknown member \"" + item.key() + "\"");
  }
}

std::string Text(const json& object, const char* key, const std::string& what) {
  if (!object.contains(key) || !object[key].is_string()) Fail(what + " needs \"" + key + "\" as a string");
  return object[key].get<std::string>();
}

std::string OptionalText(const json& object, const char* key, const std::string& otherwise) {
  if (!object.is_object() || !object.contains(key)) return otherwise;
  if (!object[key].is_string()) Fail(std::string("\"") + key + "\" must be a string, not " + object[key].dump());
  return object[key].get<std::string>();
}

bool Flag(const json& object, const char* key, bool otherwise) {
  if (!object.is_object() || !object.contains(key)) return otherwise;
  if (!object[key].is_boolean()) Fail(std::string("\"") + key + "\" must be true or false");
  return object[key].get<bool>();
}

EFI_GUID GuidOrMade(const std::string& text, UINT32 group, UINT32 index) {
  if (const std::optional<EFI_GUID> guid = ParseGuid(text)) return *guid;
  return EFI_GUID{group + index, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<UINT8>(index)}};
}

std::u16string Utf16Text(const std::string& text) {
  std::optional<std::u16string> converted = Utf16FromUtf8(text);
  if (!converted) Fail("a text in the scenario is not valid UTF-8");
  return *converted;
}

Bytes ReadScenarioFile(const ScenarioFileSource& files, const std::string& name) {
  Bytes bytes;
  std::string error;
  if (!files(name, bytes, error)) Fail(error);
  return bytes;
}

}  // namespace imagegate::scenario
