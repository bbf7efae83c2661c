// SPDX-License-Identifier: MIT
// Unread fields of the area records are filled with a marker, so that a copy that moves them
// shows up in a byte comparison.
#include "rom_layout_builder.hpp"

#include <cstring>

#include "driver/include/guids.hpp"

namespace imagegate {

namespace {

template <typename T>
void PutAt(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

}  // namespace

std::vector<uint8_t> RomAreaBytes(const RomAreaSpec& area) {
  std::vector<uint8_t> bytes(sizeof(RomArea), 0);
  PutAt(bytes, offsetof(RomArea, AreaName), area.name);
  PutAt(bytes, offsetof(RomArea, AreaBase), area.base);
  PutAt<UINT32>(bytes, offsetof(RomArea, Unread24), 0xA5A5A5A5);
  PutAt(bytes, offsetof(RomArea, AreaLength), area.length);
  PutAt<UINT32>(bytes, offsetof(RomArea, Unread32), 0x5A5A5A5A);
  PutAt(bytes, offsetof(RomArea, AreaAttributes), area.attributes);
  return bytes;
}

std::vector<uint8_t> RomLayoutRecord(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo) {
  const size_t size = sizeof(RomLayoutHeader) + ROM_LAYOUT_BUILT_STRIDE * areas.size();
  std::vector<uint8_t> record(size, 0);
  PutAt<UINT16>(record, 0, EFI_HOB_TYPE_GUID_EXTENSION);
  PutAt<UINT16>(record, 2, static_cast<UINT16>(size));
  PutAt(record, offsetof(EFI_HOB_GUID_TYPE, Name), RomLayoutGuid);
  PutAt(record, offsetof(RomLayoutHeader, LayoutInfo), layoutInfo);
  PutAt<UINT32>(record, offsetof(RomLayoutHeader, AreaRecordSize), sizeof(RomArea));
  PutAt<UINT64>(record, offsetof(RomLayoutHeader, EntryStride), ROM_LAYOUT_BUILT_STRIDE);
  for (size_t i = 0; i < areas.size(); ++i) {
    const size_t entry = sizeof(RomLayoutHeader) + ROM_LAYOUT_BUILT_STRIDE * i;
    PutAt<UINT32>(record, entry, static_cast<UINT32>(entry));
    const std::vector<uint8_t> area = RomAreaBytes(areas[i]);
    std::memcpy(record.data() + entry + ROM_LAYOUT_ENTRY_AREA_OFFSET, area.data(), area.size());
  }
  return record;
}

std::vector<uint8_t> RomLayoutHobData(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo) {
  const std::vector<uint8_t> record = RomLayoutRecord(areas, layoutInfo);
  return {record.begin() + sizeof(EFI_HOB_GUID_TYPE), record.end()};
}

std::vector<uint8_t> RomLayoutFileSection(const std::vector<RomAreaSpec>& areas, UINT32 layoutInfo) {
  std::vector<uint8_t> section(ROM_LAYOUT_FILE_AREAS_OFFSET, 0);
  for (size_t i = 0; i < ROM_LAYOUT_FILE_SIGNATURE_OFFSET; ++i) section[i] = static_cast<uint8_t>(0xE0 + i);
  PutAt(section, ROM_LAYOUT_FILE_SIGNATURE_OFFSET, ROM_LAYOUT_FILE_SIGNATURE);
  PutAt(section, ROM_LAYOUT_FILE_LAYOUT_INFO_OFFSET, layoutInfo);
  PutAt<UINT32>(section, ROM_LAYOUT_FILE_AREA_RECORD_SIZE_OFFSET, sizeof(RomArea));
  PutAt<UINT32>(section, ROM_LAYOUT_FILE_AREA_COUNT_OFFSET, static_cast<UINT32>(areas.size()));
  for (const RomAreaSpec& area : areas) {
    const std::vector<uint8_t> bytes = RomAreaBytes(area);
    section.insert(section.end(), bytes.begin(), bytes.end());
  }
  return section;
}

}  // namespace imagegate
