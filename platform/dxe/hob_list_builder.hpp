// SPDX-License-Identifier: MIT
// Builds a PI HOB list for a scenario: GUID-extension, FV2 and FV3 HOBs, raw HOBs for hostile
// cases, and the end-of-list HOB.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/include/pi_hob.hpp"

namespace imagegate {

class HobListBuilder {
 public:
  HobListBuilder& AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data);
  HobListBuilder& AddFirmwareVolume2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fvName,
                                     const EFI_GUID& fileName);
  HobListBuilder& AddFirmwareVolume3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authenticationStatus,
                                     bool extracted, const EFI_GUID& fvName, const EFI_GUID& fileName);
  // A HOB whose header says exactly what the caller asks, HobLength included: for malformed lists.
  HobListBuilder& AddRaw(UINT16 type, UINT16 hobLength, const std::vector<uint8_t>& body);

  // The list with its end HOB, in 8-byte words so that every HOB is naturally aligned.
  std::vector<uint64_t> Build() const;

 private:
  void Append(const void* bytes, size_t size);
  std::vector<uint8_t> bytes_;
};

}  // namespace imagegate
