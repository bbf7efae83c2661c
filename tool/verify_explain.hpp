// verify --explain: for each signature and each image digest, what the driver asked the crypto
// service and what it was answered, matched back to the entries of the databases.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>

#include "image_judgement.hpp"

namespace imagegate {

// The signatures in the order the driver asked about them, each with its checks and outcome.
nlohmann::ordered_json SignatureExplanations(const MachineVariables& variables, std::span<const uint8_t> image,
                                             const Judgement& judgement);

// The image digests the driver compared, and where "db" or "dbx" lists them.
nlohmann::ordered_json DigestExplanations(const MachineVariables& variables, const Judgement& judgement);

// The offset of the list that makes the "dbx" given unreadable to the driver, which then forbids
// every signature and digest; nothing when its walk reaches the end.
std::optional<uint64_t> UnreadableDbxListOffset(const MachineVariables& variables);

// The text form of an image record's "signatures" and "digests".
void PrintExplanation(const nlohmann::ordered_json& image, std::ostream& out);

}  // namespace imagegate
