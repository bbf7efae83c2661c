// A simulated platform per test, with the driver started through its entry point, and a check
// after each test that the driver never misused the platform.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "driver/include/guids.hpp"
#include "firmware.hpp"

namespace imagegate::testing {

class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(firmware->Misuse().empty()) << firmware->Misuse().front(); }

  // The options take effect when a test rebuilds the platform before starting the driver.
  void Rebuild(FirmwareOptions options) {
    firmware.reset();
    firmware.emplace(options);
  }

  EFI_STATUS StartDriver() { return firmware->StartDriver(LinkedDriver()); }

  template <typename Protocol>
  Protocol* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    if (EFI_ERROR(firmware->BootServices()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<Protocol*>(interface);
  }

  std::optional<Firmware> firmware{std::in_place};
};

}  // namespace imagegate::testing
