// SPDX-License-Identifier: MIT
// The folder `imagegate collect` fills: created new (or taken empty), each file written once with
// the SHA-256 of the bytes written, and nothing ever written over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/inputs/input_file.hpp"

namespace imagegate {

struct CopiedFile {
  std::string path;  // relative to the folder, "efivars/PK-8be4df61-..."
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

class CollectFolder {
 public:
  // False with reason when the folder exists and is not an empty directory, or cannot be made.
  bool Create(const std::string& folder, std::string* reason);

  // Writes relative (its parent folders made as needed) from bytes. False with reason when it
  // cannot be written.
  bool Write(const std::string& relative, const std::vector<uint8_t>& bytes, std::string* reason);

  // Copies an open input, read to its end, to relative. An input that fails while it is read
  // leaves no file behind.
  enum class CopyResult { Copied, Unreadable, Unwritable };
  CopyResult Copy(const std::string& relative, const InputFile& input, std::string* reason);

  const std::vector<CopiedFile>& Files() const { return files_; }
  const std::string& Path() const { return folder_; }

 private:
  CopyResult WriteChunks(const std::string& relative, int from, const std::vector<uint8_t>* bytes, std::string* reason);
  std::string folder_;
  std::vector<CopiedFile> files_;
};

}  // namespace imagegate
