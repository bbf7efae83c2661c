// SPDX-License-Identifier: MIT
// What the crypto service has hashed, told to the owner of the buffer it lay in: a file mapped
// for the driver can give the pages the hash has passed back to the file, so that hashing an image
// of any size keeps only a few megabytes of it resident. The driver knows nothing of this: its
// buffer is plain memory to it.
#pragma once

#include <cstdint>

namespace imagegate {

// Called with a part of a watched buffer, [start, start + length), once a hash has read it.
using HashedRangeRelease = void (*)(const uint8_t* start, uint64_t length);

// While it lives, every range the crypto service hashes is told to release, clipped to
// [begin, begin + size). Several may live at once; each hears only of its own buffer.
class HashedRangeWatch {
 public:
  HashedRangeWatch(const uint8_t* begin, uint64_t size, HashedRangeRelease release);
  ~HashedRangeWatch();
  HashedRangeWatch(const HashedRangeWatch&) = delete;
  HashedRangeWatch& operator=(const HashedRangeWatch&) = delete;

 private:
  friend void ReportHashedRange(const uint8_t* start, uint64_t length);
  const uint8_t* begin_;
  uint64_t size_;
  HashedRangeRelease release_;
  HashedRangeWatch* next_;
};

// The crypto service's side: these bytes have been hashed.
void ReportHashedRange(const uint8_t* start, uint64_t length);

// A hash reads a long region in steps of this many bytes, ending on multiples of it, and reports
// each step as it passes: what stays resident is about one step, whatever the region's size.
inline constexpr uint64_t HASH_RELEASE_STEP = 4 * 1024 * 1024;

}  // namespace imagegate
