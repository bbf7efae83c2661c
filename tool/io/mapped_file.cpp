// SPDX-License-Identifier: MIT
// The input layer opens the file; pread, or mmap and madvise; every failure leaves nothing open,
// mapped or allocated.
#include "mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/crypto/hashed_range_release.hpp"
#include "platform/inputs/input_file.hpp"

namespace imagegate {
namespace {

// Composed before the guard is armed: the handler may only write and exit.
char TruncationMessage[4352];
size_t TruncationMessageLength = 0;

void OnTruncatedFile(int) {
  (void)!write(STDERR_FILENO, TruncationMessage, TruncationMessageLength);
  _exit(2);
}

// Only the pages wholly inside the range: the bytes either side of it may not have been read yet.
void DropHashedPages(const uint8_t* start, uint64_t length) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<uintptr_t>(start);
  const uintptr_t from = (address + page - 1) / page * page;
  const uintptr_t to = (address + length) / page * page;
  if (from < to) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

MappedFile::MappedFile(uint8_t* address, size_t size, bool mapped) : address_(address), size_(size), mapped_(mapped) {
  if (mapped) watch_ = std::make_unique<HashedRangeWatch>(address, size, DropHashedPages);
}

std::optional<MappedFile> MappedFile::Open(const std::string& path, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  const std::optional<InputFile> file = InputFile::Open(path, InputKind::Image, &why);
  if (!file) return std::nullopt;
  return FromFile(*file, &why);
}

std::optional<MappedFile> MappedFile::FromFile(const InputFile& file, std::string* reason) {
  std::string ignored;
  std::string& why = reason != nullptr ? *reason : ignored;
  if (file.Size() > std::numeric_limits<size_t>::max()) {
    why = "is too large to map";
    return std::nullopt;
  }
  const size_t size = static_cast<size_t>(file.Size());
  if (size == 0) return MappedFile(nullptr, 0, false);
  if (size <= WHOLE_READ_LIMIT) {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    size_t done = 0;
    while (done < size) {
      const ssize_t got = pread(file.Descriptor(), bytes.get() + done, size - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        why = std::string("cannot be read: ") + std::strerror(errno);
        return std::nullopt;
      }
      // Shorter than its size a moment ago: someone cut it while it was read.
      if (got == 0) {
        why = "the file changed while it was read";
        return std::nullopt;
      }
      done += static_cast<size_t>(got);
    }
    return MappedFile(bytes.release(), size, false);
  }
  // The mapping holds its own reference to the file once the descriptor is closed.
  void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, file.Descriptor(), 0);
  if (address == MAP_FAILED) {
    why = std::string("cannot be mapped: ") + std::strerror(errno);
    return std::nullopt;
  }
  madvise(address, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<uint8_t*>(address), size, true);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(other.address_), size_(other.size_), mapped_(other.mapped_), watch_(std::move(other.watch_)) {
  other.address_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    Release();
    address_ = other.address_;
    size_ = other.size_;
    mapped_ = other.mapped_;
    watch_ = std::move(other.watch_);
    other.address_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() { Release(); }

void MappedFile::Release() {
  watch_.reset();
  if (address_ != nullptr && mapped_) munmap(address_, size_);
  if (address_ != nullptr && !mapped_) delete[] address_;
  address_ = nullptr;
  size_ = 0;
}

TruncatedFileGuard::TruncatedFileGuard(const char* command, const std::string& path, const MappedFile& file)
    : armed_(file.Mapped()) {
  if (!armed_) return;
  const int length = std::snprintf(TruncationMessage, sizeof TruncationMessage,
                                   "%s: %s: the file changed while it was read\n", command, path.c_str());
  TruncationMessageLength = length < 0 ? 0 : std::min(static_cast<size_t>(length), sizeof TruncationMessage - 1);
  // A path too long for the buffer is cut short; the line still ends.
  if (TruncationMessageLength > 0) TruncationMessage[TruncationMessageLength - 1] = '\n';
  struct sigaction action {};
  action.sa_handler = OnTruncatedFile;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &previous_);
}

TruncatedFileGuard::~TruncatedFileGuard() {
  if (armed_) sigaction(SIGBUS, &previous_, nullptr);
}

}  // namespace imagegate
