// SPDX-License-Identifier: MIT
// The pages of the host process that hold one mapped image: read-write while the loader lays it
// out, then protected range by range; released when the mapping ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace imagegate {

struct PageAccess {
  bool read;
  bool write;
  bool execute;
};

class ImageMapping {
 public:
  // Zero-filled, readable and writable pages for size bytes, or null with error.
  static std::unique_ptr<ImageMapping> Create(uint64_t size, std::string& error);
  ~ImageMapping();
  ImageMapping(const ImageMapping&) = delete;
  ImageMapping& operator=(const ImageMapping&) = delete;

  uint8_t* Base() const { return base_; }
  uint64_t Size() const { return size_; }

  // Gives the pages of [offset, offset + length) the access; both must be page-aligned.
  bool Protect(uint64_t offset, uint64_t length, PageAccess access, std::string& error);

 private:
  ImageMapping(uint8_t* base, uint64_t size) : base_(base), size_(size) {}

  uint8_t* base_;
  uint64_t size_;
};

}  // namespace imagegate
