// SPDX-License-Identifier: MIT
// The committed keys, lists and signed images the crypto tests read, and the PKCS#7 signatures
// of a signed image's certificate table.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace imagegate::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFixture(const std::string& relative) {
  std::ifstream file(std::string(IMAGEGATE_FIXTURES_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline uint32_t U32(const Bytes& bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The PKCS#7 bytes of each WIN_CERTIFICATE of a signed PE32+ image under signed/, with the
// padding inside its dwLength.
inline std::vector<Bytes> SignaturesOf(const std::string& image) {
  const Bytes file = ReadFixture("signed/" + image);
  const uint32_t pe = U32(file, 0x3C);
  const uint32_t tableAt = U32(file, pe + 0xA8);
  const uint32_t tableSize = U32(file, pe + 0xAC);
  std::vector<Bytes> signatures;
  for (uint32_t at = tableAt; at + 8 <= tableAt + tableSize;) {
    const uint32_t length = U32(file, at);
    signatures.emplace_back(file.begin() + at + 8, file.begin() + at + length);
    at += (length + 7) & ~7u;
  }
  return signatures;
}

}  // namespace imagegate::testing
