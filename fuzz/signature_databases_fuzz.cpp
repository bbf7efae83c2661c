// SPDX-License-Identifier: MIT
// Arbitrary "db", "dbx" and "dbt" values against a fixed timestamped image signed by the test
// chain. The input is split by its first two bytes: the length of "db", then of "dbx"; the rest
// is "dbt".
#include "verification_fuzz_platform.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegate;
  static const std::vector<uint8_t> image = fuzzing::ReadFixture("signed/leaf-timestamped.efi");
  if (size < 2) return 0;
  const uint8_t* at = data + 2;
  size_t left = size - 2;
  fuzzing::Databases databases;
  auto take = [&](size_t wanted) {
    const size_t n = wanted < left ? wanted : left;
    std::vector<uint8_t> part(at, at + n);
    at += n;
    left -= n;
    return part;
  };
  // Lengths in units of 8 bytes reach past a certificate's size with one byte each.
  databases.db = take(static_cast<size_t>(data[0]) * 8);
  databases.dbx = take(static_cast<size_t>(data[1]) * 8);
  databases.dbt = take(left);
  fuzzing::VerifyOnce(image, databases);
  return 0;
}
