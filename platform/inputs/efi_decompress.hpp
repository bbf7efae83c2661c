// SPDX-License-Identifier: MIT
// Decompresses data in the format of the UEFI Specification's Compression Algorithm Specification
// (the "EFI" variant: an 8 KiB window and 14 position codes), as compression type 1 of an EFI
// option ROM image uses it: a 4-byte compressed size, a 4-byte original size, then blocks of
// Huffman-coded literals and (length, position) pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imagegate {

// Decompresses source[0, size). The original size the header declares is checked against ceiling
// before anything is allocated; every code table, count, run and back reference is checked as it
// is read, and a stream whose bits run out, or that would write past the declared size, is refused.
// Returns false with a message that names the byte offset of the fault, counted from base (where
// source starts in its file), and leaves output empty.
bool DecompressEfi(const uint8_t* source, size_t size, size_t ceiling, size_t base, std::vector<uint8_t>* output,
                   std::string* error);

}  // namespace imagegate
