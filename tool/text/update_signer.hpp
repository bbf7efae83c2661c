// SPDX-License-Identifier: MIT
// Who signed an update, as its PKCS#7 names the signer: for a person to tell which key it needs.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/inputs/authenticated_write.hpp"

namespace imagegate {

// {"subject": ..., "issuer": ...}, or null when the update carries no readable signer certificate.
nlohmann::ordered_json UpdateSignerRecord(const AuthenticatedUpdate& update);

}  // namespace imagegate
