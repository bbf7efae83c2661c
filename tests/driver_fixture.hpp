// SPDX-License-Identifier: MIT
// A simulated platform per test, with the driver started through its entry point, and a check
// after each test that the driver never misused the platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "driver/include/guids.hpp"
#include "platform/loader/driver_image_loader.hpp"
#include "platform/dxe/firmware.hpp"

namespace imagegate::testing {

// The driver the tests start: the linked host library, or, when IMAGEGATE_TEST_EFI names a file,
// that imagegate.efi loaded afresh into each platform. ctest runs the scenario suites both ways.
inline const char* DriverUnderTestFile() {
  const char* file = std::getenv("IMAGEGATE_TEST_EFI");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

inline EFI_STATUS StartDriverUnderTest(Firmware& firmware) {
  const char* file = DriverUnderTestFile();
  if (file == nullptr) return firmware.StartDriver(LinkedDriver());
  std::string error;
  const std::optional<DriverBinding> binding = LoadDriverImageFile(firmware, file, error);
  if (!binding) {
    ADD_FAILURE() << error;
    return EFI_LOAD_ERROR;
  }
  return firmware.StartDriver(*binding);
}

class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(firmware->Misuse().empty()) << firmware->Misuse().front(); }

  // The options take effect when a test rebuilds the platform before starting the driver.
  void Rebuild(FirmwareOptions options) {
    firmware.reset();
    firmware.emplace(options);
  }

  EFI_STATUS StartDriver() { return StartDriverUnderTest(*firmware); }

  template <typename Protocol>
  Protocol* Locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    if (EFI_ERROR(firmware->BootServices()->LocateProtocol(&guid, nullptr, &interface))) return nullptr;
    return static_cast<Protocol*>(interface);
  }

  // A configuration table as the platform holds it, so scenarios need nothing of the driver's own.
  const void* ConfigurationTable(const EFI_GUID& guid) { return firmware->ConfigurationTable(guid); }

  std::optional<Firmware> firmware{std::in_place};
};

}  // namespace imagegate::testing
