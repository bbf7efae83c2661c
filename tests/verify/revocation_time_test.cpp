// SPDX-License-Identifier: MIT
// The revocation time of a to-be-signed hash entry is read after the hash its type sizes, and
// only from an entry that holds both.
#include "driver/verify/revocation_time.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace imagegate::testing {
namespace {

// hashSize bytes of 0xAA, then 2027-01-15 12:00:00 (1800014400).
std::vector<UINT8> TimedEntry(size_t hashSize) {
  std::vector<UINT8> entry(hashSize, 0xAA);
  const EFI_TIME time = {2027, 1, 15, 12, 0, 0, 0, 0, 0, 0, 0};
  const auto* bytes = reinterpret_cast<const UINT8*>(&time);
  entry.insert(entry.end(), bytes, bytes + sizeof time);
  return entry;
}

TEST(RevocationTime, IsReadAfterTheHashOfEachTypeAndOnlyWhereItFits) {
  struct Case {
    const char* what;
    const EFI_GUID* type;
    std::vector<UINT8> entry;
    bool timed;
  };
  std::vector<UINT8> shortByOne = TimedEntry(48);
  shortByOne.pop_back();
  const Case cases[] = {
      {"SHA-256 hash", &EFI_CERT_X509_SHA256_GUID, TimedEntry(32), true},
      {"SHA-384 hash", &EFI_CERT_X509_SHA384_GUID, TimedEntry(48), true},
      {"SHA-512 hash", &EFI_CERT_X509_SHA512_GUID, TimedEntry(64), true},
      {"one byte short of the time", &EFI_CERT_X509_SHA384_GUID, shortByOne, false},
      {"an image digest type, even one that looks like a time", &EFI_CERT_SHA256_GUID, TimedEntry(0), false},
  };
  for (const Case& c : cases) {
    UINT64 seconds = 0;
    EXPECT_EQ(EntryRevocationTime(*c.type, c.entry.data(), c.entry.size(), &seconds), c.timed) << c.what;
    if (c.timed) {
      EXPECT_EQ(seconds, 1800014400u) << c.what;
    }
  }
}

}  // namespace
}  // namespace imagegate::testing
