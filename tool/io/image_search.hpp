// SPDX-License-Identifier: MIT
// The images a command is given: files as named, and every PE, TE or ROM file under a directory,
// with each path that could not be read reported, not skipped without a word.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/inputs/input_file.hpp"

namespace imagegate {

struct UnreadablePath {
  std::string path;
  std::string reason;  // errno's words, or why the path is no input
};

struct FoundImages {
  std::vector<std::string> images;  // in the order of the arguments; under a directory, sorted
  std::vector<UnreadablePath> unreadable;
  // Set before the search to keep the file the search opened to look at each image found under
  // a directory, so it need not be opened again: files[i] is images[i]'s, or nothing for an
  // image named as an argument or found once half the process's descriptors were in use.
  bool keepFilesOpen = false;
  std::vector<std::optional<InputFile>> files;
};

// Adds the regular files under root whose first bytes look like a PE image ("MZ", and "PE\0\0"
// where e_lfanew points), a TE image ("VZ") or a PCI expansion ROM file (0xAA55, and "PCIR" where
// the PCI Data Structure pointer points; another file starting 0xAA55 is no input). A folder that
// cannot be listed and a file that cannot be opened go into unreadable; FIFOs, sockets and devices
// are not images and are passed over, as are symbolic links to folders (a loop would never end).
void SearchDirectory(const std::string& root, FoundImages* found);

// Adds an argument: a directory is searched (one with no image in it is reported); anything else
// is taken as an image file, to be opened when it is judged. A path that does not exist, or that
// cannot be reached (a loop of links, a name too long, a file on the way), is reported.
void AddImageArgument(const std::string& path, FoundImages* found);

// One input of a command that takes its files one at a time: a file to read, or a path that could
// not be read and why.
struct ImageInput {
  std::string path;
  std::string unreadable;  // empty for a file to read
};

// The arguments in their order, each directory replaced by what AddImageArgument finds under it
// (what could not be read there first, then the files found). Standard input's "-" is a file.
std::vector<ImageInput> ImageInputs(const std::vector<std::string>& arguments);

}  // namespace imagegate
