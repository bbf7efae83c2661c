// SPDX-License-Identifier: MIT

#include "database_file_among_images.hpp"

#include <filesystem>

#include "platform/inputs/database_input.hpp"
#include "tool/io/mapped_file.hpp"
#include "tool/judging/rom_images.hpp"

namespace imagegate {

std::optional<DatabaseFileAmongImages> FindDatabaseFileAmongImages(const std::vector<std::string>& paths,
                                                                   const std::vector<std::string>& optionBefore) {
  for (size_t index = 0; index < paths.size(); ++index) {
    std::error_code code;
    // A FIFO would block the read, and a directory's search finds only images and ROM files.
    if (!std::filesystem::is_regular_file(paths[index], code)) continue;
    const std::optional<MappedFile> file = MappedFile::Open(paths[index]);
    if (!file || LooksLikeRomFile(file->Bytes())) continue;
    if (const char* what = DatabaseInputGivenAsImage(file->Bytes().data(), file->Bytes().size())) {
      return DatabaseFileAmongImages{paths[index], what, index < optionBefore.size() ? optionBefore[index] : ""};
    }
  }
  return std::nullopt;
}

}  // namespace imagegate
