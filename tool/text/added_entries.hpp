// SPDX-License-Identifier: MIT
// What a write to a signature database adds, as the reports of impact and apply show it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace imagegate {

// Per list type of the signature lists added: each certificate by its subject (null for one that
// is not DER X.509), and the count of the other entries.
nlohmann::ordered_json AddedSummary(const std::vector<uint8_t>& added);

// The summary in words: "CN=..., 443 SHA-256 digests and 1 SHA-1 digest", or "nothing new".
std::string AddedText(const nlohmann::ordered_json& adds);

}  // namespace imagegate
