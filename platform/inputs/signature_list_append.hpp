// SPDX-License-Identifier: MIT
// Append write on a signature database value: only the payload's signature entries that the value
// does not hold yet are added, as the UEFI Specification asks of SetVariable.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace imagegate {

// Appends to value the EFI_SIGNATURE_LISTs of payload, each without the entries (same type, same
// SignatureSize, same bytes) that value or an earlier part of payload already holds; lists left
// with no entry are dropped. A payload whose lists do not add up gives false and value unchanged.
bool AppendNewSignatures(std::vector<uint8_t>& value, std::span<const uint8_t> payload);

// The number of signature entries of the well formed lists at the start of lists: how many an
// append adds, or a value holds.
uint64_t SignatureEntryCount(std::span<const uint8_t> lists);

}  // namespace imagegate
