// One folder at a time, each with its own error code, so one that cannot be listed is reported
// and the walk goes on with its siblings.
#include "image_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "driver/include/bytes.hpp"
#include "input_file.hpp"

namespace imagegate {
namespace {

constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t PE_OFFSET_FIELD = 0x3C;

// Whether the open file starts like a PE or TE image; a file shorter than a header is not one.
bool StartsLikeImage(int descriptor) {
  uint8_t head[DOS_HEADER_SIZE] = {};
  const ssize_t got = pread(descriptor, head, sizeof head, 0);
  if (got < 2) return false;
  if (head[0] == 'V' && head[1] == 'Z') return true;
  if (head[0] != 'M' || head[1] != 'Z' || got < static_cast<ssize_t>(sizeof head)) return false;
  uint8_t signature[4] = {};
  const off_t at = static_cast<off_t>(ReadU32(head + PE_OFFSET_FIELD));
  return pread(descriptor, signature, sizeof signature, at) == static_cast<ssize_t>(sizeof signature) &&
         std::memcmp(signature, "PE\0\0", 4) == 0;
}

void SearchFolder(const std::filesystem::path& folder, std::vector<std::string>* images,
                  std::vector<UnreadablePath>* unreadable) {
  std::error_code code;
  std::filesystem::directory_iterator entries(folder, code);
  for (auto end = std::filesystem::directory_iterator(); !code && entries != end; entries.increment(code)) {
    const std::filesystem::path path = entries->path();
    std::error_code kind;
    const std::filesystem::file_status link = entries->symlink_status(kind);
    if (!kind && std::filesystem::is_directory(link)) {
      SearchFolder(path, images, unreadable);
      continue;
    }
    // A link is followed to a file, never to a folder.
    const std::filesystem::file_status status = entries->status(kind);
    if (kind || !std::filesystem::is_regular_file(status)) continue;
    std::string reason;
    const std::optional<InputFile> file = InputFile::Open(path.string(), InputKind::Image, &reason);
    if (!file) {
      unreadable->push_back({path.string(), reason});
    } else if (StartsLikeImage(file->Descriptor())) {
      images->push_back(path.string());
    }
  }
  if (code) unreadable->push_back({folder.string(), "cannot be listed: " + code.message()});
}

}  // namespace

void SearchDirectory(const std::string& root, FoundImages* found) {
  std::vector<std::string> images;
  SearchFolder(root, &images, &found->unreadable);
  std::sort(images.begin(), images.end());
  found->images.insert(found->images.end(), images.begin(), images.end());
}

void AddImageArgument(const std::string& path, FoundImages* found) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    found->unreadable.push_back({path, std::strerror(errno)});
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    found->images.push_back(path);
    return;
  }
  const size_t imagesBefore = found->images.size(), unreadableBefore = found->unreadable.size();
  SearchDirectory(path, found);
  if (found->images.size() == imagesBefore && found->unreadable.size() == unreadableBefore) {
    found->unreadable.push_back({path, "no PE or TE image in this directory"});
  }
}

}  // namespace imagegate
