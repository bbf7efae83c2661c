// SPDX-License-Identifier: MIT
// What a JSON document was made from, carried in it as "run" so that a fleet script can keep the
// document as evidence: the tool's version, the driver that judged, and each input the command
// was given by its role and path. A file's SHA-256 is of the bytes the command read, taken where
// it read them; a folder (efivars, an ESP, sysfs) has none, as what it holds is what the command
// found there. Images are not listed: each image record of a document names its own.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "platform/inputs/database_input.hpp"

namespace imagegate {

class RunRecord {
 public:
  // identity as the driver was started: "built-in", or {"path", "sha256"} of the bytes loaded.
  void Driver(const nlohmann::json& identity);
  void Folder(const std::string& role, const std::string& path);
  void File(const std::string& role, const std::string& path, std::span<const uint8_t> bytes);
  // An input given on the command line itself, such as a sha256:HEX literal.
  void Literal(const std::string& role, const std::string& text);
  // A database argument as it was read: a literal, or a file ("-": what standard input gave).
  void Database(const std::string& role, const std::string& argument, const DatabaseInput& input);

  // {"imagegate_version", "driver", "inputs"}.
  nlohmann::ordered_json Json() const;

 private:
  nlohmann::ordered_json driver_ = {{"kind", "built-in"}};
  nlohmann::ordered_json inputs_ = nlohmann::ordered_json::array();
};

// The lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace imagegate
