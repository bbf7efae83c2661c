// SPDX-License-Identifier: MIT
// The few DER reading and writing steps the crypto service does by hand: the header of one
// element, and a definite length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagegate {

// The header length, content length and tag of the one DER element at `at`, inside `limit`
// bytes; false for a malformed or indefinite-length element, or one that overruns the limit.
bool ReadElement(const unsigned char* at, long limit, long* headerSize, long* contentSize, int* tag);

// Appends the DER encoding of a definite length.
void AppendDerLength(std::vector<uint8_t>& out, size_t length);

}  // namespace imagegate
