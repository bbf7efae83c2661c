// SPDX-License-Identifier: MIT
// open with O_NONBLOCK, fstat, then read or hand the descriptor on; every failure leaves nothing open.
#include "input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace imagegate {
namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

struct KindRow {
  InputKind kind;
  const char* name;
  uint64_t ceiling;
};

// Databases, updates and variables on real machines are well under 1 MiB; a scenario and its
// files are test material. A large image is mapped, so its ceiling guards only the address space.
constexpr KindRow KIND_TABLE[] = {
    {InputKind::Image, "an image", 64 * GiB},
    {InputKind::Database, "a signature database or update", 32 * MiB},
    {InputKind::Variable, "an efivarfs variable", 32 * MiB},
    {InputKind::Scenario, "a scenario", 32 * MiB},
    {InputKind::ScenarioFile, "a file a scenario names", 256 * MiB},
    {InputKind::DriverImage, "a driver image", 64 * MiB},
    {InputKind::StandardInputImage, "an image on standard input", 256 * MiB},
    {InputKind::PciRom, "a PCI expansion ROM", 16 * MiB},  // the largest ROM window PCI defines
    {InputKind::SysfsAttribute, "a sysfs attribute", 4096},  // the kernel's attributes fill at most a page
    {InputKind::HostFile, "a host's configuration file", 1 * MiB},
    {InputKind::EspFile, "a file of an EFI system partition", 4 * GiB - 1},  // FAT32 holds no larger file
};

const KindRow& RowOf(InputKind kind) {
  for (const KindRow& row : KIND_TABLE) {
    if (row.kind == kind) return row;
  }
  return KIND_TABLE[0];
}

std::string OverCeiling(uint64_t size, InputKind kind, bool atLeast) {
  return std::string("is ") + (atLeast ? "more than " : "") + std::to_string(size) + " bytes, over the " +
         ByteSizeText(InputCeiling(kind)) + " ceiling for " + InputKindName(kind);
}

const char* NotRegularFile(mode_t mode) {
  if (S_ISDIR(mode)) return "is a directory";
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device, not a regular file";
  return "is not a regular file";
}

// Reads to the end of the descriptor, refusing anything past the ceiling.
bool ReadAll(int descriptor, InputKind kind, std::vector<uint8_t>* bytes, std::string* reason) {
  const uint64_t ceiling = InputCeiling(kind);
  bytes->clear();
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = read(descriptor, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      *reason = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (static_cast<uint64_t>(got) > ceiling - bytes->size()) {
      *reason = OverCeiling(ceiling, kind, true);
      return false;
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
  }
}

}  // namespace

uint64_t InputCeiling(InputKind kind) { return RowOf(kind).ceiling; }

const char* InputKindName(InputKind kind) { return RowOf(kind).name; }

std::string ByteSizeText(uint64_t bytes) {
  if (bytes % GiB == 0) return std::to_string(bytes / GiB) + " GiB";
  if (bytes % MiB == 0) return std::to_string(bytes / MiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::optional<InputFile> InputFile::Open(const std::string& path, InputKind kind, std::string* reason) {
  // O_NONBLOCK: opening a FIFO with no writer would otherwise wait for one for ever.
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    *reason = std::strerror(errno);
    return std::nullopt;
  }
  InputFile file(descriptor, 0);
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    *reason = std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = NotRegularFile(status.st_mode);
    return std::nullopt;
  }
  const uint64_t size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
  if (size > InputCeiling(kind)) {
    *reason = OverCeiling(size, kind, false);
    return std::nullopt;
  }
  file.size_ = size;
  return file;
}

InputFile::InputFile(InputFile&& other) noexcept : descriptor_(other.descriptor_), size_(other.size_) {
  other.descriptor_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = other.descriptor_;
    size_ = other.size_;
    other.descriptor_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (descriptor_ >= 0) close(descriptor_);
}

bool ReadInputFile(const std::string& path, InputKind kind, std::vector<uint8_t>* bytes, std::string* reason,
                   bool allowStandardInput) {
  if (allowStandardInput && path == STANDARD_INPUT_NAME) return ReadAll(STDIN_FILENO, kind, bytes, reason);
  std::optional<InputFile> file = InputFile::Open(path, kind, reason);
  if (!file) return false;
  return ReadAll(file->Descriptor(), kind, bytes, reason);
}

bool InputMissing(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

bool WriteOutputFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* reason) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (descriptor < 0) {
    *reason = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  // Non-blocking only for the open: a FIFO with no reader is refused rather than waited on.
  fcntl(descriptor, F_SETFL, 0);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      *reason = std::string("cannot be written: ") + std::strerror(wrote < 0 ? errno : EIO);
      close(descriptor);
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  if (close(descriptor) != 0) {
    *reason = std::string("cannot be written: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace imagegate
