// SPDX-License-Identifier: MIT
// A certificate's validity dates, and a flag of them held against a given time: for planning a
// key rollout, as firmware never looks at the dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>

namespace imagegate {

// {"subject", "not_before", "not_after", "expiry"}: expiry is "expired", "expires within a year",
// "not yet valid" or "valid" at now. Bytes that hold no DER certificate give only a subject that
// says so.
nlohmann::ordered_json CertificateValidity(const uint8_t* der, size_t size, std::time_t now);

}  // namespace imagegate
