// SPDX-License-Identifier: MIT
#include "run_record.hpp"

#include <openssl/evp.h>

#include "output_text.hpp"
#include "report_text.hpp"

namespace imagegate {

std::string Sha256Hex(std::span<const uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return "";
  return HexBytes(digest, length);
}

void RunRecord::Driver(const nlohmann::json& identity) {
  if (identity.is_string()) {
    driver_ = {{"kind", identity.get<std::string>()}};
    return;
  }
  driver_ = {{"kind", "file"}};
  PutName(driver_, "path", identity.at("path").get<std::string>());
  driver_["sha256"] = identity.at("sha256");
}

void RunRecord::Folder(const std::string& role, const std::string& path) {
  nlohmann::ordered_json input = {{"role", role}};
  PutName(input, "path", path);
  inputs_.push_back(std::move(input));
}

void RunRecord::File(const std::string& role, const std::string& path, std::span<const uint8_t> bytes) {
  nlohmann::ordered_json input = {{"role", role}};
  PutName(input, "path", path);
  input["sha256"] = Sha256Hex(bytes);
  inputs_.push_back(std::move(input));
}

void RunRecord::Literal(const std::string& role, const std::string& text) {
  nlohmann::ordered_json input = {{"role", role}};
  PutName(input, "literal", text);
  inputs_.push_back(std::move(input));
}

void RunRecord::Database(const std::string& role, const std::string& argument, const DatabaseInput& input) {
  if (input.format == DatabaseInputFormat::DigestLiteral) {
    Literal(role, argument);
  } else {
    File(role, argument, input.file);
  }
}

nlohmann::ordered_json RunRecord::Json() const {
  return {{"imagegate_version", IMAGEGATE_VERSION}, {"driver", driver_}, {"inputs", inputs_}};
}

}  // namespace imagegate
