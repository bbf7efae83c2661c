// SPDX-License-Identifier: MIT
// The simulated pool: AllocatePool and FreePool with per-type accounting, detection of frees of
// unknown or already freed pointers, and fault injection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/include/uefi_types.hpp"
#include "fault_injector.hpp"

namespace imagegate {

class Pool {
 public:
  explicit Pool(FaultInjector& faults) : faults_(faults) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS Free(void* buffer);

  uint64_t OutstandingBytes(EFI_MEMORY_TYPE type) const;
  size_t OutstandingCount() const { return live_.size(); }
  bool Owns(const void* buffer) const { return live_.count(const_cast<void*>(buffer)) != 0; }
  // The size asked for a live block, or 0 for a pointer the pool does not hold.
  UINTN BlockSize(const void* buffer) const {
    const auto found = live_.find(const_cast<void*>(buffer));
    return found == live_.end() ? 0 : found->second.size;
  }
  // The memory type of a live block; nothing for anything else.
  std::optional<EFI_MEMORY_TYPE> BlockType(const void* buffer) const {
    const auto found = live_.find(const_cast<void*>(buffer));
    if (found == live_.end()) return std::nullopt;
    return found->second.type;
  }
  uint64_t AllocationCalls() const { return allocationCalls_; }
  // The AllocatePool calls made for one memory type, failed ones included.
  uint64_t AllocationCalls(EFI_MEMORY_TYPE type) const {
    const auto found = callsByType_.find(type);
    return found == callsByType_.end() ? 0 : found->second;
  }

  // Frees of pointers the pool never gave out, or gave out and took back already.
  const std::vector<std::string>& Misuse() const { return misuse_; }

 private:
  struct Block {
    EFI_MEMORY_TYPE type;
    UINTN size;
  };

  FaultInjector& faults_;
  std::map<void*, Block> live_;
  // Freed blocks stay reserved until the pool ends, so that an address is never handed out
  // twice and a second free of it is always recognised.
  std::map<void*, UINTN> freed_;
  std::map<EFI_MEMORY_TYPE, uint64_t> outstanding_;
  uint64_t allocationCalls_ = 0;
  std::map<EFI_MEMORY_TYPE, uint64_t> callsByType_;
  std::vector<std::string> misuse_;
};

}  // namespace imagegate
