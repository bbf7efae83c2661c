// SPDX-License-Identifier: MIT
// The UEFI compression format's decoder: streams spelt out bit by bit, round trips through the
// test compressor, and hostile streams that must be refused with the offset of the fault.
#include "platform/inputs/efi_decompress.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "efi_test_compressor.hpp"
#include "platform/inputs/option_rom.hpp"
#include "rom_test_support.hpp"

namespace imagegate::testing {
namespace {

constexpr size_t CEILING = 16 << 20;

Bytes Decompressed(const Bytes& compressed, size_t ceiling = CEILING) {
  Bytes out;
  std::string error;
  EXPECT_TRUE(DecompressEfi(compressed.data(), compressed.size(), ceiling, 0, &out, &error)) << error;
  return out;
}

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Written out by hand from the format, not by the test compressor, so that the two cannot share a
// mistake in bit order, code assignment or the meaning of a position.
TEST(EfiDecompress, DecodesStreamsWrittenOutBitByBit) {
  // One block of 3 symbols; extra set: count 0, symbol 0; char set: count 0, the only symbol 'A';
  // position set: count 0, symbol 0. A table of one symbol costs no bits per symbol.
  const Bytes threeAs = {7, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x03, 0x00, 0x00, 0x04, 0x10, 0x00};
  EXPECT_EQ(Decompressed(threeAs), Text("AAA"));

  // Two symbols: the literal 'a' and a match of 3 at distance 1 (position code 0). The extra set
  // gives its symbols 2 and 3 one bit each (lengths 0, 0, 1, then a 2-bit skip of 0, then 1); the
  // char lengths are a run of 97 zeros, 1 for 'a', a run of 158 zeros, 1 for symbol 256.
  const Bytes fourAs = {10, 0, 0, 0, 4, 0, 0, 0, 0x00, 0x02, 0x20, 0x04, 0x30, 0x11, 0x36, 0x45, 0x40, 0x10};
  EXPECT_EQ(Decompressed(fourAs), Text("aaaa"));

  // "abc" and a match of 3 at distance 3: position code 2 and one further bit 0 make position 2.
  // Extra set: symbols 2 and 4 at one bit each (lengths 0, 0, 1, a skip of one zero, 1); char set:
  // 'a', 'b', 'c' and 256 at two bits each; position set: count 0, the only symbol 2.
  const Bytes abcabc = {11, 0, 0, 0, 6, 0, 0, 0, 0x00, 0x04, 0x28, 0x05, 0x30, 0x11, 0x37, 0x91, 0x10, 0x21, 0xB0};
  EXPECT_EQ(Decompressed(abcabc), Text("abcabc"));
}

Bytes RandomBytes(size_t size, unsigned seed, unsigned alphabet = 256) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % alphabet);
  return bytes;
}

// Byte k repeated Fibonacci(k) times, shuffled: a Huffman tree over these is deeper than 16, so the
// code lengths must be limited, and the long lengths take the unary escape.
Bytes SkewedBytes() {
  Bytes bytes;
  uint64_t a = 1, b = 1;
  for (uint8_t symbol = 0; symbol < 22; ++symbol) {
    bytes.insert(bytes.end(), a, symbol);
    b = a + b;
    std::swap(a, b);
  }
  std::shuffle(bytes.begin(), bytes.end(), std::mt19937(7));
  return bytes;
}

TEST(EfiDecompress, RoundTripsThroughTheTestCompressor) {
  Bytes periodic;
  for (size_t i = 0; i < 50000; ++i) periodic.push_back(static_cast<uint8_t>("imagegate option ROM "[i % 21] + i / 9000));
  Bytes sparse(70000, 0);  // long zero runs between a few values: long runs of zero code lengths
  for (size_t i = 0; i < sparse.size(); i += 997) sparse[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    Bytes data;
    EfiCompressOptions options;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"one byte", {0x5A}, {}},
      {"one repeated byte", Bytes(100000, 0xFF), {}},
      {"random bytes", RandomBytes(20000, 1), {}},
      {"few distinct bytes", RandomBytes(30000, 2, 4), {}},
      {"periodic text", periodic, {}},
      {"periodic text in blocks of 100 symbols", periodic, {.blockSymbols = 100}},
      {"periodic text in the largest blocks", periodic, {.blockSymbols = 0xFFFF}},
      {"literals only", RandomBytes(5000, 3, 16), {.matches = false}},
      {"skewed literals", SkewedBytes(), {.matches = false}},
      {"sparse", sparse, {}},
      {"a PE image", ReadFixture("images/sections-24-x64.efi"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes compressed = CompressEfiForTests(c.data, c.options);
    // The declared size may equal the ceiling.
    EXPECT_EQ(Decompressed(compressed, c.data.size()), c.data);
  }
}

TEST(EfiDecompress, RoundTripsTheEfiImagesOfRealRoms) {
  for (const std::string& path : IpxeRoms()) {
    SCOPED_TRACE(path);
    const Bytes rom = ReadFile(path);
    std::vector<RomImage> images;
    std::string error;
    ASSERT_TRUE(ReadOptionRom(rom.data(), rom.size(), &images, &error)) << error;
    for (const RomImage& image : images) {
      if (!image.efi) continue;
      const Bytes efi(rom.begin() + image.efiImage.imageStart,
                      rom.begin() + image.efiImage.imageStart + image.efiImage.imageSize);
      const Bytes compressed = CompressEfiForTests(efi);
      EXPECT_LT(compressed.size(), efi.size());
      EXPECT_EQ(Decompressed(compressed), efi);
    }
  }
}

// A block header: its symbol count, then fields as the test lays them out.
BitWriter Block(uint32_t symbols) {
  BitWriter bits;
  bits.Put(16, symbols);
  return bits;
}

// The extra and char sets as single symbols ('x' for the char set), as a block of literals starts.
void SingleCharSet(BitWriter* bits, uint32_t symbol = 'x') {
  bits->Put(5, 0);
  bits->Put(5, 0);
  bits->Put(9, 0);
  bits->Put(9, symbol);
}

void SinglePositionSet(BitWriter* bits, uint32_t symbol = 0) {
  bits->Put(4, 0);
  bits->Put(4, symbol);
}

TEST(EfiDecompress, RefusesHostileStreamsNamingTheOffset) {
  const Bytes good = CompressEfiForTests(Text("imagegate imagegate imagegate"));

  BitWriter emptyBlock = Block(0);
  BitWriter extraTooMany = Block(1);
  extraTooMany.Put(5, 20);
  BitWriter extraOnlyBeyond = Block(1);
  extraOnlyBeyond.Put(5, 0);
  extraOnlyBeyond.Put(5, 19);
  BitWriter charTooMany = Block(1);
  charTooMany.Put(5, 0);
  charTooMany.Put(5, 0);
  charTooMany.Put(9, 511);
  BitWriter charOnlyBeyond = Block(1);
  SingleCharSet(&charOnlyBeyond, 510);
  BitWriter positionTooMany = Block(1);
  SingleCharSet(&positionTooMany);
  positionTooMany.Put(4, 15);
  BitWriter positionOnlyBeyond = Block(1);
  SingleCharSet(&positionOnlyBeyond);
  SinglePositionSet(&positionOnlyBeyond, 14);
  BitWriter lengthTooLong = Block(1);  // an extra length of 7 and then ten 1 bits: 17
  lengthTooLong.Put(5, 1);
  lengthTooLong.Put(3, 7);
  lengthTooLong.Put(10, 0x3FF);
  lengthTooLong.Put(1, 0);
  BitWriter incomplete = Block(1);  // one code of length 1 leaves the other half of the code space
  incomplete.Put(5, 1);
  incomplete.Put(3, 1);
  BitWriter overFull = Block(1);  // three codes of length 1
  overFull.Put(5, 3);
  overFull.Put(3, 1);
  overFull.Put(3, 1);
  overFull.Put(3, 1);
  overFull.Put(2, 0);
  // Extra set {symbol 1: code 0, symbol 3: code 1}; char set count 10, then a run of 3 + 15 zeros.
  BitWriter runPastCount = Block(1);
  runPastCount.Put(5, 4);
  runPastCount.Put(3, 0);
  runPastCount.Put(3, 1);
  runPastCount.Put(3, 0);
  runPastCount.Put(2, 0);
  runPastCount.Put(3, 1);
  runPastCount.Put(9, 10);
  runPastCount.Put(1, 0);
  runPastCount.Put(4, 15);
  // The char set's only symbol is 256, a match of 3, before anything has been written.
  BitWriter matchBeforeStart = Block(1);
  SingleCharSet(&matchBeforeStart, 256);
  SinglePositionSet(&matchBeforeStart);
  // 'x' and then matches of 256 at distance 1, with 10 bytes declared.
  const Bytes manyXs = CompressEfiForTests(Bytes(300, 'x'));
  const Bytes manyXsStream(manyXs.begin() + 8, manyXs.end());

  struct Case {
    const char* name;
    Bytes stream;
    std::string message;
    size_t ceiling = CEILING;
  };
  Case cases[] = {
      {"fewer bytes than the header", {1, 0, 0, 0}, "offset 0x40: 4 bytes are too few"},
      {"a compressed size past the end", {3, 0, 0, 0, 1, 0, 0, 0, 0, 0},
       "offset 0x40: the compressed size 3 exceeds the 2 bytes"},
      {"an original size over the ceiling", WithEfiHeader({}, 0xFFFFFFFF),
       "offset 0x44: the original size 4294967295 bytes exceeds the ceiling of 16777216 bytes"},
      {"a stream cut short", WithEfiHeader(Bytes(good.begin() + 8, good.end() - 3), 29),
       "the compressed stream ends"},
      {"no stream for a declared size", WithEfiHeader({}, 1), "offset 0x48: the compressed stream ends early"},
      {"a block of no symbols", WithEfiHeader(emptyBlock.Bytes(), 1), "offset 0x4A: a block of no symbols"},
      {"an extra count over 19", WithEfiHeader(extraTooMany.Bytes(), 1), "the extra set has 19 symbols, not 20"},
      {"an only extra symbol over 18", WithEfiHeader(extraOnlyBeyond.Bytes(), 1), "the only extra symbol is 19"},
      {"a char count over 510", WithEfiHeader(charTooMany.Bytes(), 1),
       "the char-and-length set has 510 symbols, not 511"},
      {"an only char symbol over 509", WithEfiHeader(charOnlyBeyond.Bytes(), 1),
       "the only char-and-length symbol is 510"},
      {"a position count over 14", WithEfiHeader(positionTooMany.Bytes(), 1), "the position set has 14 symbols, not 15"},
      {"an only position symbol over 13", WithEfiHeader(positionOnlyBeyond.Bytes(), 1),
       "the only position symbol is 14"},
      {"a code length over 16", WithEfiHeader(lengthTooLong.Bytes(), 1), "the extra set has a code length over 16 bits"},
      {"an incomplete code", WithEfiHeader(incomplete.Bytes(), 1),
       "the extra code lengths do not make a complete prefix code"},
      {"an over-full code", WithEfiHeader(overFull.Bytes(), 1),
       "the extra code lengths do not make a complete prefix code"},
      {"a zero run past the count", WithEfiHeader(runPastCount.Bytes(), 1),
       "a run of 18 zero code lengths passes the count of 10"},
      {"a match before the start", WithEfiHeader(matchBeforeStart.Bytes(), 3),
       "a match reaches 1 bytes back, but only 0 have been written"},
      {"a match past the original size", WithEfiHeader(manyXsStream, 10),
       "a match of 256 bytes runs past the original size"},
      {"an original size one over the ceiling", good, "exceeds the ceiling of 28 bytes", 28},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(DecompressEfi(c.stream.data(), c.stream.size(), c.ceiling, 0x40, &out, &error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace imagegate::testing
