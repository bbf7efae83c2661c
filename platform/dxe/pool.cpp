// SPDX-License-Identifier: MIT
// Pool blocks come from malloc, so the sanitizers see every overrun of a driver buffer.
#include "pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define IMAGEGATE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IMAGEGATE_ASAN 1
#endif
#endif
#if defined(IMAGEGATE_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace imagegate {

namespace {

bool IsPoolType(EFI_MEMORY_TYPE type) {
  return type >= EfiLoaderCode && type <= EfiRuntimeServicesData;
}

// A freed block is kept but made unusable: under AddressSanitizer any later access is reported,
// otherwise it reads as a fill pattern no driver data looks like.
void Retire(void* buffer, UINTN size) {
  std::memset(buffer, 0xAF, size);
#if defined(IMAGEGATE_ASAN)
  ASAN_POISON_MEMORY_REGION(buffer, size);
#endif
}

void Release(void* buffer, UINTN size) {
#if defined(IMAGEGATE_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(buffer, size);
#else
  (void)size;
#endif
  std::free(buffer);
}

std::string Describe(const char* what, const void* buffer) {
  char text[96];
  std::snprintf(text, sizeof text, "%s %p", what, buffer);
  return text;
}

}  // namespace

Pool::~Pool() {
  for (auto& [buffer, block] : live_) std::free(buffer);
  for (auto& [buffer, size] : freed_) Release(buffer, size);
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  ++allocationCalls_;
  ++callsByType_[type];
  if (buffer == nullptr || !IsPoolType(type)) return EFI_INVALID_PARAMETER;
  if (faults_.NextCallFails()) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // A request of 0 bytes still gets a valid pointer of its own.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  live_[block] = {type, size};
  outstanding_[type] += size;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::Free(void* buffer) {
  auto found = live_.find(buffer);
  if (found == live_.end()) {
    misuse_.push_back(Describe(freed_.count(buffer) != 0 ? "double free of" : "free of unknown pointer", buffer));
    return EFI_INVALID_PARAMETER;
  }
  outstanding_[found->second.type] -= found->second.size;
  Retire(buffer, found->second.size);
  freed_[buffer] = found->second.size;
  live_.erase(found);
  return EFI_SUCCESS;
}

uint64_t Pool::OutstandingBytes(EFI_MEMORY_TYPE type) const {
  auto found = outstanding_.find(type);
  return found == outstanding_.end() ? 0 : found->second;
}

}  // namespace imagegate
