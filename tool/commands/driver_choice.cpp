// SPDX-License-Identifier: MIT
// Starting the built-in or a loaded driver, and naming it in the tool's output.
#include "driver_choice.hpp"

#include <vector>

#include "platform/loader/driver_image_loader.hpp"
#include "tool/text/run_record.hpp"

namespace imagegate {

std::optional<StartedDriver> StartChosenDriver(Firmware& firmware, const DriverChoice& choice, std::string& error) {
  if (choice.file.empty()) return StartedDriver{firmware.StartDriver(LinkedDriver()), "built-in"};
  // The bytes that are hashed are the bytes that run.
  std::vector<uint8_t> bytes;
  if (!ReadImageFile(choice.file, bytes, error)) return std::nullopt;
  const std::optional<DriverBinding> binding = LoadDriverImage(firmware, bytes, choice.file, error);
  if (!binding) {
    error = choice.file + " is refused: " + error;
    return std::nullopt;
  }
  nlohmann::json identity = {{"path", choice.file}, {"sha256", Sha256Hex(bytes)}};
  return StartedDriver{firmware.StartDriver(*binding), std::move(identity)};
}

nlohmann::json ChosenDriverIdentity(const DriverChoice& choice) {
  if (choice.file.empty()) return "built-in";
  std::vector<uint8_t> bytes;
  std::string error;
  if (!ReadImageFile(choice.file, bytes, error)) return {{"path", choice.file}, {"sha256", nullptr}};
  return {{"path", choice.file}, {"sha256", Sha256Hex(bytes)}};
}

std::string DriverIdentityText(const nlohmann::json& identity) {
  if (identity.is_string()) return identity.get<std::string>();
  return identity["path"].get<std::string>() + " (SHA-256 " + identity["sha256"].get<std::string>() + ")";
}

}  // namespace imagegate
