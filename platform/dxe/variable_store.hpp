// SPDX-License-Identifier: MIT
// The simulated platform's variable store: GetVariable and SetVariable as the UEFI Specification
// defines them, and host-side access for tests and the tool.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/include/uefi_types.hpp"

namespace imagegate {

class VariableStore {
 public:
  // The runtime services, in host types; the services-table thunks turn a null VendorGuid into
  // EFI_INVALID_PARAMETER before they get here.
  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes, UINTN* dataSize,
                         void* data) const;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID& vendor, UINT32 attributes, UINTN dataSize,
                         const void* data);

  // Stores bytes and attributes as given, past SetVariable's rules, so a test can build any state.
  void Set(std::u16string_view name, const EFI_GUID& vendor, UINT32 attributes, std::vector<uint8_t> bytes);
  // The stored value, also while its reads are made to fail.
  std::optional<std::vector<uint8_t>> Get(std::u16string_view name, const EFI_GUID& vendor) const;
  // From now on GetVariable of this variable, present or not, returns status instead of reading.
  void FailReads(std::u16string_view name, const EFI_GUID& vendor, EFI_STATUS status);

 private:
  using Key = std::pair<std::u16string, std::array<uint8_t, sizeof(EFI_GUID)>>;
  struct Variable {
    UINT32 attributes;
    std::vector<uint8_t> data;
  };

  static Key MakeKey(std::u16string_view name, const EFI_GUID& vendor);

  std::map<Key, Variable> variables_;
  std::map<Key, EFI_STATUS> failedReads_;
};

}  // namespace imagegate
