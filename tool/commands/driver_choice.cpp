// SPDX-License-Identifier: MIT
// Starting the built-in or a loaded driver, and naming it in the tool's output.
#include "driver_choice.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

#include "platform/loader/driver_image_loader.hpp"

namespace imagegate {

namespace {

std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

}  // namespace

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

std::string DriverIdentityText(const nlohmann::json& identity) {
  if (identity.is_string()) return identity.get<std::string>();
  return identity["path"].get<std::string>() + " (SHA-256 " + identity["sha256"].get<std::string>() + ")";
}

}  // namespace imagegate
