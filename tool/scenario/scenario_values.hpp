// SPDX-License-Identifier: MIT
// Small readers of the values a scenario gives, each refusing a value of the wrong kind with a
// message that names it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/include/uefi_types.hpp"
#include "tool/scenario/scenario_engine.hpp"

namespace imagegate::scenario {

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

// A scenario that cannot be run as written. Thrown only from the engine's own code, never
// across a call into the driver.
struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& what);

// Decimal, 0x hex, or a JSON number or boolean.
uint64_t Number(const json& value, const std::string& what);

// A number that must fit in a field of the given bits.
uint64_t SizedNumber(const json& value, const std::string& what, unsigned bits);

// Members outside the list are typing errors ("expected" for "expect"), refused rather than ignored.
void OnlyMembers(const json& object, std::initializer_list<const char*> known, const std::string& what);

std::string Text(const json& object, const char* key, const std::string& what);
std::string OptionalText(const json& object, const char* key, const std::string& otherwise = "");
bool Flag(const json& object, const char* key, bool otherwise);

// The GUID a scenario gives, or a stable one made from the label so that files need no GUID.
EFI_GUID GuidOrMade(const std::string& text, UINT32 group, UINT32 index);

std::u16string Utf16Text(const std::string& text);

Bytes ReadScenarioFile(const ScenarioFileSource& files, const std::string& name);

}  // namespace imagegate::scenario
