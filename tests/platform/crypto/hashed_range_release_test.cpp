// SPDX-License-Identifier: MIT
// What the crypto service tells the owner of a watched buffer: each range it hashed, clipped to the
// buffer, in steps short enough that a long region never stays resident whole, with the digest
// what one pass over the same bytes gives.
#include "platform/crypto/hashed_range_release.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/include/guids.hpp"
#include "platform/crypto/crypto_service.hpp"

namespace imagegate {
namespace {

struct Told {
  const uint8_t* start;
  uint64_t length;
  bool operator==(const Told&) const = default;
};

std::vector<Told> TellsA;
std::vector<Told> TellsB;
void RecordA(const uint8_t* start, uint64_t length) { TellsA.push_back({start, length}); }
void RecordB(const uint8_t* start, uint64_t length) { TellsB.push_back({start, length}); }

class HashedRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TellsA.clear();
    TellsB.clear();
  }
};

TEST_F(HashedRangeTest, EachWatchHearsOnlyItsOwnBufferClipped) {
  uint8_t memory[300] = {};
  const uint8_t* const a = memory + 100;  // a watches [100, 200), b watches [200, 300)
  struct Case {
    const char* name;
    uint64_t from;
    uint64_t length;
    std::vector<Told> a;
    std::vector<Told> b;
  };
  const Case cases[] = {
      {"before a", 0, 100, {}, {}},
      {"into a's start", 50, 60, {{a, 10}}, {}},
      {"inside a", 120, 30, {{a + 20, 30}}, {}},
      {"across both", 150, 100, {{a + 50, 50}}, {{a + 100, 50}}},
      {"over a whole", 0, 300, {{a, 100}}, {{a + 100, 100}}},
      {"of no bytes", 150, 0, {}, {}},
  };
  const HashedRangeWatch watchA(a, 100, RecordA);
  const HashedRangeWatch watchB(a + 100, 100, RecordB);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TellsA.clear();
    TellsB.clear();
    ReportHashedRange(memory + c.from, c.length);
    EXPECT_EQ(TellsA, c.a);
    EXPECT_EQ(TellsB, c.b);
  }
  // A range whose end would wrap the address space lies in no buffer.
  TellsA.clear();
  ReportHashedRange(a + 10, UINT64_MAX);
  EXPECT_TRUE(TellsA.empty());
}

TEST_F(HashedRangeTest, AnEndedWatchHearsNothing) {
  uint8_t memory[64] = {};
  {
    const HashedRangeWatch older(memory, sizeof memory, RecordA);
    { const HashedRangeWatch newer(memory, sizeof memory, RecordB); }
    ReportHashedRange(memory, 8);
  }
  ReportHashedRange(memory, 8);
  EXPECT_EQ(TellsA, (std::vector<Told>{{memory, 8}}));
  EXPECT_TRUE(TellsB.empty());
}

// A region of two and a half steps that starts off a step boundary, then a short one: the service
// tells every byte it hashed once, in order, each part but a region's last ending on a step
// boundary, so that the pages of a part are whole and none is longer than a step.
TEST_F(HashedRangeTest, TheServiceTellsALongRegionStepByStep) {
  std::vector<uint8_t> memory(4 * HASH_RELEASE_STEP);
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<uint8_t>(i * 13 + i / 4099);
  const HashedRangeWatch watch(memory.data(), memory.size(), RecordA);
  const uintptr_t address = reinterpret_cast<uintptr_t>(memory.data());
  const uint64_t skew = HASH_RELEASE_STEP - address % HASH_RELEASE_STEP + 1234;
  const UINT8* starts[] = {memory.data() + skew, memory.data() + 7};
  const UINT64 lengths[] = {5 * HASH_RELEASE_STEP / 2, 1000};

  HostCryptoService service;
  UINT8 output[64] = {};
  ASSERT_EQ(service.HashRegions(&EFI_HASH_ALGORITHM_SHA256_GUID, 2, starts, lengths, output), EFI_SUCCESS);

  std::vector<uint8_t> joined(starts[0], starts[0] + lengths[0]);
  joined.insert(joined.end(), starts[1], starts[1] + lengths[1]);
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(joined.data(), joined.size(), expected, &size, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(std::memcmp(output, expected, size), 0) << "the steps changed the digest";

  // The region starts 1234 bytes past a step boundary b and ends 2.5 steps later.
  const uint8_t* b = starts[0] - 1234;
  const uint64_t S = HASH_RELEASE_STEP;
  const std::vector<Told> expectedTells = {
      {starts[0], S - 1234}, {b + S, S}, {b + 2 * S, S / 2 + 1234}, {starts[1], lengths[1]}};
  EXPECT_EQ(TellsA, expectedTells);
}

}  // namespace
}  // namespace imagegate
