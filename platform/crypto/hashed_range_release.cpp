// SPDX-License-Identifier: MIT
// The watches are a list threaded through the watches themselves, newest first.
#include "hashed_range_release.hpp"

namespace imagegate {
namespace {

HashedRangeWatch* Watches = nullptr;

}  // namespace

HashedRangeWatch::HashedRangeWatch(const uint8_t* begin, uint64_t size, HashedRangeRelease release)
    : begin_(begin), size_(size), release_(release), next_(Watches) {
  Watches = this;
}

HashedRangeWatch::~HashedRangeWatch() {
  for (HashedRangeWatch** link = &Watches; *link != nullptr; link = &(*link)->next_) {
    if (*link == this) {
      *link = next_;
      return;
    }
  }
}

void ReportHashedRange(const uint8_t* start, uint64_t length) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  // A range that wraps the address space lies in no buffer.
  if (length == 0 || length > UINTPTR_MAX - from) return;
  const uintptr_t to = from + length;
  for (const HashedRangeWatch* watch = Watches; watch != nullptr; watch = watch->next_) {
    const auto begin = reinterpret_cast<uintptr_t>(watch->begin_);
    const uintptr_t end = begin + watch->size_;
    const uintptr_t low = from > begin ? from : begin;
    const uintptr_t high = to < end ? to : end;
    if (low < high) watch->release_(reinterpret_cast<const uint8_t*>(low), high - low);
  }
}

}  // namespace imagegate
