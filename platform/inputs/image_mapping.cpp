// SPDX-License-Identifier: MIT
// Anonymous private mappings with mprotect: what the host offers a loader in place of firmware pages.
#include "image_mapping.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "hex_text.hpp"

namespace imagegate {

std::unique_ptr<ImageMapping> ImageMapping::Create(uint64_t size, std::string& error) {
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    error = "cannot map " + HexText(size) + " bytes for the image: " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<ImageMapping>(new ImageMapping(static_cast<uint8_t*>(base), size));
}

ImageMapping::~ImageMapping() { munmap(base_, size_); }

bool ImageMapping::Protect(uint64_t offset, uint64_t length, PageAccess access, std::string& error) {
  const int protection =
      (access.read ? PROT_READ : 0) | (access.write ? PROT_WRITE : 0) | (access.execute ? PROT_EXEC : 0);
  if (length != 0 && mprotect(base_ + offset, length, protection) != 0) {
    error = "cannot protect image pages at offset " + HexText(offset) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace imagegate
