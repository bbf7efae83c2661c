// SPDX-License-Identifier: MIT
// One folder at a time, each with its own error code, so one that cannot be listed is reported
// and the walk goes on with its siblings.
#include "image_search.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "driver/include/bytes.hpp"
#include "platform/inputs/input_file.hpp"

namespace imagegate {
namespace {

constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t PE_OFFSET_FIELD = 0x3C;
// Linkers put the PE signature within the first few hundred bytes: one read sees it.
constexpr size_t HEAD_READ_SIZE = 1024;

// Whether the open file starts like a PE or TE image; a file shorter than a header is not one.
bool StartsLikeImage(int descriptor) {
  uint8_t head[HEAD_READ_SIZE] = {};
  const ssize_t got = pread(descriptor, head, sizeof head, 0);
  if (got < 2) return false;
  if (head[0] == 'V' && head[1] == 'Z') return true;
  if (head[0] != 'M' || head[1] != 'Z' || got < static_cast<ssize_t>(DOS_HEADER_SIZE)) return false;
  const uint64_t at = ReadU32(head + PE_OFFSET_FIELD);
  constexpr size_t SIGNATURE_SIZE = 4;
  if (at <= static_cast<uint64_t>(got) - SIGNATURE_SIZE) return std::memcmp(head + at, "PE\0\0", SIGNATURE_SIZE) == 0;
  uint8_t signature[SIGNATURE_SIZE] = {};
  return pread(descriptor, signature, sizeof signature, static_cast<off_t>(at)) == static_cast<ssize_t>(sizeof signature) &&
         std::memcmp(signature, "PE\0\0", SIGNATURE_SIZE) == 0;
}

struct FoundFile {
  std::string path;
  std::optional<InputFile> file;
};

// Half the descriptors the process may have open: the rest stay for the worker processes' pipes
// and for whatever else the command opens.
size_t OpenFileBudget() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(limit.rlim_cur / 2);
}

struct Search {
  std::vector<FoundFile> images;
  std::vector<UnreadablePath>* unreadable;
  size_t openBudget;  // files the search may still keep open
};

void SearchFolder(const std::filesystem::path& folder, Search* search) {
  std::error_code code;
  std::filesystem::directory_iterator entries(folder, code);
  for (auto end = std::filesystem::directory_iterator(); !code && entries != end; entries.increment(code)) {
    const std::filesystem::path path = entries->path();
    // The entry's own type comes with the listing: only a link, or a file system that gives no
    // type, costs a look at the file.
    std::error_code kind;
    const bool link = entries->is_symlink(kind);
    if (!kind && !link && entries->is_directory(kind)) {
      SearchFolder(path, search);
      continue;
    }
    // A link is followed to a file, never to a folder.
    if (!entries->is_regular_file(kind) || kind) continue;
    std::string reason;
    std::optional<InputFile> file = InputFile::Open(path.string(), InputKind::Image, &reason);
    if (!file) {
      search->unreadable->push_back({path.string(), reason});
    } else if (StartsLikeImage(file->Descriptor())) {
      const bool keep = search->openBudget > 0;
      if (keep) --search->openBudget;
      search->images.push_back({path.string(), keep ? std::move(file) : std::nullopt});
    }
  }
  if (code) search->unreadable->push_back({folder.string(), "cannot be listed: " + code.message()});
}

}  // namespace

void SearchDirectory(const std::string& root, FoundImages* found) {
  size_t held = 0;
  for (const std::optional<InputFile>& file : found->files) held += file.has_value();
  const size_t budget = OpenFileBudget();
  Search search{{}, &found->unreadable, found->keepFilesOpen && budget > held ? budget - held : 0};
  SearchFolder(root, &search);
  std::sort(search.images.begin(), search.images.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
  found->files.resize(found->images.size());
  for (FoundFile& image : search.images) {
    found->images.push_back(std::move(image.path));
    found->files.push_back(std::move(image.file));
  }
}

void AddImageArgument(const std::string& path, FoundImages* found) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    found->unreadable.push_back({path, std::strerror(errno)});
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    found->images.push_back(path);
    found->files.emplace_back();
    return;
  }
  const size_t imagesBefore = found->images.size(), unreadableBefore = found->unreadable.size();
  SearchDirectory(path, found);
  if (found->images.size() == imagesBefore && found->unreadable.size() == unreadableBefore) {
    found->unreadable.push_back({path, "no PE or TE image in this directory"});
  }
}

}  // namespace imagegate
