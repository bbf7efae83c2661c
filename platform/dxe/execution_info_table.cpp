// SPDX-License-Identifier: MIT

#include "execution_info_table.hpp"

#include <cstring>

#include "driver/include/guids.hpp"
#include "driver/include/image_execution_info.hpp"
#include "firmware.hpp"

namespace imagegate {

std::vector<uint8_t> ExecutionInfoTableBytes(const Firmware& firmware) {
  const auto* bytes = static_cast<const uint8_t*>(firmware.ConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID));
  const uint64_t limit = firmware.PoolServices().BlockSize(bytes);
  if (bytes == nullptr || limit < EXECUTION_INFO_TABLE_HEADER_SIZE) return {};
  uint64_t count;
  std::memcpy(&count, bytes, sizeof count);
  uint64_t size = EXECUTION_INFO_TABLE_HEADER_SIZE;
  for (uint64_t i = 0; i < count && limit - size >= EXECUTION_INFO_NAME_OFFSET; ++i) {
    uint32_t infoSize;
    std::memcpy(&infoSize, bytes + size + EXECUTION_INFO_INFO_SIZE_OFFSET, sizeof infoSize);
    // An entry too short for its own header would leave the walk where it is.
    if (infoSize < EXECUTION_INFO_NAME_OFFSET || infoSize > limit - size) break;
    size += infoSize;
  }
  return std::vector<uint8_t>(bytes, bytes + size);
}

}  // namespace imagegate
