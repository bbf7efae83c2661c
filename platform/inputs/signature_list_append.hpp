// SPDX-License-Identifier: MIT
// Edits of a signature database value: an append write, where only the payload's signature entries
// that the value does not hold yet are added, as the UEFI Specification asks of SetVariable; the
// value with one entry taken out; the count of its entries.
#pragma once

#include <cstdint>
#include <optional>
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

// The lists with the EFI_SIGNATURE_DATA at offset removed (its list shrunk by one entry, or
// dropped when it held only that one), as the driver's walk reads them; nothing when no entry
// starts there.
std::optional<std::vector<uint8_t>> SignaturesWithoutEntry(std::span<const uint8_t> lists, uint64_t offset);

}  // namespace imagegate
