// SPDX-License-Identifier: MIT
// A file's bytes as a private, writable buffer, as the driver takes one: a small file is read
// whole, a larger one is mapped privately, where copy-on-write leaves the file and the page cache
// as they are without copying a byte. The pages of a mapping that the crypto service has hashed
// are dropped from the process as the hash passes them, so that an image of any size keeps only a
// few megabytes resident; a page touched again is read from the file again. A write into a mapped
// page lasts until a hash passes it: nothing writes into an image buffer (the driver only reads
// it), and the file is never written.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace imagegate {

class HashedRangeWatch;
class InputFile;

// Files up to this size are read with one call: below it, copying the bytes costs less than
// setting up a mapping, faulting its pages in and tearing it down again (measured: a 56 KiB image
// is judged 5% faster read, a 300 KiB one 1% slower).
inline constexpr size_t WHOLE_READ_LIMIT = 256 * 1024;

class MappedFile {
 public:
  // Nothing when the path is not a regular file that can be opened and read or mapped, with the
  // reason ("is a directory", "Permission denied", ...) when one is asked for.
  static std::optional<MappedFile> Open(const std::string& path, std::string* reason = nullptr);
  // The same for a file already open; the descriptor stays the caller's.
  static std::optional<MappedFile> FromFile(const InputFile& file, std::string* reason = nullptr);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // An empty file still has a buffer, one private byte, as the DXE core offers one for it.
  std::span<uint8_t> Bytes() { return {Data(), size_}; }
  std::span<const uint8_t> Bytes() const { return {address_ != nullptr ? address_ : empty_, size_}; }
  size_t Size() const { return size_; }
  bool Mapped() const { return mapped_; }

 private:
  MappedFile(uint8_t* address, size_t size, bool mapped);
  uint8_t* Data() { return address_ != nullptr ? address_ : empty_; }
  void Release();

  uint8_t* address_ = nullptr;  // null for an empty file
  size_t size_ = 0;
  bool mapped_ = false;  // mapped, or read into memory of its own
  std::unique_ptr<HashedRangeWatch> watch_;  // a mapping's, which hears what the hash has read
  uint8_t empty_[1] = {};
};

// While one lives, reading a mapping past the end of a file that someone cut short after it was
// mapped (the kernel's SIGBUS) ends the process with "COMMAND: PATH: the file changed while it was
// read" on standard error and exit status 2, rather than a crash. One lives at a time. A file
// that was read whole cannot change under its reader: for one, the guard does nothing.
class TruncatedFileGuard {
 public:
  TruncatedFileGuard(const char* command, const std::string& path, const MappedFile& file);
  ~TruncatedFileGuard();
  TruncatedFileGuard(const TruncatedFileGuard&) = delete;
  TruncatedFileGuard& operator=(const TruncatedFileGuard&) = delete;

 private:
  bool armed_;
  struct sigaction previous_ {};
};

}  // namespace imagegate
