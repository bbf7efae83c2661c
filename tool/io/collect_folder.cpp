// SPDX-License-Identifier: MIT
// Each file is opened with O_EXCL and O_NOFOLLOW: a name met twice, or a link planted in the
// folder while it fills, fails the write instead of replacing or leaving it.
#include "collect_folder.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "tool/text/report_text.hpp"

namespace imagegate {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

bool WriteAll(int descriptor, const uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(descriptor, bytes + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

}  // namespace

bool CollectFolder::Create(const std::string& folder, std::string* reason) {
  folder_ = folder;
  std::error_code code;
  if (std::filesystem::exists(std::filesystem::symlink_status(folder, code))) {
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, code))) {
      *reason = "exists and is not a directory";
      return false;
    }
    if (!std::filesystem::is_empty(folder, code) || code) {
      *reason = code ? "cannot be listed: " + code.message()
                     : "exists and is not empty: collect writes only into a new or empty folder";
      return false;
    }
    return true;
  }
  std::filesystem::create_directories(folder, code);
  if (code) *reason = "cannot be made: " + code.message();
  return !code;
}

bool CollectFolder::Write(const std::string& relative, const std::vector<uint8_t>& bytes, std::string* reason) {
  return WriteChunks(relative, -1, &bytes, reason) == CopyResult::Copied;
}

CollectFolder::CopyResult CollectFolder::Copy(const std::string& relative, const InputFile& input, std::string* reason) {
  return WriteChunks(relative, input.Descriptor(), nullptr, reason);
}

CollectFolder::CopyResult CollectFolder::WriteChunks(const std::string& relative, int from,
                                                     const std::vector<uint8_t>* bytes, std::string* reason) {
  const std::filesystem::path path = std::filesystem::path(folder_) / relative;
  std::error_code code;
  std::filesystem::create_directories(path.parent_path(), code);
  if (code) {
    *reason = path.parent_path().string() + ": cannot be made: " + code.message();
    return CopyResult::Unwritable;
  }
  const int to = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (to < 0) {
    *reason = path.string() + ": cannot be written: " + std::strerror(errno);
    return CopyResult::Unwritable;
  }
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest(EVP_MD_CTX_new());
  bool good = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
  uint64_t size = 0;
  bool readFailed = false;
  std::string failure = path.string() + ": cannot be written: ";
  if (bytes != nullptr) {
    good = good && EVP_DigestUpdate(digest.get(), bytes->data(), bytes->size()) == 1;
    if (good && !WriteAll(to, bytes->data(), bytes->size())) {
      failure += std::strerror(errno);
      good = false;
    }
    size = bytes->size();
  } else {
    uint8_t chunk[65536];
    while (good) {
      const ssize_t got = read(from, chunk, sizeof chunk);
      if (got == 0) break;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = std::string("cannot be read: ") + std::strerror(errno);
        readFailed = true;
        good = false;
        break;
      }
      good = EVP_DigestUpdate(digest.get(), chunk, static_cast<size_t>(got)) == 1;
      if (good && !WriteAll(to, chunk, static_cast<size_t>(got))) {
        failure += std::strerror(errno);
        good = false;
      }
      size += static_cast<uint64_t>(got);
    }
  }
  if (close(to) != 0 && good) {
    failure += std::strerror(errno);
    good = false;
  }
  uint8_t sha256[32];
  unsigned int length = 0;
  good = good && EVP_DigestFinal_ex(digest.get(), sha256, &length) == 1;
  if (!good) {
    *reason = failure;
    if (!readFailed) return CopyResult::Unwritable;
    std::filesystem::remove(path, code);
    return code ? CopyResult::Unwritable : CopyResult::Unreadable;
  }
  files_.push_back({relative, size, HexBytes(sha256, length)});
  return CopyResult::Copied;
}

}  // namespace imagegate
