// SPDX-License-Identifier: MIT
// The copy of the driver's execution-information table stays inside the pool block that holds it,
// whatever the table's count and sizes claim: a driver image given on the command line may leave
// any bytes there.
#include "platform/dxe/execution_info_table.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "driver/include/guids.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate::testing {
namespace {

// A table of `blockSize` bytes whose header counts `count` entries and whose first entry says
// `infoSize`.
std::vector<uint8_t> CopyOfTable(uint32_t blockSize, uint64_t count, uint32_t infoSize) {
  Firmware firmware;
  void* block = nullptr;
  EXPECT_EQ(firmware.PoolServices().Allocate(EfiBootServicesData, blockSize, &block), EFI_SUCCESS);
  std::memset(block, 0, blockSize);
  if (blockSize >= 8) std::memcpy(block, &count, sizeof count);
  if (blockSize >= 16) std::memcpy(static_cast<uint8_t*>(block) + 12, &infoSize, sizeof infoSize);
  firmware.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, block);
  std::vector<uint8_t> bytes = ExecutionInfoTableBytes(firmware);
  firmware.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr);
  firmware.PoolServices().Free(block);
  return bytes;
}

TEST(ExecutionInfoTableBytes, StayInsideThePoolBlockOfTheTable) {
  EXPECT_EQ(CopyOfTable(8 + 20, 1, 20).size(), 28u) << "one whole entry";
  EXPECT_EQ(CopyOfTable(8 + 20, 2, 20).size(), 28u) << "a second entry counted but past the block";
  EXPECT_EQ(CopyOfTable(8 + 20, 1, 4000).size(), 8u) << "an entry longer than the block";
  EXPECT_EQ(CopyOfTable(8 + 20, 1, 4).size(), 8u) << "an entry shorter than its own header";
  EXPECT_TRUE(CopyOfTable(4, 1, 0).empty()) << "a block too short for the header";
  Firmware firmware;
  EXPECT_TRUE(ExecutionInfoTableBytes(firmware).empty()) << "no table";
}

}  // namespace
}  // namespace imagegate::testing
