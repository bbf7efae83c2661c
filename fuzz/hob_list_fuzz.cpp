// SPDX-License-Identifier: MIT
// The HOB walks over an arbitrary HOB list: FindGuidHob (the trace HOB and the ROM layout at
// start-up, and direct look-ups), and the FV2/FV3 walks that judge a volume without an area of its
// own by the volume its HOB names.
//
// Input: byte 0 bit 0 publishes a fixed ROM layout as a configuration table (otherwise only a
// layout in the input's HOBs gives areas); the rest is the HOB list. The list is handed on as a
// PEI phase would, terminated: it is followed by 64 KiB and 8 bytes of 0xFF, so that any
// HobLength from anywhere in the input lands on an end-of-list HOB. A 64-bit word at an 8-byte
// offset that holds 0xFEED0000 + k (k below 4) is replaced by the address of volume k's header,
// so that an FV2 or FV3 HOB can name a volume's place; the addresses differ between runs, the
// input does not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/doubles/device_paths.hpp"
#include "driver/dispatch/firmware_services.hpp"
#include "driver/include/guids.hpp"
#include "driver/include/pi_hob.hpp"
#include "driver/origin/trusted_volumes.hpp"
#include "platform/dxe/firmware.hpp"
#include "platform/doubles/firmware_volume_double.hpp"
#include "platform/doubles/rom_layout_builder.hpp"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr EFI_GUID kTrustedArea = {0x7A1E0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID kPlainArea = {0x7A1E0002, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID kChildA = {0x7A1E0003, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
constexpr EFI_GUID kChildB = {0x7A1E0004, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};
constexpr uint64_t kAddressToken = 0xFEED0000;
constexpr size_t kTailBytes = 0x10000 + 8;

// A GUID HOB the walk returned lies in the list, is what was asked for, and fits before the tail ends.
void CheckFound(const EFI_HOB_GENERIC_HEADER* hob, const EFI_GUID& name, const uint8_t* list, size_t listSize) {
  if (hob == nullptr) return;
  const auto* at = reinterpret_cast<const uint8_t*>(hob);
  Require(at >= list && at < list + listSize - kTailBytes);
  // HOBs of a hostile list need not be aligned: read their fields bytewise.
  EFI_HOB_GUID_TYPE header;
  std::memcpy(&header, at, sizeof header);
  Require(header.Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && header.Header.HobLength >= sizeof header);
  Require(static_cast<size_t>(at - list) + header.Header.HobLength <= listSize);
  Require(std::memcmp(&header.Name, &name, sizeof name) == 0);
}

// Whether any 8 bytes of the list, at any offset, hold the address.
bool HoldsAddress(const uint8_t* bytes, size_t size, uint64_t address) {
  for (size_t at = 0; at + 8 <= size; ++at) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if (word == address) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace imagegate::paths;
  if (size < 1) return 0;
  imagegate::Firmware firmware({.hobList = false});
  std::vector<uint8_t> layout;
  if ((data[0] & 1) != 0) {
    layout = imagegate::RomLayoutRecord({{kTrustedArea, 0xFF000000, 0x800000, ROM_AREA_TRUSTED},
                                         {kPlainArea, 0xFE000000, 0x800000, 0}});
    firmware.InstallConfigurationTable(RomLayoutGuid, layout.data());
  }
  // Volume 0 lies in the trusted area, volume 3 in the other; 1 and 2 have no area and are
  // judged through their HOBs.
  std::vector<std::unique_ptr<imagegate::FirmwareVolumeDouble>> volumes;
  const EFI_GUID* names[] = {&kTrustedArea, &kChildA, &kChildB, &kPlainArea};
  const EFI_PHYSICAL_ADDRESS addresses[] = {0xFF010000, 0, 0, 0xFE010000};
  for (size_t i = 0; i < 4; ++i) {
    volumes.push_back(std::make_unique<imagegate::FirmwareVolumeDouble>(imagegate::FirmwareVolumeSpec{
        .devicePath = Join({FirmwareVolume(*names[i]), End()}), .fvLength = 0x10000, .physicalAddress = addresses[i]}));
  }

  const size_t words = (size - 1 + 7) / 8 + kTailBytes / 8;
  std::vector<uint64_t> list(words, ~0ULL);
  std::memcpy(list.data(), data + 1, size - 1);
  for (size_t word = 0; word < (size - 1) / 8; ++word) {
    if (list[word] >= kAddressToken && list[word] < kAddressToken + volumes.size()) {
      list[word] = volumes[list[word] - kAddressToken]->Address();
    }
  }
  firmware.InstallConfigurationTable(EFI_HOB_LIST_GUID, list.data());
  Require(!EFI_ERROR(firmware.StartDriver(imagegate::LinkedDriver())));

  const auto* bytes = reinterpret_cast<const uint8_t*>(list.data());
  const size_t listSize = list.size() * 8;
  CheckFound(FindGuidHob(RomLayoutGuid), RomLayoutGuid, bytes, listSize);
  CheckFound(FindGuidHob(TRACE_HUB_HOB_GUID), TRACE_HUB_HOB_GUID, bytes, listSize);

  // Installing runs the volume notification, which judges each volume as it comes.
  for (auto& volume : volumes) volume->Install(firmware);
  const size_t outstanding = firmware.PoolServices().OutstandingCount();
  for (auto& volume : volumes) IsTrustedVolume(volume->Handle());
  // A volume that no HOB names by its address has no parent: where it lies decides.
  if (!layout.empty()) {
    if (!HoldsAddress(bytes, listSize, volumes[0]->Address())) Require(IsTrustedVolume(volumes[0]->Handle()));
    if (!HoldsAddress(bytes, listSize, volumes[3]->Address())) Require(!IsTrustedVolume(volumes[3]->Handle()));
  }
  Require(firmware.PoolServices().OutstandingCount() == outstanding);
  Require(firmware.Misuse().empty());
  return 0;
}
