// SPDX-License-Identifier: MIT
// HOB lengths are kept to multiples of 8, as the PI Specification requires of a producer.
#include "hob_list_builder.hpp"

#include <cstring>

namespace imagegate {

namespace {

constexpr size_t RoundUp8(size_t size) { return (size + 7) & ~size_t{7}; }

EFI_HOB_GENERIC_HEADER Header(UINT16 type, size_t length) {
  return {type, static_cast<UINT16>(length), 0};
}

}  // namespace

void HobListBuilder::Append(const void* bytes, size_t size) {
  const auto* from = static_cast<const uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), from, from + size);
}

HobListBuilder& HobListBuilder::AddGuidHob(const EFI_GUID& name, const std::vector<uint8_t>& data) {
  const size_t length = RoundUp8(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  const EFI_HOB_GUID_TYPE hob = {Header(EFI_HOB_TYPE_GUID_EXTENSION, length), name};
  const size_t start = bytes_.size();
  Append(&hob, sizeof hob);
  Append(data.data(), data.size());
  bytes_.resize(start + length, 0);
  return *this;
}

HobListBuilder& HobListBuilder::AddFirmwareVolume2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fvName,
                                                   const EFI_GUID& fileName) {
  const EFI_HOB_FIRMWARE_VOLUME2 hob = {Header(EFI_HOB_TYPE_FV2, sizeof(EFI_HOB_FIRMWARE_VOLUME2)), base, length,
                                        fvName, fileName};
  Append(&hob, sizeof hob);
  return *this;
}

HobListBuilder& HobListBuilder::AddFirmwareVolume3(EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                                   UINT32 authenticationStatus, bool extracted,
                                                   const EFI_GUID& fvName, const EFI_GUID& fileName) {
  EFI_HOB_FIRMWARE_VOLUME3 hob;
  std::memset(&hob, 0, sizeof hob);
  hob.Header = Header(EFI_HOB_TYPE_FV3, sizeof(EFI_HOB_FIRMWARE_VOLUME3));
  hob.BaseAddress = base;
  hob.Length = length;
  hob.AuthenticationStatus = authenticationStatus;
  hob.ExtractedFv = extracted ? TRUE : FALSE;
  hob.FvName = fvName;
  hob.FileName = fileName;
  Append(&hob, sizeof hob);
  return *this;
}

HobListBuilder& HobListBuilder::AddRaw(UINT16 type, UINT16 hobLength, const std::vector<uint8_t>& body) {
  const EFI_HOB_GENERIC_HEADER header = {type, hobLength, 0};
  Append(&header, sizeof header);
  Append(body.data(), body.size());
  return *this;
}

std::vector<uint64_t> HobListBuilder::Build() const {
  std::vector<uint8_t> list = bytes_;
  const EFI_HOB_GENERIC_HEADER end = Header(EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  const auto* endBytes = reinterpret_cast<const uint8_t*>(&end);
  list.insert(list.end(), endBytes, endBytes + sizeof end);
  std::vector<uint64_t> words(RoundUp8(list.size()) / 8, 0);
  std::memcpy(words.data(), list.data(), list.size());
  return words;
}

}  // namespace imagegate
