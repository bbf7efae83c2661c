// SPDX-License-Identifier: MIT
// LZ77 over an 8 KiB window with hash chains, then each block's three sets Huffman coded with
// lengths of at most 16 bits (frequencies are halved until the tree is shallow enough).
#include "efi_test_compressor.hpp"

#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>

namespace imagegate::testing {
namespace {

// Turns bytes into a UEFI compression stream for the decoder's tests. Parse makes the whole token
// list first; PutBlock then takes it a slice at a time, counts the symbols, builds the codes and
// writes their lengths ahead of the coded tokens. The blocks share one BitWriter and follow each
// other without byte alignment, so Put calls must come in the order in which a decoder reads the
// fields. A match may reach into an earlier block's data, because a new block changes only the
// codes.
constexpr unsigned MAX_CODE_LENGTH = 16;
// 256 literals and the match lengths 3 to 256, which map to 256 to 509.
constexpr size_t CHAR_SYMBOLS = 510;
constexpr size_t EXTRA_SYMBOLS = 19;
constexpr size_t POSITION_SYMBOLS = 14;
// The largest distance, 8192, is stored as position 8191, whose bit length 13 is the last of the
// 14 position symbols.
constexpr size_t WINDOW = 8192;
constexpr size_t MIN_MATCH = 3;
constexpr size_t MAX_MATCH = 256;
constexpr size_t CHAIN_DEPTH = 64;

struct Token {
  uint16_t symbol;    // a literal, or 253 + the match length
  uint32_t position;  // of a match: its distance less one
};

// A Huffman code over a set, or the set's one used symbol (single >= 0), which costs no bits.
struct Code {
  // When this is set, lengths and codes stay empty, so test it before indexing them.
  int single = -1;
  std::vector<uint8_t> lengths;
  std::vector<uint32_t> codes;
};

// Merges the two lightest nodes until one is left; a symbol's length is its number of steps up to
// the root. Parent indices below weights.size() are leaves, later ones are inner nodes. A lone
// used symbol would get length 0, the mark of an unused one, so MakeCode handles that case first.
std::vector<uint8_t> HuffmanLengths(const std::vector<uint64_t>& weights) {
  using Node = std::pair<uint64_t, size_t>;
  std::priority_queue<Node, std::vector<Node>, std::greater<>> queue;
  std::vector<size_t> parent(weights.size(), SIZE_MAX);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] != 0) queue.push({weights[i], i});
  }
  while (queue.size() > 1) {
    const Node a = queue.top();
    queue.pop();
    const Node b = queue.top();
    queue.pop();
    parent.push_back(SIZE_MAX);
    parent[a.second] = parent[b.second] = parent.size() - 1;
    queue.push({a.first + b.first, parent.size() - 1});
  }
  std::vector<uint8_t> lengths(weights.size(), 0);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (weights[i] == 0) continue;
    unsigned depth = 0;
    for (size_t node = i; parent[node] != SIZE_MAX; node = parent[node]) ++depth;
    // Capped before narrowing: a depth of 256 would wrap to 0 and pass the caller's length check.
    lengths[i] = static_cast<uint8_t>(std::min(depth, 255U));
  }
  return lengths;
}

Code MakeCode(const std::vector<uint64_t>& frequencies) {
  Code code;
  const auto used = std::count_if(frequencies.begin(), frequencies.end(), [](uint64_t f) { return f != 0; });
  if (used <= 1) {
    const auto found = std::find_if(frequencies.begin(), frequencies.end(), [](uint64_t f) { return f != 0; });
    // A set with no used symbol, such as the positions of a block without matches, is written as
    // the single symbol 0.
    code.single = found == frequencies.end() ? 0 : static_cast<int>(found - frequencies.begin());
    return code;
  }
  std::vector<uint64_t> weights = frequencies;
  for (;;) {
    code.lengths = HuffmanLengths(weights);
    if (*std::max_element(code.lengths.begin(), code.lengths.end()) <= MAX_CODE_LENGTH) break;
    // Rounding up keeps a used symbol's weight at 1 or more, so it never drops out of the code.
    // Repeated halving evens the weights out and flattens the tree, which ends the loop.
    for (uint64_t& weight : weights) weight = (weight + 1) / 2;
  }
  // Canonical codes: by length, then by symbol.
  code.codes.assign(frequencies.size(), 0);
  uint32_t next = 0;
  for (unsigned length = 1; length <= MAX_CODE_LENGTH; ++length) {
    for (size_t symbol = 0; symbol < frequencies.size(); ++symbol) {
      if (code.lengths[symbol] == length) code.codes[symbol] = next++;
    }
    // Moving on to the next length appends a 0 bit to the next free code. Lengths 1, 2, 2 give 0,
    // then 10 and 11.
    next <<= 1;
  }
  return code;
}

void PutSymbol(BitWriter* out, const Code& code, size_t symbol) {
  if (code.single < 0) out->Put(code.lengths[symbol], code.codes[symbol]);
}

// Trailing zero lengths are not sent; the count written before a set tells the decoder where its
// lengths stop.
size_t TrimmedCount(const std::vector<uint8_t>& lengths) {
  size_t count = lengths.size();
  while (count > 0 && lengths[count - 1] == 0) --count;
  return count;
}

// The extra or position set's lengths; skipAfter 3 for the extra set, 0 for none.
void PutSmallSet(BitWriter* out, const Code& code, unsigned countBits, size_t skipAfter) {
  if (code.single >= 0) {
    // A count of 0 announces that a single symbol number follows instead of lengths.
    out->Put(countBits, 0);
    out->Put(countBits, static_cast<uint32_t>(code.single));
    return;
  }
  const size_t count = TrimmedCount(code.lengths);
  out->Put(countBits, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count;) {
    const unsigned length = code.lengths[i++];
    if (length < 7) {
      out->Put(3, length);
    } else {
      out->Put(3, 7);
      // Lengths from 7 up are 7 in three bits, a 1 for each step above 7, and a closing 0: length
      // 9 becomes 111 110.
      for (unsigned more = 7; more < length; ++more) out->Put(1, 1);
      out->Put(1, 0);
    }
    // Reached only if the count is at least 3. The two bits are written even when no zero follows,
    // since the decoder reads them regardless. With a count of exactly 3 the skip moves i past the
    // count, which simply ends the loop.
    if (i == skipAfter) {
      uint32_t zeros = 0;
      while (zeros < 3 && code.lengths[i + zeros] == 0) ++zeros;
      out->Put(2, zeros);
      i += zeros;
    }
  }
}

// The char-and-length set's lengths as extra-set symbols, each with its trailing bits.
struct LengthToken {
  uint16_t symbol;
  unsigned bits;
  uint32_t value;
};

std::vector<LengthToken> CharLengthTokens(const std::vector<uint8_t>& lengths) {
  std::vector<LengthToken> tokens;
  const size_t count = TrimmedCount(lengths);
  for (size_t i = 0; i < count;) {
    if (lengths[i] != 0) {
      // Symbols 0 to 2 stand for zero runs, so lengths 1 to 16 become symbols 3 to 18.
      tokens.push_back({static_cast<uint16_t>(lengths[i++] + 2), 0, 0});
      continue;
    }
    size_t run = 0;
    while (i < count && lengths[i] == 0) ++run, ++i;
    while (run > 0) {
      // Symbol 2 covers runs of 20 to 531 in nine bits: a run of 97 is sent with the value 77.
      if (run >= 20) {
        const size_t take = std::min<size_t>(run, 531);
        tokens.push_back({2, 9, static_cast<uint32_t>(take - 20)});
        run -= take;
      } else if (run == 19) {
        // 19 falls between the two ranges, as symbol 1 reaches only 18 (3 + 15). One single zero
        // goes first, then a run of 18.
        tokens.push_back({0, 0, 0});
        tokens.push_back({1, 4, 15});
        run = 0;
      } else if (run >= 3) {
        tokens.push_back({1, 4, static_cast<uint32_t>(run - 3)});
        run = 0;
      } else {
        tokens.push_back({0, 0, 0});
        --run;
      }
    }
  }
  return tokens;
}

unsigned PositionCode(uint32_t position) {
  unsigned code = 0;
  while (position >> code != 0) ++code;  // the bit length; 0 and 1 stand for themselves
  return code;
}

std::vector<Token> Parse(const std::vector<uint8_t>& data, bool matches) {
  std::vector<Token> tokens;
  const size_t size = data.size();
  constexpr size_t HASH_SIZE = 1 << 15;
  std::vector<int64_t> head(HASH_SIZE, -1);
  std::vector<int64_t> previous(size, -1);
  const auto hash = [&](size_t at) { return (data[at] << 10 ^ data[at + 1] << 5 ^ data[at + 2]) & (HASH_SIZE - 1); };
  const auto insert = [&](size_t at) {
    // The hash reads three bytes, so the last two positions of the data are never entered.
    if (at + MIN_MATCH > size) return;
    previous[at] = head[hash(at)];
    head[hash(at)] = static_cast<int64_t>(at);
  };
  for (size_t at = 0; at < size;) {
    size_t best = 0;
    size_t bestDistance = 0;
    if (matches && at + MIN_MATCH <= size) {
      int64_t candidate = head[hash(at)];
      // Candidates run from newest to oldest, so the first one outside the window ends the search.
      // CHAIN_DEPTH bounds the work on repetitive data.
      for (size_t depth = 0; candidate >= 0 && at - candidate <= WINDOW && depth < CHAIN_DEPTH; ++depth) {
        const size_t limit = std::min(MAX_MATCH, size - at);
        // Bytes are compared in full, so a hash collision costs time but cannot yield a false
        // match. The source may overlap the bytes being matched: "aaaa" becomes a literal and a
        // match of 3 at distance 1.
        size_t length = 0;
        while (length < limit && data[candidate + length] == data[at + length]) ++length;
        // The strict comparison keeps the nearest of equally long matches, which has the smaller
        // position.
        if (length > best) best = length, bestDistance = at - candidate;
        candidate = previous[candidate];
      }
    }
    if (best >= MIN_MATCH) {
      tokens.push_back({static_cast<uint16_t>(best + 253), static_cast<uint32_t>(bestDistance - 1)});
      // Positions inside the match are entered too, so that later matches can start there.
      for (size_t i = 0; i < best; ++i) insert(at + i);
      at += best;
    } else {
      tokens.push_back({data[at], 0});
      insert(at++);
    }
  }
  return tokens;
}

void PutBlock(BitWriter* out, const Token* tokens, size_t count) {
  std::vector<uint64_t> charFrequencies(CHAR_SYMBOLS, 0);
  std::vector<uint64_t> positionFrequencies(POSITION_SYMBOLS, 0);
  for (size_t i = 0; i < count; ++i) {
    ++charFrequencies[tokens[i].symbol];
    if (tokens[i].symbol >= 256) ++positionFrequencies[PositionCode(tokens[i].position)];
  }
  const Code chars = MakeCode(charFrequencies);
  const Code positions = MakeCode(positionFrequencies);
  // The count field has 16 bits, so a block can hold at most 65535 tokens.
  out->Put(16, static_cast<uint32_t>(count));
  // A block made only of matches of 256 gets here as well as one repeated literal; its single
  // symbol is 509.
  if (chars.single >= 0) {
    out->Put(5, 0);
    out->Put(5, 0);
    out->Put(9, 0);
    out->Put(9, static_cast<uint32_t>(chars.single));
  } else {
    const std::vector<LengthToken> lengthTokens = CharLengthTokens(chars.lengths);
    std::vector<uint64_t> extraFrequencies(EXTRA_SYMBOLS, 0);
    for (const LengthToken& token : lengthTokens) ++extraFrequencies[token.symbol];
    const Code extra = MakeCode(extraFrequencies);
    PutSmallSet(out, extra, 5, 3);
    out->Put(9, static_cast<uint32_t>(TrimmedCount(chars.lengths)));
    for (const LengthToken& token : lengthTokens) {
      PutSymbol(out, extra, token.symbol);
      if (token.bits != 0) out->Put(token.bits, token.value);
    }
  }
  PutSmallSet(out, positions, 4, 0);
  for (size_t i = 0; i < count; ++i) {
    PutSymbol(out, chars, tokens[i].symbol);
    if (tokens[i].symbol < 256) continue;
    const unsigned code = PositionCode(tokens[i].position);
    PutSymbol(out, positions, code);
    // The code already implies the top bit, so only the bits below it follow. Position 5 has code
    // 3 and sends 5 - 4 = 1 in two bits.
    if (code > 1) out->Put(code - 1, tokens[i].position - (1U << (code - 1)));
  }
}

}  // namespace

// Writes the low count bits of value, highest first, filling each byte from its top bit. In a
// fresh byte, Put(3, 5) gives 0xA0. used_ is the number of bits taken in the last byte, and 8
// calls for a new one; bits not yet written stay 0.
void BitWriter::Put(unsigned count, uint32_t value) {
  for (unsigned bit = count; bit-- > 0;) {
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | ((value >> bit) & 1) << (7 - used_));
    ++used_;
  }
}

std::vector<uint8_t> BitWriter::Bytes() const { return bytes_; }

// The sizes are copied in the host's byte order, compressed size first and without the 8 header
// bytes. originalSize is stored unchecked, which lets tests declare a size that does not fit the
// stream.
std::vector<uint8_t> WithEfiHeader(const std::vector<uint8_t>& stream, uint32_t originalSize) {
  std::vector<uint8_t> out(8 + stream.size());
  const auto compressedSize = static_cast<uint32_t>(stream.size());
  std::memcpy(out.data(), &compressedSize, 4);
  std::memcpy(out.data() + 4, &originalSize, 4);
  std::copy(stream.begin(), stream.end(), out.begin() + 8);
  return out;
}

std::vector<uint8_t> CompressEfiForTests(const std::vector<uint8_t>& data, const EfiCompressOptions& options) {
  const std::vector<Token> tokens = Parse(data, options.matches);
  BitWriter out;
  // blockSymbols must be from 1 to 65535, as a step of 0 would never advance. Empty data has no
  // tokens and so no block, leaving just the header with both sizes 0.
  for (size_t at = 0; at < tokens.size(); at += options.blockSymbols) {
    PutBlock(&out, tokens.data() + at, std::min(options.blockSymbols, tokens.size() - at));
  }
  return WithEfiHeader(out.Bytes(), static_cast<uint32_t>(data.size()));
}

}  // namespace imagegate::testing
