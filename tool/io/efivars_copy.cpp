// SPDX-License-Identifier: MIT
#include "efivars_copy.hpp"

#include <filesystem>
#include <fstream>

namespace imagegate {

std::string EfivarsCopyTargetProblem(const std::string& out) {
  std::error_code code;
  const std::filesystem::file_status status = std::filesystem::symlink_status(out, code);
  if (status.type() == std::filesystem::file_type::not_found) return "";
  if (code) return out + ": " + code.message();
  if (status.type() != std::filesystem::file_type::directory) return out + ": exists and is not a folder";
  if (!std::filesystem::is_empty(out, code) || code) return out + ": is not empty; give a new folder";
  return "";
}

bool WriteEfivarsCopy(const std::string& in, const std::string& out, const std::string& fileName, uint32_t attributes,
                      const std::vector<uint8_t>& data, std::string* error) {
  std::error_code code;
  std::filesystem::create_directories(out, code);
  if (code) {
    *error = out + ": " + code.message();
    return false;
  }
  for (std::filesystem::directory_iterator entries(in, code), end; !code && entries != end; entries.increment(code)) {
    if (entries->path().filename() == fileName || !entries->is_regular_file()) continue;
    if (!std::filesystem::copy_file(entries->path(), std::filesystem::path(out) / entries->path().filename(), code)) break;
  }
  if (code) {
    *error = in + ": " + code.message();
    return false;
  }
  const std::filesystem::path path = std::filesystem::path(out) / fileName;
  std::ofstream file(path, std::ios::binary);
  const char prefix[4] = {static_cast<char>(attributes), static_cast<char>(attributes >> 8),
                          static_cast<char>(attributes >> 16), static_cast<char>(attributes >> 24)};
  file.write(prefix, sizeof prefix);
  file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  file.close();
  if (!file) {
    *error = path.string() + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace imagegate
