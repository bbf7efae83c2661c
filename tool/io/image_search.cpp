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
#include "platform/inputs/option_rom.hpp"

namespace imagegate {
namespace {

constexpr size_t DOS_HEADER_SIZE = 64;
constexpr size_t PE_OFFSET_FIELD = 0x3C;
// Linkers put the PE signature, and ROM builders the PCI Data Structure, within the first few
// hundred bytes: one read sees them.
constexpr size_t HEAD_READ_SIZE = 1024;
constexpr size_t SIGNATURE_SIZE = 4;

// The four bytes at `at` in the file, from the head already read when they lie in it; false when
// the file ends before them.
bool SignatureAt(int descriptor, const uint8_t* head, size_t got, uint64_t at, uint8_t (&signature)[SIGNATURE_SIZE]) {
  if (got >= SIGNATURE_SIZE && at <= got - SIGNATURE_SIZE) {
    std::memcpy(signature, head + at, SIGNATURE_SIZE);
    return true;
  }
  return pread(descriptor, signature, SIGNATURE_SIZE, static_cast<off_t>(at)) == static_cast<ssize_t>(SIGNATURE_SIZE);
}

// Whether the open file starts like a PE or TE image, or like a PCI expansion ROM (whose images
// the commands take from it); a file shorter than a header is none of them.
bool StartsLikeImage(int descriptor) {
  uint8_t head[HEAD_READ_SIZE] = {};
  const ssize_t read = pread(descriptor, head, sizeof head, 0);
  if (read < 2) return false;
  const size_t got = static_cast<size_t>(read);
  if (head[0] == 'V' && head[1] == 'Z') return true;
  uint8_t signature[SIGNATURE_SIZE] = {};
  size_t pciData = 0;
  if (RomPciDataPointer(head, got, &pciData)) {
    return SignatureAt(descriptor, head, got, pciData, signature) && IsPciDataSignature(signature);
  }
  if (head[0] != 'M' || head[1] != 'Z' || got < DOS_HEADER_SIZE) return false;
  return SignatureAt(descriptor, head, got, ReadU32(head + PE_OFFSET_FIELD), signature) &&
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
    found->unreadable.push_back({path, "no PE, TE or ROM file in this directory"});
  }
}

std::vector<ImageInput> ImageInputs(const std::vector<std::string>& arguments) {
  std::vector<ImageInput> inputs;
  for (const std::string& argument : arguments) {
    if (argument == STANDARD_INPUT_NAME) {
      inputs.push_back({argument, {}});
      continue;
    }
    FoundImages found;
    AddImageArgument(argument, &found);
    for (UnreadablePath& path : found.unreadable) inputs.push_back({std::move(path.path), std::move(path.reason)});
    for (std::string& path : found.images) inputs.push_back({std::move(path), {}});
  }
  return inputs;
}

}  // namespace imagegate
