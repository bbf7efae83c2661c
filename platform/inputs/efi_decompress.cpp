// SPDX-License-Identifier: MIT
// The decoder of the UEFI compression format. The bit stream is read most significant bit first.
// Each block starts with its symbol count and three code-length tables: the "extra" set, which
// codes the lengths of the char-and-length set, then that set (literals 0-255 and match lengths
// 3-256), then the position set. Codes are canonical: within one length, codes rise with the
// symbol. A table of one symbol is sent as a zero count and the symbol, and costs no bits to decode.
#include "efi_decompress.hpp"

#include <utility>

#include "driver/include/bytes.hpp"
#include "hex_text.hpp"

namespace imagegate {
namespace {

constexpr size_t HEADER_SIZE = 8;  // compressed size, original size
constexpr unsigned MAX_CODE_LENGTH = 16;

constexpr size_t CHAR_SYMBOLS = 510;  // 256 literals and the match lengths 3 to 256
constexpr unsigned CHAR_COUNT_BITS = 9;
constexpr uint16_t FIRST_LENGTH_SYMBOL = 256;
constexpr size_t MIN_MATCH = 3;

constexpr size_t EXTRA_SYMBOLS = 19;  // zero runs (0-2) and code lengths 1 to 16 (3-18)
constexpr unsigned EXTRA_COUNT_BITS = 5;
constexpr size_t EXTRA_SKIP_AFTER = 3;  // after the third length, 2 bits count lengths of zero

constexpr size_t POSITION_SYMBOLS = 14;  // an 8 KiB window: distances up to 2^13
constexpr unsigned POSITION_COUNT_BITS = 4;

constexpr size_t MAX_SYMBOLS = CHAR_SYMBOLS;

// Bits past the end of the stream read as zero when peeked, so a table look-up near the end is
// well defined; taking them fails.
class BitReader {
 public:
  BitReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}

  // The next count (at most 16) bits, first bit highest.
  uint32_t Peek(unsigned count) const {
    uint32_t window = 0;
    const uint64_t first = position_ / 8;
    for (uint64_t i = 0; i < 3; ++i) window = window << 8 | (first + i < size_ ? bytes_[first + i] : 0);
    return (window >> (24 - (position_ % 8) - count)) & ((1U << count) - 1);
  }

  bool Skip(unsigned count) {
    if (count > size_ * 8 - position_) return false;
    position_ += count;
    return true;
  }

  bool Take(unsigned count, uint32_t* value) {
    *value = Peek(count);
    return Skip(count);
  }

  uint64_t ByteOffset() const { return position_ / 8; }

 private:
  const uint8_t* bytes_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// A canonical prefix code over up to MAX_SYMBOLS symbols.
class PrefixCode {
 public:
  void MakeSingle(uint16_t symbol) {
    single_ = true;
    singleSymbol_ = symbol;
  }

  // False unless the lengths make a complete code: an incomplete one leaves bit patterns that
  // decode to nothing, an over-full one is no prefix code.
  bool Make(const uint8_t* lengths, size_t count) {
    single_ = false;
    for (unsigned& c : counts_) c = 0;
    for (size_t i = 0; i < count; ++i) ++counts_[lengths[i]];
    int64_t left = 1;
    for (unsigned length = 1; length <= MAX_CODE_LENGTH; ++length) {
      left = left * 2 - counts_[length];
      if (left < 0) return false;
    }
    if (left != 0) return false;
    unsigned start[MAX_CODE_LENGTH + 1] = {};
    for (unsigned length = 1; length < MAX_CODE_LENGTH; ++length) start[length + 1] = start[length] + counts_[length];
    for (size_t i = 0; i < count; ++i) {
      if (lengths[i] != 0) symbols_[start[lengths[i]]++] = static_cast<uint16_t>(i);
    }
    return true;
  }

  bool Decode(BitReader* reader, uint16_t* symbol) const {
    if (single_) {
      *symbol = singleSymbol_;
      return true;
    }
    const uint32_t bits = reader->Peek(MAX_CODE_LENGTH);
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (unsigned length = 1; length <= MAX_CODE_LENGTH; ++length) {
      code |= (bits >> (MAX_CODE_LENGTH - length)) & 1;
      if (code - first < counts_[length]) {
        *symbol = symbols_[index + code - first];
        return reader->Skip(length);
      }
      index += counts_[length];
      first = (first + counts_[length]) << 1;
      code <<= 1;
    }
    return false;  // not reached for a complete code
  }

 private:
  bool single_ = true;
  uint16_t singleSymbol_ = 0;
  unsigned counts_[MAX_CODE_LENGTH + 1] = {};
  uint16_t symbols_[MAX_SYMBOLS] = {};
};

class Decoder {
 public:
  Decoder(const uint8_t* stream, size_t size, size_t base, std::string* error)
      : reader_(stream, size), base_(base), error_(error) {}

  bool Run(std::vector<uint8_t>* output) {
    uint8_t* out = output->data();
    const size_t total = output->size();
    size_t produced = 0;
    uint32_t blockLeft = 0;
    while (produced < total) {
      if (blockLeft == 0 && !ReadBlockHeader(&blockLeft)) return false;
      --blockLeft;
      uint16_t symbol;
      if (!chars_.Decode(&reader_, &symbol)) return Fail("the compressed stream ends inside a symbol");
      if (symbol < FIRST_LENGTH_SYMBOL) {
        out[produced++] = static_cast<uint8_t>(symbol);
        continue;
      }
      const size_t length = symbol - FIRST_LENGTH_SYMBOL + MIN_MATCH;
      size_t distance = 0;
      if (!ReadDistance(&distance)) return false;
      if (distance > produced) {
        return Fail("a match reaches " + std::to_string(distance) + " bytes back, but only " +
                    std::to_string(produced) + " have been written");
      }
      if (length > total - produced) {
        return Fail("a match of " + std::to_string(length) + " bytes runs past the original size");
      }
      // Byte by byte: a match may overlap the bytes it writes.
      for (size_t i = 0; i < length; ++i, ++produced) out[produced] = out[produced - distance];
    }
    return true;
  }

 private:
  bool Fail(const std::string& text) {
    *error_ = "offset " + HexText(base_ + HEADER_SIZE + reader_.ByteOffset()) + ": " + text;
    return false;
  }

  bool Take(unsigned count, uint32_t* value) {
    if (reader_.Take(count, value)) return true;
    return Fail("the compressed stream ends early");
  }

  bool ReadBlockHeader(uint32_t* symbols) {
    if (!Take(16, symbols)) return false;
    if (*symbols == 0) return Fail("a block of no symbols");
    return ReadSmallSetLengths(EXTRA_SYMBOLS, EXTRA_COUNT_BITS, EXTRA_SKIP_AFTER, "extra", &extra_) &&
           ReadCharLengths() &&
           ReadSmallSetLengths(POSITION_SYMBOLS, POSITION_COUNT_BITS, 0, "position", &positions_);
  }

  // A count of lengths, or 0 and the only symbol; the count must not exceed the set.
  bool ReadCount(size_t symbols, unsigned bits, const char* set, PrefixCode* code, uint32_t* count) {
    if (!Take(bits, count)) return false;
    if (*count == 0) {
      uint32_t only;
      if (!Take(bits, &only)) return false;
      if (only >= symbols) {
        return Fail(std::string("the only ") + set + " symbol is " + std::to_string(only) + ", beyond the " +
                    std::to_string(symbols) + " of the set");
      }
      code->MakeSingle(static_cast<uint16_t>(only));
      return true;
    }
    if (*count > symbols) {
      return Fail(std::string("the ") + set + " set has " + std::to_string(symbols) + " symbols, not " +
                  std::to_string(*count));
    }
    return true;
  }

  bool MakeCode(const uint8_t* lengths, size_t count, const char* set, PrefixCode* code) {
    if (code->Make(lengths, count)) return true;
    return Fail(std::string("the ") + set + " code lengths do not make a complete prefix code");
  }

  // The extra and position sets: each length in 3 bits, where 7 is followed by one 1 bit for each
  // length above 7 and a 0 bit. skipAfter (when not 0) is where a 2-bit run of zero lengths follows.
  bool ReadSmallSetLengths(size_t symbols, unsigned countBits, size_t skipAfter, const char* set, PrefixCode* code) {
    uint32_t count;
    if (!ReadCount(symbols, countBits, set, code, &count)) return false;
    if (count == 0) return true;
    uint8_t lengths[EXTRA_SYMBOLS] = {};
    size_t i = 0;
    while (i < count) {
      uint32_t length;
      if (!Take(3, &length)) return false;
      if (length == 7) {
        uint32_t more = 1;
        while (more == 1) {
          if (!Take(1, &more)) return false;
          if (more == 1 && ++length > MAX_CODE_LENGTH) {
            return Fail(std::string("the ") + set + " set has a code length over 16 bits");
          }
        }
      }
      lengths[i++] = static_cast<uint8_t>(length);
      if (i == skipAfter) {
        uint32_t zeros;
        if (!Take(2, &zeros)) return false;
        i += zeros;  // at most 6, inside the 19 lengths; these stay zero
      }
    }
    return MakeCode(lengths, symbols, set, code);
  }

  // The char-and-length set, each length coded by the extra set: 0 is one zero length, 1 and 4
  // bits a run of 3 to 18 zeros, 2 and 9 bits a run of 20 to 531, and n above 2 the length n - 2.
  bool ReadCharLengths() {
    uint32_t count;
    if (!ReadCount(CHAR_SYMBOLS, CHAR_COUNT_BITS, "char-and-length", &chars_, &count)) return false;
    if (count == 0) return true;
    uint8_t lengths[CHAR_SYMBOLS] = {};
    size_t i = 0;
    while (i < count) {
      uint16_t symbol;
      if (!extra_.Decode(&reader_, &symbol)) return Fail("the compressed stream ends inside a code length");
      if (symbol > 2) {
        lengths[i++] = static_cast<uint8_t>(symbol - 2);
        continue;
      }
      uint32_t run = 1;
      if (symbol == 1) {
        if (!Take(4, &run)) return false;
        run += 3;
      } else if (symbol == 2) {
        if (!Take(CHAR_COUNT_BITS, &run)) return false;
        run += 20;
      }
      if (run > count - i) {
        return Fail("a run of " + std::to_string(run) + " zero code lengths passes the count of " +
                    std::to_string(count));
      }
      i += run;
    }
    return MakeCode(lengths, CHAR_SYMBOLS, "char-and-length", &chars_);
  }

  // Position code p stands for p itself when below 2, else for 2^(p-1) plus p-1 further bits; the
  // match starts that position plus one bytes back from the next byte to write.
  bool ReadDistance(size_t* distance) {
    uint16_t code;
    if (!positions_.Decode(&reader_, &code)) return Fail("the compressed stream ends inside a position");
    uint32_t position = code;
    if (code > 1) {
      uint32_t low;
      if (!Take(code - 1U, &low)) return false;
      position = (1U << (code - 1U)) + low;
    }
    *distance = size_t{position} + 1;
    return true;
  }

  BitReader reader_;
  size_t base_;
  std::string* error_;
  PrefixCode extra_;
  PrefixCode chars_;
  PrefixCode positions_;
};

}  // namespace

bool DecompressEfi(const uint8_t* source, size_t size, size_t ceiling, size_t base, std::vector<uint8_t>* output,
                   std::string* error) {
  output->clear();
  if (size < HEADER_SIZE) {
    *error = "offset " + HexText(base) + ": " + std::to_string(size) +
             " bytes are too few for the compressed and original sizes (8 bytes)";
    return false;
  }
  const uint32_t compressed = ReadU32(source);
  const uint32_t original = ReadU32(source + 4);
  if (compressed > size - HEADER_SIZE) {
    *error = "offset " + HexText(base) + ": the compressed size " + std::to_string(compressed) +
             " exceeds the " + std::to_string(size - HEADER_SIZE) + " bytes that follow the header";
    return false;
  }
  if (original > ceiling) {
    *error = "offset " + HexText(base + 4) + ": the original size " + std::to_string(original) +
             " bytes exceeds the ceiling of " + std::to_string(ceiling) + " bytes";
    return false;
  }
  std::vector<uint8_t> result(original);
  Decoder decoder(source + HEADER_SIZE, compressed, base, error);
  if (!decoder.Run(&result)) return false;
  *output = std::move(result);
  return true;
}

}  // namespace imagegate
